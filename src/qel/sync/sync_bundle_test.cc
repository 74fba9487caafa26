/*
 * Pins down two text forms of a sync bundle: the JSON that is written and read back, and the key
 * by which two bundles are compared. Both tests draw on one filled bundle and check exact text, so
 * a renamed, reordered or newly written field shows up here. The written form keeps the order of
 * entries and the version. The comparison key drops both, yet must still change with the content
 * of an entry.
 */
#include "qel/sync/sync_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"

namespace qel {
namespace {

// Entries stand out of sorted order on purpose, and A_KEY appears twice with different purposes,
// so sorting by label alone would not settle their order. The tests pick entries by index, so a
// new one belongs at the end of its list.
SyncBundle full() {
  SyncBundle b;
  b.Version = 1;
  b.Keys = {{"B_KEY", "openai", "chat", "gpt", "n1", "v1"},
            {"A_KEY", "", "any", "", "", "v2"},
            {"A_KEY", "", "chat", "", "", "v3"}};
  b.Endpoints = {{"Z_URL", "local", "any", "http://127.0.0.1:1/v1", "m", "Z_KEY", "note", "local"},
                 {"Y_URL", "", "", "http://127.0.0.1:2/v1", "", "", "", ""}};
  b.MCPServers = {{"beta", "http://b", "", "", "", "", false},
                  {"Alpha", "http://a", "/call", "header", "X-Key", "s", true}};
  return b;
}

TEST(SyncBundle, WrittenFormAndEmpty) {
  SyncBundle none;
  none.Version = 1;
  EXPECT_TRUE(none.IsEmpty());
  // The version is written even when there are no entries, while empty lists are left out.
  EXPECT_EQ(base::Marshal(ToJson(none)), R"({"version":1})");

  SyncBundle one;
  one.Keys = {{"K", "", "", "", "", ""}};
  EXPECT_FALSE(one.IsEmpty());
  // With the keys gone, the MCP server alone has to make the bundle count as filled.
  one.Keys.clear();
  one.MCPServers = {{"M", "http://m", "", "", "", "", false}};
  EXPECT_FALSE(one.IsEmpty());

  // Keys in table order, empty fields left out except those always written.
  SyncBundle b = full();
  EXPECT_EQ(base::Marshal(ToJson(b.Keys[1])), R"({"label":"A_KEY","purpose":"any","value":"v2"})");
  EXPECT_EQ(base::Marshal(ToJson(SyncKey{})), R"({"label":"","value":""})");
  EXPECT_EQ(base::Marshal(ToJson(b.Endpoints[0])),
            R"({"label":"Z_URL","provider":"local","purpose":"any","endpoint":"http://127.0.0.1:1/v1","model":"m",)"
            R"("key_var":"Z_KEY","note":"note","api_key":"local"})");
  EXPECT_EQ(base::Marshal(ToJson(SyncEndpoint{})), R"({"label":"","endpoint":""})");
  EXPECT_EQ(base::Marshal(ToJson(b.MCPServers[1])),
            R"({"label":"Alpha","base_url":"http://a","call_path":"/call","auth_kind":"header",)"
            R"("auth_header_name":"X-Key","secret":"s","oauth":true})");
  // A false OAuth flag is left out like an empty string.
  EXPECT_EQ(base::Marshal(ToJson(SyncMCPServer{})), R"({"label":"","base_url":""})");

  // Read back whole.
  SyncBundle back;
  auto doc = base::ParseOrdered(base::Marshal(ToJson(b)));
  // Stops the test here on a parse failure, since the next line dereferences the result.
  ASSERT_TRUE(doc);
  ASSERT_TRUE(decodeJSON(*doc, back));
  // Compares the written text rather than bundleKey, which would hide a lost version or a changed
  // order.
  EXPECT_EQ(base::Marshal(ToJson(back)), base::Marshal(ToJson(b)));
}

TEST(SyncBundle, KeyIgnoresOrderAndVersionAndSeesEveryField) {
  SyncBundle b = full();
  SyncBundle shuffled = b;
  shuffled.Version = 0;
  std::reverse(shuffled.Keys.begin(), shuffled.Keys.end());
  std::reverse(shuffled.Endpoints.begin(), shuffled.Endpoints.end());
  std::reverse(shuffled.MCPServers.begin(), shuffled.MCPServers.end());
  EXPECT_EQ(bundleKey(shuffled), bundleKey(b));
  // Two entries with the same label and purpose still compare by content.
  SyncBundle twins = b, twinsSwapped = b;
  // The v9 entry comes after v2 here and before it in the other bundle. A sort on label and
  // purpose alone could leave the two in input order and give different keys.
  twins.Keys.push_back({"A_KEY", "", "any", "", "", "v9"});
  twinsSwapped.Keys.insert(twinsSwapped.Keys.begin(), SyncKey{"A_KEY", "", "any", "", "", "v9"});
  EXPECT_EQ(bundleKey(twins), bundleKey(twinsSwapped));
  // The canonical form: version 0, sorted by label, NUL, purpose.
  EXPECT_TRUE(bundleKey(b).starts_with(R"({"version":0,"keys":[{"label":"A_KEY","purpose":"any")"));
  // MCP servers by lower-cased label: "Alpha" before "beta".
  EXPECT_LT(bundleKey(b).find(R"("label":"Alpha")"), bundleKey(b).find(R"("label":"beta")"));

  struct Change {
    const char* what;
    void (*apply)(SyncBundle&);
  } changes[] = {
      {"key note", [](SyncBundle& x) { x.Keys[0].Note = "n2"; }},
      {"key value", [](SyncBundle& x) { x.Keys[0].Value = "other"; }},
      {"key model", [](SyncBundle& x) { x.Keys[0].Model = ""; }},
      {"key purpose", [](SyncBundle& x) { x.Keys[1].Purpose = ""; }},
      {"endpoint secret", [](SyncBundle& x) { x.Endpoints[0].APIKey = "sk"; }},
      {"endpoint address", [](SyncBundle& x) { x.Endpoints[1].Endpoint += "/"; }},
      {"oauth flag", [](SyncBundle& x) { x.MCPServers[0].OAuth = true; }},
      {"mcp secret", [](SyncBundle& x) { x.MCPServers[1].Secret = "s2"; }},
      {"mcp header", [](SyncBundle& x) { x.MCPServers[1].AuthHeaderName = "X-Other"; }},
      {"mcp kind", [](SyncBundle& x) { x.MCPServers[1].AuthKind = "bearer"; }},
      {"mcp call path", [](SyncBundle& x) { x.MCPServers[0].CallPath = "/v1/tools/call"; }},
      {"mcp address", [](SyncBundle& x) { x.MCPServers[0].BaseURL = "http://b2"; }},
      {"one mcp server fewer", [](SyncBundle& x) { x.MCPServers.pop_back(); }},
      {"mcp label case", [](SyncBundle& x) { x.MCPServers[0].Label = "Beta"; }},
      {"one entry fewer", [](SyncBundle& x) { x.Endpoints.pop_back(); }},
  };
  for (const auto& c : changes) {
    // A fresh copy for each case keeps one change from hiding another.
    SyncBundle x = b;
    c.apply(x);
    EXPECT_NE(bundleKey(x), bundleKey(b)) << c.what;
  }
}

}  // namespace
}  // namespace qel
