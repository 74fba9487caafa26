// A machine for the sync tests: a home folder of its own (for sync.json)
// and an in-memory vault and MCP registry behind the sync run's
// dependencies. The merge follows the bundle rules: keys and endpoints
// are one set of identities (label, NUL, purpose with blank or unknown
// read as "any"), MCP servers are known by their lower-cased label, an
// entry already present is never changed, and an entry the add would
// refuse is skipped and carried on.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "qel/store/store_client.h"
#include "qel/sync/sync_internal.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"

namespace qel::synctest {

inline std::string normalizedPurpose(const std::string& p) {
  static const std::set<std::string> known = {"any", "chat", "stt", "tts", "image", "embedding"};
  return known.contains(p) ? p : "any";
}
inline std::string identity(const std::string& label, const std::string& purpose) {
  return label + std::string(1, '\0') + normalizedPurpose(purpose);
}

class FakeDevice {
 public:
  explicit FakeDevice(std::string name) : name_(std::move(name)), home_("sync-" + name_ + "-") {}

  // Makes this device's home folder QEL_HOME until the guard goes.
  std::unique_ptr<testsupport::ScopedEnv> use() const {
    auto env = std::make_unique<testsupport::ScopedEnv>();
    env->Set("QEL_HOME", home_.path());
    return env;
  }
  const std::string& home() const { return home_.path(); }
  std::string syncFile() const { return home_.file("sync.json"); }

  // What the vault and the registry hold.
  SyncBundle entries;
  // Purposes and MCP addresses that the add operations refuse.
  std::set<std::string> refusedPurposes = {"bogus"};
  std::set<std::string> refusedMCPURLs = {"ftp://refused"};
  // This machine's vault key.
  std::string vaultKey = std::string(32, 'k');
  bool vaultKeyMissing = false;
  // The merge fails after this many additions (-1: never).
  int failApplyAfter = -1;
  // Called at the start of each build (a test's way of acting meanwhile).
  std::function<void()> onBuild;
  // Every call, in order: "build", "apply", "unaddable".
  std::vector<std::string> log;
  // The clock: one second on at each reading.
  base::SysTime now = base::SysTime{} + std::chrono::hours(24 * 365 * 56);

  syncDeps deps() {
    syncDeps d;
    d.buildBundle = [this]() -> base::Result<SyncBundle> {
      log.push_back("build");
      if (onBuild) onBuild();
      SyncBundle b = entries;
      b.Version = kSyncBundleVersion;
      return b;
    };
    d.applyBundle = [this](const SyncBundle& remote, syncMerge& out) -> base::Status {
      log.push_back("apply");
      return apply(remote, out);
    };
    d.unaddable = [this](const SyncBundle& remote) -> base::Result<SyncBundle> {
      log.push_back("unaddable");
      SyncBundle out;
      auto ids = vaultIDs();
      for (const auto& k : remote.Keys)
        if (!ids.contains(identity(k.Label, k.Purpose)) && refuses(k.Purpose)) out.Keys.push_back(k);
      for (const auto& e : remote.Endpoints)
        if ((e.Label.empty() || !ids.contains(identity(e.Label, e.Purpose))) && refuses(e.Purpose))
          out.Endpoints.push_back(e);
      auto labels = mcpLabels();
      for (const auto& s : remote.MCPServers)
        if (!labels.contains(base::ToLower(s.Label)) && refusedMCPURLs.contains(s.BaseURL)) out.MCPServers.push_back(s);
      return out;
    };
    d.loadVaultKey = [this]() -> base::Result<std::string> {
      if (vaultKeyMissing) return base::Fail(base::Error::New("qel: read vault key: no such file"));
      return vaultKey;
    };
    d.vaultSeal = [](const std::string& key, std::string_view plaintext) -> base::Result<vaultSealed> {
      vaultSealed out;
      out.Nonce = base::RandomBytes(12);
      ORVEL_ASSIGN_OR_RETURN(out.Ciphertext, syncGCMSeal(key, out.Nonce, plaintext, ""));
      return out;
    };
    d.vaultOpen = [](const std::string& key, std::string_view ct, std::string_view nonce) {
      return syncGCMOpen(key, nonce, ct, "");
    };
    d.nowUTC = [this] { return now += std::chrono::seconds(1); };
    return d;
  }

 private:
  bool refuses(const std::string& purpose) const { return refusedPurposes.contains(purpose); }
  std::set<std::string> vaultIDs() const {
    std::set<std::string> ids;
    for (const auto& k : entries.Keys) ids.insert(identity(k.Label, k.Purpose));
    for (const auto& e : entries.Endpoints) ids.insert(identity(e.Label, e.Purpose));
    return ids;
  }
  std::set<std::string> mcpLabels() const {
    std::set<std::string> labels;
    for (const auto& s : entries.MCPServers) labels.insert(base::ToLower(s.Label));
    return labels;
  }
  bool addedEnough(const syncMerge& out) const {
    int64_t added = out.Counts.Keys + out.Counts.Endpoints + out.Counts.MCP;
    return failApplyAfter >= 0 && added >= failApplyAfter;
  }
  base::Status apply(const SyncBundle& remote, syncMerge& out) {
    const base::Error failed = base::Error::New("qel: write vault: disk full");
    auto ids = vaultIDs();
    for (const auto& k : remote.Keys) {
      if (ids.contains(identity(k.Label, k.Purpose))) continue;
      if (refuses(k.Purpose)) {
        out.Counts.Skipped++;
        out.Carried.Keys.push_back(k);
        continue;
      }
      if (addedEnough(out)) return base::Fail(failed);
      SyncKey added = k;
      added.Purpose = normalizedPurpose(k.Purpose);
      entries.Keys.push_back(added);
      ids.insert(identity(k.Label, k.Purpose));
      out.Counts.Keys++;
    }
    for (const auto& e : remote.Endpoints) {
      if (!e.Label.empty() && ids.contains(identity(e.Label, e.Purpose))) continue;
      if (refuses(e.Purpose)) {
        out.Counts.Skipped++;
        out.Carried.Endpoints.push_back(e);
        continue;
      }
      if (addedEnough(out)) return base::Fail(failed);
      entries.Endpoints.push_back(e);
      if (!e.Label.empty()) ids.insert(identity(e.Label, e.Purpose));
      out.Counts.Endpoints++;
    }
    auto labels = mcpLabels();
    for (const auto& s : remote.MCPServers) {
      if (labels.contains(base::ToLower(s.Label))) continue;
      if (refusedMCPURLs.contains(s.BaseURL)) {
        out.Counts.Skipped++;
        out.Carried.MCPServers.push_back(s);
        continue;
      }
      if (addedEnough(out)) return base::Fail(failed);
      entries.MCPServers.push_back(s);
      labels.insert(base::ToLower(s.Label));
      out.Counts.MCP++;
    }
    return {};
  }

  std::string name_;
  testsupport::TempDir home_;
};

// A registry without MCP servers, for tests of the vault's half alone:
// none here, and each remote server is one this machine cannot add
// (skipped, and carried on in the copy unchanged).
inline syncRegistry noMCPRegistry() {
  syncRegistry r;
  r.list = []() -> base::Result<std::vector<SyncMCPServer>> { return std::vector<SyncMCPServer>{}; };
  r.apply = [](const std::vector<SyncMCPServer>& remote, syncMerge& out) -> base::Status {
    for (const auto& s : remote) {
      out.Counts.Skipped++;
      out.Carried.MCPServers.push_back(s);
    }
    return {};
  };
  r.unaddable = [](const std::vector<SyncMCPServer>& remote) -> base::Result<std::vector<SyncMCPServer>> {
    return remote;
  };
  return r;
}

inline SyncKey key(std::string label, std::string value, std::string purpose = "any") {
  return SyncKey{std::move(label), "", std::move(purpose), "", "", std::move(value)};
}
inline SyncEndpoint endpoint(std::string label, std::string url) {
  return SyncEndpoint{std::move(label), "local", "any", std::move(url), "", "", "", "local"};
}
inline SyncMCPServer mcp(std::string label, std::string url, bool oauth = false) {
  return SyncMCPServer{std::move(label), std::move(url), "/v1/tools/call", "none", "", "", oauth};
}

// The labels of a bundle's entries, sorted: "k:LABEL", "e:LABEL", "m:LABEL".
inline std::vector<std::string> labels(const SyncBundle& b) {
  std::vector<std::string> out;
  for (const auto& k : b.Keys) out.push_back("k:" + k.Label);
  for (const auto& e : b.Endpoints) out.push_back("e:" + e.Label);
  for (const auto& s : b.MCPServers) out.push_back("m:" + s.Label);
  std::sort(out.begin(), out.end());
  return out;
}

// The synced copy on the store of `client`'s account, opened with `pass`;
// an empty bundle, the failure reported, when it cannot be fetched or
// opened.
inline SyncBundle storedCopy(const Client& client, const std::string& pass) {
  auto rec = client.SyncGet(base::Context::Background(), "vault");
  EXPECT_TRUE(rec) << rec.error().message();
  if (!rec) return {};
  auto b = openSyncBundle(pass, "vault", rec->Sealed.Salt, rec->Sealed.Nonce, rec->Sealed.Ciphertext);
  EXPECT_TRUE(b) << b.error().message();
  return b ? *b : SyncBundle{};
}

}  // namespace qel::synctest
