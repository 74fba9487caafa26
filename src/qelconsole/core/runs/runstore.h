// The console's run records: one per run that the console starts on its
// own tasks (a chat message, a Studio test), kept in memory so that pages
// can show runs in progress and afterwards, streams can follow their
// events, and no agent runs twice at once from the console.
//
// Memory is bounded by bytes as well as by counts. A run keeps its newest
// events (at most kMaxRunEvents, within kRunEventBytes with their stream
// frames); older ones are merged: their token texts joined into the run's
// merged text (its last kMergedTextBytes), the rest dropped, as the kept
// token text joins every token. A stream that asks for events that were
// merged gets the merged text after its cursor as one "token" frame, so a
// page opened late still gets the whole answer that is kept. The store
// keeps its runs within kStoreBytes: beyond it, as beyond kMaxRuns, the
// oldest finished runs go first (running ones never).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "qel/flow/flow.h"

namespace qelconsole {

// The newest records kept once more than this many exist (running records
// are never dropped).
inline constexpr size_t kMaxRuns = 100;
// The newest events kept per run.
inline constexpr size_t kMaxRunEvents = 500;
// What a run's kept events and their made frames may take (about); older
// events are merged.
inline constexpr size_t kRunEventBytes = 4u << 20;
// What a run's merged text and the ends of its merged events may take: a
// follower from a merged cursor gets at least the token text a page shows
// (kMaxTokenText), and up to this much before the kept events.
inline constexpr size_t kMergedTextBytes = 1u << 20;
// What the kept runs may take together (about: their events, frames,
// merged, token and status texts, and what they keep of their ends:
// results, members and messages); beyond it the oldest finished runs are
// dropped.
inline constexpr size_t kStoreBytes = 32u << 20;
// The newest events whose stream frames a run's feed keeps made.
inline constexpr size_t kFeedFrames = 64;
// The most token text kept per run (its end).
inline constexpr size_t kMaxTokenText = 65536;

// One entry of a run's event log, and the JSON data of one stream frame.
struct runEvent {
  int64_t Seq = 0;   // "seq"
  std::string Kind;  // "kind": "token", "progress" or "log"
  std::string Text;  // "text"
  std::string Ref;   // "ref": the flow member; left out when empty
};
base::OrderedJson runEventJson(const runEvent& e);

struct runRecord {
  int64_t ID = 0;
  std::string Kind;               // "run" or "flow"
  std::vector<std::string> Refs;  // the agents; a flow's members in order
  base::SysTime StartedAt;
  base::SysTime EndedAt;  // the epoch while running
  std::string State;      // "running", then "succeeded" or "failed"
  int MemberOrder = 0;    // flow progress, from 1
  int MemberTotal = 0;
  std::string MemberRef;
  std::vector<qel::FlowMemberResult> Members;  // set by the caller at the end
  std::optional<base::Json> Output;            // the result object, set at the end
  std::string ErrMsg;                          // set at the end
  std::string ChatKey;
  std::string Prompt;
  std::vector<std::string> Attachments;
  std::string HistoryNote;  // set at the end when the exchange was not stored
  // The newest events that are not merged (at most kMaxRunEvents); filled
  // in snapshots (the store keeps them in the run's feed), shared with the
  // feed and never changed.
  std::shared_ptr<const std::vector<runEvent>> Events;
  int64_t EventSeq = 0;   // the last event's Seq: the number ever appended
  std::string TokenText;  // every "token" text joined, its last kMaxTokenText bytes
  std::string Status;     // the latest non-token event text that is not blank, trimmed

  bool ended() const { return State != "running"; }
};

// What a chat thread shows of one run: the record without its event log,
// and its token text only while it runs.
struct chatRun {
  int64_t ID = 0;
  std::string Kind;
  std::string State;
  std::string Prompt;
  std::vector<std::string> Attachments;
  std::string ErrMsg;
  std::string ChatKey;
  int MemberOrder = 0;
  int MemberTotal = 0;
  std::string MemberRef;
  std::string Status;
  int64_t EventSeq = 0;
  std::string TokenText;  // empty once the run has ended
  std::optional<base::Json> Output;
  std::vector<qel::FlowMemberResult> Members;
  std::string HistoryNote;
};

// The busy refusal of begin: "agent %s is already running (run #%d) —
// wait for it to finish".
struct errAgentBusy {
  std::string Ent;
  int64_t RunID = 0;
  std::string Error() const;
};
// Recognised with base::Error::As<errAgentBusy>().
base::Error agentBusyError(errAgentBusy e);

// The token text of a run's merged events: its last kMergedTextBytes
// (less 8 bytes for each merged event whose end it lists), and where each
// merged event ends in it, so that the text after any merged cursor is
// found. Events are merged oldest first, each once; the run's feed guards
// it.
class mergedText {
 public:
  // Merges the event numbered `seq` (the one after the last merged) with
  // its token text (empty for an event of another kind).
  void add(int64_t seq, std::string_view token);
  // The kept text of the merged events after `cursor`: all of it for a
  // cursor before what is kept, nothing at or past the last merged.
  std::string_view after(int64_t cursor) const;
  // The last merged event's Seq; 0 when none is.
  int64_t last() const { return last_; }
  // What it takes (about).
  size_t bytes() const { return text_.capacity() + ends_.size() * sizeof(uint64_t); }

 private:
  // Drops the oldest bytes until the text and the ends fit.
  void fit();

  // The text kept, from text_[start_ - base_] on; base_ is the offset of
  // text_[0] among every token byte merged.
  std::string text_;
  uint64_t base_ = 0;
  uint64_t start_ = 0;
  uint64_t end_ = 0;  // every token byte merged
  // The end offset of each merged event from first_ on (the events before
  // it end at or before start_).
  std::deque<uint64_t> ends_;
  int64_t first_ = 1;
  int64_t last_ = 0;
};

// One run's event log and the subscriptions woken at its changes, held by
// the store and by the streams that follow the run. Its own locks guard
// it: a stream reads its frames here without touching the store's lock,
// sharing the frames every stream of the run sends, and is woken here
// when the run changes (it never waits on the feed).
class runFeed {
 public:
  // The stream frames of the events after `cursor` (each event's frame is
  // made once, as it is appended, and shared by every stream that sends
  // it; an event further back than the newest kFeedFrames is made again),
  // read under one lock with the run's state; found false once the run is
  // dropped. A cursor before the last merged event first gets the merged
  // text after it, as a "token" frame numbered by that event (none when
  // that text is empty).
  struct Frames {
    std::vector<std::shared_ptr<const std::string>> wire;
    int64_t cursor = 0;  // the last event's Seq, or the cursor given
    std::string state;
    bool found = false;
  };
  Frames framesSince(int64_t cursor) const;
  // What the kept events, their frames and the merged text take (about).
  size_t bytes() const;
  // From now on `wake` is called at every change (events appended,
  // progress, the end) and at the drop, once for each, until the returned
  // id is unsubscribed; after unsubscribe returns it is not called again.
  // It is called with the feed's own lock held, on the thread that made
  // the change: it must not block or call back into the feed.
  uint64_t subscribe(std::function<void()> wake) const;
  void unsubscribe(uint64_t id) const;

 private:
  friend class runStore;
  // Wakes the subscriptions of a change.
  void bump();
  // Appends `e` with its frame and merges the oldest events beyond the
  // run's bounds; mu_ held.
  void appendLocked(runEvent e, std::shared_ptr<const std::string> frame);
  // The frame of the merged text after `cursor`; null when it is empty.
  // mu_ held (shared or not).
  std::shared_ptr<const std::string> mergedFrameLocked(int64_t cursor) const;

  // Guards the state and the events: shared by readers, so that followers
  // reading at once do not wait for each other.
  mutable std::shared_mutex mu_;
  std::string state_ = "running";
  bool dropped_ = false;  // the store has dropped the run
  // The newest events that are not merged, their Seq numbers consecutive
  // and the last one's lastSeq_ (none when every event is merged); shared
  // with snapshots, never changed once a snapshot holds it.
  std::shared_ptr<const std::vector<runEvent>> events_ = std::make_shared<const std::vector<runEvent>>();
  int64_t lastSeq_ = 0;
  // The stream frames of the newest kFeedFrames events that are not
  // merged, the first one's Seq in framesFirst_.
  std::deque<std::shared_ptr<const std::string>> frames_;
  int64_t framesFirst_ = 1;
  // What events_ and frames_ take (about).
  size_t keptBytes_ = 0;
  // The merged events before events_.
  mergedText merged_;
  // The frame of the whole merged text, made once for every stream that
  // asks from before it, until the next merge.
  mutable std::mutex mergedFrameMu_;
  mutable std::shared_ptr<const std::string> mergedFrame_;
  mutable int64_t mergedFrameLast_ = 0;

  // Guards the subscriptions.
  mutable std::mutex wakeMu_;
  mutable std::map<uint64_t, std::function<void()>> wakes_;
  mutable uint64_t nextWake_ = 1;
};

class runStore {
 public:
  runStore() = default;
  runStore(const runStore&) = delete;
  runStore& operator=(const runStore&) = delete;

  // Starts a record, or refuses with errAgentBusy (the first held key in
  // the caller's order) recording nothing.
  base::Result<runRecord> begin(const std::string& kind, const std::vector<std::string>& refs,
                                const std::vector<std::string>& busyKeys, const std::string& chatKey,
                                const std::string& prompt, const std::vector<std::string>& attachments);
  // Flow progress; an unknown id is ignored.
  void progress(int64_t id, int order, int total, const std::string& ref);
  // Adds one event; an unknown id is ignored.
  void appendEvent(int64_t id, const std::string& kind, const std::string& text, const std::string& ref);
  // The kept events after `cursor` (oldest first; merged ones are not
  // among them) and the run's state, read under the same lock, so that a
  // reader that sees the end has every kept event; found false for an
  // unknown or dropped run. (A stream reads the frames of the same events
  // from the run's feed, which it holds: framesSince.)
  struct Since {
    std::vector<runEvent> events;
    std::string state;
    bool found = false;
  };
  Since eventsSince(int64_t id, int64_t cursor) const;
  // The run's feed, for a stream that follows it; null for an unknown run.
  std::shared_ptr<const runFeed> follow(int64_t id) const;
  // Ends a run: `mutation` gets the record itself under the lock (it must
  // not call back into the store); then EndedAt is set, a state left
  // "running" becomes "failed", and the run's busy keys are released.
  void finish(int64_t id, const std::function<void(runRecord&)>& mutation);
  std::optional<runRecord> get(int64_t id) const;
  // What the kept runs take of kStoreBytes (about).
  size_t bytes() const;
  // The runs of one chat key, oldest first, at most the newest n, as a
  // chat thread shows them.
  std::vector<chatRun> byChatKey(const std::string& chatKey, size_t n) const;
  // The newest n runs, newest first.
  std::vector<runRecord> recent(size_t n) const;
  bool anyActive() const;
  // The run holding busy key `key`, or 0.
  int64_t activeRun(const std::string& key) const;

 private:
  runRecord copyRecord(const runRecord& r) const;
  // Drops the oldest finished records beyond kMaxRuns or kStoreBytes.
  void evictLocked();
  void changedLocked(int64_t id);

  mutable std::mutex mu_;
  int64_t nextID_ = 0;
  std::map<int64_t, runRecord> runs_;
  std::vector<int64_t> order_;
  std::map<std::string, int64_t> active_;
  // One per kept record: the feeds hold the records' events.
  std::map<int64_t, std::shared_ptr<runFeed>> feeds_;
  // What the feeds and the records' token and status texts take (about).
  size_t bytes_ = 0;
};

}  // namespace qelconsole
