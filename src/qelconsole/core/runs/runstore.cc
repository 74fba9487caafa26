#include "qelconsole/core/runs/runstore.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "qelconsole/core/sse.h"

namespace qelconsole {

namespace {

// The stream frame of one event: named by its kind, its JSON as data.
std::shared_ptr<const std::string> frameOf(const runEvent& e) {
  return std::make_shared<const std::string>(sseWireFrame(sseFrame{e.Kind, base::Marshal(runEventJson(e))}));
}

// What a kept event and a made frame take (about: the texts and the
// records that hold them).
size_t eventBytes(const runEvent& e) { return sizeof(runEvent) + e.Text.size() + e.Ref.size(); }
size_t frameBytes(const std::string& f) { return sizeof(std::string) + 2 * sizeof(void*) + f.size(); }

// What a record keeps of its stream beside its feed.
size_t streamedBytes(const runRecord& r) { return r.TokenText.size() + r.Status.size(); }

// What a JSON value takes (about: its nodes, strings and keys), walked
// without recursion, since a result may nest deep.
size_t jsonBytes(const base::Json& root) {
  size_t n = 0;
  std::vector<const base::Json*> todo{&root};
  while (!todo.empty()) {
    const base::Json* v = todo.back();
    todo.pop_back();
    n += sizeof(base::Json);
    if (v->is_string()) {
      n += v->get_ref<const std::string&>().size();
    } else if (v->is_object()) {
      for (const auto& [key, item] : v->items()) {
        n += key.size() + 4 * sizeof(void*);
        todo.push_back(&item);
      }
    } else if (v->is_array()) {
      for (const auto& item : *v) todo.push_back(&item);
    }
  }
  return n;
}

// What a record keeps of its end: its result, its members' and its
// messages.
size_t endedBytes(const runRecord& r) {
  size_t n = r.ErrMsg.size() + r.HistoryNote.size() + (r.Output ? jsonBytes(*r.Output) : 0);
  for (const auto& m : r.Members) {
    n += sizeof(m) + m.Ref.size() + m.Error.size() + (m.Result ? jsonBytes(*m.Result) : 0);
  }
  return n;
}

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void mergedText::add(int64_t seq, std::string_view token) {
  if (ends_.empty()) first_ = seq;
  last_ = seq;
  end_ += token.size();
  if (token.size() >= kMergedTextBytes) {
    // Only its end can be kept: the text before it goes at once.
    token.remove_prefix(token.size() - kMergedTextBytes);
    text_.clear();
    base_ = start_ = end_ - token.size();
  }
  text_.append(token);
  ends_.push_back(end_);
  fit();
}

void mergedText::fit() {
  auto cost = [&] { return (end_ - start_) + ends_.size() * sizeof(uint64_t); };
  bool cut = false;
  for (;;) {
    // An end at or before the start gives nothing a cursor before it does
    // not get.
    while (!ends_.empty() && ends_.front() <= start_) {
      ends_.pop_front();
      first_++;
    }
    if (cost() <= kMergedTextBytes) break;
    // The oldest bytes go, up to the first listed end (which goes then).
    uint64_t upto = ends_.empty() ? end_ : ends_.front();
    start_ += std::min<uint64_t>(cost() - kMergedTextBytes, upto - start_);
    cut = true;
  }
  // A text cut inside a character begins at the next one.
  if (cut) {
    while (start_ < end_ && continuationByte(text_[start_ - base_])) start_++;
    while (!ends_.empty() && ends_.front() <= start_) {
      ends_.pop_front();
      first_++;
    }
  }
  // What went is erased once it is as much as what stays, so that each
  // byte is moved a few times at most.
  uint64_t gone = start_ - base_;
  if (gone > 0 && gone >= end_ - start_) {
    text_.erase(0, gone);
    base_ = start_;
    if (text_.capacity() > 2 * text_.size() + 4096) text_.shrink_to_fit();
  }
}

std::string_view mergedText::after(int64_t cursor) const {
  if (cursor >= last_) return {};
  uint64_t from = start_;
  if (cursor >= first_ && !ends_.empty()) from = std::max(from, ends_[static_cast<size_t>(cursor - first_)]);
  return std::string_view(text_).substr(from - base_);
}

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
  auto feed = std::make_shared<runFeed>();
  bytes_ += feed->keptBytes_ + feed->merged_.bytes();
  feeds_[r.ID] = std::move(feed);
  order_.push_back(r.ID);
  for (const auto& key : busyKeys) active_[key] = r.ID;
  evictLocked();
  return copyRecord(runs_[r.ID]);
}

void runStore::evictLocked() {
  size_t excess = order_.size() > kMaxRuns ? order_.size() - kMaxRuns : 0;
  if (excess == 0 && bytes_ <= kStoreBytes) return;
  std::vector<int64_t> kept;
  kept.reserve(order_.size());
  for (int64_t id : order_) {
    auto it = runs_.find(id);
    if ((excess > 0 || bytes_ > kStoreBytes) && it != runs_.end() && it->second.State != "running") {
      bytes_ -= std::min(bytes_, streamedBytes(it->second) + endedBytes(it->second));
      runs_.erase(it);
      if (auto f = feeds_.find(id); f != feeds_.end()) {
        {
          std::lock_guard<std::shared_mutex> feedLock(f->second->mu_);
          bytes_ -= std::min(bytes_, f->second->keptBytes_ + f->second->merged_.bytes());
          f->second->dropped_ = true;
        }
        f->second->bump();
        feeds_.erase(f);
      }
      if (excess > 0) excess--;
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
  size_t before = streamedBytes(r);
  if (auto f = feeds_.find(id); f != feeds_.end()) {
    runFeed& feed = *f->second;
    runEvent e{r.EventSeq, kind, text, ref};
    std::shared_ptr<const std::string> frame = frameOf(e);
    std::lock_guard<std::shared_mutex> feedLock(feed.mu_);
    before += feed.keptBytes_ + feed.merged_.bytes();
    feed.appendLocked(std::move(e), std::move(frame));
    bytes_ += feed.keptBytes_ + feed.merged_.bytes();
  }
  if (kind == "token") {
    r.TokenText += text;
    if (r.TokenText.size() > kMaxTokenText) {
      // Keep the last bytes that begin on a character boundary.
      size_t start = r.TokenText.size() - kMaxTokenText;
      while (start < r.TokenText.size() && continuationByte(r.TokenText[start])) start++;
      r.TokenText.erase(0, start);
    }
  } else if (std::string t = base::TrimSpace(text); !t.empty()) {
    r.Status = std::move(t);
  }
  bytes_ += streamedBytes(r);
  bytes_ -= std::min(bytes_, before);
  changedLocked(id);
  evictLocked();
}

void runFeed::appendLocked(runEvent e, std::shared_ptr<const std::string> frame) {
  lastSeq_ = e.Seq;
  if (frames_.empty()) framesFirst_ = e.Seq;
  keptBytes_ += frameBytes(*frame);
  frames_.push_back(std::move(frame));
  if (frames_.size() > kFeedFrames) {
    keptBytes_ -= frameBytes(*frames_.front());
    frames_.pop_front();
    framesFirst_++;
  }
  // Snapshots share the list: change a copy when one holds it, so that
  // what a snapshot holds never changes. (Snapshots take the list under
  // this lock, so a count of one stays one.) The count is read without
  // ordering; the fence orders the last holder's reads, which its release
  // of the list published, before the writes here.
  std::shared_ptr<std::vector<runEvent>> events;
  if (events_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    events = std::const_pointer_cast<std::vector<runEvent>>(events_);
  } else {
    events = std::make_shared<std::vector<runEvent>>(*events_);
  }
  keptBytes_ += eventBytes(e);
  events->push_back(std::move(e));
  // The oldest events beyond the bounds are merged (the new one too, when
  // it alone is beyond them), their frames let go.
  size_t merged = 0;
  while (merged < events->size() && (events->size() - merged > kMaxRunEvents || keptBytes_ > kRunEventBytes)) {
    const runEvent& old = (*events)[merged++];
    merged_.add(old.Seq, old.Kind == "token" ? std::string_view(old.Text) : std::string_view());
    keptBytes_ -= eventBytes(old);
    if (!frames_.empty() && framesFirst_ <= old.Seq) {
      keptBytes_ -= frameBytes(*frames_.front());
      frames_.pop_front();
      framesFirst_++;
    }
  }
  events->erase(events->begin(), events->begin() + static_cast<long>(merged));
  events_ = std::move(events);
}

std::shared_ptr<const std::string> runFeed::mergedFrameLocked(int64_t cursor) const {
  std::string_view text = merged_.after(cursor);
  if (text.empty()) return nullptr;
  auto make = [&] { return frameOf(runEvent{merged_.last(), "token", std::string(text), ""}); };
  // A cursor before what is kept gets the whole text: one frame for all.
  if (text.size() < merged_.after(0).size()) return make();
  std::lock_guard<std::mutex> lock(mergedFrameMu_);
  if (!mergedFrame_ || mergedFrameLast_ != merged_.last()) {
    mergedFrame_ = make();
    mergedFrameLast_ = merged_.last();
  }
  return mergedFrame_;
}

size_t runFeed::bytes() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return keptBytes_ + merged_.bytes();
}

runFeed::Frames runFeed::framesSince(int64_t cursor) const {
  Frames out;
  out.cursor = cursor;
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (dropped_) return out;
  out.found = true;
  out.state = state_;
  if (cursor >= lastSeq_) return out;
  out.cursor = lastSeq_;
  if (auto merged = mergedFrameLocked(cursor)) out.wire.push_back(std::move(merged));
  const std::vector<runEvent>& held = *events_;
  if (held.empty() || cursor >= held.back().Seq) return out;
  int64_t first = held.front().Seq;
  size_t from = cursor < first ? 0 : static_cast<size_t>(cursor - first + 1);
  out.wire.reserve(out.wire.size() + held.size() - from);
  for (size_t i = from; i < held.size(); i++) {
    int64_t seq = held[i].Seq;
    if (seq >= framesFirst_ && static_cast<size_t>(seq - framesFirst_) < frames_.size()) {
      out.wire.push_back(frames_[static_cast<size_t>(seq - framesFirst_)]);
    } else {
      out.wire.push_back(frameOf(held[i]));
    }
  }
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
  std::lock_guard<std::mutex> lock(wakeMu_);
  for (const auto& [id, wake] : wakes_) wake();
}

std::shared_ptr<const runFeed> runStore::follow(int64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = feeds_.find(id);
  return it == feeds_.end() ? nullptr : it->second;
}

runStore::Since runStore::eventsSince(int64_t id, int64_t cursor) const {
  Since out;
  auto feed = follow(id);
  if (!feed) return out;
  std::shared_lock<std::shared_mutex> lock(feed->mu_);
  if (feed->dropped_) return out;
  out.found = true;
  out.state = feed->state_;
  const std::vector<runEvent>& held = *feed->events_;
  // Seq numbers are consecutive: the first event after the cursor is found
  // by its number, and only the events from there are copied.
  if (!held.empty() && cursor < held.back().Seq) {
    int64_t first = held.front().Seq;
    size_t from = cursor < first ? 0 : static_cast<size_t>(cursor - first + 1);
    out.events.assign(held.begin() + static_cast<long>(from), held.end());
  }
  return out;
}

void runStore::finish(int64_t id, const std::function<void(runRecord&)>& mutation) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  runRecord& r = it->second;
  const size_t before = endedBytes(r) + streamedBytes(r);
  if (mutation) mutation(r);
  bytes_ += endedBytes(r) + streamedBytes(r);
  bytes_ -= std::min(bytes_, before);
  r.EndedAt = std::chrono::system_clock::now();
  if (r.State == "running") r.State = "failed";
  std::erase_if(active_, [&](const auto& kv) { return kv.second == id; });
  if (auto f = feeds_.find(id); f != feeds_.end()) {
    std::lock_guard<std::shared_mutex> feedLock(f->second->mu_);
    f->second->state_ = r.State;
  }
  changedLocked(id);
  // Runs that ended beyond the store's bytes go now, not at the next
  // event.
  evictLocked();
}

size_t runStore::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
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
