/*
 * Runs a Client against a test store and checks both ends: the record or error the caller gets,
 * and the requests the store received. Fixture sets the reply for a path, Requests returns what
 * arrived in order, and Reset clears that log, so tests reset before they count requests or give a
 * path a new reply. Tests that need alice's account after a Reset add it again. The StoreRecords
 * tests use no store and check only how JSON text is read into records and written back.
 */
#include "qel/store/store_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agentspec/agentspec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "qel/library/library.h"
#include "qel/store/store_records_internal.h"
#include "testsupport/context_testing.h"
#include "testsupport/store_testing.h"

namespace qel {
namespace {

using base::Json;
using testsupport::TestStore;

using testsupport::bg;

// The store suite; every test also gets a fresh home folder it does not need.
using StoreClientTest = testsupport::StoreTest;

// Gives "<absent>" for a missing header, so that it differs from one sent with an empty value.
// Names are looked up in lower case, the form in which the store records them.
std::string header(const Json& req, const std::string& name) {
  auto& h = req["headers"];
  return h.contains(name) ? h[name].get<std::string>() : std::string("<absent>");
}

// Every reply status class through one JSON call, and what a person is
// shown for it.
TEST_F(StoreClientTest, ErrorTable) {
  // Taken from the error itself, so rewording the refusal does not break the table.
  const std::string refused = ErrServerRefused.message();
  // `wantStatus` is the reply's status only where a usable "error" text came with something other
  // than a refusal or a 404. In the other rows it is 0, even where `wantShown` has words.
  struct Case {
    int status;
    Json body;  // a string is sent as it is, anything else as JSON
    std::string wantMessage;
    bool wantRefused;
    bool wantNotFound;
    std::string wantShown;  // ErrorMessage
    int wantStatus;         // ErrorStatus
  };
  // Blanks at both ends check that a raw body is trimmed before it goes into the message.
  const std::string html = "\n  <html><body><h1>502 Bad Gateway</h1></body></html>\n\n";
  // Three bodies lead to the fixed refusal sentence by different ways: one is empty, one has an
  // "error" of blanks only, and one is HTML. The row with {"error":5} is valid JSON without a
  // usable text, so the message quotes the whole body.
  std::vector<Case> cases = {
      {401, {{"error", "  session expired  "}}, refused + ": session expired", true, false, "session expired", 0},
      {403, {{"error", "  not yours \t"}}, refused + ": not yours", true, false, "not yours", 0},
      {401, "", refused, true, false, "The store refused this.", 0},
      {403, {{"error", "   "}}, refused, true, false, "The store refused this.", 0},
      {403, "<html>forbidden</html>", refused, true, false, "The store refused this.", 0},
      {404, {{"error", "no such thing"}}, "qel: not found", false, true, "", 0},
      {409,
       {{"error", "already taken"}},
       "qel: /v1/me returned 409: already taken",
       false,
       false,
       "already taken",
       409},
      {500,
       {{"error", " database down "}},
       "qel: /v1/me returned 500: database down",
       false,
       false,
       "database down",
       500},
      {502, html, "qel: /v1/me returned 502: <html><body><h1>502 Bad Gateway</h1></body></html>", false, false, "", 0},
      {500, {{"error", 5}}, "qel: /v1/me returned 500: {\"error\":5}", false, false, "", 0},
      {503, "", "qel: /v1/me returned 503: ", false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.body.dump());
    // A reply set for the same path by the case before must not answer this one.
    store().Reset();
    store().Fixture({{"path", "/v1/me"}, {"status", c.status}, {"body", c.body}});
    // Me needs a token, so a signed-in client makes the call; an anonymous one would fail before
    // it saw any of these replies.
    auto me = alice().Me(bg);
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error().message(), c.wantMessage);
    EXPECT_EQ(me.error().Is(ErrServerRefused), c.wantRefused);
    EXPECT_EQ(me.error().Is(ErrNotFound), c.wantNotFound);
    EXPECT_EQ(ErrorMessage(me.error()), c.wantShown);
    EXPECT_EQ(ErrorStatus(me.error()), c.wantStatus);
    // Wrapped once more, the error keeps its identity and its texts.
    auto outer = base::Wrap(me.error(), "qel: whoami");
    EXPECT_EQ(outer.Is(ErrServerRefused), c.wantRefused);
    // For a refusal this exercises the inward search: the outer text starts with "qel: whoami", so
    // the words are found one link further in.
    EXPECT_EQ(ErrorMessage(outer), c.wantShown);
    EXPECT_EQ(ErrorStatus(outer), c.wantStatus);
  }
  // An empty error and one from elsewhere give "" and 0, on which a caller falls back to its own
  // text.
  EXPECT_EQ(ErrorMessage(base::Error()), "");
  EXPECT_EQ(ErrorMessage(base::Error::New("qel: something else")), "");
  EXPECT_EQ(ErrorStatus(base::Error::New("qel: something else")), 0);
}

// A success without content gives an empty record, while a success whose content does not decode
// is an error. The two must stay apart, or a broken reply would look like an account without data.
TEST_F(StoreClientTest, SuccessBodies) {
  // 204 with no body: success and an empty record.
  store().AddAgent({{"agent_id", "ag1"}, {"owner", "alice"}, {"slug", "echo"}});
  // The path is written as the client sends it, with the "/" of the reference escaped as "%2F".
  store().Fixture({{"method", "POST"}, {"path", "/v1/agents/alice%2Fecho/visibility"}, {"status", 204}});
  auto vis = alice().SetVisibility(bg, "alice/echo", "public");
  ASSERT_TRUE(vis.has_value()) << vis.error().message();
  EXPECT_EQ(vis->AgentID, "");
  EXPECT_EQ(vis->Ref, "");

  // A blank 200 body leaves the record empty.
  store().Fixture({{"path", "/v1/me"}, {"body", "  \n "}, {"times", 1}});
  auto me = alice().Me(bg);
  ASSERT_TRUE(me.has_value()) << me.error().message();
  EXPECT_EQ(me->Email, "");

  // A 2xx body that is not JSON, or JSON of the wrong shape.
  for (Json body : {Json("<html>ok</html>"), Json("[1,2]"), Json({{"stars", "many"}})}) {
    // The bodies fail at different depths: the first is not JSON at all, the second is an array
    // where the record needs an object, and the third has text in the integer field `stars`.
    store().Reset();
    store().AddUser("tok-alice", "alice@example.com", "alice");
    store().Fixture({{"path", "/v1/me"}, {"body", body}});
    auto bad = alice().Me(bg);
    ASSERT_FALSE(bad.has_value()) << body.dump();
    // Only the prefix is compared, because it is the client's part; the rest is the decoder's
    // wording, which other tests pin down.
    EXPECT_TRUE(base::HasPrefix(bad.error().message(), "qel: decode /v1/me response: ")) << bad.error().message();
  }
}

// A 2xx reply whose body ends before its declared length is a failure, not
// an empty or partial success.
TEST_F(StoreClientTest, CutShortSuccessIsAnError) {
  // The 29 bytes of this body are complete JSON, so decoding them would succeed. Only the declared
  // length shows that something is missing.
  store().Fixture({{"path", "/v1/me"}, {"body", R"({"email":"alice@example.com"})"}, {"short_by", 100}});
  auto me = alice().Me(bg);
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(base::HasPrefix(me.error().message(), "qel: read /v1/me response: ")) << me.error().message();

  // With nothing received at all, the reply would pass for a blank success if the broken transfer
  // were not checked before the body.
  store().Fixture(
      {{"method", "POST"}, {"path", "/v1/agents/x%2Fy/visibility"}, {"status", 200}, {"body", ""}, {"short_by", 10}});
  auto vis = alice().SetVisibility(bg, "x/y", "public");
  ASSERT_FALSE(vis.has_value());
  EXPECT_TRUE(base::HasPrefix(vis.error().message(), "qel: read /v1/agents/x%2Fy/visibility response: "))
      << vis.error().message();

  // A failure status cut short is still judged by its status.
  store().Fixture({{"path", "/v1/me/shared"}, {"status", 403}, {"body", "{\"error\":\"x\"}"}, {"short_by", 10}});
  auto shared = alice().SharedWithMe(bg);
  ASSERT_FALSE(shared.has_value());
  // Only the kind of error is checked: the words of a reply cut short are not kept.
  EXPECT_TRUE(shared.error().Is(ErrServerRefused)) << shared.error().message();
}

// Past 4 MiB the reply is not read, so a larger JSON body fails to decode.
TEST_F(StoreClientTest, JSONReplyCap) {
  // The JSON around the name adds 11 bytes, so the body is 4194315 bytes long. The cut at 4194304
  // takes away the closing quote and brace, and what remains cannot be parsed.
  std::string name(MaxJSONReplyBytes, 'n');
  store().Fixture({{"path", "/v1/me"}, {"body", "{\"name\":\"" + name + "\"}"}});
  auto me = alice().Me(bg);
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(base::HasPrefix(me.error().message(), "qel: decode /v1/me response: ")) << me.error().message();

  store().Reset();
  store().AddUser("tok-alice", "alice@example.com", "alice");
  // With the same 11 bytes around it the body is 4194295 bytes long, 9 under the cap, so it is
  // read whole.
  std::string fits(MaxJSONReplyBytes - 20, 'n');
  store().Fixture({{"path", "/v1/me"}, {"body", "{\"name\":\"" + fits + "\"}"}});
  auto ok = alice().Me(bg);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Name.size(), fits.size());
}

// Goes through three kinds of client: one without a token, one with a token and one without an
// address. The headers the store saw are compared, since a successful call alone would not show
// whether a token had been sent.
TEST_F(StoreClientTest, TokenIsSentOnlyWhenHeldAndRequiredCallsNeedOne) {
  store().AddAgent({{"agent_id", "ag1"}, {"owner", "bob"}, {"slug", "echo"}});
  Client anon = anonymous();
  ASSERT_TRUE(anon.Search(bg, {}).has_value());
  ASSERT_TRUE(anon.Resolve(bg, "bob/echo").has_value());
  ASSERT_TRUE(anon.CanSee(bg, "ag1").has_value());
  ASSERT_TRUE(anon.DownloadBundle(bg, "ag1").has_value());
  ASSERT_TRUE(anon.EmailStart(bg, "carol@example.com").has_value());
  // The test store takes "424242" as a valid code; SignInFlowAndSave shows another one being
  // refused.
  ASSERT_TRUE(anon.EmailVerify(bg, "carol@example.com", "424242", "laptop").has_value());
  // Each call above made one request, and the log keeps their order: index 0 is the search and
  // index 3 the bundle download.
  auto reqs = store().Requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (auto& r : reqs) EXPECT_EQ(header(r, "authorization"), "<absent>") << r["target"];
  // Only JSON calls ask for JSON; the bundle download names no type at
  // all (no "*/*" either).
  EXPECT_EQ(header(reqs[0], "accept"), "application/json");
  EXPECT_EQ(header(reqs[3], "accept"), "<absent>");

  // Calls that need a token fail before sending anything.
  store().Reset();
  auto me = anon.Me(bg);
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(me.error().Is(ErrNotSignedIn));
  for (auto err : {anon.SharedWithMe(bg).error(), anon.MyAgents(bg).error(), anon.Grants(bg, "a/b").error(),
                   anon.Handoff(bg, "/x").error(), anon.ListReleases(bg, "a/b").error()})
    EXPECT_TRUE(err.Is(ErrNotSignedIn)) << err.message();
  // The error alone would not prove that nothing was sent; the empty log does.
  EXPECT_TRUE(store().Requests().empty());

  // A held token travels on every call, needed or not.
  store().AddUser("tok-alice", "alice@example.com", "alice");
  store().AddAgent({{"agent_id", "ag1"}, {"owner", "bob"}, {"slug", "echo"}});
  // Neither of these calls needs a token, which makes them the ones to show that a held token is
  // sent anyway.
  ASSERT_TRUE(alice().Search(bg, {}).has_value());
  ASSERT_TRUE(alice().DownloadBundle(bg, "ag1").has_value());
  for (auto& r : store().Requests()) EXPECT_EQ(header(r, "authorization"), "Bearer tok-alice");

  // No store address at all.
  Client none;
  // This client has no token either. That the answer is the missing address and not ErrNotSignedIn
  // fixes the order of the two checks.
  EXPECT_EQ(none.Me(bg).error().message(), "qel: no server URL configured");
  // The download does not go through sendJSON, so its own address check needs a test of its own.
  EXPECT_EQ(none.DownloadBundle(bg, "x").error().message(), "qel: no server URL configured");
}

TEST_F(StoreClientTest, NewClientFromConfig) {
  testsupport::ScopedEnv env;
  // Cleared so that a value set where the tests run cannot take the place of the configured
  // address.
  env.Set("QEL_API_URL", std::nullopt);
  Config cfg;
  // Blanks and both slashes have to go: request paths begin with "/", so what was left over would
  // end up in front of "/v1/me".
  cfg.APIBaseURL = "  " + store().URL() + "//  ";
  cfg.Token = " \ttok-alice\n";
  Client c = NewClient(cfg);
  EXPECT_EQ(c.BaseURL, store().URL());
  EXPECT_EQ(c.Token, "tok-alice");
  EXPECT_EQ(c.HTTP.Timeout, std::chrono::milliseconds(30000));
  // A real call shows that the cleaned values work; the newline after the token would otherwise
  // have gone into the Authorization header.
  auto me = c.Me(bg);
  ASSERT_TRUE(me.has_value()) << me.error().message();
  EXPECT_EQ(me->Email, "alice@example.com");
}

// References travel as one escaped path segment, or as a form value.
TEST_F(StoreClientTest, EscapingOfReferences) {
  store().AddAgent({{"agent_id", "ag1"}, {"owner", "alice"}, {"slug", "my agent"}, {"visibility", "private"}});
  // The blanks around the reference are trimmed before escaping, while the one inside the name
  // stays and has to be escaped.
  auto a = alice().Resolve(bg, "  alice/my agent ");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->AgentID, "ag1");
  ASSERT_TRUE(alice().Grants(bg, "alice/my agent").has_value());
  ASSERT_TRUE(alice().ListReleases(bg, "alice/my agent").has_value());
  ASSERT_TRUE(alice().SetVisibility(bg, "alice/my agent", "shared").has_value());
  ASSERT_TRUE(alice().CanSee(bg, "ag1").value());
  // The store answers 404 for this id, which CanSee turns into false without an error. The id
  // holds a blank and a slash to show that it is escaped as well.
  EXPECT_FALSE(anonymous().CanSee(bg, "ag 1/x").value());
  std::vector<std::string> targets;
  for (auto& r : store().Requests())
    targets.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
  // A query value writes a blank as "+", a path segment writes it as "%20", and both write "/" as
  // "%2F". Swapping the two escapes would change the first target or the ones below it.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /v1/store/resolve?ref=alice%2Fmy+agent",
                         "GET /v1/agents/alice%2Fmy%20agent/grants",
                         "GET /v1/agents/alice%2Fmy%20agent/releases",
                         "POST /v1/agents/alice%2Fmy%20agent/visibility",
                         "GET /v1/store/agents/ag1",
                         "GET /v1/store/agents/ag%201%2Fx",
                     }));

  // An empty reference is refused before any request; an unknown one
  // names itself and still reads as not found.
  store().Reset();
  // A reference of blanks counts as empty, since it is trimmed before the check.
  auto empty = alice().Resolve(bg, "  ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(ErrAgentRefRequired));
  EXPECT_EQ(empty.error().message(), "qel: an agent reference (owner/name) is required");
  EXPECT_TRUE(store().Requests().empty());
  auto missing = alice().Resolve(bg, " nobody/\"x\" ");
  ASSERT_FALSE(missing.has_value());
  // The reference is quoted after trimming, with its own quotes escaped, so the message shows
  // exactly which name was looked up.
  EXPECT_EQ(missing.error().message(), "qel: no published agent \"nobody/\\\"x\\\"\" in the store");
  // The text differs from plain "qel: not found", but the wrapped value must remain for callers
  // that test for it.
  EXPECT_TRUE(missing.error().Is(ErrNotFound));

  // CanSee passes other failures on.
  store().Fixture({{"path", "/v1/store/agents/ag9"}, {"status", 500}, {"body", {{"error", "down"}}}});
  auto see = alice().CanSee(bg, "ag9");
  ASSERT_FALSE(see.has_value());
  // Only a 404 means that the agent cannot be seen. If a 500 also gave false, a store that is down
  // would look like a hidden agent.
  EXPECT_EQ(ErrorStatus(see.error()), 500);
}

TEST_F(StoreClientTest, SearchQuery) {
  struct Case {
    SearchOptions opts;
    std::string target;
  };
  // Blank texts and limits of 0 or below are left out, and without parameters there is no "?"
  // either. Values are trimmed before they are escaped, and the keys come in alphabetical order,
  // so each case has exactly one right target.
  std::vector<Case> cases = {
      {{}, "/v1/store/agents"},
      {{.Query = "   "}, "/v1/store/agents"},
      {{.Limit = 25}, "/v1/store/agents?limit=25"},
      {{.Limit = -3}, "/v1/store/agents"},
      {{.Query = " hello world ", .Category = " tools ", .Sort = "downloads", .Limit = 5},
       "/v1/store/agents?category=tools&limit=5&q=hello+world&sort=downloads"},
      {{.Query = "a&b=c/d"}, "/v1/store/agents?q=a%26b%3Dc%2Fd"},
  };
  for (const auto& c : cases) {
    store().Reset();
    ASSERT_TRUE(anonymous().Search(bg, c.opts).has_value());
    auto reqs = store().Requests();
    // One search is one request; a second one would mean that something was retried or fetched in
    // pages.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["target"], c.target);
  }

  store().Reset();
  for (int i = 0; i < 3; i++) store().AddAgent({{"owner", "bob"}, {"slug", "agent" + std::to_string(i)}});
  // Four agents exist, but an anonymous search counts three, because this one is private. The
  // limit of 2 then shortens the list and leaves the count as it is.
  store().AddAgent({{"owner", "bob"}, {"slug", "hidden"}, {"visibility", "private"}});
  auto res = anonymous().Search(bg, {.Limit = 2});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Count, 3);  // the store's count, not the list's length
  ASSERT_EQ(res->Agents.size(), 2u);
  EXPECT_EQ(res->Agents[0].Ref, "bob/agent0");
}

// One reply is wrong as a whole and the other in a single field. Both messages must name the
// record, and the second also the field, after the usual decode prefix.
TEST_F(StoreClientTest, HandoffReplyOfTheWrongShape) {
  struct Case {
    Json body;
    std::string want;
  } cases[] = {
      {Json::array({"u"}), "json: cannot read array into handoffReply (an object)"},
      {Json{{"url", 5}}, "json: cannot read number 5 into field handoffReply.url (a string)"},
  };
  for (const auto& c : cases) {
    // Limited to one use, so the second case gets its own body.
    store().Fixture({{"method", "POST"}, {"path", "/v1/auth/handoff"}, {"body", c.body}, {"times", 1}});
    auto got = alice().Handoff(bg, "/x");
    ASSERT_FALSE(got.has_value()) << c.body.dump();
    EXPECT_EQ(got.error().message(), "qel: decode /v1/auth/handoff response: " + c.want);
  }
}

TEST_F(StoreClientTest, RequestBodies) {
  // The agent starts with one address that already has access, so adding another must leave two
  // grants.
  store().AddAgent({{"agent_id", "ag1"}, {"owner", "alice"}, {"slug", "echo"}, {"shared_with", {"Old@Example.com"}}});
  auto g = alice().UpdateGrants(bg, "alice/echo", {"bob@example.com"}, {});
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->Ref, "alice/echo");
  EXPECT_EQ(g->Max, 25);
  ASSERT_EQ(g->Grants.size(), 2u);
  EXPECT_EQ(g->Grants[0].Email, "bob@example.com");
  // A time above zero shows that the grant's creation time was read from the reply and not left at
  // its default.
  EXPECT_GT(g->Grants[0].CreatedAt.time_since_epoch().count(), 0);
  ASSERT_TRUE(alice().UpdateGrants(bg, "alice/echo", {}, {"old@example.com"}).has_value());
  ASSERT_TRUE(anonymous().EmailStart(bg, "Carol@Example.com").has_value());
  ASSERT_TRUE(anonymous().EmailVerify(bg, "carol@example.com", "424242", "my laptop").has_value());
  ASSERT_TRUE(alice().Handoff(bg, "/settings/github").has_value());
  auto reqs = store().Requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::vector<std::string> bodies;
  // Bodies are compared as text, so key order and the absence of blanks are checked along with the
  // values.
  for (auto& r : reqs) bodies.push_back(r["body"]);
  // The empty list is sent as [] and not left out; the next body shows the same for "add".
  EXPECT_EQ(bodies[0], R"({"add":["bob@example.com"],"remove":[]})");
  EXPECT_EQ(bodies[1], R"({"add":[],"remove":["old@example.com"]})");
  // The address travels as it was typed. Lower-casing happens in SaveSignIn, not in the request.
  EXPECT_EQ(bodies[2], R"({"email":"Carol@Example.com"})");
  EXPECT_EQ(bodies[3], R"({"code":"424242","device_name":"my laptop","email":"carol@example.com"})");
  EXPECT_EQ(bodies[4], R"({"next":"/settings/github"})");
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(header(reqs[0], "content-type"), "application/json");
  EXPECT_EQ(header(reqs[0], "accept"), "application/json");
}

// Follows a sign-in from the first mail to a saved configuration and then uses that configuration
// for a new client, so each step depends on what the one before it returned.
TEST_F(StoreClientTest, SignInFlowAndSave) {
  // SaveSignIn writes to the home folder, so the test works in a temporary one.
  testsupport::TempHome home;
  ASSERT_TRUE(anonymous().EmailStart(bg, "dave@example.com").has_value());
  auto wrong = anonymous().EmailVerify(bg, "dave@example.com", "000000", "laptop");
  ASSERT_FALSE(wrong.has_value());
  // The store's own words must reach the person who typed a wrong code.
  EXPECT_EQ(ErrorMessage(wrong.error()), "invalid or expired code");
  auto res = anonymous().EmailVerify(bg, "dave@example.com", "424242", "laptop");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  ASSERT_FALSE(res->Token.empty());
  // Spoiled on purpose, as the store's own reply would not show whether saving trims and
  // lower-cases the address.
  res->User.Email = "  Dave@Example.COM ";
  // The blanks and three slashes must be gone when the address is read back.
  ASSERT_TRUE(SaveSignIn(" " + store().URL() + "/// ", *res).has_value());
  // Read back through Load, so the checks see what was saved and not the values still in memory.
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->APIBaseURL, store().URL());
  EXPECT_EQ(cfg->Token, res->Token);
  EXPECT_EQ(cfg->Email, "dave@example.com");
  // Shows that the saved address and token are enough to sign in again, without anything from the
  // earlier clients.
  auto me = NewClient(*cfg).Me(bg);
  ASSERT_TRUE(me.has_value()) << me.error().message();
  EXPECT_EQ(me->Login, "dave");
  EXPECT_EQ(me->GitHub(), "dave");

  // A reply without a token is no sign-in.
  for (Json body : {Json(""), Json({{"token", "  "}, {"user", {{"email", "dave@example.com"}}}})}) {
    // Both replies have a success status. The empty one is never decoded and leaves the token
    // empty, and the other holds only blanks, so it takes a check after decoding to refuse them.
    store().Fixture({{"method", "POST"}, {"path", "/v1/auth/email/verify"}, {"body", body}, {"times", 1}});
    auto none = anonymous().EmailVerify(bg, "dave@example.com", "424242", "laptop");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "qel: the server signed you in but returned no token");
  }
}

// The table covers the size limit, the digest and the order in which status and body are judged. A
// real bundle and its progress reports follow.
TEST_F(StoreClientTest, DownloadBundle) {
  const std::string path = "/v1/store/agents/big/bundle";
  struct Case {
    std::string name;
    Json fixture;
    std::string wantError;  // empty: success
  };
  // Exactly the limit, with the byte that the fixtures repeat, so one digest serves both
  // successful cases.
  const std::string exact(MaxBundleBytes, 'b');
  const std::string digest = base::Sha256Hex(exact);
  // The limit itself is allowed: 8388608 bytes pass and 8388609 do not. In the 404 with a huge
  // page both the status and the size are wrong, and the message must come from the status. In the
  // last case 3 bytes arrive of a longer declared body, which has to fail although no digest was
  // declared.
  std::vector<Case> cases = {
      {"exactly 8 MiB", {{"body_fill", {{"byte", "b"}, {"size", MaxBundleBytes}}}}, ""},
      {"one byte more",
       {{"body_fill", {{"byte", "b"}, {"size", MaxBundleBytes + 1}}}},
       "qel: bundle exceeds 8388608 bytes"},
      {"declared digest in upper case",
       {{"body_fill", {{"byte", "b"}, {"size", MaxBundleBytes}}},
        {"headers", {{"X-Bundle-SHA256", "  " + base::AsciiUpper(digest) + " "}}}},
       ""},
      {"declared digest differs",
       {{"body", "abc"}, {"headers", {{"X-Bundle-SHA256", std::string(64, '0')}}}},
       "qel: bundle integrity check failed (server declared " + std::string(64, '0') + ", received " +
           base::Sha256Hex("abc") + ")"},
      {"204", {{"status", 204}}, "qel: bundle download returned 204"},
      {"206", {{"status", 206}, {"body", "partial"}}, "qel: bundle download returned 206"},
      {"500", {{"status", 500}, {"body", {{"error", "x"}}}}, "qel: bundle download returned 500"},
      {"404", {{"status", 404}}, "qel: agent big has no downloadable release"},
      {"404 with a huge page",
       {{"status", 404}, {"body_fill", {{"byte", "x"}, {"size", MaxBundleBytes + 10}}}},
       "qel: agent big has no downloadable release"},
      {"429", {{"status", 429}}, "qel: the store is rate limiting downloads from this address; try again in a minute"},
      {"cut short", {{"body", "abc"}, {"short_by", 1000}}, "qel: read bundle: unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    store().Reset();
    // Copied before the path is added, so the table itself stays as written.
    Json fx = c.fixture;
    fx["path"] = path;
    store().Fixture(fx);
    auto got = anonymous().DownloadBundle(bg, "big");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Data.size(), static_cast<size_t>(MaxBundleBytes));
      // The result is in lower case even where the store declared the digest in upper case,
      // because it is computed from the bytes and not taken from the header.
      EXPECT_EQ(got->SHA256, digest);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }

  // A real bundle from the store, with the digest it declares.
  store().Reset();
  // The record returned for the agent tells the true bundle size, against which the download and
  // its progress are measured.
  auto rec = store().AddAgent({{"agent_id", "ag1"}, {"owner", "bob"}, {"slug", "echo"}});
  Client watched = anonymous();
  std::vector<std::pair<int64_t, int64_t>> progress;
  // Capturing by reference without a lock works because the reports come on the calling thread,
  // before DownloadBundle returns.
  watched.HTTP.BundleProgress = [&](int64_t got, int64_t total) { progress.emplace_back(got, total); };
  auto got = watched.DownloadBundle(bg, "ag1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(static_cast<int64_t>(got->Data.size()), rec["bundle_size"].get<int64_t>());
  EXPECT_EQ(got->SHA256, base::Sha256Hex(got->Data));
  // The caller hears how far the download came, up to its whole length.
  ASSERT_FALSE(progress.empty());
  // The second number is the real length and not -1, so the store's declared length reached the
  // callback too.
  EXPECT_EQ(progress.back(), std::make_pair(rec["bundle_size"].get<int64_t>(), rec["bundle_size"].get<int64_t>()));
}

// Redirects are followed, but the bearer token never leaves the store's
// origin: another port on the same host is another origin.
TEST_F(StoreClientTest, RedirectsDropTheTokenAcrossOrigins) {
  // A second store on the same host with its own port, which is enough to make it another origin.
  TestStore other;
  // This store knows the token as well, so a token that came along would be accepted here. The
  // refusal below therefore proves that it was dropped.
  other.AddUser("tok-alice", "alice@example.com", "alice");
  other.AddAgent({{"agent_id", "ag1"}, {"owner", "bob"}, {"slug", "echo"}});
  store().Fixture({{"path", "/v1/me"}, {"redirect", other.URL() + "/v1/me"}});
  store().Fixture({{"path", "/v1/store/agents/ag1/bundle"},
                   {"status", 307},
                   {"redirect", other.URL() + "/v1/store/agents/ag1/bundle"}});

  auto me = alice().Me(bg);
  ASSERT_FALSE(me.has_value());
  // The redirect itself was followed: the refusal comes from the other store, which saw a call
  // without a token.
  EXPECT_TRUE(me.error().Is(ErrServerRefused)) << me.error().message();
  auto bundle = alice().DownloadBundle(bg, "ag1");
  // A public bundle needs no token, so the download still succeeds after the redirect.
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();

  auto reqs = other.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (auto& r : reqs) EXPECT_EQ(header(r, "authorization"), "<absent>") << r["target"];
  // The first hop did carry the token, so its absence at the other store is due to the redirect.
  for (auto& r : store().Requests()) EXPECT_EQ(header(r, "authorization"), "Bearer tok-alice");

  // Within the same origin the token follows.
  store().Reset();
  store().AddUser("tok-alice", "alice@example.com", "alice");
  // The redirect points back to its own path. Answering only once, it lets the second request
  // reach the real account; otherwise the client would go round until its redirect limit.
  store().Fixture({{"path", "/v1/me"}, {"redirect", "/v1/me"}, {"times", 1}});
  auto same = alice().Me(bg);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  auto sameReqs = store().Requests();
  // The first request is the one redirected and the second its target, so index 1 is where the
  // token could have been lost.
  ASSERT_EQ(sameReqs.size(), 2u);
  EXPECT_EQ(header(sameReqs[1], "authorization"), "Bearer tok-alice");
}

TEST_F(StoreClientTest, TimeLimitAndCancel) {
  // The store answers too late for the client's limit.
  Client slow = alice();
  // The limit is a tenth of the delay, which leaves a wide gap for the time check below on a slow
  // machine.
  slow.HTTP.Timeout = std::chrono::milliseconds(300);
  store().Fixture({{"path", "/v1/me"}, {"delay_ms", 3000}});
  auto start = std::chrono::steady_clock::now();
  auto res = slow.Me(bg);
  ASSERT_FALSE(res.has_value());
  // Two seconds lie between the limit of 300 ms and the delay of 3000 ms, so passing shows that
  // the call gave up and did not wait for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(base::HasPrefix(res.error().message(), "qel: request /v1/me: ")) << res.error().message();
  // The cause must survive the wrap, so that a caller can tell a timeout from other transfer
  // failures.
  EXPECT_TRUE(res.error().Is(httpclient::ErrTimeout)) << res.error().message();

  // Nothing listens: a transport failure.
  Client gone;
  gone.BaseURL = "http://127.0.0.1:9";
  auto noListener = gone.Search(bg, {});
  ASSERT_FALSE(noListener.has_value());
  EXPECT_TRUE(base::HasPrefix(noListener.error().message(), "qel: request /v1/store/agents: "))
      << noListener.error().message();

  auto [ctx, cancel] = base::WithCancel(bg);
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancel();
  auto cancelled = alice().Search(ctx, {});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled)) << cancelled.error().message();
  // No reply had begun, so this reads as a failed request and not as a failed read of the
  // response.
  EXPECT_TRUE(base::HasPrefix(cancelled.error().message(), "qel: request /v1/store/agents: "));
}

TEST_F(StoreClientTest, GrantTimesMustBeRFC3339) {
  store().Fixture(
      {{"path", "/v1/agents/o%2Fn/grants"},
       {"body",
        {{"agent_id", "a"}, {"grants", {{{"email", "x@example.com"}, {"created_at", "2026-12-01T10:00:00.5+02:00"}}}}}},
       {"times", 1}});
  auto ok = alice().Grants(bg, "o/n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_EQ(ok->Grants.size(), 1u);
  // 10:00 at two hours ahead of UTC is 08:00 UTC. The half second must survive the conversion.
  EXPECT_EQ(base::FormatRFC3339Nano(ok->Grants[0].CreatedAt), "2026-12-01T08:00:00.5Z");

  store().Fixture(
      {{"path", "/v1/agents/o%2Fn/grants"},
       {"body", {{"agent_id", "a"}, {"grants", {{{"email", "x@example.com"}, {"created_at", "yesterday"}}}}}}});
  auto bad = alice().Grants(bg, "o/n");
  // One unreadable time fails the whole reply; the grant is not skipped or given an empty time.
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::HasPrefix(bad.error().message(), "qel: decode /v1/agents/o%2Fn/grants response: "))
      << bad.error().message();
}

// Every record reads and writes its keys by exactly their names, in order.
TEST(StoreRecords, KeysAndOrder) {
  // The key order and the spacing here are exactly what writing must give back, because the result
  // is compared as text.
  std::string shared =
      R"({"agent_id":"ag1","ref":"bob/echo","owner":"bob","slug":"echo","description":"d","category":"c",)"
      R"("status":"published","visibility":"shared","version":"1.2.0","release_seq":3,"bundle_size":9000000000,)"
      R"("downloads":7,"inputs_schema":{"type":"object","properties":{"b":{},"a":{"x":1.5}}},"outputs_schema":null,)"
      R"("owner_email":"bob@example.com","owner_login":"bobby"})";
  SharedAgent a;
  auto doc = base::ParseOrdered(shared);
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(decodeJSON(*doc, a).has_value());
  // Larger than a 32-bit integer can hold, so a narrower field would show up here.
  EXPECT_EQ(a.BundleSize, 9000000000LL);
  // The schema is kept as JSON text in the order received, with "b" before "a". Parsing without
  // order could rearrange the keys.
  EXPECT_EQ(a.InputsSchema, R"({"type":"object","properties":{"b":{},"a":{"x":1.5}}})");
  // An explicit null is kept as the text "null" and not as an empty string, which lets it be
  // written back as null.
  EXPECT_EQ(a.OutputsSchema, "null");
  EXPECT_EQ(a.OwnerLogin, "bobby");
  EXPECT_EQ(base::Marshal(ToJson(a)), shared);

  std::string push = R"({"agent_id":"a","ref":"o/n","name":"n","release_id":"r","seq":2,"version":"v",)"
                     R"("status":"s","visibility":"shared","live":true,"url":"u","store_url":"su"})";
  PushResult p;
  ASSERT_TRUE(decodeJSON(*base::ParseOrdered(push), p).has_value());
  EXPECT_EQ(base::Marshal(ToJson(p)), push);

  std::string rel =
      R"({"agent_id":"a","ref":"o/n","status":"s","count":1,"releases":[{"release_id":"r",)"
      R"("seq":1,"version":"1","bundle_sha256":"ff","bundle_size":12,"live":true,"created_at":"not a time"}]})";
  ReleasesResponse r;
  ASSERT_TRUE(decodeJSON(*base::ParseOrdered(rel), r).has_value());
  // A release keeps its time as the text received, so even this value is accepted. Grant times are
  // parsed and would fail.
  EXPECT_EQ(r.Releases.at(0).CreatedAt, "not a time");
  EXPECT_EQ(base::Marshal(ToJson(r)), rel);

  std::string me = R"({"user_id":"u","email":"e","login":"l","github_login":"","name":"n","developer":true,)"
                   R"("stars":4,"is_developer":true,"can_list_publicly":false})";
  Me m;
  ASSERT_TRUE(decodeJSON(*base::ParseOrdered(me), m).has_value());
  // With an empty `github_login` the method falls back to the login.
  EXPECT_EQ(m.GitHub(), "l");
  EXPECT_EQ(base::Marshal(ToJson(m)), me);

  // Unknown keys are ignored, null leaves a field alone, a wrong type or a
  // fraction where an integer belongs is an error.
  Agent b;
  // Set beforehand, as a field that was empty anyway could not show that null leaves it alone.
  b.Version = "kept";
  ASSERT_TRUE(decodeJSON(*base::ParseOrdered(R"({"Version":"x","version":null,"extra":[1]})"), b).has_value());
  // The input also has "Version" with a capital letter. Keys match by exact case, so it counts as
  // unknown and does not replace the value.
  EXPECT_EQ(b.Version, "kept");
  EXPECT_FALSE(decodeJSON(*base::ParseOrdered(R"({"downloads":"7"})"), b).has_value());
  EXPECT_FALSE(decodeJSON(*base::ParseOrdered(R"({"downloads":1.5})"), b).has_value());
  AgentsResponse list;
  EXPECT_FALSE(decodeJSON(*base::ParseOrdered(R"({"agents":{}})"), list).has_value());
  // The record has to be an object at the top level; even an empty array is refused.
  EXPECT_FALSE(decodeJSON(*base::ParseOrdered(R"([])"), list).has_value());
}

// A type error names the record and the key where it was met.
TEST(StoreRecords, TypeErrorsNameTheRecordAndField) {
  // Takes the record by value, so each row decodes into a fresh one and its type selects the
  // decoder. The text must be valid JSON, since the parse result is used without a check.
  auto decode = [](const char* json, auto rec) -> std::string {
    auto st = decodeJSON(*base::ParseOrdered(json), rec);
    return st ? "no error" : st.error().message();
  };
  // The decoding happens while the table is built, so the loop below only compares texts.
  // 9223372036854775808 is one more than the largest signed 64-bit integer and has to fail, not
  // wrap round. An error inside a list names the inner record: a bad slug is reported as
  // Agent.slug and not under AgentsResponse.
  struct Case {
    std::string got, want;
  } cases[] = {
      {decode(R"([1])", Agent{}), "json: cannot read array into Agent (an object)"},
      {decode(R"({"downloads":"7"})", Agent{}), "json: cannot read string into field Agent.downloads (an integer)"},
      {decode(R"({"downloads":1.5})", Agent{}), "json: cannot read number 1.5 into field Agent.downloads (an integer)"},
      {decode(R"({"downloads":9223372036854775808})", Agent{}),
       "json: cannot read number 9223372036854775808 into field Agent.downloads (an integer)"},
      {decode(R"({"ref":true})", Agent{}), "json: cannot read boolean into field Agent.ref (a string)"},
      {decode(R"({"agents":{}})", AgentsResponse{}),
       "json: cannot read object into field AgentsResponse.agents (an array)"},
      {decode(R"({"agents":[{"slug":2}]})", AgentsResponse{}),
       "json: cannot read number 2 into field Agent.slug (a string)"},
      {decode(R"({"live":"yes"})", PushResult{}), "json: cannot read string into field PushResult.live (a boolean)"},
      {decode(R"({"grants":[{"created_at":5}]})", GrantsResponse{}),
       "json: cannot read number 5 into field Grant.created_at (a string)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A publication sends the package as the store expects it and reads the
// store's answer; the account's agents and releases follow.
TEST_F(StoreClientTest, PushAndOwnerCalls) {
  testsupport::TempDir dir("qel-push-");
  // Writes a generated agent folder to disk, so that what is published comes from the same loader
  // as a real folder.
  for (auto& [name, text] : agentspec::Scaffold("echo-agent", "3.11", "", "Echoes its input"))
    ASSERT_TRUE(base::WriteFile(dir.file(name), text, 0644).has_value());
  auto pkg = agentspec::LoadDir(dir.path());
  ASSERT_TRUE(pkg.has_value()) << pkg.error().message();

  // Fails for want of a token before anything is sent, which the request count below confirms.
  EXPECT_TRUE(Push(bg, anonymous(), *pkg).error().Is(ErrNotSignedIn));
  auto res = Push(bg, alice(), *pkg);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Ref, "alice/echo-agent");
  EXPECT_EQ(res->Seq, 1);
  EXPECT_TRUE(res->Live);

  auto reqs = store().RequestsTo("/v1/agents/push");
  // One request after two attempts: the anonymous one never reached the store.
  ASSERT_EQ(reqs.size(), 1u);
  // Parsed with its order kept, because the keys are compared as a sequence.
  auto body = base::ParseOrdered(reqs[0]["body"].get<std::string>());
  ASSERT_TRUE(body.has_value());
  std::vector<std::string> keys;
  for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
  const auto& spec = pkg->AgentSpec;
  // Built from the loaded spec and not written out: optional keys are expected only where the spec
  // has a value, while name, entry and the last three are always there. The test thus stays right
  // if the scaffold fills in other fields.
  std::vector<std::string> want = {"name"};
  if (!spec.Description.empty()) want.push_back("description");
  if (!spec.Version.empty()) want.push_back("version");
  want.push_back("entry");
  if (!spec.Runtime.empty()) want.push_back("runtime");
  if (!spec.Adapter.empty()) want.push_back("adapter");
  if (!spec.Category.empty()) want.push_back("category");
  if (!spec.MCP.empty()) want.push_back("mcp");
  for (auto k : {"manifest", "bundle_sha256", "bundle_b64"}) want.push_back(k);
  EXPECT_EQ(keys, want);
  EXPECT_EQ((*body)["bundle_sha256"], pkg->BundleDigest);
  // Decoded and compared with the package's own bytes, so both the encoding and the content are
  // checked.
  EXPECT_EQ(base::Base64Decode((*body)["bundle_b64"].get<std::string>()).value(), pkg->Bundle);
  // Compared as text, so the manifest inside the request must match the encoded manifest in key
  // order too.
  EXPECT_EQ(base::Marshal((*body)["manifest"]), agentspec::ToManifest(pkg->AgentSpec).Encode());

  // A second publication is a new release.
  auto again = Push(bg, alice(), *pkg);
  ASSERT_TRUE(again.has_value());
  // Publishing the same package again is not treated as a duplicate: the number rises from 1 to 2.
  EXPECT_EQ(again->Seq, 2);
  auto rels = alice().ListReleases(bg, "alice/echo-agent");
  ASSERT_TRUE(rels.has_value()) << rels.error().message();
  ASSERT_EQ(rels->Releases.size(), 2u);
  // The same package went out twice, so this release has the digest of the loaded bundle as well.
  EXPECT_EQ(rels->Releases[1].SHA256, pkg->BundleDigest);
  auto mine = alice().MyAgents(bg);
  ASSERT_TRUE(mine.has_value());
  // Two publications under one reference make two releases but only one agent.
  ASSERT_EQ(mine->Agents.size(), 1u);
  EXPECT_EQ(mine->Agents[0].AgentID, res->AgentID);

  // The store's refusal in its own words reaches the person.
  store().Fixture({{"method", "POST"},
                   {"path", "/v1/agents/push"},
                   {"status", 422},
                   {"body", {{"error", "version 1.0.0 already published"}}}});
  // The same call that succeeded twice now meets the fixed 422 reply, so the difference lies in
  // the store's answer alone.
  auto refused = Push(bg, alice(), *pkg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ErrorMessage(refused.error()), "version 1.0.0 already published");
  // Unlike a refusal with 401 or 403, this status is reported, because the error carries both the
  // text and the number.
  EXPECT_EQ(ErrorStatus(refused.error()), 422);
}

}  // namespace
}  // namespace qel
