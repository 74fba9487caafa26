/*
 * Sends a frame source to the client as an event stream. begin sets the headers and the status,
 * and pump hands the response writer a follower that owns the source, the cursor and the
 * subscription. Joined starts the clocks and the subscription, Next turns one batch at a time into
 * a step, and Ended lets go of what the stream held.
 */
#include "qelconsole/core/sse.h"

#include <fmt/format.h>

#include <utility>

namespace qelconsole {

std::string sseWireFrame(const sseFrame& f) { return fmt::format("event: {}\ndata: {}\n\n", f.Event, f.Data); }

bool sseStream::begin() {
  w_.header().Set("Content-Type", "text/event-stream");
  w_.header().Set("Cache-Control", "no-cache");
  w_.header().Set("Connection", "keep-alive");
  w_.header().Set("X-Accel-Buffering", "no");
  w_.WriteHeader(200);
  return true;
}

namespace {

// One stream, as the server's writers send it.
class sseFollower final : public httpserver::FollowedStream {
 public:
  sseFollower(sseSource source, int64_t cursor, sseSubscribe subscribe, base::Context ctx, sseTimings t)
      : source_(std::move(source)), at_(cursor), subscribe_(std::move(subscribe)), ctx_(std::move(ctx)), t_(t) {}

  void Joined(std::function<void()> wake) override {
    auto now = Clock::now();
    deadline_ = now + t_.limit;
    last_write_ = now;
    // The subscription gets a copy, because the next line moves wake away.
    if (subscribe_) unsubscribe_ = subscribe_(wake);
    on_done_ = ctx_.OnDone(std::move(wake));
  }

  Step Next(Clock::time_point now) override {
    Step s;
    if (ctx_.Done() || now >= deadline_) {
      s.end = true;
      return s;
    }
    sseBatch batch = source_(at_);
    s.pieces = std::move(batch.wire);
    for (const auto& f : batch.frames) s.pieces.push_back(std::make_shared<const std::string>(sseWireFrame(f)));
    if (!s.pieces.empty()) last_write_ = now;
    if (!batch.more) {
      // The last batch may still carry frames; they share this step with the done frame.
      s.tail = kSSEDone;
      s.end = true;
      return s;
    }
    if (now - last_write_ >= t_.keepalive) {
      s.tail = kSSEKeepalive;
      last_write_ = now;
    }
    at_ = batch.cursor;
    Clock::time_point keepalive = last_write_ + std::chrono::duration_cast<Clock::duration>(t_.keepalive);
    // Wakes cover changes when there is a subscription, so only the keepalive and the deadline
    // need a timer. Without one, the source is also asked each tick: at the default intervals,
    // 14.9 s after the last write the next look comes in 100 ms, not 200.
    s.next = std::min(deadline_, subscribe_ ? keepalive : std::min(keepalive, now + t_.tick));
    return s;
  }

  // The connection may stay open for its next request: what the stream
  // read from (a run's feed) is let go now.
  void Ended() override {
    // Must come before ctx_ is replaced below, since on_done_ is a registration on the old
    // context.
    ctx_.RemoveOnDone(on_done_);
    if (unsubscribe_) unsubscribe_();
    unsubscribe_ = nullptr;
    subscribe_ = nullptr;
    source_ = nullptr;
    ctx_ = base::Context::Background();
  }

 private:
  sseSource source_;
  int64_t at_;
  sseSubscribe subscribe_;
  std::function<void()> unsubscribe_;
  base::Context ctx_;
  uint64_t on_done_ = 0;
  sseTimings t_;
  Clock::time_point deadline_;
  Clock::time_point last_write_;
};

}  // namespace

void sseStream::pump(sseSource source, int64_t cursor, sseSubscribe subscribe) {
  w_.Follow(std::make_shared<sseFollower>(std::move(source), cursor, std::move(subscribe), r_.ctx, t_));
}

}  // namespace qelconsole
