// The console's chat history: one stored conversation per chat key (an
// agent id, a flow's members joined by arrows, "studio:" and a project
// slug, an OpenAI-compatible caller's key), all of tenant "local", in
// "conversations.db" of the home folder. It keeps threads across restarts
// and gives agents that ask for memory the recent part of their thread.
//
// load and historyFor never report failures: a failed or slow query means
// an empty thread, no memory. record says when a turn could not be stored,
// so that the thread can say so too.
//
// Several consoles of one home share the file: a clear empties its tables
// and never replaces the file under another console's open connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "convo/convo.h"
#include "convo/sqlitestore/sqlitestore.h"
#include "manifest/manifest.h"

namespace qelconsole {

inline constexpr std::string_view kHistoryTenant = "local";
inline constexpr int kHistoryTTLDays = 30;
// The longest stored text, and where a longer one is cut.
inline constexpr size_t kHistoryMaxText = 32768;
inline constexpr size_t kHistoryCutAt = 32752;

// One turn of a chat thread: the user's message and the agent's answer.
struct chatStep {
  int Order = 0;
  std::string Ref;
  bool OK = false;
  std::string OutputJSON;  // indented; empty when the member returned no keys
  std::string Error;
  bool Final = false;
};

struct chatMsg {
  int64_t RunID = 0;  // 0 for a turn restored from the history
  std::string Prompt;
  std::vector<std::string> Attachments;
  std::string State;  // "running", "succeeded" or "failed"
  bool Running = false;
  std::string Progress;
  std::string ErrMsg;
  std::string OutputText;
  std::string OutputJSON;
  std::string StreamText;
  int64_t StreamSeq = 0;
  std::vector<chatStep> Steps;
  bool Restored = false;
  // "not saved to history: ..." when the turn could not be stored.
  std::string HistoryNote;
  // A restored turn that a run of this process recorded: that run's
  // number (the thread shows the run instead).
  int64_t recordedRun = 0;
};

// A stored text of at most kHistoryMaxText bytes stays whole; a longer one
// keeps its first kHistoryCutAt bytes (less an incomplete character at the
// end) and "…[truncated]".
std::string truncateHistory(std::string_view s);

// The line a thread shows under a turn that record could not store.
std::string historyNote(const base::Error& err);

class chatHistory {
 public:
  // Opens (creating) the store in `dir` with a lifetime of 30 days.
  // `now` is the store's clock (empty: the system clock).
  static base::Result<std::shared_ptr<chatHistory>> open(std::string dir, convo::sqlitestore::Clock now = nullptr);
  // A history over `dir` whose store could not be opened, for `why`: it
  // restores nothing and gives no memory, and record refuses every
  // exchange with "the history could not be opened (<why>)", the cause
  // cut at 300 bytes, until a clear opens the store (a damaged file is
  // made anew).
  static std::shared_ptr<chatHistory> closedAt(std::string dir, base::Error why,
                                               convo::sqlitestore::Clock now = nullptr);
  // open, or closedAt with its error: the history of a console in `dir`.
  static std::shared_ptr<chatHistory> openOrClosed(std::string dir, convo::sqlitestore::Clock now = nullptr);

  bool isOpen() const;
  // Why the store could not be opened (at start, or by the last clear);
  // none while it is open or once close has closed it.
  std::optional<base::Error> openError() const;
  void close();
  // The conversation id of `key`: the cached one while it lasts, else the
  // newest of the 200 most recent conversations whose agent reference is
  // the key, else a new one. "history unavailable" for a blank key or a
  // closed store.
  base::Result<std::string> conversationFor(const base::Context& ctx, const std::string& key);
  // Stores one exchange: the prompt, then the answer or "failed: " and the
  // error.
  // `runID` is the console run it comes from (0 for none): load marks its
  // turn with it while this process runs. A conversation that another
  // console's clear removed meanwhile is found or made again once. The
  // store's failure (a full disk, a lock held past its wait) is logged on
  // standard error and returned; a store that could not be opened is
  // returned (see closedAt; the console logged it when it started); a
  // history that close closed (the console stopping) and an exchange with
  // nothing in it store nothing and are no failure.
  base::Status record(const std::string& key, std::string_view prompt, std::string_view answer,
                      std::string_view errText, int64_t runID = 0);
  // The stored turns of `key`, oldest first, at most 50.
  std::vector<chatMsg> load(const std::string& key);
  // The memory for a run of an agent whose manifest asks for it.
  std::shared_ptr<const convo::History> historyFor(const std::string& key, const manifest::Manifest* m);
  // Deletes every conversation in one transaction of the store (Clear), so
  // that every console of the home sees the history empty, and forgets the
  // conversations it knew. A closed history is opened again first. A
  // damaged file is deleted and an empty one made instead.
  base::Status clear();

 private:
  chatHistory() = default;
  std::shared_ptr<convo::sqlitestore::Store> current() const;
  // Under mu_: closes the store, deletes the file with its log and index,
  // and opens an empty one.
  base::Status replaceDamaged();

  mutable std::mutex mu_;
  // Held by record from the append until its messages carry their run, and
  // by load while it reads: a load sees an exchange with its run or not
  // at all, never as a stored turn beside the run still shown. Taken
  // before mu_.
  std::mutex turnsMu_;
  std::shared_ptr<convo::sqlitestore::Store> store_;  // null while closed
  std::optional<base::Error> openError_;              // why store_ is null, unless close made it so
  std::string dir_;
  convo::sqlitestore::Clock now_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, int64_t> runOfMessage_;  // message id -> console run
};

// Pairs stored messages (oldest first) into turns and keeps the last 50.
// `runOf` gives the console run that recorded a message (0 for none).
std::vector<chatMsg> pairTurns(const std::vector<convo::Message>& messages,
                               const std::function<int64_t(const std::string& messageID)>& runOf = nullptr);

}  // namespace qelconsole
