// The vault page rendered with hostile values and read back with an HTML
// parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelconsole/core/view/view_testing.h"
#include "qelconsole/vault/vault_internal.h"
#include "testsupport/files_testing.h"

namespace qelconsole::testing {
namespace {

TEST(HostilePages, VaultPage) {
  testsupport::TempDir dir;
  std::vector<html::testing::CheckedDoc> docs;

  vaultData d = newVaultData();
  d.Flash = kScript;
  d.FlashErr = kScript;
  d.Entries = {{.Label = kScript,
                .Provider = "\"",
                .Purpose = "\"><x",
                .PurposeLabel = kScript,
                .Note = kScript,
                .CreatedAt = kScript,
                .Endpoint = kJsLink,
                .Model = kScript}};
  d.Endpoints = {{.Label = "../" + kScript,
                  .Provider = kScript,
                  .Purpose = kScript,
                  .PurposeLabel = kScript,
                  .Endpoint = kJsLink,
                  .Model = kScript,
                  .KeyVar = kScript}};
  d.MCPServers = {{.Label = "x/../" + kScript,
                   .BaseURL = kJsLink,
                   .CallPath = kScript,
                   .AuthKind = kScript,
                   .HeaderName = kScript,
                   .CreatedAt = kScript,
                   .AuthError = "\"" + kScript},
                  {.Label = kJsLink, .Connected = true}};
  d.FormLabel = "\"" + kScript;
  d.FormProvider = kScript;
  d.LocalEndpoint = kJsLink;
  d.LocalLabel = kScript;
  d.TestErr = kScript;
  d.TestNote = kScript;
  d.MCPLabel = kScript;
  d.MCPTestParams = "</textarea>" + kScript;
  d.MCPTestRan = true;
  d.MCPTestOK = true;
  d.MCPTestErr = kScript;
  d.MCPTestOutput = "</pre>" + kScript;
  d.MCPDamaged = "qel: mcp-servers.json is damaged (" + kScript + kBadUTF8 + "): fix it or remove it";
  html::testing::CheckedDoc doc;
  doc.name = "vault.html";
  doc.html = renderToString([&](html::Builder& b) { return vaultView(b, d); });
  doc.texts = {kScript,
               "Couldn't connect: " + kScript,
               "Call failed: " + kScript,
               "</pre>" + kScript,
               "</textarea>" + kScript,
               "x/../" + kScript,
               "qel: mcp-servers.json is damaged (" + kScript + kBadUTF8Shown + "): fix it or remove it"};
  doc.attrs = {{"value", "\"" + kScript},
               {"title", "\"" + kScript},
               {"action", "/vault/mcp/x%2F..%2F%3Cscript%3Ealert%281%29%3C%2Fscript%3E/connect"},
               {"action", "/vault/..%2F%3Cscript%3Ealert%281%29%3C%2Fscript%3E/delete"},
               {"value", "\"><x"}};
  doc.scripts = kLayoutScripts;
  doc.scripts.push_back("/static/vault.js");
  docs.push_back(doc);

  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

}  // namespace
}  // namespace qelconsole::testing
