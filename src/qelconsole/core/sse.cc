#include "qelconsole/core/sse.h"

#include <fmt/format.h>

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

void sseStream::pump(sseSource source, int64_t cursor, sseWaiter wait) {
  base::Context ctx = r_.ctx;
  sseTimings t = t_;
  if (!wait) {
    wait = [ctx](std::chrono::milliseconds d) { ctx.WaitFor(d); };
  }
  w_.Stream([=](httpserver::StreamSink& sink) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + t.limit;
    auto last_write = clock::now();
    int64_t at = cursor;
    for (;;) {
      sseBatch batch = source(at);
      // A write that went through shows the client still there: the check
      // without writing is left for rounds that write nothing.
      bool wrote = false;
      if (!batch.frames.empty()) {
        std::string out;
        for (const auto& f : batch.frames) out += sseWireFrame(f);
        if (!sink.Write(out)) return;
        last_write = clock::now();
        wrote = true;
      }
      if (!batch.more) {
        sink.Write(kSSEDone);
        return;
      }
      if (clock::now() - last_write >= t.keepalive) {
        if (!sink.Write(kSSEKeepalive)) return;
        last_write = clock::now();
        wrote = true;
      }
      at = batch.cursor;
      auto now = clock::now();
      if (now >= deadline) return;
      auto d = std::min<clock::duration>(t.tick, deadline - now);
      wait(std::chrono::duration_cast<std::chrono::milliseconds>(d) + std::chrono::milliseconds(1));
      if (ctx.Done() || clock::now() >= deadline) return;
      if (!wrote && !sink.ClientConnected()) return;
    }
  });
}

}  // namespace qelconsole
