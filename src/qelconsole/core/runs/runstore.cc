#include "qelconsole/core/runs/runstore.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "base/text.h"
#include "qelconsole/core/sse.h"

namespace qelconsole {

namespace {

// The stream frame of one event: named by its kind, its JSON as data.
std::shared_ptr<const std::string> frameOf(const runEvent& e) {
  return std::make_shared<const std::string>(sseWireFrame(sseFrame{e.Kind, base::Marshal(runEventJson(e))}));
}

}  // namespace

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
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Result<runRecord> runStore::begin(const std::string& kind, const std::vector<std::string>& refs,
                                        const std::vector<std::string>& busyKeys, const std::string& chatKey,
                                        const std::string& prompt, const std::vector<std::string>& attachments) {
  std::lock_guard<std::mutex> lock(mu_);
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
  runs_[r.ID] = r;
  feeds_[r.ID] = std::make_shared<runFeed>();
  order_.push_back(r.ID);
  for (const auto& key : busyKeys) active_[key] = r.ID;
  evictLocked();
  return copyRecord(runs_[r.ID]);
}

void runStore::evictLocked() {
  if (order_.size() <= kMaxRuns) return;
  size_t excess = order_.size() - kMaxRuns;
  std::vector<int64_t> kept;
  kept.reserve(order_.size());
  for (int64_t id : order_) {
    auto it = runs_.find(id);
    if (excess > 0 && it != runs_.end() && it->second.State != "running") {
      runs_.erase(it);
      if (auto f = feeds_.find(id); f != feeds_.end()) {
        {
          std::lock_guard<std::shared_mutex> feedLock(f->second->mu_);
          f->second->dropped_ = true;
        }
        f->second->bump();
        feeds_.erase(f);
      }
      excess--;
      continue;
    }
    kept.push_back(id);
  }
  order_ = std::move(kept);
}

runRecord runStore::copyRecord(const runRecord& r) const {
  runRecord out = r;
  if (auto f = feeds_.find(r.ID); f != feeds_.end()) {
    std::shared_lock<std::shared_mutex> feedLock(f->second->mu_);
    out.Events = f->second->events_;
  }
  return out;
}

void runStore::changedLocked(int64_t id) {
  if (auto f = feeds_.find(id); f != feeds_.end()) f->second->bump();
}

void runStore::progress(int64_t id, int order, int total, const std::string& ref) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  it->second.MemberOrder = order;
  it->second.MemberTotal = total;
  it->second.MemberRef = ref;
  changedLocked(id);
}

void runStore::appendEvent(int64_t id, const std::string& kind, const std::string& text, const std::string& ref) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  runRecord& r = it->second;
  r.EventSeq++;
  if (auto f = feeds_.find(id); f != feeds_.end()) {
    runFeed& feed = *f->second;
    runEvent e{r.EventSeq, kind, text, ref};
    std::shared_ptr<const std::string> frame = frameOf(e);
    std::lock_guard<std::shared_mutex> feedLock(feed.mu_);
    if (feed.frames_.empty()) feed.framesFirst_ = e.Seq;
    feed.frames_.push_back(std::move(frame));
    if (feed.frames_.size() > kFeedFrames) {
      feed.frames_.pop_front();
      feed.framesFirst_++;
    }
    // Snapshots share the list: append to a copy when one holds it, so
    // that what a snapshot holds never changes. (Snapshots take the list
    // under this lock, so a count of one stays one.) The count is read
    // without ordering; the fence orders the last holder's reads, which
    // its release of the list published, before the writes here.
    std::shared_ptr<std::vector<runEvent>> events;
    if (feed.events_.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      events = std::const_pointer_cast<std::vector<runEvent>>(feed.events_);
      events->push_back(std::move(e));
      if (events->size() > kMaxRunEvents) events->erase(events->begin());
    } else {
      // A fresh list of the newest events, the new one last.
      events = std::make_shared<std::vector<runEvent>>();
      size_t keep = std::min(feed.events_->size(), kMaxRunEvents - 1);
      events->reserve(keep + 1);
      events->insert(events->end(), feed.events_->end() - static_cast<long>(keep), feed.events_->end());
      events->push_back(std::move(e));
    }
    feed.events_ = std::move(events);
  }
  if (kind == "token") {
    r.TokenText += text;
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

runFeed::Since runFeed::since(int64_t cursor) const {
  Since out;
  // The count first: a change made while this reads is seen by the wait.
  out.version = version_.load();
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (dropped_.load()) return out;
  out.found = true;
  out.state = state_;
  const std::vector<runEvent>& held = *events_;
  // Seq numbers are consecutive: the first event after the cursor is found
  // by its number, and only the events from there are copied.
  if (!held.empty() && cursor < held.back().Seq) {
    int64_t first = held.front().Seq;
    size_t from = cursor < first ? 0 : static_cast<size_t>(cursor - first + 1);
    out.events.assign(held.begin() + static_cast<long>(from), held.end());
  }
  return out;
}

uint64_t runFeed::version() const { return version_.load(); }

runFeed::Frames runFeed::framesSince(int64_t cursor) const {
  Frames out;
  out.cursor = cursor;
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (dropped_.load()) return out;
  out.found = true;
  out.state = state_;
  const std::vector<runEvent>& held = *events_;
  if (held.empty() || cursor >= held.back().Seq) return out;
  int64_t first = held.front().Seq;
  size_t from = cursor < first ? 0 : static_cast<size_t>(cursor - first + 1);
  out.wire.reserve(held.size() - from);
  for (size_t i = from; i < held.size(); i++) {
    int64_t seq = held[i].Seq;
    if (seq >= framesFirst_ && static_cast<size_t>(seq - framesFirst_) < frames_.size()) {
      out.wire.push_back(frames_[static_cast<size_t>(seq - framesFirst_)]);
    } else {
      out.wire.push_back(frameOf(held[i]));
    }
  }
  out.cursor = held.back().Seq;
  return out;
}

uint64_t runFeed::subscribe(std::function<void()> wake) const {
  std::lock_guard<std::mutex> lock(wakeMu_);
  uint64_t id = nextWake_++;
  wakes_.emplace(id, std::move(wake));
  return id;
}

void runFeed::unsubscribe(uint64_t id) const {
  std::lock_guard<std::mutex> lock(wakeMu_);
  wakes_.erase(id);
}

void runFeed::bump() {
  std::promise<void> ready;
  {
    std::lock_guard<std::mutex> lock(signalMu_);
    version_.fetch_add(1);
    ready = std::exchange(next_, std::promise<void>());
    nextReady_ = next_.get_future().share();
  }
  ready.set_value();
  std::lock_guard<std::mutex> lock(wakeMu_);
  for (const auto& [id, wake] : wakes_) wake();
}

bool runFeed::wait(uint64_t seen, std::chrono::milliseconds d) const {
  std::shared_future<void> ready;
  {
    std::lock_guard<std::mutex> lock(signalMu_);
    if (dropped_.load() || version_.load() != seen) return true;
    ready = nextReady_;
  }
  return ready.wait_for(d) == std::future_status::ready;
}

std::shared_ptr<const runFeed> runStore::follow(int64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = feeds_.find(id);
  return it == feeds_.end() ? nullptr : it->second;
}

runStore::Since runStore::eventsSince(int64_t id, int64_t cursor) const {
  auto feed = follow(id);
  return feed ? feed->since(cursor) : Since{};
}

void runStore::finish(int64_t id, const std::function<void(runRecord&)>& mutation) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  runRecord& r = it->second;
  if (mutation) mutation(r);
  r.EndedAt = std::chrono::system_clock::now();
  if (r.State == "running") r.State = "failed";
  std::erase_if(active_, [&](const auto& kv) { return kv.second == id; });
  if (auto f = feeds_.find(id); f != feeds_.end()) {
    std::lock_guard<std::shared_mutex> feedLock(f->second->mu_);
    f->second->state_ = r.State;
  }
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
    c.HistoryNote = r->HistoryNote;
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
  return it == active_.end() ? 0 : it->second;
}

}  // namespace qelconsole
