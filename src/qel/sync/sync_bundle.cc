#include "qel/sync/sync_bundle.h"

#include <algorithm>
#include <utility>

#include "base/record.h"
#include "base/text.h"

namespace qel {

namespace {

using base::kOmitEmpty;

template <typename V, typename R>
void visitSyncKey(V& v, R& r) {
  v("label", r.Label);
  v("provider", r.Provider, kOmitEmpty);
  v("purpose", r.Purpose, kOmitEmpty);
  v("model", r.Model, kOmitEmpty);
  v("note", r.Note, kOmitEmpty);
  v("value", r.Value);
}

template <typename V, typename R>
void visitSyncEndpoint(V& v, R& r) {
  v("label", r.Label);
  v("provider", r.Provider, kOmitEmpty);
  v("purpose", r.Purpose, kOmitEmpty);
  v("endpoint", r.Endpoint);
  v("model", r.Model, kOmitEmpty);
  v("key_var", r.KeyVar, kOmitEmpty);
  v("note", r.Note, kOmitEmpty);
  v("api_key", r.APIKey, kOmitEmpty);
}

template <typename V, typename R>
void visitSyncMCPServer(V& v, R& r) {
  v("label", r.Label);
  v("base_url", r.BaseURL);
  v("call_path", r.CallPath, kOmitEmpty);
  v("auth_kind", r.AuthKind, kOmitEmpty);
  v("auth_header_name", r.AuthHeaderName, kOmitEmpty);
  v("secret", r.Secret, kOmitEmpty);
  v("oauth", r.OAuth, kOmitEmpty);
}

template <typename V, typename R>
void visitSyncBundle(V& v, R& r) {
  v("version", r.Version);
  v("keys", r.Keys, kOmitEmpty);
  v("endpoints", r.Endpoints, kOmitEmpty);
  v("mcp_servers", r.MCPServers, kOmitEmpty);
}

// Sorts entries by `key`, ties by their JSON.
template <typename T, typename KeyFunc>
void canonicalOrder(std::vector<T>& items, KeyFunc key) {
  std::vector<std::pair<std::pair<std::string, std::string>, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.push_back({{key(item), base::Marshal(ToJson(item))}, std::move(item)});
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [k, item] : keyed) items.push_back(std::move(item));
}

}  // namespace

BASE_JSON_RECORD(SyncKey, visitSyncKey)
BASE_JSON_RECORD(SyncEndpoint, visitSyncEndpoint)
BASE_JSON_RECORD(SyncMCPServer, visitSyncMCPServer)
BASE_JSON_RECORD(SyncBundle, visitSyncBundle)

std::string bundleKey(const SyncBundle& b) {
  SyncBundle c = b;
  c.Version = 0;
  auto labelPurpose = [](const auto& e) { return e.Label + std::string(1, '\0') + e.Purpose; };
  canonicalOrder(c.Keys, labelPurpose);
  canonicalOrder(c.Endpoints, labelPurpose);
  canonicalOrder(c.MCPServers, [](const SyncMCPServer& s) { return base::ToLower(s.Label); });
  return base::Marshal(ToJson(c));
}

}  // namespace qel
