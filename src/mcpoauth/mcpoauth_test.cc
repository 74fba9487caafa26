/*
 * Exercises the OAuth helpers without any network, from reading a challenge to choosing the header
 * that is sent. Most tests walk a table of inputs and compare exact results, and error cases check
 * both the message and the sentinel it wraps. Where decoder wording follows a fixed text, only
 * that text or the sentinel is checked. Time and randomness are passed in where exact values
 * matter: a fixed instant drives the expiry limits and a fixed byte source drives the PKCE
 * example.
 */
#include "mcpoauth/mcpoauth.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "httpclient/url.h"
#include "mcpoauth/mcpoauth_internal.h"

namespace mcpoauth {
namespace {

using namespace std::chrono_literals;

// Is() would also accept a wrapped error, so the message is compared as well: equal text shows
// that no context was added.
TEST(ParseChallenge, BlankIsTheSentinelItself) {
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto c = ParseChallenge(blank);
    ASSERT_FALSE(c) << blank;
    EXPECT_TRUE(c.error().Is(ErrNoChallenge));
    EXPECT_EQ(c.error().message(), ErrNoChallenge.message());
  }
}

TEST(ParseChallenge, OtherSchemesNameTheScheme) {
  // "Bearerx" shows that the whole scheme word is compared, not just its beginning.
  for (const char* scheme : {"Basic", "Digest", "Bearerx", "DPoP"}) {
    auto c = ParseChallenge(std::string(scheme) + " realm=\"x\"");
    ASSERT_FALSE(c) << scheme;
    EXPECT_TRUE(c.error().Is(ErrNoChallenge));
    // These names need no escaping, so putting them between plain quotes gives the same text as
    // the quoting in ParseChallenge.
    EXPECT_EQ(c.error().message(),
              fmt::format("no usable WWW-Authenticate challenge: scheme \"{}\" is not Bearer", scheme));
  }
}

TEST(ParseChallenge, ReadsTheParameters) {
  struct Case {
    std::string header;
    // The expected values, in the order resource, scope, realm, error; an empty string means the
    // parameter was absent or skipped.
    std::string resource, scope, realm, error;
  };
  const Case cases[] = {
      {"Bearer", "", "", "", ""},
      {"  bearer  ", "", "", "", ""},
      {"BEARER realm=\"r\"", "", "", "r", ""},
      {R"(Bearer realm="example", error="invalid_token", resource_metadata="https://m.example/.well-known/oauth-protected-resource/mcp")",
       "https://m.example/.well-known/oauth-protected-resource/mcp", "", "example", "invalid_token"},
      // A comma inside quotes belongs to the value.
      {R"(Bearer scope="read, write", realm=x)", "", "read, write", "x", ""},
      // Names in any case; a later one of the same name wins.
      {R"(Bearer REALM=a, Scope="b", scope="c")", "", "c", "a", ""},
      // Unknown names, empty names and parameters without "=" are skipped.
      {R"(Bearer foo, =y, error_description="a, b", error = "e" ,)", "", "", "", "e"},
      // Every quote at either end goes, inner ones stay.
      {R"(Bearer realm=""a"b"")", "", "", "a\"b", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseChallenge(c.header);
    // Stops the test on a failed parse, since the lines after it read through the result.
    ASSERT_TRUE(got) << c.header << ": " << got.error().message();
    EXPECT_EQ(got->AuthScheme, "Bearer") << c.header;
    EXPECT_EQ(got->ResourceMetadataParam, c.resource) << c.header;
    EXPECT_EQ(got->ScopeParam, c.scope) << c.header;
    EXPECT_EQ(got->RealmParam, c.realm) << c.header;
    EXPECT_EQ(got->ErrorParam, c.error) << c.header;
  }
}

// Checks the raw split that ParseChallenge builds on, before names and quotes are handled. An
// empty piece survives in the middle, as in "a,,b", but a blank tail is dropped, so "," yields one
// empty piece and "a, " yields only "a". An unclosed quote swallows the commas up to the end. In
// the backslash row the second quote closes the string, so the comma after it splits.
TEST(SplitParams, CommasOutsideQuotes) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"(a=1, b="x,y" ,c)", {"a=1", R"(b="x,y")", "c"}},
      {"a,,b", {"a", "", "b"}},
      {"a, ", {"a"}},
      {"", {}},
      {",", {""}},
      {R"(a="open, b)", {R"(a="open, b)"}},
      // No escape character: a backslash does not protect a quote.
      {R"(a="x\", b")", {R"(a="x\")", R"(b")"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitParams(c.in), c.want) << c.in;
}

TEST(IsHTTPSURL, HttpsOrLoopbackHttp) {
  // With https any host passes, a private address included. Plain http passes only for the three
  // loopback hosts, on any port. Outer blanks and the case of the scheme do not matter.
  const char* accepted[] = {
      "https://auth.example", " https://auth.example/x ", "HTTPS://AUTH.EXAMPLE/", "https://10.0.0.1:8443/",
      "http://127.0.0.1",     "http://127.0.0.1:8080/cb", "http://[::1]/",         "http://[::1]:9",
      "http://localhost",     "http://localhost:3000/x",  "HTTP://localhost",
  };
  for (const char* url : accepted) EXPECT_TRUE(isHTTPSURL(url)) << url;
  const char* refused[] = {
      "http://auth.example",
      "http://LOCALHOST",
      "http://Localhost:80",
      "http://127.0.0.2",
      "http://localhost.example",
      "http://127.0.0.1.nip.io",
      "http://[::2]/",
      "http://::1",
      "ftp://auth.example",
      "https://",
      "https:///path",
      "https:auth.example",
      "auth.example",
      "//auth.example",
      "",
      "http://[::1",
      "https://a b/",
  };
  for (const char* url : refused) EXPECT_FALSE(isHTTPSURL(url)) << url;
}

TEST(MetadataURLs, WellKnownPathBeforeTheResourcePath) {
  struct Case {
    // One input and the two URLs expected for it, from MetadataURL and from AuthServerMetadataURL.
    std::string in, resource, issuer;
  };
  // The well-known part goes between the host and the path, not at the end: "/mcp" becomes
  // "/.well-known/oauth-protected-resource/mcp". The second row keeps the port but loses the
  // query, the fragment and one trailing slash. A path of just "/" adds nothing after the
  // well-known part, and a blank in the path comes out as %20.
  const Case cases[] = {
      {"https://mcp.example.com/mcp", "https://mcp.example.com/.well-known/oauth-protected-resource/mcp",
       "https://mcp.example.com/.well-known/oauth-authorization-server/mcp"},
      {"https://mcp.example.com:8443/mcp/?x=1#frag",
       "https://mcp.example.com:8443/.well-known/oauth-protected-resource/mcp",
       "https://mcp.example.com:8443/.well-known/oauth-authorization-server/mcp"},
      {"https://auth.example", "https://auth.example/.well-known/oauth-protected-resource",
       "https://auth.example/.well-known/oauth-authorization-server"},
      {"https://auth.example/", "https://auth.example/.well-known/oauth-protected-resource",
       "https://auth.example/.well-known/oauth-authorization-server"},
      // Only one trailing slash goes.
      {"http://127.0.0.1:9/a//", "http://127.0.0.1:9/.well-known/oauth-protected-resource/a/",
       "http://127.0.0.1:9/.well-known/oauth-authorization-server/a/"},
      {"https://t.example/tenant one", "https://t.example/.well-known/oauth-protected-resource/tenant%20one",
       "https://t.example/.well-known/oauth-authorization-server/tenant%20one"},
      {"http://[::1]:7/mcp", "http://[::1]:7/.well-known/oauth-protected-resource/mcp",
       "http://[::1]:7/.well-known/oauth-authorization-server/mcp"},
  };
  // Both functions get the same input, so their path handling cannot drift apart unnoticed.
  for (const auto& c : cases) {
    auto r = MetadataURL(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.resource);
    auto i = AuthServerMetadataURL(c.in);
    ASSERT_TRUE(i) << c.in << ": " << i.error().message();
    EXPECT_EQ(*i, c.issuer);
  }
}

TEST(MetadataURLs, UnparsableURLWrapsInvalidMetadata) {
  // The two functions have the same signature, so one loop can call both through a pointer.
  for (auto fn : {MetadataURL, AuthServerMetadataURL}) {
    auto r = fn("http://[::1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidMetadata));
    // The same text is expected from both functions, so the authorization server's URL also fails
    // with the protected-resource wording. The URL is quoted in the message.
    EXPECT_EQ(r.error().message(), R"(invalid protected-resource metadata: parse "http://[::1": missing ']' in host)");
  }
}

TEST(ParseResourceMetadata, ServersMustBeHTTPS) {
  // The second server is plain http on localhost, which the https rule admits, and the unknown
  // "extra" object is ignored.
  auto ok = ParseResourceMetadata(
      R"({"resource":"https://m/mcp","authorization_servers":["https://a.example","http://localhost:9000"],)"
      R"("scopes_supported":["read"],"extra":{"x":1}})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Resource, "https://m/mcp");
  EXPECT_EQ(ok->AuthorizationServers.size(), 2u);
  EXPECT_EQ(ok->ScopesSupported, std::vector<std::string>{"read"});

  struct Case {
    // An empty error means that only the wrapped sentinel is checked, which leaves the decoder's
    // own wording open.
    std::string body, error;
  };
  // An empty list, a missing list and a "null" body all end in the same message, because each
  // leaves no server to use. One unacceptable server refuses the whole document, even after a good
  // one.
  const Case cases[] = {
      {R"({"resource":"r","authorization_servers":[]})",
       "invalid protected-resource metadata: no authorization_servers"},
      {R"({"resource":"r"})", "invalid protected-resource metadata: no authorization_servers"},
      {"null", "invalid protected-resource metadata: no authorization_servers"},
      {R"({"authorization_servers":["https://a.example","http://b.example"]})",
       R"(invalid protected-resource metadata: authorization server "http://b.example" is not an https URL)"},
      {R"({"authorization_servers":"https://a.example"})", ""},
      {"[1]", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseResourceMetadata(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().Is(ErrInvalidMetadata)) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ParseResourceMetadata, WritesWithoutEmptyLists) {
  ResourceMetadata m;
  m.Resource = "https://m/mcp";
  m.AuthorizationServers = {"https://a.example"};
  // ScopesSupported and BearerMethods were left empty, so their keys are missing rather than
  // written as []. The comparison is on text, so it also fixes the order of the keys.
  EXPECT_EQ(base::Marshal(ToJson(m)), R"({"resource":"https://m/mcp","authorization_servers":["https://a.example"]})");
}

TEST(ParseAuthServerMetadata, EndpointsMustBeHTTPS) {
  // The https rule applies here to the authorization and token endpoints only: a plain http
  // registration endpoint and an issuer that is no URL are both accepted and kept as sent.
  auto ok = ParseAuthServerMetadata(
      R"({"issuer":"anything","authorization_endpoint":"https://a.example/authorize",)"
      R"("token_endpoint":"http://127.0.0.1:5/token","registration_endpoint":"http://plain.example/register",)"
      R"("code_challenge_methods_supported":["S256"]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Issuer, "anything");
  EXPECT_EQ(ok->RegistrationEndpoint, "http://plain.example/register");
  EXPECT_EQ(ok->CodeChallengeMethods, std::vector<std::string>{"S256"});

  struct Case {
    std::string body, error;
  };
  // In the first row both endpoints are wrong, and the authorization endpoint is reported first. A
  // missing token endpoint is treated as an empty URL, which fails the same rule and shows as ""
  // in the message. A value of the wrong JSON type fails while decoding.
  const Case cases[] = {
      {R"({"authorization_endpoint":"http://a.example/authorize","token_endpoint":"http://b.example/token"})",
       R"(invalid protected-resource metadata: authorization_endpoint "http://a.example/authorize" is not an https URL)"},
      {R"({"authorization_endpoint":"https://a.example/authorize"})",
       R"(invalid protected-resource metadata: token_endpoint "" is not an https URL)"},
      {R"({"authorization_endpoint":7})", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseAuthServerMetadata(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().Is(ErrInvalidMetadata)) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// RFC 7636, Appendix B.
TEST(PKCE, MatchesTheRFCExample) {
  // The example's 32 random octets, as many as newPKCEWith asks for. Their base64url form is the
  // verifier expected below.
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
                                  22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
  // Stands in for the random source and also checks how many bytes are requested.
  RandomSource fixed = [&](size_t n) -> base::Result<std::string> {
    EXPECT_EQ(n, sizeof octets);
    // The length is given explicitly because the array has no terminating zero.
    return std::string(reinterpret_cast<const char*>(octets), sizeof octets);
  };
  auto p = newPKCEWith(fixed);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->CodeVerifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // This is the hash of the 43-character verifier text, not of the 32 octets; hashing the octets
  // would give another challenge.
  EXPECT_EQ(p->CodeChallenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(p->ChallengeMethod, "S256");
}

TEST(PKCE, FreshValuesHaveTheirLengthsAndDiffer) {
  auto a = NewPKCE();
  auto b = NewPKCE();
  ASSERT_TRUE(a && b);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding. The
  // challenge has the same length because a SHA-256 digest is 32 bytes too.
  EXPECT_EQ(a->CodeVerifier.size(), 43u);
  EXPECT_EQ(a->CodeChallenge.size(), 43u);
  EXPECT_NE(a->CodeVerifier, b->CodeVerifier);
  // Recomputes the challenge from the returned verifier, which proves that the two halves of the
  // pair belong together.
  EXPECT_EQ(pkceFromVerifier(a->CodeVerifier).CodeChallenge, a->CodeChallenge);
  auto s1 = NewState();
  auto s2 = NewState();
  ASSERT_TRUE(s1 && s2);
  // 24 bytes are 192 bits, exactly 32 characters of 6 bits.
  EXPECT_EQ(s1->size(), 32u);
  EXPECT_NE(*s1, *s2);
  // Only the URL-safe alphabet may appear: no "+", "/" or padding "=", which would need escaping
  // in a query.
  EXPECT_EQ(s1->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(PKCE, FailingRandomSourceIsWrapped) {
  // Kept as a named error so that Is() can find it again beneath the added context.
  const base::Error boom = base::Error::New("boom");
  RandomSource failing = [&](size_t) -> base::Result<std::string> { return base::Fail(boom); };
  auto p = newPKCEWith(failing);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "generate pkce verifier: boom");
  EXPECT_TRUE(p.error().Is(boom));
  auto s = newStateWith(failing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "generate oauth state: boom");
  EXPECT_TRUE(s.error().Is(boom));
}

TEST(Attempt, ValidatesInOrder) {
  // A fixed instant instead of the clock, so the rows at the edge of the lifetime give the same
  // result on every run.
  const base::SysTime t0 = base::SysTime{} + std::chrono::hours(24 * 365 * 56);
  Attempt a;
  a.State = "st";
  a.TenantID = "local";
  a.CreatedAt = t0;
  // The variants are copied after the common fields are set, and each changes one field, so a
  // different outcome can come only from that field.
  Attempt bound = a;
  bound.UserSubject = "u1";
  Attempt used = a;
  used.UsedAt = t0 + 1min;
  Attempt stateless = a;
  // The row for this attempt also passes an empty state. The two are equal, yet it must fail,
  // because an attempt without a state matches nothing.
  stateless.State = "";

  const std::string completed =
      "authorization state does not match a pending attempt: this authorization was already completed";
  struct Case {
    // A pointer, so that many rows can share the few attempts built above.
    const Attempt* attempt;
    std::string state, tenant, subject;
    base::SysTime now;
    std::string error;  // "" when valid
  };
  // An attempt without a subject accepts whatever subject is given, while a bound one refuses a
  // different or empty subject. State and tenant are compared with their case. The attempt is
  // still valid at exactly ten minutes and expired one nanosecond later.
  const Case cases[] = {
      {&a, "st", "local", "", t0, ""},
      {&a, "st", "local", "anyone", t0, ""},
      {&a, "st", "local", "", t0 + 10min, ""},
      {&a, "st", "local", "", t0 + 10min + 1ns, ErrAttemptExpired.message()},
      {&a, "ST", "local", "", t0, ErrStateMismatch.message()},
      {&a, "st", "Local", "", t0, ErrStateMismatch.message()},
      {&stateless, "", "local", "", t0, ErrStateMismatch.message()},
      {&bound, "st", "local", "u1", t0, ""},
      {&bound, "st", "local", "u2", t0, ErrStateMismatch.message()},
      {&bound, "st", "local", "", t0, ErrStateMismatch.message()},
      {&used, "st", "local", "", t0, completed},
      // The first failing check speaks: completed before expired, state before all.
      {&used, "st", "local", "", t0 + 1h, completed},
      {&a, "other", "other", "", t0 + 1h, ErrStateMismatch.message()},
      {&bound, "st", "local", "u2", t0 + 1h, ErrStateMismatch.message()},
  };
  // The rows carry no label, so the index identifies the failing one.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto st = c.attempt->Validate(c.state, c.tenant, c.subject, c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << "case " << i << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << "case " << i;
    EXPECT_EQ(st.error().message(), c.error) << "case " << i;
    // Only the expiry message maps to ErrAttemptExpired. The longer "already completed" text falls
    // to the other branch, which is right because it wraps ErrStateMismatch.
    const base::Error& sentinel = c.error == ErrAttemptExpired.message() ? ErrAttemptExpired : ErrStateMismatch;
    EXPECT_TRUE(st.error().Is(sentinel)) << "case " << i;
  }
  // The same limit asked of Expired directly, without the checks that come before it in Validate.
  EXPECT_FALSE(a.Expired(t0 + 10min));
  EXPECT_TRUE(a.Expired(t0 + 10min + 1ns));
}

TEST(AuthorizeURL, SetsTheParametersInKeyOrder) {
  // The fields are verifier, challenge and method, in that order. The expected URLs contain "CH"
  // but not "verifier": the verifier must stay out of the browser and goes only into the token
  // request.
  PKCE pkce{"verifier", "CH", "S256"};
  struct Case {
    std::string endpoint, scope, want;
  };
  // An empty scope leaves its key out altogether. In the second row both "state" and
  // "response_type" of the endpoint's query are replaced rather than doubled, while "audience" and
  // "z" stay and are sorted in with the rest. A blank in the scope is written as "+".
  const Case cases[] = {
      {"https://auth.example/authorize", "read write",
       "https://auth.example/authorize?client_id=cid&code_challenge=CH&code_challenge_method=S256&"
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcb&response_type=code&scope=read+write&state=st"},
      // The endpoint's own query stays, its "state" loses to ours, and
      // the fragment and escaped path stay as written.
      {"https://auth.example/o%2Fauth/authorize?state=old&audience=api&z=1&response_type=token#frag", "",
       "https://auth.example/o%2Fauth/authorize?audience=api&client_id=cid&code_challenge=CH&"
       "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcb&response_type=code&state=st&"
       "z=1#frag"},
      {"http://localhost:9/a", "s",
       "http://localhost:9/a?client_id=cid&code_challenge=CH&code_challenge_method=S256&"
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcb&response_type=code&scope=s&state=st"},
  };
  for (const auto& c : cases) {
    // Only the authorization endpoint is filled in, so these rows also show that AuthorizeURL does
    // not depend on the other metadata fields.
    AuthServerMetadata meta;
    meta.AuthorizationEndpoint = c.endpoint;
    auto u = AuthorizeURL(meta, "cid", "http://127.0.0.1:5000/cb", "st", pkce, c.scope);
    ASSERT_TRUE(u) << c.endpoint << ": " << u.error().message();
    EXPECT_EQ(*u, c.want);
  }
}

TEST(AuthorizeURL, RefusesUnusableEndpoints) {
  PKCE pkce{"verifier", "CH", "S256"};
  struct Case {
    std::string endpoint, error;
  };
  // The first two rows fail the https rule and share a message that does not repeat the endpoint.
  // An empty endpoint takes this path as well.
  const Case cases[] = {
      {"http://auth.example/authorize", "invalid protected-resource metadata: authorization_endpoint is not usable"},
      {"", "invalid protected-resource metadata: authorization_endpoint is not usable"},
      // It passes the https rule (which trims) but not the parse.
      {" https://auth.example/authorize",
       R"(invalid protected-resource metadata: parse " https://auth.example/authorize": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    AuthServerMetadata meta;
    meta.AuthorizationEndpoint = c.endpoint;
    auto u = AuthorizeURL(meta, "cid", "http://127.0.0.1:5000/cb", "st", pkce, "");
    ASSERT_FALSE(u) << c.endpoint;
    EXPECT_TRUE(u.error().Is(ErrInvalidMetadata));
    EXPECT_EQ(u.error().message(), c.error);
  }
}

TEST(ParseTokenResponse, AcceptsBearerReplies) {
  // The unknown "id_token" is ignored, and the blanks around the access token are there to show
  // that it is kept exactly as sent.
  auto full = ParseTokenResponse(
      R"({"access_token":" at ","token_type":"Bearer","expires_in":3600,"refresh_token":"rt","scope":"s","id_token":"x"})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->AccessToken, " at ");  // tokens are not trimmed
  EXPECT_EQ(full->ExpiresIn, 3600);
  EXPECT_EQ(full->RefreshToken, "rt");
  EXPECT_EQ(full->Scope, "s");
  // The type is compared without regard to case, and a missing or empty one is accepted as Bearer.
  for (const char* ok : {R"({"access_token":"at","token_type":"bearer"})", R"({"access_token":"at"})",
                         R"({"access_token":"at","token_type":""})"}) {
    EXPECT_TRUE(ParseTokenResponse(ok)) << ok;
  }
}

TEST(ParseTokenResponse, Refusals) {
  struct Case {
    std::string body, error;
    // True when only the start of the message is compared, because the decoder's own words follow
    // it.
    bool prefix;
  };
  // A token of blanks counts as missing, though one with blanks around it is kept untouched. "{}"
  // and "null" decode to an empty reply and fail for the missing token. "[]" is valid JSON of the
  // wrong shape, and it shares the "not JSON" prefix with real syntax errors. expires_in must be
  // an integer: neither "3600" as a string nor 3600.0 is taken.
  const Case cases[] = {
      {R"({"access_token":"at","token_type":"mac"})", R"(token type "mac" is not Bearer)", false},
      {R"({"access_token":"  "})", "token response carries no access_token", false},
      {"{}", "token response carries no access_token", false},
      {"null", "token response carries no access_token", false},
      {"not json", "token response is not JSON: ", true},
      {"", "token response is not JSON: ", true},
      {R"({"access_token":"at","expires_in":"3600"})", "token response is not JSON: ", true},
      {R"({"access_token":"at","expires_in":3600.0})", "token response is not JSON: ", true},
      {"[]", "token response is not JSON: ", true},
  };
  for (const auto& c : cases) {
    auto r = ParseTokenResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    if (c.prefix) {
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Expiry, FromExpiresInAndRenewalMargin) {
  // Read once and passed to each call, so no time passes between computing an expiry and comparing
  // it.
  const base::SysTime now = std::chrono::system_clock::now();
  // Zero and negative lifetimes mean that the expiry is unknown, not that the token has already
  // expired.
  EXPECT_FALSE(ExpiryFrom(0, now));
  EXPECT_FALSE(ExpiryFrom(-30, now));
  EXPECT_EQ(ExpiryFrom(3600, now), now + 3600s);
  // Adding this many seconds would overflow the time type, so the result stops at its maximum
  // instead of wrapping into the past.
  EXPECT_EQ(ExpiryFrom(INT64_MAX, now), base::SysTime::max());

  EXPECT_FALSE(NeedsRefresh(std::nullopt, now));
  // The two functions chained: a reply without a lifetime gives no expiry, and no expiry never
  // asks for a renewal.
  EXPECT_FALSE(NeedsRefresh(ExpiryFrom(0, now), now));
  // With the margin of five minutes, four minutes left is already inside it and six is not.
  EXPECT_TRUE(NeedsRefresh(now + 4min, now));
  EXPECT_FALSE(NeedsRefresh(now + 6min, now));
  // Exactly five minutes left does not trigger a renewal yet, because the comparison is strict;
  // one nanosecond less does.
  EXPECT_FALSE(NeedsRefresh(now + 5min, now));
  EXPECT_TRUE(NeedsRefresh(now + 5min - 1ns, now));
  EXPECT_TRUE(NeedsRefresh(now - 1h, now));
}

TEST(TokenForms, EveryKeyPresent) {
  // Compared in encoded form, which sorts the keys, so the order in which the form is built is not
  // pinned. The "&" inside the code becomes %26, giving "c%261", and cannot be taken for a
  // separator.
  EXPECT_EQ(httpclient::EncodeQuery(TokenRequestForm("c&1", "http://127.0.0.1:5/cb", "cid", "v")),
            "client_id=cid&code=c%261&code_verifier=v&grant_type=authorization_code&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb");
  // Empty values still produce "key=", and grant_type is filled in by the function itself.
  EXPECT_EQ(httpclient::EncodeQuery(TokenRequestForm("", "", "", "")),
            "client_id=&code=&code_verifier=&grant_type=authorization_code&redirect_uri=");
  EXPECT_EQ(httpclient::EncodeQuery(RefreshRequestForm("r t", "")),
            "client_id=&grant_type=refresh_token&refresh_token=r+t");
}

TEST(HumanizeState, NotesPerState) {
  EXPECT_EQ(HumanizeState("required"), "needs you to connect your account");
  EXPECT_EQ(HumanizeState("authorized"), "connected");
  EXPECT_EQ(HumanizeState("discovery_failed"),
            "wants authorization but did not say where to get it — contact the server's operator");
  // States are matched exactly, so another letter case or a leading blank falls through to the
  // default note, just like an unknown state.
  for (const char* other : {"", "Required", "AUTHORIZED", " authorized", "none"}) {
    EXPECT_EQ(HumanizeState(other), "no authorization needed") << other;
  }
}

TEST(Resolve, FirstRuleThatAppliesWins) {
  struct Case {
    // In the order of Resolve's parameters. The trailing underscore keeps the last name apart from
    // the C++ word "override".
    std::string secret, kind, header, oauth, override_;
    std::string name, value, source;
  };
  // Kind and header name are used trimmed, and the kind in any case, but the header name keeps its
  // case. A "header" secret without a usable name, an unknown kind and an empty kind all send
  // nothing rather than fall back to Authorization. A blank override or OAuth token does not count
  // as present, so the next rule gets its turn.
  const Case cases[] = {
      {"", "none", "", "", "", "", "", "none"},
      {"s3cret", "bearer", "", "", "", "Authorization", "Bearer s3cret", "static"},
      {"  s3cret\n", " BEARER ", "", "", "", "Authorization", "Bearer s3cret", "static"},
      {"s3cret", "header", "x-api-key", "", "", "x-api-key", "s3cret", "static"},
      {" s3cret ", "Header", " X-Key ", "", "", "X-Key", "s3cret", "static"},
      {"s3cret", "header", "  ", "", "", "", "", "none"},
      {"s3cret", "basic", "X-Key", "", "", "", "", "none"},
      {"s3cret", "", "", "", "", "", "", "none"},
      // An OAuth token wins over a static secret, an override over both.
      {"s3cret", "bearer", "", "tok", "", "Authorization", "Bearer tok", "oauth"},
      {"s3cret", "header", "X-Key", " tok ", "", "Authorization", "Bearer tok", "oauth"},
      {"s3cret", "bearer", "", "tok", " run ", "Authorization", "Bearer run", "run_override"},
      {"", "none", "", "", "run", "Authorization", "Bearer run", "run_override"},
      {"", "none", "", "   ", "  ", "", "", "none"},
      // A blank secret sends nothing, whatever the kind.
      {"   ", "bearer", "", "", "", "", "", "none"},
      {" \t ", "header", "X-Key", "", "", "", "", "none"},
  };
  for (const auto& c : cases) {
    auto h = Resolve(c.secret, c.kind, c.header, c.oauth, c.override_);
    ASSERT_TRUE(h) << c.secret << "/" << c.kind << ": " << h.error().message();
    EXPECT_EQ(h->Name, c.name) << c.secret << "/" << c.kind;
    EXPECT_EQ(h->Value, c.value) << c.secret << "/" << c.kind;
    EXPECT_EQ(h->Source, c.source) << c.secret << "/" << c.kind;
  }
}

TEST(Resolve, ControlCharactersAreRefusedNotSent) {
  struct Case {
    std::string secret, kind, header, oauth, override_, error;
  };
  // Each row spoils a different input, and the message names which one without repeating its
  // value. A line break in the middle would start a second header line, so it must be refused; one
  // at the very end is trimmed away first, as "  s3cret\n" in the previous test shows. The last
  // row shows that 0x7f counts as a control character too.
  const Case cases[] = {
      {"a\r\nX-Evil: 1", "bearer", "", "", "", "the secret holds a control character and cannot be sent"},
      {"a\x01", "header", "X-Key", "", "", "the secret holds a control character and cannot be sent"},
      {"s", "header", "X-Key\r\nX-Evil", "", "", "the header name holds a control character and cannot be sent"},
      {"s", "bearer", "", "t\nX: y", "", "the OAuth access token holds a control character and cannot be sent"},
      {"", "none", "", "", "o\x7f", "the override token holds a control character and cannot be sent"},
  };
  for (const auto& c : cases) {
    auto h = Resolve(c.secret, c.kind, c.header, c.oauth, c.override_);
    ASSERT_FALSE(h) << c.error;
    // The message does not contain the sentinel's text, so callers have to recognise this failure
    // with Is() and not by its wording.
    EXPECT_TRUE(h.error().Is(ErrUnsendableCredential));
    EXPECT_EQ(h.error().message(), c.error);
  }
  // A damaged credential that is not chosen does not stop the one that is.
  auto oauth = Resolve("bad\nsecret", "bearer", "", "tok", "");
  ASSERT_TRUE(oauth);
  // The line break sits in the static secret, which loses to the OAuth token, so only the chosen
  // credential is examined.
  EXPECT_EQ(oauth->Value, "Bearer tok");
}

}  // namespace
}  // namespace mcpoauth
