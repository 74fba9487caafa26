// The Settings page and the credential-sync controls: the page record,
// the sync block, and the texts of the sync outcomes.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "httpserver/httpserver.h"
#include "qel/sync/sync.h"
#include "qelconsole/core/sync_deps.h"
#include "qelconsole/core/view/render.h"

namespace qelconsole {

// The credential-sync block of the page.
struct syncView {
  bool Enabled = false;
  std::string LastSync;   // "7 Mar 09:05" in local time; empty when never
  std::string LastError;  // the recorded problem of the last sync
  std::string Differs;    // syncDiffers of the last successful sync; empty when none
  std::string Damaged;    // why sync.json cannot be read; empty when it can (or is absent)
  // Sync is on for another account than the one signed in: the words that
  // say so (syncError of qel::SyncRefusal); empty otherwise.
  std::string OtherAccount;
};

// The record of the "settings" page.
struct settingsData {
  pageMeta meta;
  std::string Flash, FlashErr;
  std::string Version;
  std::string ServerURL;
  std::string Home;
  int Installed = 0;
  bool AccountEnabled = false;
  std::string Email;  // only with accounts on
  syncView Sync;      // only with accounts on
  // Why the chat history could not be opened, cut at 300 bytes; empty
  // while it is open. HistoryDamaged: its file is damaged, which the clear
  // replaces.
  std::string HistoryProblem;
  bool HistoryDamaged = false;
};
base::Status settingsView(html::Builder& b, const settingsData& d);

// The time of a last sync as the page shows it, in the process's local
// time zone: the day without a leading zero, the English month
// abbreviation, the 24-hour time ("7 Mar 09:05"); empty for the zero time.
std::string formatLastSync(base::SysTime t);

// What a sync brought in: "added 1 key, 2 local models from your synced
// copy", or "in sync", the skipped entries after it, and syncDiffers
// (which takes the place of "in sync").
std::string syncMessage(const SyncResult& r);
// The entries whose value differs between this device and the synced
// copy, whose own value the sync kept and uploaded: "1 key differs between
// your devices: GROQ_API_KEY — this device's value was kept"; empty when
// there are none.
std::string syncDiffers(const SyncResult& r);
// The user's words for a sync failure (by the sentinel it wraps), else
// the error's own text.
std::string syncError(const base::Error& err);

struct Runtime;
syncView syncViewNow(const std::shared_ptr<Runtime>& rt);

}  // namespace qelconsole
