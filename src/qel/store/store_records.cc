/*
 * Maps the store's records to and from JSON. Each visitor template hands a visitor the key and
 * member of every field in turn, and the BASE_JSON_RECORD lines at the end bind the templates to
 * the record types. A renamed key therefore changes reading and writing together, and the order of
 * the calls is the order of the keys written. Nested records and vectors are passed as single
 * fields and rely on the binding of their own type.
 */
#include "qel/store/store_records.h"

#include "base/record.h"
#include "qel/store/store_records_internal.h"

namespace qel {

namespace {

using base::kOmitEmpty;
using base::RawJson;

// The field tables. `R` is the record, const when writing.

template <typename V, typename R>
void visitMe(V& v, R& r) {
  v("user_id", r.UserID);
  v("email", r.Email);
  v("login", r.Login);
  v("github_login", r.GitHubLogin);
  v("name", r.Name);
  v("developer", r.Developer);
  v("stars", r.Stars);
  v("is_developer", r.IsDeveloper);
  v("can_list_publicly", r.CanListPublicly);
}

template <typename V, typename R>
void visitSignIn(V& v, R& r) {
  v("token", r.Token);
  v("user", r.User);
}

template <typename V, typename R>
void visitAgent(V& v, R& r) {
  v("agent_id", r.AgentID);
  v("ref", r.Ref);
  v("owner", r.Owner);
  v("slug", r.Slug);
  v("description", r.Description);
  v("category", r.Category);
  v("status", r.Status);
  v("visibility", r.Visibility);
  v("version", r.Version);
  v("release_seq", r.ReleaseSeq);
  v("bundle_size", r.BundleSize);
  v("downloads", r.Downloads);
  // RawJson marks the string as JSON text, so a schema {"type":"object"} stays an object; as a
  // plain string field it would be written in quotes.
  v("inputs_schema", RawJson(r.InputsSchema));
  v("outputs_schema", RawJson(r.OutputsSchema));
}

template <typename V, typename R>
void visitSharedAgent(V& v, R& r) {
  // A key added to visitAgent reaches shared agents too, with no change here.
  visitAgent(v, r);
  v("owner_email", r.OwnerEmail);
  v("owner_login", r.OwnerLogin);
}

// Serves both AgentsResponse and SharedResponse, which share these member names; the element type
// of Agents decides whether the owner's keys are handled.
template <typename V, typename R>
void visitList(V& v, R& r) {
  v("count", r.Count);
  v("agents", r.Agents);
}

template <typename V, typename R>
void visitPushRequest(V& v, R& r) {
  // Keys without kOmitEmpty, like this one, are sent even when the value is empty.
  v("name", r.Name);
  v("description", r.Description, kOmitEmpty);
  v("version", r.Version, kOmitEmpty);
  v("entry", r.Entry);
  v("runtime", r.Runtime, kOmitEmpty);
  v("adapter", r.Adapter, kOmitEmpty);
  v("adapter_target", r.AdapterTarget, kOmitEmpty);
  v("category", r.Category, kOmitEmpty);
  v("mcp", r.MCP, kOmitEmpty);
  v("manifest", RawJson(r.Manifest));
  v("bundle_sha256", r.BundleSHA256);
  v("bundle_b64", r.BundleB64);
}

template <typename V, typename R>
void visitPushResult(V& v, R& r) {
  v("agent_id", r.AgentID);
  v("ref", r.Ref);
  v("name", r.Name);
  v("release_id", r.ReleaseID);
  v("seq", r.Seq);
  v("version", r.Version);
  v("status", r.Status);
  v("visibility", r.Visibility);
  v("live", r.Live);
  v("url", r.URL);
  v("store_url", r.StoreURL);
}

template <typename V, typename R>
void visitRelease(V& v, R& r) {
  v("release_id", r.ReleaseID);
  v("seq", r.Seq);
  v("version", r.Version);
  // The key differs from the member name here and for Size.
  v("bundle_sha256", r.SHA256);
  v("bundle_size", r.Size);
  v("live", r.Live);
  v("created_at", r.CreatedAt);
}

template <typename V, typename R>
void visitReleases(V& v, R& r) {
  v("agent_id", r.AgentID);
  v("ref", r.Ref);
  v("status", r.Status);
  v("count", r.Count);
  v("releases", r.Releases);
}

template <typename V, typename R>
void visitGrant(V& v, R& r) {
  v("email", r.Email);
  v("status", r.Status);
  v("created_at", r.CreatedAt);
}

template <typename V, typename R>
void visitGrants(V& v, R& r) {
  v("agent_id", r.AgentID);
  v("ref", r.Ref);
  v("visibility", r.Visibility);
  v("max", r.Max);
  v("count", r.Count);
  v("grants", r.Grants);
}

// Sealed is absent because SyncGet fills it from the Base64 texts after decoding.
template <typename V, typename R>
void visitSyncRecord(V& v, R& r) {
  v("version", r.Version);
  v("salt", r.Salt);
  v("nonce", r.Nonce);
  v("ciphertext", r.Ciphertext);
  v("updated_at", r.UpdatedAt);
}

// These keys are capitalised, unlike those of the other tables.
template <typename V, typename R>
void visitMCP(V& v, R& r) {
  v("Name", r.Name);
  v("Description", r.Description);
}

}  // namespace

// With both logins empty the result is empty.
std::string Me::GitHub() const { return GitHubLogin.empty() ? Login : GitHubLogin; }

// Kept outside the anonymous namespace, since these define functions that the headers declare for
// other files.
BASE_JSON_RECORD(Me, visitMe)
BASE_JSON_RECORD(SignInResult, visitSignIn)
BASE_JSON_RECORD(Agent, visitAgent)
BASE_JSON_RECORD(AgentsResponse, visitList)
BASE_JSON_RECORD(SharedAgent, visitSharedAgent)
BASE_JSON_RECORD(SharedResponse, visitList)
BASE_JSON_RECORD(PushResult, visitPushResult)
BASE_JSON_RECORD(AgentRelease, visitRelease)
BASE_JSON_RECORD(ReleasesResponse, visitReleases)
BASE_JSON_RECORD(Grant, visitGrant)
BASE_JSON_RECORD(GrantsResponse, visitGrants)
BASE_JSON_RECORD(syncRecord, visitSyncRecord)
BASE_JSON_RECORD(pushMCP, visitMCP)
BASE_JSON_RECORD(pushRequest, visitPushRequest)

}  // namespace qel
