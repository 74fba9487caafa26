// GET "/settings" and the form posts that clear the chat history and turn
// credential sync on, run it, turn it off or delete the synced copy.
#include "qelconsole/settings/settings.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/text_cut.h"
#include "convo/sqlitestore/sqlitestore.h"
#include "fmt/format.h"
#include "qel/sync/sync.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/core/host_deps.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/runs/history.h"
#include "qelconsole/core/runs/runstore.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/core/sync_deps.h"
#include "qelconsole/core/sync_soon.h"
#include "qelconsole/settings/settings_internal.h"
#include "qelconsole/updates/updates_deps.h"

namespace qelconsole {

namespace {

// Upper bounds for sync work done while a form post waits for its answer: the first for enabling
// and syncing, the second for deleting the copy.
constexpr std::chrono::seconds kPageSyncLimit{45};
constexpr std::chrono::seconds kDeleteCopyLimit{30};

// "1 key", "3 keys".
std::string piece(int64_t n, std::string_view noun, std::string_view plural) {
  // Zero would take the plural; the callers below skip zero counts.
  if (n == 1) return "1 " + std::string(noun);
  return fmt::format("{} {}", n, plural);
}

// The error's text with every occurrence of the passphrase taken out, so
// that no outcome of the enable form can carry it back to the page.
std::string withoutSecret(std::string text, const std::string& secret) {
  // An empty string is found at every position, so without this return the loop would insert the
  // marker forever.
  if (secret.empty()) return text;
  size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), "[passphrase]");
    // 12 is the length of "[passphrase]". Stepping over the marker keeps a passphrase such as
    // "pass" from being found again inside it.
    at += 12;
  }
  return text;
}

}  // namespace

// The zero time gives an empty string. Otherwise the result is local time in the form "5 Mar
// 14:07", with no leading zero on the day, because stoi turns "05" into 5.
std::string formatLastSync(base::SysTime t) {
  if (t == base::SysTime{}) return "";
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string day = base::FormatLocal(t, "%d");
  std::string month = base::FormatLocal(t, "%m");
  std::string clock = base::FormatLocal(t, "%H:%M");
  int m = std::stoi(month);
  int dd = std::stoi(day);
  // Maps months 1 to 12 onto indexes 0 to 11: January gives 12 % 12 = 0, December 23 % 12 = 11.
  // The modulo keeps the index inside the table.
  return fmt::format("{} {} {}", dd, kMonths[(m + 11) % 12], clock);
}

// Two keys and one MCP server labelled a, b and c give "2 keys and 1 MCP server differ between
// your devices: a, b, c", followed by the note that this device's values were kept. Labels keep
// the order of Differing, not the order of the counts.
std::string syncDiffers(const SyncResult& r) {
  if (r.Differing.empty()) return "";
  int64_t keys = 0, endpoints = 0, servers = 0;
  std::vector<std::string> labels;
  for (const auto& d : r.Differing) {
    if (d.Kind == "endpoint") {
      endpoints++;
    } else if (d.Kind == "mcp") {
      servers++;
    } else {
      // A kind other than the two named ones counts as a key, so each entry lands in one of the
      // counters.
      keys++;
    }
    labels.push_back(d.Label);
  }
  std::vector<std::string> pieces;
  if (keys > 0) pieces.push_back(piece(keys, "key", "keys"));
  if (endpoints > 0) pieces.push_back(piece(endpoints, "local model", "local models"));
  if (servers > 0) pieces.push_back(piece(servers, "MCP server", "MCP servers"));
  // back() needs at least one piece. That holds because Differing is not empty here and each entry
  // raised a counter.
  std::string what = pieces.back();
  // The last piece is taken off and joined with "and": three pieces read "1 key, 2 local models
  // and 1 MCP server".
  if (pieces.size() > 1) {
    pieces.pop_back();
    what = base::Join(pieces, ", ") + " and " + what;
  }
  // Counts entries, not pieces: two keys make a single piece but still need the plural.
  const bool one = r.Differing.size() == 1;
  return fmt::format("{} {} between your devices: {} \u2014 this device's {} kept", what, one ? "differs" : "differ",
                     base::Join(labels, ", "), one ? "value was" : "values were");
}

// Builds up to three parts: what was added, what was skipped, what differs. Keys 2, MCP 1 and
// Skipped 1 give "added 2 keys, 1 MCP server from your synced copy (1 entry in the synced copy
// could not be added here)".
std::string syncMessage(const SyncResult& r) {
  std::vector<std::string> pieces;
  if (r.Keys > 0) pieces.push_back(piece(r.Keys, "key", "keys"));
  if (r.Endpoints > 0) pieces.push_back(piece(r.Endpoints, "local model", "local models"));
  if (r.MCP > 0) pieces.push_back(piece(r.MCP, "MCP server", "MCP servers"));
  const std::string differs = syncDiffers(r);
  std::string out;
  if (!pieces.empty()) {
    out = "added " + base::Join(pieces, ", ") + " from your synced copy";
  } else if (differs.empty()) {
    // Not "in sync" while an entry differs: the copy changes on every sync.
    out = "in sync";
  }
  // With nothing added and some entries differing, out is still empty here, so the space is left
  // out.
  if (r.Skipped > 0) {
    if (!out.empty()) out += " ";
    out += fmt::format("({} in the synced copy could not be added here)", piece(r.Skipped, "entry", "entries"));
  }
  // The differences stand alone when nothing was said before them; otherwise they follow a
  // semicolon.
  if (!differs.empty()) out += out.empty() ? differs : "; " + differs;
  return out;
}

// Gives the known sync failures wording for the page. An error that matches none of them passes
// through with its own message, and syncEnable relies on telling the two apart.
std::string syncError(const base::Error& err) {
  if (err.Is(qel::ErrSyncPassphraseWrong)) {
    return "that passphrase doesn't open your synced copy \u2014 nothing was changed on this machine or on the "
           "server. Check it, or choose \"start over\" to replace the synced copy with this machine's keys.";
  }
  if (err.Is(qel::ErrSyncPassphraseTooShort)) {
    return fmt::format("choose a passphrase of at least {} characters", qel::kSyncMinPassphrase);
  }
  if (err.Is(qel::ErrNothingToSync)) {
    return "there is nothing to sync yet \u2014 add a key, a local model or an MCP server first";
  }
  if (err.Is(qel::ErrSyncConflict)) return "another device changed the synced copy at the same moment \u2014 try again";
  if (err.Is(qel::ErrSyncNotOn)) return "sync is not turned on on this machine";
  if (err.Is(qel::ErrSyncOtherAccount)) {
    // This error keeps its own text, minus the five characters of the "qel: " prefix.
    std::string_view text = err.message();
    return std::string(base::HasPrefix(text, "qel: ") ? text.substr(5) : text);
  }
  return err.message();
}

// Gathers the sync state in page form. The settings page shows it, and syncNow uses it to tell a
// damaged state from one that is off.
syncView syncViewNow(const std::shared_ptr<Runtime>& rt) {
  SyncStatus st = rt->syncDeps->SyncStatus();
  syncView v;
  v.Enabled = st.Enabled;
  v.LastError = st.LastError;
  v.LastSync = formatLastSync(st.LastSync);
  v.Differs = syncDiffers(st.Last);
  v.Damaged = st.Damaged.starts_with("qel: ") ? st.Damaged.substr(5) : st.Damaged;
  // The account comparison needs a session function, which is unset when accounts are off;
  // OtherAccount then stays empty.
  if (rt->accountDeps->Session) {
    if (auto refused = qel::SyncRefusal(st, qel::SyncAccountOf(rt->accountDeps->Session())))
      v.OtherAccount = syncError(refused);
  }
  return v;
}

void settings::page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  httpserver::Values q = r.Query();
  settingsData d;
  startPage(d, pageTitle("settings"), "settings", q);
  d.ServerURL = rt->storeDeps->ServerURL();
  d.Home = rt->hostDeps->HomeDir();
  d.Version = rt->updateDeps->CurrentVersion;
  // A failed listing leaves the count at its default, and the page is still shown.
  if (auto installed = rt->runDeps->ListInstalled()) d.Installed = static_cast<int>(installed->size());
  if (rt->accountDeps->Session) {
    d.AccountEnabled = true;
    d.Email = rt->accountDeps->Session().Email;
    d.Sync = syncViewNow(rt);
  }
  // Covers two cases without a problem to show: no history object, and one that opened without an
  // error. The cause is cut to 300 so that a long message cannot fill the page.
  if (auto why = rt->history ? rt->history->openError() : std::nullopt) {
    constexpr size_t kMaxCause = 300;
    d.HistoryProblem = base::CutWithEllipsis(why->message(), kMaxCause);
    d.HistoryDamaged = why->Is(convo::sqlitestore::ErrDamaged);
  }
  render(w, 200, "settings", [&](html::Builder& b) { return settingsView(b, d); });
}

void settings::clearHistory(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  // New sets historyClear when the history opened or its file is damaged. It stays empty when the
  // history could not be opened for another reason, and there is nothing to clear.
  if (!rt->historyClear)
    return redirectWithFlash(w, r, "/settings", "", "chat history is not available on this machine");
  // Clearing waits until no run is active, and this check comes before the history is touched.
  if (rt->store->anyActive()) {
    return redirectWithFlash(w, r, "/settings", "",
                             "an agent is still running \u2014 wait for it to finish, then clear");
  }
  if (auto st = rt->historyClear(); !st) {
    return redirectWithFlash(w, r, "/settings", "", "could not clear history: " + st.error().message());
  }
  redirectWithFlash(w, r, "/settings", "chat history cleared \u2014 nothing was ever sent anywhere", "");
}

// The two passphrases are compared before any sync call, so a typing slip changes nothing. Each
// outcome ends in a redirect to the settings page, with success in the first flash text and
// failure in the second.
void settings::syncEnable(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return redirectWithFlash(w, r, "/settings", "", "could not read the form");
  const std::string passphrase = form->Get("passphrase");
  if (passphrase != form->Get("passphrase_confirm")) {
    return redirectWithFlash(w, r, "/settings", "", "the two passphrases are not the same \u2014 nothing was changed");
  }
  const bool startOver = form->Get("start_over") == "1";
  // The limit hangs on the request's context, and the scoped cancel releases it on each way out of
  // the function.
  auto [ctx, done] = base::WithTimeout(r.ctx, kPageSyncLimit);
  base::ScopedCancel end(done);
  auto res = rt->syncDeps->SyncEnable(ctx, passphrase, startOver);
  if (!res) {
    // Only an error's own text can carry what was typed; the texts of the
    // known failures are ours and are shown whole.
    std::string text = syncError(res.error());
    // Equal texts mean syncError passed the message through unchanged, so the passphrase is taken
    // out before the text goes into the redirect.
    if (text == res.error().message()) text = withoutSecret(std::move(text), passphrase);
    return redirectWithFlash(w, r, "/settings", "", text);
  }
  redirectWithFlash(w, r, "/settings", "sync is on \u2014 " + syncMessage(*res), "");
}

void settings::syncNow(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto [ctx, done] = base::WithTimeout(r.ctx, kPageSyncLimit);
  base::ScopedCancel end(done);
  auto res = rt->syncDeps->SyncNow(ctx);
  if (!res && res.error().Is(qel::ErrSyncNotOn)) {
    // A damaged state reads as off; it is said as what it is.
    if (syncView v = syncViewNow(rt); !v.Damaged.empty()) {
      return redirectWithFlash(w, r, "/settings", "", "the sync state (sync.json) is damaged: " + v.Damaged);
    }
  }
  // An ErrSyncNotOn whose state is not damaged also arrives here and is reported as sync not being
  // turned on.
  if (!res) return redirectWithFlash(w, r, "/settings", "", syncError(res.error()));
  redirectWithFlash(w, r, "/settings", "synced \u2014 " + syncMessage(*res), "");
}

void settings::syncOff(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The background syncer is stopped first; in the other order a pending sync could still start
  // after sync was turned off.
  stopSyncer(rt);
  if (auto st = rt->syncDeps->SyncOff(); !st) return redirectWithFlash(w, r, "/settings", "", st.error().message());
  redirectWithFlash(w, r, "/settings",
                    "sync is off on this machine \u2014 your keys here and the synced copy were left as they are", "");
}

void settings::syncDelete(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Stopped before the delete, as in syncOff, so that a pending sync does not run against a copy
  // that is being removed.
  stopSyncer(rt);
  auto [ctx, done] = base::WithTimeout(r.ctx, kDeleteCopyLimit);
  base::ScopedCancel end(done);
  // The error's own text; a refusal for another account in its words.
  if (auto st = rt->syncDeps->SyncDeleteCopy(ctx); !st)
    return redirectWithFlash(w, r, "/settings", "", syncError(st.error()));
  redirectWithFlash(w, r, "/settings",
                    "the synced copy was deleted and sync is off \u2014 keys on your devices were not touched", "");
}

}  // namespace qelconsole
