// Test helper for the vault page: the vault and the MCP server registry
// faked in their topics, with one log of the calls made. Included by tests
// only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "qel/mcp/registry.h"
#include "qel/sync/sync.h"
#include "qel/vault/vault.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/sync_deps.h"
#include "qelconsole/vault/vault_deps.h"

namespace qelconsole {

struct FakeVault {
  // The calls made, in order: "add <label>|<provider>|<value>|<note>|
  // <purpose>|<model>", "endpoint <label>|<runtime>|<endpoint>|<key var>|
  // <api key>|<model>|<note>|<purpose>", "delete <label>", "delete-entry
  // <label>|<purpose>"; for MCP servers "add-server <label>|<base>|<path>|
  // <kind>|<header>|<secret>", "delete-server <label>", "test <server>|
  // <toolset>|<tool>", "connect <label>|<redirect>", "complete <state>|
  // <code>", "disconnect <label>".
  std::vector<std::string> log;
  // When set, the answer of every call that adds, connects or removes
  // something, except a key's delete, which always succeeds.
  base::Error err;
  std::vector<VaultEntry> entries;      // what VaultList answers
  std::vector<MCPServerEntry> servers;  // what MCPServers answers
  base::Result<std::pair<bool, std::string>> toolAnswer = std::pair<bool, std::string>{true, "{}"};
  base::Json lastParams;  // the params of the last tool test
  bool syncOn = false;    // SyncStatus's Enabled; SyncNow does nothing

  // The topics over this fake; it must outlive them.
  using Topics = DepsOf<VaultDeps, MCPDeps, SyncDeps>;
  Topics deps() {
    Topics d;
    d.VaultList = [this] { return base::Result<std::vector<VaultEntry>>(entries); };
    d.VaultAdd = [this](const std::string& label, const std::string& provider, const std::string& value,
                        const std::string& note, const std::string& purpose, const std::string& model) -> base::Status {
      log.push_back("add " + label + "|" + provider + "|" + value + "|" + note + "|" + purpose + "|" + model);
      return answer();
    };
    d.VaultAddEndpoint = [this](const std::string& label, const std::string& runtime, const std::string& endpoint,
                                const std::string& keyVar, const std::string& apiKey, const std::string& model,
                                const std::string& note, const std::string& purpose) -> base::Status {
      log.push_back("endpoint " + label + "|" + runtime + "|" + endpoint + "|" + keyVar + "|" + apiKey + "|" + model +
                    "|" + note + "|" + purpose);
      return answer();
    };
    d.VaultDelete = [this](const std::string& label) -> base::Status {
      log.push_back("delete " + label);
      return {};
    };
    d.VaultDeleteEntry = [this](const std::string& label, const std::string& purpose) -> base::Status {
      log.push_back("delete-entry " + label + "|" + purpose);
      return {};
    };
    d.MCPServers = [this] { return base::Result<std::vector<MCPServerEntry>>(servers); };
    d.MCPServerAdd = [this](const std::string& label, const std::string& base, const std::string& path,
                            const std::string& kind, const std::string& header,
                            const std::string& secret) -> base::Status {
      log.push_back("add-server " + label + "|" + base + "|" + path + "|" + kind + "|" + header + "|" + secret);
      return answer();
    };
    d.MCPServerDelete = [this](const std::string& label) -> base::Status {
      log.push_back("delete-server " + label);
      return answer();
    };
    d.MCPTestTool = [this](const base::Context&, const std::string& server, const std::string& toolset,
                           const std::string& tool, const base::Json& params) {
      log.push_back("test " + server + "|" + toolset + "|" + tool);
      lastParams = params;
      return toolAnswer;
    };
    d.MCPConnectStart = [this](const base::Context&, const std::string& label,
                               const std::string& redirect) -> base::Result<std::string> {
      log.push_back("connect " + label + "|" + redirect);
      if (err) return base::Fail(err);
      return std::string("http://127.0.0.1:9/authorize?state=s1");
    };
    d.MCPConnectComplete = [this](const base::Context&, const std::string& state,
                                  const std::string& code) -> base::Result<std::string> {
      log.push_back("complete " + state + "|" + code);
      if (err) return base::Fail(err);
      return std::string("my tools");
    };
    d.MCPConnectRefused = [this](const std::string& state) -> base::Result<std::string> {
      log.push_back("refused " + state);
      if (err) return base::Fail(err);
      return std::string("my tools");
    };
    d.MCPDisconnect = [this](const std::string& label) -> base::Status {
      log.push_back("disconnect " + label);
      return answer();
    };
    d.SyncStatus = [this] {
      SyncStatus s;
      s.Enabled = syncOn;
      return s;
    };
    d.SyncNow = [](const base::Context&) -> base::Result<SyncResult> { return SyncResult{}; };
    return d;
  }

 private:
  base::Status answer() const {
    if (err) return base::Fail(err);
    return {};
  }
};

}  // namespace qelconsole
