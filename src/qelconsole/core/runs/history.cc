/*
 * Keeps chat turns in an SQLite store under one directory and reads them back, either as turns to
 * show or as the memory handed to an agent. Writing and both ways of reading first turn the chat's
 * key into a conversation ID, through a map in memory that the store backs. mu_ guards the store
 * pointer, the opening error and the maps; turnsMu_ keeps a turn's writing apart from the loading
 * of turns. Where both are needed, turnsMu_ is taken first. An object without a store still works:
 * it loads nothing, and clear may open one.
 */
#include "qelconsole/core/runs/history.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/text.h"
#include "base/text_cut.h"
#include "base/timefmt.h"

namespace qelconsole {

namespace {

using namespace std::chrono_literals;
namespace ss = convo::sqlitestore;

constexpr auto kHistoryTimeout = 5s;
// A clear waits for other consoles' writes (each bounded by the store's
// busy wait) a little longer.
constexpr auto kClearTimeout = 15s;
constexpr int kThreadMessages = 100;
// A full turn is two messages, so 100 messages make 50 turns. Prompts without an answer make more
// turns out of the same messages, hence a limit of its own.
constexpr size_t kThreadTurns = 50;
constexpr int kMemoryMessages = 40;
constexpr int kMemoryBytes = 49152;
constexpr int kListLimit = 200;
// record writes this in front of an error and pairTurns recognises a failed turn by it. With a
// changed prefix, failures already stored would load as ordinary answers.
constexpr std::string_view kFailedPrefix = "failed: ";

const base::Error& errUnavailable() {
  static const base::Error e = base::Errorf("history unavailable");
  return e;
}

// The length of the UTF-8 sequence that lead byte `c` opens; 0 for a
// continuation byte or a byte that opens none.
size_t sequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string truncateHistory(std::string_view s) {
  if (s.size() <= kHistoryMaxText) return std::string(s);
  std::string_view kept = s.substr(0, kHistoryCutAt);
  // Back off a character that the cut split: a lead byte within the last
  // three bytes whose sequence runs past the end. Invalid bytes elsewhere
  // are the text's own and stay.
  for (size_t back = 1; back <= 3 && back <= kept.size(); back++) {
    unsigned char c = static_cast<unsigned char>(kept[kept.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t want = sequenceLength(c);
    // Say the cut leaves E2 82 of a three-byte character: 82 is passed over, E2 at back 2 wants 3,
    // and both bytes go. With E2 82 AC whole, E2 is at back 3, wants 3 and stays. An invalid lead
    // such as FF gives 0 and stays too.
    if (want > back) kept.remove_suffix(back);
    break;
  }
  return std::string(kept) + "\u2026[truncated]";
}

std::string historyNote(const base::Error& err) { return "not saved to history: " + err.message(); }

namespace {

// One line on standard error with the date and time in front, as the
// console's other notices.
void logNotSaved(const std::string& key, const base::Error& err) {
  std::string line = base::FormatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S") + " console: a turn of " +
                     base::Quote(key) + " was not saved to history: " + err.message() + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

base::Result<std::shared_ptr<chatHistory>> chatHistory::open(std::string dir, ss::Clock now) {
  // Open gets dir and now before they are moved into the object, which keeps them so that clear
  // can open the store again.
  auto st = ss::Open(dir, kHistoryTTLDays, now);
  if (!st) return base::Fail(st.error());
  std::shared_ptr<chatHistory> h(new chatHistory());
  h->store_ = *st;
  h->dir_ = std::move(dir);
  h->now_ = std::move(now);
  return h;
}

std::shared_ptr<chatHistory> chatHistory::closedAt(std::string dir, base::Error why, ss::Clock now) {
  std::shared_ptr<chatHistory> h(new chatHistory());
  h->dir_ = std::move(dir);
  h->now_ = std::move(now);
  h->openError_ = std::move(why);
  return h;
}

std::shared_ptr<chatHistory> chatHistory::openOrClosed(std::string dir, ss::Clock now) {
  // Passes copies, since closedAt needs both values if the opening fails.
  auto h = open(dir, now);
  if (h) return *h;
  return closedAt(std::move(dir), h.error(), std::move(now));
}

bool chatHistory::isOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return store_ != nullptr;
}

std::optional<base::Error> chatHistory::openError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return openError_;
}

void chatHistory::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (store_) store_->Close();
  store_.reset();
  // With no error left, record takes a closed history for a console that is stopping and returns
  // success, where a failed opening gives an error.
  openError_.reset();
}

namespace {

// Most of an opening's cause that a turn's note carries.
constexpr size_t kMaxOpenCause = 300;

base::Error notOpened(const base::Error& why) {
  return base::Wrapf(why, "the history could not be opened ({})", base::CutWithEllipsis(why.message(), kMaxOpenCause));
}

}  // namespace

// Hands out a shared pointer so that callers can use the store without holding mu_; the object
// outlives a close or clear that happens meanwhile.
std::shared_ptr<ss::Store> chatHistory::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return store_;
}

// Looks in the map, then in the store's list, and creates a conversation last. mu_ is held
// throughout, so two callers with the same new key cannot both create one.
base::Result<std::string> chatHistory::conversationFor(const base::Context& ctx, const std::string& key) {
  if (base::IsBlank(key)) return base::Fail(errUnavailable());
  std::lock_guard<std::mutex> lock(mu_);
  if (!store_) return base::Fail(errUnavailable());
  if (auto it = keys_.find(key); it != keys_.end()) {
    // The remembered ID is checked each time because another console may have cleared the store.
    // If the check fails, the entry is dropped and the search goes on in the list.
    auto c = store_->Get(ctx, kHistoryTenant, it->second);
    if (c) return c->ConversationID;
    keys_.erase(it);
  }
  auto list = store_->List(ctx, kHistoryTenant, kListLimit, false);
  if (!list) return base::Fail(list.error());
  for (const auto& c : *list) {
    if (c.AgentRef == key) {
      keys_[key] = c.ConversationID;
      return c.ConversationID;
    }
  }
  auto c = store_->Create(ctx, kHistoryTenant, key, key, std::chrono::nanoseconds(0));
  if (!c) return base::Fail(c.error());
  keys_[key] = c->ConversationID;
  return c->ConversationID;
}

// Success does not mean that something was stored: a turn with nothing but blanks, or a history
// closed by then, also returns success. A history that failed to open returns the cause.
base::Status chatHistory::record(const std::string& key, std::string_view prompt, std::string_view answer,
                                 std::string_view errText, int64_t runID) {
  std::string p = base::TrimSpace(prompt), a = base::TrimSpace(answer), e = base::TrimSpace(errText);
  if (p.empty() && a.empty() && e.empty()) return {};
  if (!isOpen()) {
    if (auto why = openError()) return base::Fail(notOpened(*why));
    return {};
  }
  std::vector<convo::NewMessage> msgs;
  if (!p.empty()) msgs.push_back({"user", truncateHistory(p), ""});
  if (!a.empty()) {
    msgs.push_back({"assistant", truncateHistory(a), ""});
  } else if (!e.empty()) {
    // The prefix goes on before the cut, so it survives in a long error and counts towards the
    // limit.
    msgs.push_back({"assistant", truncateHistory(std::string(kFailedPrefix) + e), ""});
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHistoryTimeout);
  base::ScopedCancel release(cancel);
  base::Result<std::vector<convo::Message>> stored = base::Fail(errUnavailable());
  // Held until the return, past the filling of runOfMessage_, so that load cannot see the new
  // messages without their run.
  std::lock_guard<std::mutex> turns(turnsMu_);
  // A second try only for a conversation that went between finding it and
  // appending to it: another console cleared the history.
  for (int attempt = 0; attempt < 2; attempt++) {
    auto id = conversationFor(ctx, key);
    if (!id) {
      stored = base::Fail(id.error());
      break;
    }
    auto st = current();
    // Closed meanwhile: the console is stopping.
    if (!st) return {};
    stored = st->Append(ctx, kHistoryTenant, *id, msgs);
    // On a second attempt conversationFor finds the remembered ID gone, forgets it and finds or
    // creates another. Other errors are not tried again.
    if (stored || !stored.error().Is(convo::ErrConversationNotFound)) break;
  }
  if (!stored) {
    // The store was closed during the attempt, so the failure is part of stopping and is neither
    // logged nor returned.
    if (!isOpen()) return {};
    logNotSaved(key, stored.error());
    return base::Fail(stored.error());
  }
  if (runID != 0) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& m : *stored) runOfMessage_[m.MessageID] = runID;
  }
  return {};
}

// Messages user "a", assistant "b", user "c" give two turns: "a" with "b", and "c" with no answer.
// An assistant message with no prompt before it becomes a turn with an empty prompt, as when the
// message limit cut the prompt off.
std::vector<chatMsg> pairTurns(const std::vector<convo::Message>& messages,
                               const std::function<int64_t(const std::string&)>& runOf) {
  std::vector<chatMsg> turns;
  std::optional<chatMsg> open;
  auto fresh = [] {
    chatMsg m;
    m.State = "succeeded";
    m.Restored = true;
    return m;
  };
  for (const auto& m : messages) {
    int64_t run = runOf ? runOf(m.MessageID) : 0;
    if (m.Role == "user") {
      if (open) turns.push_back(std::move(*open));
      open = fresh();
      open->Prompt = m.Content;
      open->recordedRun = run;
      continue;
    }
    chatMsg t = open ? std::move(*open) : fresh();
    open.reset();
    if (run != 0) t.recordedRun = run;
    if (m.Content.starts_with(kFailedPrefix)) {
      t.State = "failed";
      t.ErrMsg = m.Content.substr(kFailedPrefix.size());
    } else {
      t.OutputText = m.Content;
    }
    turns.push_back(std::move(t));
  }
  if (open) turns.push_back(std::move(*open));
  // Drops from the front, so the newest turns remain.
  if (turns.size() > kThreadTurns) turns.erase(turns.begin(), turns.end() - kThreadTurns);
  return turns;
}

// A failure at any step gives an empty list, not an error.
std::vector<chatMsg> chatHistory::load(const std::string& key) {
  if (!isOpen() || base::IsBlank(key)) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHistoryTimeout);
  std::vector<chatMsg> out;
  if (auto id = conversationFor(ctx, key)) {
    if (auto st = current()) {
      std::lock_guard<std::mutex> turns(turnsMu_);
      if (auto msgs = st->Messages(ctx, kHistoryTenant, *id, kThreadMessages)) {
        std::map<std::string, int64_t> runs;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Copied so that mu_ is free again while the turns are paired.
          runs = runOfMessage_;
        }
        out = pairTurns(*msgs, [&](const std::string& mid) {
          auto it = runs.find(mid);
          return it == runs.end() ? int64_t{0} : it->second;
        });
      }
    }
  }
  cancel();
  return out;
}

// Returns null when the agent wants no memory, the history is closed or a read fails. It needs no
// run numbers, so it does without turnsMu_.
std::shared_ptr<const convo::History> chatHistory::historyFor(const std::string& key, const manifest::Manifest* m) {
  if (!isOpen() || m == nullptr || !m->WantsMemory()) return nullptr;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHistoryTimeout);
  std::shared_ptr<const convo::History> out;
  if (auto id = conversationFor(ctx, key)) {
    if (auto st = current()) {
      if (auto msgs = st->Messages(ctx, kHistoryTenant, *id, kMemoryMessages)) {
        out = std::make_shared<convo::History>(convo::BuildHistory(*id, *msgs, kMemoryMessages, kMemoryBytes));
      }
    }
  }
  cancel();
  return out;
}

// The caller must hold mu_, as clear does, because store_ is changed here without locking. After a
// failure store_ is empty.
base::Status chatHistory::replaceDamaged() {
  if (store_) store_->Close();
  store_.reset();
  const std::string db = base::JoinPath(dir_, "conversations.db");
  // The -wal and -shm files belong to the old database and must go with it, or SQLite could apply
  // the old log to the new file. One that does not exist is no failure.
  for (const std::string& p : {db, db + "-wal", db + "-shm"}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", p, errno));
  }
  auto st = ss::Open(dir_, kHistoryTTLDays, now_);
  if (!st) return base::Fail(st.error());
  store_ = *st;
  return {};
}

base::Status chatHistory::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // Another console may hold the file open: its tables are emptied, the
  // file stays, and that console finds its conversations gone and makes
  // new ones. A damaged file cannot be emptied: it is deleted and an
  // empty one made in its place (a console still holding it keeps the
  // damaged one until it restarts).
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kClearTimeout);
  base::ScopedCancel release(cancel);
  base::Status cleared;
  // A history that never opened gets another try here. If the file proves damaged, that error
  // leads to replaceDamaged just as one from Clear does.
  if (!store_) {
    auto st = ss::Open(dir_, kHistoryTTLDays, now_);
    if (st) {
      store_ = *st;
    } else {
      cleared = base::Fail(st.error());
    }
  }
  if (store_) cleared = store_->Clear(ctx);
  if (!cleared && cleared.error().Is(ss::ErrDamaged)) cleared = replaceDamaged();
  if (store_) {
    openError_.reset();
  } else if (!cleared) {
    openError_ = cleared.error();
  }
  // A failed clear returns here with both maps kept, since the conversations may still be stored.
  // After a success their IDs point to nothing and are dropped.
  ORVEL_TRY(cleared);
  keys_.clear();
  runOfMessage_.clear();
  return {};
}

}  // namespace qelconsole
