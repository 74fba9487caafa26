/*
 * Keeps one conversation's numbered event log and admits one turn at a time. Events enter through
 * emit or a turn's own emitter; both pass through emitLocked, which also derives the streamed
 * text, status line and last error. Readers call since with a cursor, or snapshotView for the
 * derived state, and masterFrames turns the former into stream frames. beginTurn, endTurn and
 * reset coordinate through the busy flag, turn id and epoch, all guarded by one mutex.
 */
#include "qelconsole/master/master_state.h"

#include <utility>

#include "base/json.h"
#include "base/strconv.h"
#include "qellog/qellog.h"

namespace qelconsole {

masterState::masterState(std::shared_ptr<orvelmaster::orchestrator::Session> session) : session_(std::move(session)) {}

std::shared_ptr<masterState> newMasterState() {
  return std::make_shared<masterState>(orvelmaster::orchestrator::NewSession(""));
}

void masterState::emit(MasterEvent e) {
  std::lock_guard<std::mutex> lock(mu);
  emitLocked(std::move(e));
}

void masterState::emitLocked(MasterEvent e) {
  e.Seq = ++seq;
  events.push_back(std::move(e));
  // The 501st event leaves numbers 2 to 501: trimming never renumbers, so a reader's cursor keeps
  // its meaning.
  if (events.size() > kMasterEventsKept) {
    // A fresh list of exactly the kept events, so the older storage goes.
    std::vector<MasterEvent> kept(std::make_move_iterator(events.end() - kMasterEventsKept),
                                  std::make_move_iterator(events.end()));
    events = std::move(kept);
  }
  const MasterEvent& last = events.back();
  if (last.Kind == "error") {
    lastErr = last.Text;
    qellog::Printf("master: error: {}", last.Text);
  } else if (last.Kind == "state") {
    // lastErr survives idle, so a failed turn's message stays until clearErr, the next beginTurn
    // or a reset.
    if (last.Text == "idle") {
      streamed.clear();
      status.clear();
    }
  } else if (last.Kind == "token") {
    streamed += last.Text;
  } else if (last.Kind == "tool_call") {
    qellog::Printf("master: tool call {}", last.Name);
    status = "running " + (last.Name.empty() ? std::string("a tool") : last.Name) + "\u2026";
  } else if (last.Kind == "log" && !last.Text.empty()) {
    status = last.Text;
  }
}

masterState::sinceResult masterState::since(int64_t cursor) const {
  std::lock_guard<std::mutex> lock(mu);
  sinceResult out;
  out.busy = busy_;
  for (const auto& e : events) {
    if (e.Seq > cursor) out.events.push_back(e);
  }
  return out;
}

masterState::viewResult masterState::snapshotView() const {
  std::lock_guard<std::mutex> lock(mu);
  return {streamed, seq, busy_, lastErr, status};
}

void masterState::clearErr() {
  std::lock_guard<std::mutex> lock(mu);
  lastErr.clear();
}

bool masterState::busy() const {
  std::lock_guard<std::mutex> lock(mu);
  return busy_;
}

std::optional<masterState::turn> masterState::beginTurn(const base::Context& parent) {
  std::lock_guard<std::mutex> lock(mu);
  // reset lets go of mu between its wait and the clearing, when busy_ may already be false;
  // resetting keeps a new turn out of that gap.
  if (busy_ || resetting) return std::nullopt;
  busy_ = true;
  lastErr.clear();
  auto [ctx, cancel] = base::WithCancel(parent);
  cancelTurn = cancel;
  turn t;
  t.id = ++turnID;
  t.ctx = ctx;
  // The turn's task keeps this state alive while it runs.
  const uint64_t myEpoch = epoch;
  t.emit = [this, myEpoch](const MasterEvent& e) {
    std::lock_guard<std::mutex> lock(mu);
    if (myEpoch != epoch) return;  // reset since: the event belongs to no conversation
    emitLocked(e);
  };
  return t;
}

void masterState::endTurn(uint64_t id) {
  base::CancelFunc release;
  {
    std::lock_guard<std::mutex> lock(mu);
    // With turn 3 running, a late endTurn(1) fails the id test; a repeated endTurn(3) fails the
    // busy_ test.
    if (id != turnID || !busy_) return;
    busy_ = false;
    release = cancelTurn;
    turnEnded.notify_all();
  }
  // The context's callbacks run outside the lock.
  release();
}

void masterState::reset(std::chrono::milliseconds windDown) {
  base::CancelFunc stop;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Silence the running turn (its late events are dropped) and stop it.
    epoch++;
    resetting = true;
    if (busy_) stop = cancelTurn;
  }
  stop();
  {
    std::unique_lock<std::mutex> lock(mu);
    // The wait releases mu, so endTurn can take it. After a timeout the reset goes on, and busy_
    // stays true until the old turn is ended.
    turnEnded.wait_for(lock, windDown, [&] { return !busy_; });
  }
  // The session's lock is never taken while holding mu.
  session_->Reset();
  std::lock_guard<std::mutex> lock(mu);
  events.clear();
  events.shrink_to_fit();
  // turnID is not rewound with seq, so an endTurn from before the reset cannot match a later turn.
  seq = 0;
  streamed.clear();
  status.clear();
  lastErr.clear();
  resetting = false;
}

sseBatch masterFrames(const masterState& m, int64_t cursor) {
  sseBatch out;
  out.cursor = cursor;
  auto got = m.since(cursor);
  out.more = got.busy;
  for (const auto& e : got.events) {
    out.frames.push_back(sseFrame{e.Kind, base::Marshal(orvelmaster::orchestrator::ToJson(e))});
    // Events arrive in ascending Seq, so the last one leaves the cursor where the next call
    // resumes.
    out.cursor = e.Seq;
  }
  return out;
}

int64_t parseAfter(std::string_view s) {
  // A range error keeps the nearest limit, a syntax error gives 0.
  return base::Atoi(s).value;
}

}  // namespace qelconsole
