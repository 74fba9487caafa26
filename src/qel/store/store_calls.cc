// The store's calls, one per endpoint, over sendJSON.
#include <utility>

#include "agentspec/agentspec.h"
#include "base/crypto.h"
#include "base/record.h"
#include "base/text.h"
#include "httpclient/url.h"
#include "qel/store/store_client.h"
#include "qel/store/store_internal.h"

namespace qel {

namespace {

// The reply of Handoff: {"url"}.
struct handoffReply {
  std::string URL;
};

template <typename V, typename R>
void visitHandoffReply(V& v, R& r) {
  v("url", r.URL);
}
BASE_JSON_RECORD(handoffReply, visitHandoffReply)

base::OrderedJson stringList(const std::vector<std::string>& items) {
  // Starting from array() keeps an empty vector an empty list in the body, so UpdateGrants with
  // nothing to remove still sends "remove" as [].
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

// The ref is escaped as a single path segment, while the tail is appended as it is and so must
// bring its own slash: "abc" with "/grants" gives "/v1/agents/abc/grants". Nothing here trims the
// ref or refuses an empty one, so callers pass it in its final form.
std::string agentPath(std::string_view ref, std::string_view tail) {
  return "/v1/agents/" + escapePathSegment(ref) + std::string(tail);
}

}  // namespace

base::Status Client::EmailStart(const base::Context& ctx, std::string_view email) const {
  base::OrderedJson body = {{"email", std::string(email)}};
  // The nullptr means no reply is read: the caller learns only whether the request went through.
  // The code itself is handed in later, to EmailVerify.
  return postJSON(ctx, "/v1/auth/email/start", false, body, nullptr);
}

base::Result<SignInResult> Client::EmailVerify(const base::Context& ctx, std::string_view email, std::string_view code,
                                               std::string_view deviceName) const {
  base::OrderedJson body = base::OrderedJson::object();
  body["code"] = std::string(code);
  body["device_name"] = std::string(deviceName);
  body["email"] = std::string(email);
  SignInResult out;
  if (auto s = postJSON(ctx, "/v1/auth/email/verify", false, body, Into(out)); !s) return base::Fail(s.error());
  // A reply can parse and still carry no usable token. Failing here means that a caller who gets a
  // SignInResult has a token that is not blank to hand to SaveSignIn.
  if (base::IsBlank(out.Token))
    return base::Fail(base::Error::New("qel: the server signed you in but returned no token"));
  return out;
}

base::Result<qel::Me> Client::Me(const base::Context& ctx) const {
  // Within a member of Client the bare name Me finds this method, so the type has to be written
  // with its namespace.
  qel::Me out;
  if (auto s = getJSON(ctx, "/v1/me", true, Into(out)); !s) return base::Fail(s.error());
  return out;
}

// Only the options that are set become parameters, which leaves the defaults to the server. A
// Query of " pdf " with a Limit of 5 and the rest empty sends just q=pdf and limit=5; a Query of
// blanks alone sends no q.
base::Result<AgentsResponse> Client::Search(const base::Context& ctx, const SearchOptions& opts) const {
  std::vector<std::pair<std::string, std::string>> query;
  if (auto q = base::TrimSpace(opts.Query); !q.empty()) query.emplace_back("q", q);
  if (auto c = base::TrimSpace(opts.Category); !c.empty()) query.emplace_back("category", c);
  if (!opts.Sort.empty()) query.emplace_back("sort", opts.Sort);
  // Zero and negative limits both count as not set.
  if (opts.Limit > 0) query.emplace_back("limit", std::to_string(opts.Limit));
  std::string path = "/v1/store/agents";
  // Without parameters the path stays bare, with no trailing question mark.
  if (!query.empty()) {
    path += '?';
    path += httpclient::EncodeQuery(std::move(query));
  }
  AgentsResponse out;
  if (auto s = getJSON(ctx, path, false, Into(out)); !s) return base::Fail(s.error());
  return out;
}

base::Result<Agent> Client::Resolve(const base::Context& ctx, std::string_view ref) const {
  std::string r = base::TrimSpace(ref);
  // An empty or blank ref fails before a request is made.
  if (r.empty()) return base::Fail(ErrAgentRefRequired);
  Agent out;
  if (auto s = getJSON(ctx, "/v1/store/resolve?ref=" + escapeQueryValue(r), false, Into(out)); !s) {
    // Only a missing agent gets the message that names the ref, in its trimmed form; other
    // failures, such as those of the connection, pass through unchanged so that they are not taken
    // for a missing agent.
    if (s.error().Is(ErrNotFound))
      return base::Fail(base::Wrapf(s.error(), "qel: no published agent {} in the store", base::Quote(r)));
    return base::Fail(s.error());
  }
  return out;
}

// Turns the lookup into three outcomes: a reply is true, ErrNotFound is false, and another failure
// stays an error. A caller must check the Result before the bool, or an outage would read as an
// agent that cannot be seen. The agent in the reply is parsed and dropped.
base::Result<bool> Client::CanSee(const base::Context& ctx, std::string_view agentID) const {
  Agent discarded;
  auto s = getJSON(ctx, "/v1/store/agents/" + escapePathSegment(agentID), false, Into(discarded));
  if (s) return true;
  if (s.error().Is(ErrNotFound)) return false;
  return base::Fail(s.error());
}

base::Result<ReleasesResponse> Client::ListReleases(const base::Context& ctx, std::string_view ref) const {
  ReleasesResponse out;
  if (auto s = getJSON(ctx, agentPath(ref, "/releases"), true, Into(out)); !s) return base::Fail(s.error());
  return out;
}

base::Result<AgentsResponse> Client::MyAgents(const base::Context& ctx) const {
  AgentsResponse out;
  if (auto s = getJSON(ctx, "/v1/agents", true, Into(out)); !s) return base::Fail(s.error());
  return out;
}

base::Result<GrantsResponse> Client::Grants(const base::Context& ctx, std::string_view ref) const {
  GrantsResponse out;
  if (auto s = getJSON(ctx, agentPath(ref, "/grants"), true, Into(out)); !s) return base::Fail(s.error());
  return out;
}

// Additions and removals travel in one request, and both keys are sent even when a list is empty.
// The lists go out as given: duplicates, or a name found in both, are not sorted out here.
base::Result<GrantsResponse> Client::UpdateGrants(const base::Context& ctx, std::string_view ref,
                                                  const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove) const {
  base::OrderedJson body = base::OrderedJson::object();
  body["add"] = stringList(add);
  body["remove"] = stringList(remove);
  GrantsResponse out;
  // Calls sendJSON directly because the method is PUT; the other calls with a body use postJSON.
  if (auto s = sendJSON(ctx, "PUT", agentPath(ref, "/grants"), true, body, Into(out)); !s) return base::Fail(s.error());
  return out;
}

base::Result<Agent> Client::SetVisibility(const base::Context& ctx, std::string_view ref,
                                          std::string_view visibility) const {
  // The value is not checked against a list of known ones here.
  base::OrderedJson body = {{"visibility", std::string(visibility)}};
  Agent out;
  if (auto s = postJSON(ctx, agentPath(ref, "/visibility"), true, body, Into(out)); !s) return base::Fail(s.error());
  return out;
}

base::Result<SharedResponse> Client::SharedWithMe(const base::Context& ctx) const {
  SharedResponse out;
  if (auto s = getJSON(ctx, "/v1/me/shared", true, Into(out)); !s) return base::Fail(s.error());
  return out;
}

base::Result<std::string> Client::Handoff(const base::Context& ctx, std::string_view next) const {
  base::OrderedJson body = {{"next", std::string(next)}};
  handoffReply out;
  if (auto s = postJSON(ctx, "/v1/auth/handoff", true, body, Into(out)); !s) return base::Fail(s.error());
  return out.URL;
}

// Copies the package's fields into one request and sends it in a single post. The package must be
// complete already: the digest is taken from pkg as it stands and not computed again from the
// bundle, so the two have to belong together.
base::Result<PushResult> Push(const base::Context& ctx, const Client& client, const agentspec::Package& pkg) {
  const agentspec::Spec& spec = pkg.AgentSpec;
  pushRequest req;
  // Building or encoding the manifest may throw, while callers expect a Result. The exception is
  // turned into an error here, before anything is sent.
  try {
    req.Manifest = agentspec::ToManifest(spec).Encode();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("qel: encode manifest: {}", e.what()));
  }
  req.Name = spec.Name;
  req.Description = spec.Description;
  req.Version = spec.Version;
  req.Entry = pkg.EntryFile;
  req.Runtime = spec.Runtime;
  req.Adapter = spec.Adapter;
  req.AdapterTarget = spec.AdapterTarget;
  req.Category = spec.Category;
  for (const auto& m : spec.MCP) req.MCP.push_back(pushMCP{m.Name, m.Description});
  req.BundleSHA256 = pkg.BundleDigest;
  // JSON text cannot carry raw bytes, hence Base64, which makes four characters of every three
  // bytes: a bundle of 300 bytes takes 400 characters in the body.
  req.BundleB64 = base::Base64Encode(pkg.Bundle);
  PushResult out;
  if (auto s = client.postJSON(ctx, "/v1/agents/push", true, ToJson(req), Into(out)); !s) return base::Fail(s.error());
  return out;
}

base::Status SaveSignIn(std::string_view storeURL, const SignInResult& result) {
  // Begins with a fresh Config and does not load the saved one, so only the three fields below are
  // set from this sign-in.
  Config cfg;
  // Blanks go first, then the slashes: in the other order, a URL ending in a slash and a space
  // would keep its slash.
  cfg.APIBaseURL = base::TrimRight(base::TrimSpaceView(storeURL), '/');
  cfg.Token = result.Token;
  cfg.Email = base::ToLower(base::TrimSpace(result.User.Email));
  return cfg.Save();
}

}  // namespace qel
