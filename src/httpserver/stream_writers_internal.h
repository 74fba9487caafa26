// The server's writer threads: they send every followed stream
// (FollowedStream, httpserver.h) on the connections the engine hands over
// once the streams' heads have gone out (engine::Detached).
//
// About one thread per core, each with its share of the streams, started
// as the streams come; one left without a stream for the linger time ends,
// so that the threads a load started do not stay. A thread waits in one
// epoll wait for a wake (an eventfd: a stream of its share has something
// new), a client that left (every socket is watched for its peer's end),
// room in one of the rare sockets that were full, or the next time a
// stream asked for. It then asks each woken stream what to send and sends
// it at once without ever waiting (MSG_DONTWAIT), as one chunk of the
// answer; what a full socket does not take is kept for that stream alone,
// sent as room comes, and the stream is not asked again until it has
// gone. A socket that takes nothing for the write time-out is closed.
// Once a stream has ended whole, its kept-alive connection waits for its
// next request (no thread of its own while it is idle) with the writer
// that keeps the resting connections, the oldest, as a small slot of that
// writer's table: the other writers are left without it and end after
// their linger, and what a thousand resting connections keep here lies in
// a few pages. It goes back to a connection thread of the engine when its
// next request comes; at the idle time-out it is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "httpserver/engine.h"
#include "httpserver/httpserver.h"

namespace httpserver::internal {

class StreamWriters {
 public:
  // The name of each writer thread.
  static constexpr const char* kThreadName = "stream-writer";

  // `linger`: how long a thread left without a stream stays
  // (ServerOptions::stream_writer_linger); `threads` 0: one per core (at
  // least one); `ended`: told of each stream that has ended, with how many
  // are still sent (ServerOptions::on_stream_ended).
  StreamWriters(std::chrono::milliseconds write_timeout, std::chrono::milliseconds idle_timeout,
                std::chrono::milliseconds linger, size_t threads = 0, std::function<void(size_t open)> ended = {});
  // Stop.
  ~StreamWriters();
  StreamWriters(const StreamWriters&) = delete;
  StreamWriters& operator=(const StreamWriters&) = delete;

  // `stream` goes on on `conn`; `hold` is kept until the stream has ended
  // and its connection was released. After Stop the stream ends at once,
  // on the calling thread.
  void Add(std::unique_ptr<engine::Detached> conn, std::shared_ptr<FollowedStream> stream, std::shared_ptr<void> hold);
  // Ends every stream, as the server's shutdown does: a stream whose
  // answer's last chunk can be sent at once sends it and its connection
  // is released whole (the engine closes it then, as the server stops);
  // any other is closed. Then joins the threads. Safe to call more than
  // once, from any thread but the writers'.
  void Stop();
  // The streams being sent now.
  size_t Streams() const { return streams_->load(); }
  // The threads running now.
  size_t Threads() const;

 private:
  struct Writer;
  // `w` has had no stream for the linger time: true when it leaves the set
  // (no stream can come to it any more) and its thread is to end.
  bool retire(Writer* w);
  // The writer that keeps the resting connections (the oldest), for `n`
  // that `from` hands over, counted in its share; null when `from` is that
  // writer or the writers stop.
  std::shared_ptr<Writer> idleKeeper(const Writer* from, size_t n);
  // Joins the threads that have left the set.
  void joinRetired();

  std::chrono::milliseconds write_timeout_;
  std::chrono::milliseconds idle_timeout_;
  std::chrono::milliseconds linger_;
  std::function<void(size_t open)> ended_;
  std::mutex join_mu_;  // held by Stop while it joins
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Writer>> writers_;  // guarded by mu_; started as needed
  std::vector<std::shared_ptr<Writer>> retired_;  // guarded by mu_; ending, to be joined
  size_t max_threads_;
  size_t next_ = 0;       // guarded by mu_: the writer of the next stream
  bool stopped_ = false;  // guarded by mu_
  std::shared_ptr<std::atomic<size_t>> streams_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace httpserver::internal
