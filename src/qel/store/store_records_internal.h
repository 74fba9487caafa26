// The store's records that only the store client uses: the body of a
// publication, and the readers of the records it receives (Go's rules, as
// store_records.h describes).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "qel/store/store_records.h"

namespace qel {

// One MCP server entry of a publication: {"Name": ..., "Description": ...}.
struct pushMCP {
  std::string Name;
  std::string Description;
};

// The body of a publication. Fields marked "when not empty" are left out
// when empty.
struct pushRequest {
  std::string Name;           // "name"
  std::string Description;    // "description", when not empty
  std::string Version;        // "version", when not empty
  std::string Entry;          // "entry"
  std::string Runtime;        // "runtime", when not empty
  std::string Adapter;        // "adapter", when not empty
  std::string AdapterTarget;  // "adapter_target", when not empty
  std::string Category;       // "category", when not empty
  std::vector<pushMCP> MCP;   // "mcp", when not empty
  std::string Manifest;       // "manifest": raw JSON
  std::string BundleSHA256;   // "bundle_sha256"
  std::string BundleB64;      // "bundle_b64"
};

// Reading a record from a JSON value (an object, or null which leaves the
// record as it was). Errors name the record's type and the key.
base::Status decodeJSON(const base::OrderedJson& v, Me& out);
base::Status decodeJSON(const base::OrderedJson& v, SignInResult& out);
base::Status decodeJSON(const base::OrderedJson& v, Agent& out);
base::Status decodeJSON(const base::OrderedJson& v, AgentsResponse& out);
base::Status decodeJSON(const base::OrderedJson& v, SharedAgent& out);
base::Status decodeJSON(const base::OrderedJson& v, SharedResponse& out);
base::Status decodeJSON(const base::OrderedJson& v, PushResult& out);
base::Status decodeJSON(const base::OrderedJson& v, AgentRelease& out);
base::Status decodeJSON(const base::OrderedJson& v, ReleasesResponse& out);
base::Status decodeJSON(const base::OrderedJson& v, Grant& out);
base::Status decodeJSON(const base::OrderedJson& v, GrantsResponse& out);
// Reads the JSON fields only; Sealed is left as it was.
base::Status decodeJSON(const base::OrderedJson& v, syncRecord& out);

base::OrderedJson ToJson(const pushMCP& v);
base::OrderedJson ToJson(const pushRequest& v);

}  // namespace qel
