// The orvel store's records as this program reads and writes them.
//
// Every record has one field table that both the JSON reader and the writer
// walk (base/record.h), so keys and their order live in one place. Reading
// follows Go's rules: unknown keys are ignored, a missing key or null
// leaves the field as it was, a value of the wrong type is an error. The
// writers are here; the readers, which only the client uses, and the body
// of a publication are in store_records_internal.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace qel {

// The signed-in account.
struct Me {
  std::string UserID;            // "user_id"
  std::string Email;             // "email"
  std::string Login;             // "login"
  std::string GitHubLogin;       // "github_login"
  std::string Name;              // "name"
  bool Developer = false;        // "developer"
  int64_t Stars = 0;             // "stars"
  bool IsDeveloper = false;      // "is_developer"
  bool CanListPublicly = false;  // "can_list_publicly"

  // GitHubLogin when not empty, else Login.
  std::string GitHub() const;
};

struct SignInResult {
  std::string Token;  // "token"
  Me User;            // "user"
};

// A published agent as the store lists it.
struct Agent {
  std::string AgentID;      // "agent_id": names the install folder
  std::string Ref;          // "ref": owner/name
  std::string Owner;        // "owner"
  std::string Slug;         // "slug": the name part
  std::string Description;  // "description"
  std::string Category;     // "category"
  std::string Status;       // "status"
  std::string Visibility;   // "visibility": "public" or "shared" as the console sets it
  std::string Version;      // "version": the live release's version
  int64_t ReleaseSeq = 0;   // "release_seq"
  int64_t BundleSize = 0;   // "bundle_size", bytes
  int64_t Downloads = 0;    // "downloads"
  // Raw JSON, compacted, kept unparsed; empty when the key was absent
  // (written back as null).
  std::string InputsSchema;   // "inputs_schema"
  std::string OutputsSchema;  // "outputs_schema"
};

struct AgentsResponse {
  int64_t Count = 0;          // "count"
  std::vector<Agent> Agents;  // "agents"
};

// An agent shared with the user: every key of Agent at the same level,
// then who shared it.
struct SharedAgent : Agent {
  std::string OwnerEmail;  // "owner_email"
  std::string OwnerLogin;  // "owner_login"
};

struct SharedResponse {
  int64_t Count = 0;                // "count"
  std::vector<SharedAgent> Agents;  // "agents"
};

// Search parameters; sent as a query, not as JSON.
struct SearchOptions {
  std::string Query;
  std::string Category;
  std::string Sort;
  int64_t Limit = 0;
};

// The store's answer to a publication.
struct PushResult {
  std::string AgentID;     // "agent_id"
  std::string Ref;         // "ref"
  std::string Name;        // "name"
  std::string ReleaseID;   // "release_id"
  int64_t Seq = 0;         // "seq"
  std::string Version;     // "version"
  std::string Status;      // "status"
  std::string Visibility;  // "visibility"
  bool Live = false;       // "live"
  std::string URL;         // "url"
  std::string StoreURL;    // "store_url"
};

struct AgentRelease {
  std::string ReleaseID;  // "release_id"
  int64_t Seq = 0;        // "seq"
  std::string Version;    // "version"
  std::string SHA256;     // "bundle_sha256"
  int64_t Size = 0;       // "bundle_size"
  bool Live = false;      // "live"
  std::string CreatedAt;  // "created_at", kept as sent
};

struct ReleasesResponse {
  std::string AgentID;                 // "agent_id"
  std::string Ref;                     // "ref"
  std::string Status;                  // "status"
  int64_t Count = 0;                   // "count"
  std::vector<AgentRelease> Releases;  // "releases"
};

struct Grant {
  std::string Email;          // "email"
  std::string Status;         // "status"
  base::SysTime CreatedAt{};  // "created_at": an RFC 3339 time
};

struct GrantsResponse {
  std::string AgentID;        // "agent_id"
  std::string Ref;            // "ref"
  std::string Visibility;     // "visibility"
  int64_t Max = 0;            // "max"
  int64_t Count = 0;          // "count"
  std::vector<Grant> Grants;  // "grants"
};

// One sealing of a credential copy, as bytes.
struct SealedSync {
  std::string Salt;        // the key derivation's salt (16 bytes)
  std::string Nonce;       // the cipher's nonce (12 bytes)
  std::string Ciphertext;  // the sealed bundle followed by its 16-byte tag
};

// The store's record of a sealed credential copy.
struct syncRecord {
  int64_t Version = 0;     // "version": a new one for each stored upload
  std::string Salt;        // "salt": standard Base64, padded
  std::string Nonce;       // "nonce": standard Base64
  std::string Ciphertext;  // "ciphertext": standard Base64
  std::string UpdatedAt;   // "updated_at": when the store wrote it, as sent; not used
  // The three Base64 texts decoded; not part of the JSON.
  SealedSync Sealed;
};

// Writing a record as a JSON object with its keys in table order.
base::OrderedJson ToJson(const Me& v);
base::OrderedJson ToJson(const SignInResult& v);
base::OrderedJson ToJson(const Agent& v);
base::OrderedJson ToJson(const AgentsResponse& v);
base::OrderedJson ToJson(const SharedAgent& v);
base::OrderedJson ToJson(const SharedResponse& v);
base::OrderedJson ToJson(const PushResult& v);
base::OrderedJson ToJson(const AgentRelease& v);
base::OrderedJson ToJson(const ReleasesResponse& v);
base::OrderedJson ToJson(const Grant& v);
base::OrderedJson ToJson(const GrantsResponse& v);
base::OrderedJson ToJson(const syncRecord& v);

}  // namespace qel
