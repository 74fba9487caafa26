// The registered MCP servers in the sync bundle.
#include <set>
#include <string>
#include <utility>

#include "base/text.h"
#include "qel/mcp/registry_file.h"
#include "qel/sync/sync_mcp_internal.h"

namespace qel {

namespace {

constexpr std::string_view kNeedsConnect = "required";

// The rows of mcp-servers.json, read under the registry lock.
base::Result<std::vector<storedMCPServer>> readRows() {
  ORVEL_ASSIGN_OR_RETURN(auto lock, mcpFileLock::Acquire(mcpFileLock::Mode::kRead));
  return readMCPFile();
}

base::Result<std::set<std::string>> localLabels() {
  ORVEL_ASSIGN_OR_RETURN(auto rows, readRows());
  std::set<std::string> labels;
  for (const auto& r : rows) labels.insert(base::ToLower(r.Label));
  return labels;
}

bool addable(const SyncMCPServer& s) {
  return checkMCPServerAdd(s.Label, s.BaseURL, s.CallPath, s.AuthKind, s.AuthHeaderName, s.Secret).has_value();
}

}  // namespace

base::Result<std::vector<SyncMCPServer>> buildMCPServers() {
  // The secrets are opened after the lock is let go: opening loads the
  // vault key, which has a lock of its own.
  ORVEL_ASSIGN_OR_RETURN(auto rows, readRows());
  std::vector<SyncMCPServer> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    SyncMCPServer s;
    s.Label = r.Label;
    s.BaseURL = r.BaseURL;
    s.CallPath = mcpServerCallPath(r.CallPath);
    s.AuthKind = mcpServerAuthKind(r.AuthKind);
    s.AuthHeaderName = r.AuthHeaderName;
    if (!r.Ciphertext.empty()) {
      ORVEL_ASSIGN_OR_RETURN(s.Secret, openMCPSecret(r));
    }
    s.OAuth = !r.AuthState.empty();
    out.push_back(std::move(s));
  }
  return out;
}

base::Status applyMCPServers(const std::vector<SyncMCPServer>& remote, syncMerge& out) {
  ORVEL_ASSIGN_OR_RETURN(auto labels, localLabels());
  std::vector<const SyncMCPServer*> skipped;
  for (const auto& s : remote) {
    std::string id = base::ToLower(s.Label);
    if (labels.contains(id)) continue;
    auto added = mcpServerAddWith(realMCPDeps(), s.Label, s.BaseURL, s.CallPath, s.AuthKind, s.AuthHeaderName, s.Secret,
                                  s.OAuth ? kNeedsConnect : "");
    if (!added) {
      out.Counts.Skipped++;
      // Taken meanwhile (the user added it): the local one wins.
      if (added.error().Is(errMCPServerExists)) labels.insert(id);
      skipped.push_back(&s);
      continue;
    }
    labels.insert(id);
    out.Counts.MCP++;
  }
  // What travels on for the other machines: a skipped server whose label
  // is not taken here (a later one of the same label may have been added).
  for (const SyncMCPServer* s : skipped)
    if (!labels.contains(base::ToLower(s->Label))) out.Carried.MCPServers.push_back(*s);
  return {};
}

base::Result<std::vector<SyncMCPServer>> unaddableMCPServers(const std::vector<SyncMCPServer>& remote) {
  ORVEL_ASSIGN_OR_RETURN(auto labels, localLabels());
  std::vector<SyncMCPServer> out;
  for (const auto& s : remote)
    if (!labels.contains(base::ToLower(s.Label)) && !addable(s)) out.push_back(s);
  return out;
}

base::Status markMCPNeedsConnect(std::string_view label) {
  ORVEL_ASSIGN_OR_RETURN(auto lock, mcpFileLock::Acquire(mcpFileLock::Mode::kChange));
  ORVEL_ASSIGN_OR_RETURN(auto rows, readMCPFile());
  for (auto& r : rows) {
    if (!base::EqualFold(r.Label, label)) continue;
    r.AuthState = std::string(kNeedsConnect);
    return writeMCPFile(rows);
  }
  return {};
}

syncRegistry mcpSyncRegistry() {
  syncRegistry r;
  r.list = buildMCPServers;
  r.apply = applyMCPServers;
  r.unaddable = unaddableMCPServers;
  return r;
}

}  // namespace qel
