// The server-sent event writer that every stream of the console uses.
//
// A stream's owner gives pump a frame source: called with the cursor (the
// sequence number of the last event the client has), it returns the
// frames to send now, whether more can come, and the new cursor. The
// stream is sent by the server's writer threads (httpserver's
// FollowedStream): the source is asked when it says it has changed (a
// source that can say so is given a subscription) or else once per tick,
// and each batch goes out as one chunk, until the source is done ("done"
// frame), the client leaves, the server shuts down or the time limit
// passes (no "done" frame then). A client that reads slowly is asked
// from its own cursor once it has taken what it was sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httpserver/httpserver.h"

namespace qelconsole {

struct sseFrame {
  std::string Event;  // the event name
  std::string Data;   // one line of JSON text
};

struct sseBatch {
  // Frames already in their wire form (sseWireFrame), oldest first and
  // before `frames`: made once and shared by every stream that sends them.
  std::vector<std::shared_ptr<const std::string>> wire;
  std::vector<sseFrame> frames;  // oldest first
  bool more = false;             // more can come
  int64_t cursor = 0;
};
// Called on a writer thread, never twice at once for one stream.
using sseSource = std::function<sseBatch(int64_t cursor)>;

// Has `wake` called at every change the source may show (from any
// thread; it never blocks), and returns what stops that, called once as
// the stream ends. The run stream's source is woken by the run's feed,
// so an event goes out at once instead of at the next tick.
using sseSubscribe = std::function<std::function<void()>(std::function<void()> wake)>;

// The stream's intervals; tests shorten them.
struct sseTimings {
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds keepalive{15000};
  std::chrono::milliseconds limit{35 * 60 * 1000};
};

// "event: %s\ndata: %s\n\n".
std::string sseWireFrame(const sseFrame& f);
inline constexpr std::string_view kSSEDone = "event: done\ndata: {\"state\":\"done\"}\n\n";
inline constexpr std::string_view kSSEKeepalive = ": keepalive\n\n";

class sseStream {
 public:
  sseStream(httpserver::ResponseWriter& w, const httpserver::Request& r, sseTimings t) : w_(w), r_(r), t_(t) {}

  // Prepares the answer: Content-Type "text/event-stream", Cache-Control
  // "no-cache", Connection "keep-alive", X-Accel-Buffering "no", status
  // 200. False means the answer is already an error and the caller stops
  // (every answer of this server can stream, so it is always true here).
  bool begin();
  // Streams frames from `source`, starting after `cursor`, once the
  // handler has returned. Without a subscription the source is asked at
  // every tick.
  void pump(sseSource source, int64_t cursor, sseSubscribe subscribe = {});

 private:
  httpserver::ResponseWriter& w_;
  const httpserver::Request& r_;
  sseTimings t_;
};

}  // namespace qelconsole
