// One sync run and the operations around it.
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "httpclient/url.h"
#include "qel/home/config.h"
#include "qel/sync/sync_internal.h"
#include "qel/sync/sync_vault_internal.h"

namespace qel {

const base::Error ErrSyncPassphraseTooShort =
    base::Errorf("qel: choose a sync passphrase of at least {} characters", kSyncMinPassphrase);
const base::Error ErrSyncPassphraseWrong =
    base::Error::New("qel: that passphrase doesn't open your synced data — nothing was changed");
const base::Error ErrNothingToSync =
    base::Error::New("qel: nothing to sync yet — add a key, a local model or an MCP server first");
const base::Error ErrSyncNotOn = base::Error::New("qel: sync is not turned on on this device");
const base::Error ErrSyncOtherAccount = base::Error::New("qel: sync was turned on for another account");

std::mutex syncMu;

SyncResult& SyncResult::operator+=(const SyncResult& o) {
  Keys += o.Keys;
  Endpoints += o.Endpoints;
  MCP += o.MCP;
  Uploaded = Uploaded || o.Uploaded;
  Skipped += o.Skipped;
  Differing.insert(Differing.end(), o.Differing.begin(), o.Differing.end());
  return *this;
}

namespace {

void appendEntries(SyncBundle& to, SyncBundle from) {
  for (auto& k : from.Keys) to.Keys.push_back(std::move(k));
  for (auto& e : from.Endpoints) to.Endpoints.push_back(std::move(e));
  for (auto& s : from.MCPServers) to.MCPServers.push_back(std::move(s));
}

// The entries of `local` that `remote` holds under the same identity with
// other content: label and purpose for keys and endpoints (one set, as the
// vault's), the lower-cased label for MCP servers.
std::vector<SyncDiffer> differingEntries(const SyncBundle& local, const SyncBundle& remote) {
  std::map<std::string, std::string> vault;  // identity -> JSON of the remote entry
  for (const auto& k : remote.Keys) vault.emplace(vaultIdentity(k.Label, k.Purpose), base::Marshal(ToJson(k)));
  for (const auto& e : remote.Endpoints) vault.emplace(vaultIdentity(e.Label, e.Purpose), base::Marshal(ToJson(e)));
  std::map<std::string, std::string> servers;
  for (const auto& m : remote.MCPServers) servers.emplace(base::ToLower(m.Label), base::Marshal(ToJson(m)));

  std::vector<SyncDiffer> out;
  auto differs = [](const std::map<std::string, std::string>& in, const std::string& id, const std::string& json) {
    auto it = in.find(id);
    return it != in.end() && it->second != json;
  };
  for (const auto& k : local.Keys)
    if (differs(vault, vaultIdentity(k.Label, k.Purpose), base::Marshal(ToJson(k)))) out.push_back({"key", k.Label});
  for (const auto& e : local.Endpoints)
    if (differs(vault, vaultIdentity(e.Label, e.Purpose), base::Marshal(ToJson(e))))
      out.push_back({"endpoint", e.Label});
  for (const auto& m : local.MCPServers)
    if (differs(servers, base::ToLower(m.Label), base::Marshal(ToJson(m)))) out.push_back({"mcp", m.Label});
  return out;
}

// Whether two store addresses name the same store. As in any URL, the
// scheme and the host are the same in any case and a port that is the
// scheme's own may be written out or not ("HTTPS://Store.Example:443" is
// "https://store.example"); the rest counts as written. An address that
// does not parse is the same only as the same text.
bool sameStore(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto ua = httpclient::ParseURL(a);
  auto ub = httpclient::ParseURL(b);
  if (!ua || !ub) return false;
  return std::tie(ua->scheme, ua->user, ua->password, ua->host, ua->port, ua->path, ua->query) ==
         std::tie(ub->scheme, ub->user, ub->password, ub->host, ub->port, ub->path, ub->query);
}

// The account as the refusal names it: its e-mail, and its store when
// that is not the one in force, without a user name and password in its
// address (the settings page carries the refusal in a link).
std::string accountWords(const SyncAccount& bound, const SyncAccount& current) {
  std::string out = bound.Email.empty() ? "an account without an e-mail" : bound.Email;
  if (!sameStore(bound.APIBaseURL, current.APIBaseURL)) out += " at " + httpclient::StripUserinfo(bound.APIBaseURL);
  return out;
}

// How one pass ended: done (success or error), or a conflict to retry.
enum class passEnd { kDone, kConflict };

}  // namespace

SyncAccount SyncAccountOf(const Config& signIn) {
  return SyncAccount{signIn.ServerURL(), base::ToLower(base::TrimSpace(signIn.Email))};
}

base::Error syncRefusal(const std::optional<SyncAccount>& bound, const SyncAccount& current) {
  if (!bound || (bound->Email == current.Email && sameStore(bound->APIBaseURL, current.APIBaseURL))) return {};
  return base::Wrapf(ErrSyncOtherAccount,
                     "qel: sync was turned on for {}; sign in as it, or turn sync on for this account",
                     accountWords(*bound, current));
}

base::Error SyncRefusal(const SyncStatus& st, const SyncAccount& current) {
  if (!st.Enabled) return {};
  return syncRefusal(st.Account, current);
}

syncRun runSync(const syncDeps& deps, const base::Context& ctx, const Client& client, std::string_view passphrase,
                int64_t lastVersion, bool startOver) {
  syncRun run;
  auto pass = [&](bool last) -> passEnd {
    auto fail = [&](base::Error e) {
      run.Err = std::move(e);
      return passEnd::kDone;
    };
    // 1. The synced copy, when there is one.
    auto rec = client.SyncGet(ctx, kSyncRecordName);
    if (!rec && !rec.error().Is(ErrNothingSynced)) return fail(rec.error());
    const bool hasRecord = rec.has_value();

    // 2. Open it and merge it, unless this machine already merged this
    // version. Remote entries that cannot be added here travel on in the
    // upload, so no machine erases another's entries from the copy.
    SyncBundle remote;
    SyncBundle carried;
    if (hasRecord && !startOver) {
      const SealedSync& s = rec->Sealed;
      auto opened = openSyncBundle(passphrase, kSyncRecordName, s.Salt, s.Nonce, s.Ciphertext);
      if (!opened) return fail(opened.error());
      remote = std::move(*opened);
      if (lastVersion == 0 || lastVersion != rec->Version) {
        syncMerge merge;
        auto st = deps.applyBundle(remote, merge);
        merge.Counts.Uploaded = false;
        run.Result += merge.Counts;
        if (!st) return fail(st.error());
        carried = std::move(merge.Carried);
      } else {
        auto refused = deps.unaddable(remote);
        if (!refused) return fail(refused.error());
        carried = std::move(*refused);
      }
    }

    // 3. This machine's bundle, with what it carries for the others.
    auto built = deps.buildBundle();
    if (!built) return fail(built.error());
    SyncBundle local = std::move(*built);
    local.Version = kSyncBundleVersion;
    appendEntries(local, std::move(carried));

    // 4. Nothing here: nothing to upload, and nothing to replace a copy with.
    if (local.IsEmpty()) {
      if (!hasRecord) {
        run.Version = 0;
        return passEnd::kDone;
      }
      if (startOver) return fail(ErrNothingToSync);
    }

    // 5. The same entries as the copy: nothing to upload.
    if (hasRecord && !startOver && bundleKey(local) == bundleKey(remote)) {
      run.Version = rec->Version;
      return passEnd::kDone;
    }

    // 6, 7. Seal and upload on top of the version fetched.
    auto sealed = sealSyncBundle(passphrase, kSyncRecordName, local);
    if (!sealed) return fail(sealed.error());
    int64_t base = hasRecord ? rec->Version : 0;
    auto version = client.SyncPut(ctx, kSyncRecordName, base, sealed->Salt, sealed->Nonce, sealed->Ciphertext);
    if (!version) {
      if (!last && version.error().Is(ErrSyncConflict)) return passEnd::kConflict;
      return fail(version.error());
    }
    run.Result.Uploaded = true;
    if (hasRecord && !startOver) run.Result.Differing = differingEntries(local, remote);
    run.Version = *version;
    return passEnd::kDone;
  };

  if (pass(false) == passEnd::kConflict) {
    // Another machine uploaded since the fetch: merge its copy in full.
    lastVersion = 0;
    (void)pass(true);
  }
  return run;
}

SyncOutcome syncEnable(const syncDeps& deps, const base::Context& ctx, const Client& client, const SyncAccount& account,
                       std::string_view passphrase, bool startOver) {
  if (base::RuneCount(passphrase) < static_cast<size_t>(kSyncMinPassphrase)) return {{}, ErrSyncPassphraseTooShort};
  std::lock_guard lock(syncMu);
  syncRun run = runSync(deps, ctx, client, passphrase, 0, startOver);
  if (run.Err) return {run.Result, run.Err};
  auto saved = saveSyncEnabled(deps, account, passphrase, run.Version, run.Result);
  return {run.Result, saved ? base::Error() : saved.error()};
}

SyncOutcome syncNow(const syncDeps& deps, const base::Context& ctx, const Client& client, const SyncAccount& account) {
  std::lock_guard lock(syncMu);
  auto secret = loadSyncSecret(deps);
  if (!secret) return {{}, secret.error()};
  if (auto refused = syncRefusal(secret->State.Account, account)) return {{}, refused};
  if (!secret->State.Account && !client.Token.empty()) {
    // A state of an earlier version: it belongs to whoever syncs first.
    secret->State.Account = account;
    if (auto st = writeSyncState(secret->State); !st) return {{}, st.error()};
  }
  syncRun run = runSync(deps, ctx, client, secret->Passphrase, secret->State.Version, false);
  if (run.Err) {
    recordSyncError(run.Err);
    return {run.Result, run.Err};
  }
  auto saved = saveSyncResult(deps, run.Version, run.Result);
  return {run.Result, saved ? base::Error() : saved.error()};
}

base::Status SyncOff() {
  std::lock_guard lock(syncMu);
  return clearSyncState();
}

base::Status syncDeleteCopy(const base::Context& ctx, const Client& client, const SyncAccount& account) {
  std::lock_guard lock(syncMu);
  ORVEL_ASSIGN_OR_RETURN(syncStateDisk st, readSyncState());
  if (st.Enabled) {
    if (auto refused = syncRefusal(st.Account, account)) return base::Fail(refused);
  }
  ORVEL_TRY(client.SyncDelete(ctx, kSyncRecordName));
  return clearSyncState();
}

}  // namespace qel
