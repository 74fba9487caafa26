// The server-sent event writer that every stream of the console uses.
//
// A stream's owner gives pump a frame source: called with the cursor (the
// sequence number of the last event the client has), it returns the
// frames to send now, whether more can come, and the new cursor. pump
// calls it once per tick and sends each batch as one write, until the
// source is done ("done" frame), the client leaves, the server shuts down
// or the time limit passes (no "done" frame then).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "httpserver/httpserver.h"

namespace qelconsole {

struct sseFrame {
  std::string Event;  // the event name
  std::string Data;   // one line of JSON text
};

struct sseBatch {
  std::vector<sseFrame> frames;  // oldest first
  bool more = false;             // more can come
  int64_t cursor = 0;
};
using sseSource = std::function<sseBatch(int64_t cursor)>;

// Waits until the source may have something new, at most `d`. The run
// stream's waiter is woken by the run store, so an event goes out at once
// instead of at the next tick.
using sseWaiter = std::function<void(std::chrono::milliseconds d)>;

// The stream's intervals; tests shorten them.
struct sseTimings {
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds keepalive{15000};
  std::chrono::milliseconds limit{35 * 60 * 1000};
  // How long after the last stream of the process has ended its memory is
  // given back (its connection thread has gone by then).
  std::chrono::milliseconds idleTrim{1000};
};

// "event: %s\ndata: %s\n\n".
std::string sseWireFrame(const sseFrame& f);
inline constexpr std::string_view kSSEDone = "event: done\ndata: {\"state\":\"done\"}\n\n";
inline constexpr std::string_view kSSEKeepalive = ": keepalive\n\n";

class sseStream {
 public:
  // The idle memory trim is a task of `tasks` (the console's), so closing
  // the console ends and joins a pending one.
  sseStream(httpserver::ResponseWriter& w, const httpserver::Request& r, sseTimings t,
            std::shared_ptr<base::TaskGroup> tasks)
      : w_(w), r_(r), t_(t), tasks_(std::move(tasks)) {}

  // Prepares the answer: Content-Type "text/event-stream", Cache-Control
  // "no-cache", Connection "keep-alive", X-Accel-Buffering "no", status
  // 200. False means the answer is already an error and the caller stops
  // (every answer of this server can stream, so it is always true here).
  bool begin();
  // Streams frames from `source`, starting after `cursor`. The frames are
  // written once the handler has returned, on the connection's thread.
  // Without a waiter each tick is a plain wait.
  void pump(sseSource source, int64_t cursor, sseWaiter wait = {});

 private:
  httpserver::ResponseWriter& w_;
  const httpserver::Request& r_;
  sseTimings t_;
  std::shared_ptr<base::TaskGroup> tasks_;
};

}  // namespace qelconsole
