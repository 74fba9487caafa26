/*
 * Keeps the records of runs in memory, along with their events, streamed token text and the agent
 * keys they hold. A run enters through begin, grows through appendEvent and progress, and gives up
 * its keys in finish; its record stays readable until a later begin evicts it. Readers take copies
 * or poll by event cursor, and can block until a version number moves, either for one run or for
 * the whole store. One mutex guards all of this, and the methods with a Locked suffix rely on
 * their caller holding it.
 */
#include "qelconsole/core/runstore.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/text.h"

namespace qelconsole {

base::OrderedJson runEventJson(const runEvent& e) {
  base::OrderedJson j;
  j["seq"] = e.Seq;
  j["kind"] = e.Kind;
  j["text"] = e.Text;
  if (!e.Ref.empty()) j["ref"] = e.Ref;
  return j;
}

std::string errAgentBusy::Error() const {
  return fmt::format("agent {} is already running (run #{}) \u2014 wait for it to finish", Ent, RunID);
}

base::Error agentBusyError(errAgentBusy e) {
  // The text is built first, since the payload is moved from in the next statement.
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Result<runRecord> runStore::begin(const std::string& kind, const std::vector<std::string>& refs,
                                        const std::vector<std::string>& busyKeys, const std::string& chatKey,
                                        const std::string& prompt, const std::vector<std::string>& attachments) {
  std::lock_guard<std::mutex> lock(mu_);
  // All keys are checked before an ID is used or a key taken, so a refusal changes nothing. With b
  // held by run 2, a request for c, b fails naming b and run 2, and c stays free.
  for (const auto& key : busyKeys) {
    if (auto it = active_.find(key); it != active_.end()) {
      return base::Fail(agentBusyError(errAgentBusy{key, it->second}));
    }
  }
  runRecord r;
  r.ID = ++nextID_;
  r.Kind = kind;
  r.Refs = refs;
  r.StartedAt = std::chrono::system_clock::now();
  r.State = "running";
  r.ChatKey = chatKey;
  r.Prompt = prompt;
  r.Attachments = attachments;
  r.Events = std::make_shared<const std::vector<runEvent>>();
  runs_[r.ID] = r;
  signals_[r.ID] = std::make_shared<runSignal>();
  order_.push_back(r.ID);
  // A key listed twice makes one entry, so finish has no count to keep.
  for (const auto& key : busyKeys) active_[key] = r.ID;
  evictLocked();
  return copyRecord(runs_[r.ID]);
}

void runStore::evictLocked() {
  // Running records are never evicted, so the store can stay above kMaxRuns while too few runs
  // have finished. With a limit of 100 and 102 records, the two oldest finished ones go; if only
  // one has finished, 101 remain.
  if (order_.size() <= kMaxRuns) return;
  size_t excess = order_.size() - kMaxRuns;
  std::vector<int64_t> kept;
  kept.reserve(order_.size());
  for (int64_t id : order_) {
    auto it = runs_.find(id);
    if (excess > 0 && it != runs_.end() && it->second.State != "running") {
      runs_.erase(it);
      if (auto sig = signals_.find(id); sig != signals_.end()) {
        // Waiters hold their own pointer to the signal, so it outlives its map entry. The flag is
        // set before the notify so that a woken waiter finds it.
        sig->second->dropped = true;
        sig->second->changed.notify_all();
        signals_.erase(sig);
      }
      excess--;
      continue;
    }
    kept.push_back(id);
  }
  order_ = std::move(kept);
}

void runStore::changedLocked(int64_t id) {
  all_.bump();
  if (auto it = signals_.find(id); it != signals_.end()) it->second->bump();
}

void runStore::progress(int64_t id, int order, int total, const std::string& ref) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  it->second.MemberOrder = order;
  it->second.MemberTotal = total;
  it->second.MemberRef = ref;
  // Progress adds no event and leaves EventSeq alone, so a reader going by cursor learns of it
  // only through this wake.
  changedLocked(id);
}

void runStore::appendEvent(int64_t id, const std::string& kind, const std::string& text, const std::string& ref) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  runRecord& r = it->second;
  r.EventSeq++;
  // Snapshots share the list: append to a copy when anyone else holds it,
  // so that what a snapshot holds never changes.
  // (Copies are made only under the lock, so a count of one stays one.)
  std::shared_ptr<std::vector<runEvent>> events;
  if (r.Events && r.Events.use_count() == 1) {
    events = std::const_pointer_cast<std::vector<runEvent>>(r.Events);
  } else {
    events = std::make_shared<std::vector<runEvent>>();
    if (r.Events) *events = *r.Events;
  }
  events->push_back(runEvent{r.EventSeq, kind, text, ref});
  // Sequence numbers are not reused after trimming: with a limit of 500, the 501st event leaves 2
  // to 501.
  if (events->size() > kMaxRunEvents) events->erase(events->begin(), events->end() - static_cast<long>(kMaxRunEvents));
  r.Events = events;
  if (kind == "token") {
    r.TokenText += text;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves forward past them
    // and may keep slightly less than the limit. With a limit of 4, the 5 bytes of "ééx" would be
    // cut at index 1, inside the first é; the cut moves to 2 and "éx" remains.
    if (r.TokenText.size() > kMaxTokenText) {
      // Keep the last bytes that begin on a character boundary.
      size_t start = r.TokenText.size() - kMaxTokenText;
      while (start < r.TokenText.size() && (static_cast<unsigned char>(r.TokenText[start]) & 0xC0) == 0x80) start++;
      r.TokenText.erase(0, start);
    }
  } else if (std::string t = base::TrimSpace(text); !t.empty()) {
    r.Status = std::move(t);
  }
  changedLocked(id);
}

runStore::Since runStore::eventsSince(int64_t id, int64_t cursor) const {
  std::lock_guard<std::mutex> lock(mu_);
  Since out;
  auto it = runs_.find(id);
  if (it == runs_.end()) return out;
  out.found = true;
  // State and events are read under one lock, so a reader that sees a finished state also gets the
  // events appended before it.
  out.state = it->second.State;
  if (it->second.Events) {
    for (const runEvent& e : *it->second.Events) {
      // A cursor older than the oldest held event simply yields everything held: with 21 to 520
      // kept, cursors 0 and 20 both return 500 events.
      if (e.Seq > cursor) out.events.push_back(e);
    }
  }
  return out;
}

void runStore::finish(int64_t id, const std::function<void(runRecord&)>& mutation) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  runRecord& r = it->second;
  // The mutation runs with the mutex held, so it must not call back into the store, which would
  // deadlock.
  if (mutation) mutation(r);
  r.EndedAt = std::chrono::system_clock::now();
  // A mutation that sets no final state counts as a failure; left as running, the record could
  // never be evicted.
  if (r.State == "running") r.State = "failed";
  std::erase_if(active_, [&](const auto& kv) { return kv.second == id; });
  changedLocked(id);
}

std::optional<runRecord> runStore::get(int64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return std::nullopt;
  return copyRecord(it->second);
}

std::vector<chatRun> runStore::byChatKey(const std::string& chatKey, size_t n) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<const runRecord*> mine;
  for (int64_t id : order_) {
    auto it = runs_.find(id);
    if (it != runs_.end() && it->second.ChatKey == chatKey) mine.push_back(&it->second);
  }
  // order_ runs from oldest to newest, so dropping from the front keeps the newest n, still oldest
  // first.
  if (mine.size() > n) mine.erase(mine.begin(), mine.end() - static_cast<long>(n));
  std::vector<chatRun> out;
  out.reserve(mine.size());
  for (const runRecord* r : mine) {
    chatRun c;
    c.ID = r->ID;
    c.Kind = r->Kind;
    c.State = r->State;
    c.Prompt = r->Prompt;
    c.Attachments = r->Attachments;
    c.ErrMsg = r->ErrMsg;
    c.ChatKey = r->ChatKey;
    c.MemberOrder = r->MemberOrder;
    c.MemberTotal = r->MemberTotal;
    c.MemberRef = r->MemberRef;
    c.Status = r->Status;
    c.EventSeq = r->EventSeq;
    if (!r->ended()) c.TokenText = r->TokenText;
    c.Output = r->Output;
    c.Members = r->Members;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<runRecord> runStore::recent(size_t n) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<runRecord> out;
  for (auto it = order_.rbegin(); it != order_.rend() && out.size() < n; ++it) {
    if (auto r = runs_.find(*it); r != runs_.end()) out.push_back(copyRecord(r->second));
  }
  return out;
}

bool runStore::anyActive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !active_.empty();
}

int64_t runStore::activeRun(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = active_.find(key);
  // 0 means that no run holds the key; IDs are incremented before use and start at 1.
  return it == active_.end() ? 0 : it->second;
}

uint64_t runStore::version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return all_.version;
}

// The caller should read the version before the data it examines, so that a change made in between
// already differs from seen.
void runStore::waitChange(uint64_t seen, std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  all_.wait(lock, seen, d);
}

uint64_t runStore::runVersion(int64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = signals_.find(id);
  return it == signals_.end() ? 0 : it->second->version;
}

void runStore::waitRunChange(int64_t id, uint64_t seen, std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = signals_.find(id);
  // An unknown or dropped run returns at once instead of waiting out d.
  if (it == signals_.end()) return;
  // Held here: the run may be dropped while this waits.
  std::shared_ptr<runSignal> sig = it->second;
  sig->wait(lock, seen, d);
}

}  // namespace qelconsole
