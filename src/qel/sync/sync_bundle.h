// The credential bundle that sync seals and stores: this machine's API
// keys and model endpoints from the vault and its registered MCP servers,
// each with its secret in the clear (the bundle only ever exists sealed or
// in memory).
//
// Every record has one field table (base/record.h); JSON keys are written
// in the order of the fields below, and those marked "omit empty" are left
// out when empty. Reading follows Go's rules (unknown keys ignored).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qel {

// The bundle format that sealing writes.
inline constexpr int64_t kSyncBundleVersion = 1;

// An API-key entry of the vault.
struct SyncKey {
  std::string Label;     // "label": the variable name the agent reads
  std::string Provider;  // "provider", omit empty: provider id as stored
  std::string Purpose;   // "purpose", omit empty: "any" for a stored empty purpose
  std::string Model;     // "model", omit empty
  std::string Note;      // "note", omit empty
  std::string Value;     // "value": the key itself
};

// A model-endpoint entry of the vault.
struct SyncEndpoint {
  std::string Label;     // "label": the base-address variable name
  std::string Provider;  // "provider", omit empty: the runtime it was registered for
  std::string Purpose;   // "purpose", omit empty: "any" for a stored empty purpose
  std::string Endpoint;  // "endpoint": the base address
  std::string Model;     // "model", omit empty
  std::string KeyVar;    // "key_var", omit empty: the API-key variable name
  std::string Note;      // "note", omit empty
  std::string APIKey;    // "api_key", omit empty: its key, or "local" when none was given
};

// A registered MCP server. Nothing of an OAuth connection travels: a
// server that signs in with OAuth only says so, and is connected afresh on
// each machine.
struct SyncMCPServer {
  std::string Label;           // "label"
  std::string BaseURL;         // "base_url"
  std::string CallPath;        // "call_path", omit empty
  std::string AuthKind;        // "auth_kind", omit empty: "none", "bearer" or "header"
  std::string AuthHeaderName;  // "auth_header_name", omit empty
  std::string Secret;          // "secret", omit empty: the static secret opened
  bool OAuth = false;          // "oauth", omit false: the server has an OAuth state
};

struct SyncBundle {
  int64_t Version = 0;                    // "version": the format, kSyncBundleVersion
  std::vector<SyncKey> Keys;              // "keys", omit empty
  std::vector<SyncEndpoint> Endpoints;    // "endpoints", omit empty
  std::vector<SyncMCPServer> MCPServers;  // "mcp_servers", omit empty

  // No keys, no endpoints and no MCP servers; the version does not count.
  bool IsEmpty() const { return Keys.empty() && Endpoints.empty() && MCPServers.empty(); }
};

base::Status decodeJSON(const base::OrderedJson& v, SyncBundle& out);
base::OrderedJson ToJson(const SyncBundle& v);
base::OrderedJson ToJson(const SyncKey& v);
base::OrderedJson ToJson(const SyncEndpoint& v);
base::OrderedJson ToJson(const SyncMCPServer& v);

// The form in which two bundles are compared: the bundle with version 0,
// keys and endpoints sorted by label, a NUL byte and purpose (as they
// stand, byte by byte), MCP servers by lower-cased label, as compact JSON.
// Entries that tie are ordered by their own JSON, so the order of the
// lists never shows. Every other field counts: secrets, notes, models and
// the OAuth flag.
std::string bundleKey(const SyncBundle& b);

}  // namespace qel
