// The console's one orvel-master conversation: the session, the numbered
// log of the orchestrator's events (the last 500 kept), whether a turn is
// running, the last error and the text streamed in the turn in progress.
//
// A turn (a message or a decision) is begun with beginTurn, which refuses
// while another runs, so two loops never share the session; the turn's
// events go through the emitter beginTurn gives, and endTurn closes it.
// reset cancels the running turn and waits for it to end before emptying
// the conversation, so nothing of the old turn lands in the new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "orvelmaster/orchestrator/orchestrator.h"
#include "qelconsole/core/sse.h"

namespace qelconsole {

// The log keeps this many of the latest events.
inline constexpr size_t kMasterEventsKept = 500;
// How long reset waits for a cancelled turn to end.
inline constexpr std::chrono::milliseconds kMasterTurnWindDown{10000};

class masterState {
 public:
  using MasterEvent = orvelmaster::orchestrator::MasterEvent;

  explicit masterState(std::shared_ptr<orvelmaster::orchestrator::Session> session);

  // The conversation; never replaced (reset empties it in place).
  orvelmaster::orchestrator::Session& session() const { return *session_; }

  // Records one event: numbered one above the last (whatever Seq it
  // carries), kept among the last 500; an "error" becomes the last error,
  // a "token" is added to the streamed text, a "tool_call" or a "log" sets
  // the status line, a "state" "idle" empties both.
  void emit(MasterEvent e);

  struct sinceResult {
    std::vector<MasterEvent> events;  // every kept event after the cursor, oldest first
    bool busy = false;
  };
  sinceResult since(int64_t cursor) const;

  // What a rendered page carries, read together.
  struct viewResult {
    std::string streamed;
    int64_t seq = 0;
    bool busy = false;
    std::string lastErr;
    // The status line the page's script last set from the events: what
    // runs ("running <tool>…") or the agent's last log line.
    std::string status;
  };
  viewResult snapshotView() const;
  void clearErr();
  bool busy() const;

  // A running turn: its context (cancelled by reset and by the parent's
  // end) and the emitter whose events count only while the turn has not
  // been reset away.
  struct turn {
    uint64_t id = 0;
    base::Context ctx = base::Context::Background();
    orvelmaster::orchestrator::EmitFunc emit;
  };
  // Begins a turn under `parent` and clears the last error; none while a
  // turn runs or a reset is under way.
  std::optional<turn> beginTurn(const base::Context& parent);
  // Ends turn `id` (the busy flag falls).
  void endTurn(uint64_t id);

  // Cancels the running turn and waits (at most `windDown`) for it to
  // end, then empties the conversation (the system prompt alone, state
  // idle, nothing pending) and the log (sequence back to 0, streamed text
  // and last error empty).
  void reset(std::chrono::milliseconds windDown = kMasterTurnWindDown);

 private:
  void emitLocked(MasterEvent e);

  const std::shared_ptr<orvelmaster::orchestrator::Session> session_;
  mutable std::mutex mu;
  std::condition_variable turnEnded;
  std::vector<MasterEvent> events;  // oldest first, at most 500
  int64_t seq = 0;
  bool busy_ = false;
  bool resetting = false;
  uint64_t turnID = 0;  // the running (or last) turn
  uint64_t epoch = 0;   // moves on each reset; a turn from an older epoch is silenced
  base::CancelFunc cancelTurn;
  std::string lastErr;
  std::string streamed;
  std::string status;
};

std::shared_ptr<masterState> newMasterState();

// The frame source of "/master/events": the kept events after the cursor
// as frames named by their kind, whether a turn still runs, and the Seq of
// the last frame (the cursor when there is none).
sseBatch masterFrames(const masterState& m, int64_t cursor);

// The "after" of a stream: a base-10 signed 64-bit integer; missing or
// junk is 0, and a value beyond the range is the nearest bound.
int64_t parseAfter(std::string_view s);

}  // namespace qelconsole
