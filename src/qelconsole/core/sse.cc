#include "qelconsole/core/sse.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include "platform/memory.h"

namespace qelconsole {

namespace {

// Streams open now, across every console of the process.
std::atomic<int> openStreams{0};
std::atomic<bool> trimPending{false};

// Once the last stream has ended and its connection thread has had time to
// go as well, the memory they used is given back (a stream and its thread
// hold buffers that a quiet console no longer needs). One wait at a time,
// as a task of the console whose stream ended last: closing it ends the
// wait, and then nothing is trimmed.
void streamEnded(base::TaskGroup* tasks, std::chrono::milliseconds delay) {
  if (openStreams.fetch_sub(1) != 1 || trimPending.exchange(true)) return;
  bool started = false;
  try {
    started = tasks && tasks->Spawn([delay](const base::Context& ctx) {
      bool closing = ctx.WaitFor(delay);
      trimPending = false;
      if (!closing && openStreams.load() == 0) platform::ReturnFreeMemory();
    });
  } catch (const std::system_error&) {
    // no thread to spare: the next end tries again
  }
  if (!started) trimPending = false;
}

}  // namespace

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
  w_.Stream([=, tasks = tasks_](httpserver::StreamSink& sink) {
    openStreams++;
    struct ender {
      base::TaskGroup* tasks;
      std::chrono::milliseconds trimDelay;
      ~ender() { streamEnded(tasks, trimDelay); }
    } end{tasks.get(), t.idleTrim};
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
