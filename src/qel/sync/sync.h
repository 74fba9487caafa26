// Credential sync: the same API keys, model endpoints and MCP servers on
// every machine where the user is signed in. The store keeps one record
// per account, "vault", holding the credential bundle (sync_bundle.h)
// sealed on the machine with a key derived from a passphrase that only
// the user knows; the store can neither read it nor recover the
// passphrase. Each machine merges the synced copy into its own entries
// (local entries win, nothing is deleted) and uploads the result.
//
// This machine's side is "sync.json" in the home folder: whether sync is
// on and for which store account, the passphrase sealed with the vault
// key, the record version last synced with, and the outcome of the last
// run.
//
// Sync belongs to the account that turned it on. The store keeps one
// record per account, so a sync made while another account is signed in
// would seal this machine's credentials with the first account's
// passphrase into the second account's record. While another account is
// signed in nothing is fetched, merged, uploaded or deleted: SyncNow and
// SyncDeleteCopy fail with ErrSyncOtherAccount, and SyncEnable for the new
// account starts that account's own copy with its own passphrase. The
// local credentials are never touched by the switch. A sync.json written
// before accounts were recorded names none; it is bound, once, to the
// account signed in at its next sync.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "qel/home/config.h"
#include "qel/store/store_client.h"
#include "qel/sync/sync_bundle.h"

namespace qel {

// The fewest characters (Unicode code points) a sync passphrase has.
inline constexpr int kSyncMinPassphrase = 8;

// "qel: choose a sync passphrase of at least 8 characters".
extern const base::Error ErrSyncPassphraseTooShort;
// The passphrase does not open the synced copy (or the copy is damaged):
// "qel: that passphrase doesn't open your synced data — nothing was changed".
extern const base::Error ErrSyncPassphraseWrong;
// Nothing on this machine to replace the synced copy with: "qel: nothing
// to sync yet — add a key, a local model or an MCP server first".
extern const base::Error ErrNothingToSync;
// "qel: sync is not turned on on this device".
extern const base::Error ErrSyncNotOn;
// Sync was turned on for another account than the one signed in (or for
// an account while none is): wrapped by "qel: sync was turned on for
// <account>; sign in as it, or turn sync on for this account" (see
// SyncRefusal).
extern const base::Error ErrSyncOtherAccount;
// From the store client: ErrSyncConflict (a second conflict in one run)
// and ErrNothingSynced (no record; deleting a copy that is not there gives
// ErrNotFound).

// An entry that this machine and the synced copy both hold under one
// identity with different content; the merge keeps this machine's, so the
// upload replaces the copy's.
struct SyncDiffer {
  std::string Kind;   // "kind": "key", "endpoint" or "mcp"
  std::string Label;  // "label"
  bool operator==(const SyncDiffer&) const = default;
};

// What one sync did, as sync.json keeps it under "last_result".
struct SyncResult {
  int64_t Keys = 0;       // "keys": API keys added on this machine
  int64_t Endpoints = 0;  // "endpoints": model endpoints added
  int64_t MCP = 0;        // "mcp": MCP servers added
  bool Uploaded = false;  // "uploaded": a new copy was stored
  int64_t Skipped = 0;    // "skipped", omitted when 0: entries of the synced copy this machine could not add
  // "differing", omitted when empty: the entries whose value this upload
  // changed in the copy (this machine's kept over another device's), in
  // bundle order. Read also from files with the keys of earlier versions
  // ("Keys", "Endpoints", "MCP", "Uploaded", "Skipped").
  std::vector<SyncDiffer> Differing;

  SyncResult& operator+=(const SyncResult& o);
  bool operator==(const SyncResult&) const = default;
};

// A store account as sync.json names it under "account": the store
// address and the e-mail of the sign-in (the names config.json gives them).
struct SyncAccount {
  std::string APIBaseURL;  // "api_base_url": the store address, trimmed, without trailing "/"
  std::string Email;       // "email", omitted when empty: trimmed, lower case
  bool operator==(const SyncAccount&) const = default;
};

// The account of a sign-in: its store address in force (ServerURL) and its
// e-mail, trimmed and in lower case. A sign-in that holds no e-mail (a
// token sign-in of an account that has none) names the account by its
// store alone.
SyncAccount SyncAccountOf(const Config& signIn);

// The saved sync state, as the console shows it.
struct SyncStatus {
  bool Enabled = false;  // on, with a saved passphrase
  // The account sync was turned on for; absent in a file written before
  // accounts were recorded, until its next sync binds it.
  std::optional<SyncAccount> Account;
  int64_t LastVersion = 0;   // the record version last synced with; 0 for none
  base::SysTime LastSync{};  // end of the last successful sync; the zero value when never
  std::string LastError;     // the last failure, without "qel: ", at most 300 bytes
  SyncResult Last;           // the counts of the last successful sync
  // Set when sync.json is there but cannot be read or decoded: why (a
  // field's name, never a value). Sync then reads as off.
  std::string Damaged;
};

// What a sync operation did, and the error that ended it (empty on
// success). The counts are those so far when it failed.
struct SyncOutcome {
  SyncResult Result;
  base::Error Err;
};

// Why `current` may not sync under the state `st`: ErrSyncOtherAccount,
// wrapped with the words "qel: sync was turned on for <account>; sign in
// as it, or turn sync on for this account", when sync is on for an account
// other than `current` (<account> is its e-mail, or "an account without an
// e-mail", followed by " at <store address>", without a user name and
// password in it, when the stores differ). An empty error when sync is
// off, bound to `current`, or not bound yet. Two store addresses are the
// same store when they differ only in the case of their scheme and host,
// or in writing out the scheme's own port.
base::Error SyncRefusal(const SyncStatus& st, const SyncAccount& current);

// The operations below act for the sign-in `signIn`: its store client
// (NewClient) and its account (SyncAccountOf).
//
// Turns sync on: a passphrase of fewer than kSyncMinPassphrase characters
// fails with ErrSyncPassphraseTooShort before anything else. Otherwise one
// sync from version 0 (the synced copy, when there is one, is opened with
// the passphrase and merged here, and the union uploaded; with
// `startOver` this machine's entries replace the copy without opening it,
// for a forgotten passphrase) and, on success, sync.json is saved with the
// passphrase sealed under the vault key and the sign-in's account, in
// place of any earlier state (another account's included). On failure
// sync.json stays as it was. Errors: ErrSyncPassphraseWrong (nothing was changed anywhere),
// ErrNothingToSync (start over with nothing here), ErrSyncConflict, the
// store's, the vault's and the merge's.
SyncOutcome SyncEnable(const base::Context& ctx, const Config& signIn, std::string_view passphrase, bool startOver);
// One sync with the saved passphrase, from the version last synced with.
// ErrSyncNotOn when sync is off, a message when the saved passphrase
// cannot be used, or SyncRefusal's error when sync is on for another
// account (none of them is recorded, and nothing reaches the store). A
// state that names no account is first bound to the sign-in's, when it
// holds a token. A failure is kept as the state's last error; a success
// records the version, the time and the result.
SyncOutcome SyncNow(const base::Context& ctx, const Config& signIn);
// Turns sync off on this machine: removes sync.json ("qel: forget sync
// passphrase: %w"; a missing file is fine). The synced copy and the local
// credentials stay.
base::Status SyncOff();
// Deletes the synced copy on the store, then turns sync off here. While
// sync is on for another account, SyncRefusal's error and nothing is
// deleted. A store error (ErrNotFound when there is no copy) is returned
// before anything local changes, and sync stays on.
base::Status SyncDeleteCopy(const base::Context& ctx, const Config& signIn);
// The saved state; never fails (an unreadable state reads as sync off,
// with Damaged saying why) and takes no lock. Enabled needs both "enabled" and a saved passphrase.
SyncStatus LoadSyncStatus();

}  // namespace qel
