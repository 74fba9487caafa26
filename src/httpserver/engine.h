// The seam between the server layer and cpp-httplib. The library (with
// the TLS, compression and other libraries it needs) is loaded only when a
// server is first made, not at program start: the code that touches the
// library is built into a small module of its own (engine_module.cc),
// carried inside the executable and opened on first use (see engine.cc).
//
// Only standard types cross the seam, so the module needs nothing of the
// program; both sides must be built by the same compiler and standard
// library. The module calls back into the program only through the
// functions of Options, and only while a connection is served.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httpserver::engine {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request as the library read it. For methods with a body, `body` is
// empty and the body is read through the reader passed beside the request.
struct Request {
  std::string method;
  std::string target;  // raw, escaped, query included
  Fields headers;      // the library's own pseudo-headers left out
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  std::string local_addr;  // this end of the connection, from the socket
  int local_port = 0;
  bool multipart = false;  // a multipart/form-data body
  // The connection's socket, only to watch whether the client is still
  // there while the request runs (never read or written through it).
  int fd = -1;
};

// The body of the request being handled; valid only while it is handled.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The raw body, piece by piece, taking at most about `limit` bytes of
  // body (framing included) from the connection; false when the body is
  // broken, longer than that, or `on_data` said stop. Callable once.
  virtual bool Read(size_t limit, const std::function<bool(const char*, size_t)>& on_data) = 0;
  // A multipart body: each part's name, file name and content type, then
  // its data, within the same bound. Both callbacks are told to go on
  // (true) by the caller.
  virtual bool ReadMultipart(size_t limit,
                             const std::function<bool(const std::string& name, const std::string& filename,
                                                      const std::string& content_type)>& on_part,
                             const std::function<bool(const char*, size_t)>& on_data) = 0;
};

// The connection a streamed answer is written to.
class Sink {
 public:
  virtual ~Sink() = default;
  // Sends `n` bytes at once; false when the peer is gone.
  virtual bool Write(const char* data, size_t n) = 0;
  // Whether the peer is still there (a peer that closed its end is not).
  virtual bool Writable() = 0;
};

// A kept-alive connection at rest between two requests, held by value
// away from any thread (Detached::Rest): its socket and what its server
// needs to serve it again, and nothing of the requests it has served, so
// that many resting connections take a few bytes each. Move only; one
// dropped before its end is closed.
class Resting {
 public:
  // Ends the rest of a connection of `server` (see End); `keep` holds the
  // server alive.
  using Wake = void (*)(void* server, int fd, uint64_t id, size_t served, bool whole, std::shared_ptr<void> keep);

  Resting() = default;
  Resting(Wake wake, void* server, std::shared_ptr<void> keep, int fd, uint64_t id, size_t served)
      : wake_(wake), server_(server), keep_(std::move(keep)), fd_(fd), id_(id), served_(served) {}
  Resting(Resting&& o) noexcept
      : wake_(std::exchange(o.wake_, nullptr)),
        server_(o.server_),
        keep_(std::move(o.keep_)),
        fd_(o.fd_),
        id_(o.id_),
        served_(o.served_) {}
  Resting& operator=(Resting&& o) noexcept {
    if (this != &o) {
      End(false);
      wake_ = std::exchange(o.wake_, nullptr);
      server_ = o.server_;
      keep_ = std::move(o.keep_);
      fd_ = o.fd_;
      id_ = o.id_;
      served_ = o.served_;
    }
    return *this;
  }
  ~Resting() { End(false); }

  // Whether it rests (not yet ended).
  explicit operator bool() const { return wake_ != nullptr; }
  // The socket, to watch for the next request or the peer's end (a peek
  // at most); never read, written or closed by the holder.
  int fd() const { return fd_; }
  // Ends the rest, once. `whole`: the next request has come, and the
  // connection goes on to it on a thread of its own (unless the server
  // stops). Otherwise the connection is closed.
  void End(bool whole) {
    if (wake_ == nullptr) return;
    std::exchange(wake_, nullptr)(server_, fd_, id_, served_, whole, std::move(keep_));
  }

 private:
  Wake wake_ = nullptr;
  void* server_ = nullptr;
  std::shared_ptr<void> keep_;
  int fd_ = -1;
  uint64_t id_ = 0;
  size_t served_ = 0;
};

// A connection whose chunked answer goes on away from the connection's
// thread (Response::Body::kDetached): its head has gone out, and the
// holder writes the chunks of the body, the last one ("0\r\n\r\n")
// included, straight to the socket, never waiting in a write (MSG_DONTWAIT
// or a non-blocking descriptor). The connection keeps its slot among the
// open ones until it is released.
class Detached {
 public:
  // Unreleased: as Release(false).
  virtual ~Detached() = default;
  // The socket; written only, never read or closed by the holder.
  virtual int fd() const = 0;
  // Whether a write waits for the peer to read: the connection stuck
  // longest is the first closed to make room for a new one.
  virtual void Stuck(bool stuck) = 0;
  // Whether the connection may serve another request once the answer is
  // whole: the answer was not its last, and the server runs.
  virtual bool KeepsAlive() = 0;
  // The answer is whole and the holder keeps the connection while it
  // waits for its next request: the connection at rest, which counts as
  // idle (the first closed to make room after the stuck ones), and this
  // holding ends with it (Release does nothing after). Empty instead when
  // bytes of the next request were read already (written behind the last
  // one): the holder releases it whole at once then.
  virtual Resting Rest() = 0;
  // Ends the holding, once. `whole`: the body's last chunk went out, and
  // the connection goes on to its next request on a thread of its own
  // (unless its answer was its last, or the server stops). Otherwise the
  // connection is closed.
  virtual void Release(bool whole) = 0;
};

// The answer to one request.
struct Response {
  enum class Body {
    kWhole,     // `body` as it is
    kProvided,  // `body`, with `released` told once it was sent
    kStream,    // chunked, written by `stream`, then `released`
    // chunked: once the head has gone out, `detached` is given the
    // connection and the connection's thread moves on (for HEAD, where
    // no body follows, it is never called)
    kDetached,
  };
  int status = 200;
  Fields headers;            // Content-Type not among them
  std::string content_type;  // empty: none (kWhole) or the library's default
  std::string body;
  Body kind = Body::kWhole;
  std::function<void(Sink&)> stream;
  std::function<void(std::unique_ptr<Detached>)> detached;
  // Told whether the whole answer went out (kProvided and kStream); may be
  // empty.
  std::function<void(bool)> released;
  // The connection is closed after this answer: the request's body was
  // not read to its end, so what follows on the connection is no request.
  bool close = false;
  // The request proved nothing of who sent it: the connection is closed
  // after this answer, whose writes wait at most
  // Options::unauthenticated_write_timeout for the peer to read.
  bool unauthenticated = false;
};

// What a connection gets instead of being served: `status` and the plain
// text `text` (0: nothing, the connection is served; below 0: no answer,
// the connection is only closed).
struct Refusal {
  int status = 0;
  std::string text;
};

struct Options {
  // Handles one request; `body` is null for methods whose body the
  // library has read already.
  std::function<void(const Request&, Response&, BodyReader* body)> handle;
  // Held by each connection's thread while it runs.
  std::function<std::shared_ptr<void>()> owner;
  // Asked once for each new connection, on the thread that accepted it
  // (several such threads may ask at once), before the connection is
  // given a slot or a thread and before any of its requests is read,
  // with its socket (to look at only, never read or written through): a
  // refusal with a status of 0 serves the connection; any other is the
  // one answer it gets, and the connection is closed there. Must answer
  // without waiting: the connections behind this one wait for it. Empty:
  // every connection is served.
  std::function<Refusal(int fd)> screen;
  // From a request's first byte (a new connection's start for its first
  // request) to the end of its header block; past it the connection is
  // closed.
  std::chrono::seconds header_timeout{5};
  // From a request's first byte to the end of its body.
  std::chrono::seconds read_timeout{30};
  // Each write of an answer.
  std::chrono::seconds write_timeout{30};
  // Each write of an answer to a request that proved nothing of who sent
  // it (Response::unauthenticated).
  std::chrono::milliseconds unauthenticated_write_timeout{5000};
  // How long a kept-alive connection waits for the next request's first
  // byte.
  std::chrono::seconds idle_timeout{60};
  // The largest header block (request line and fields); a longer one is
  // answered 431.
  size_t max_header_bytes = 64u << 10;
  // Connections open at once. One more first closes the connection whose
  // write has waited longest for its peer to read, else the one that has
  // waited longest for a request's header block; when every connection
  // is busy with a request, the newcomer is answered 503.
  size_t max_connections = 4096;
  // Told each time a served connection has ended (on its thread, once it
  // has let go of its slot), with how many are still open. Must not block.
  std::function<void(size_t open)> connection_ended;
};

// The library's server: one thread accepts and screens connections (a
// few, while connections come faster than one takes them), and each
// connection admitted is served on a thread of its own.
class Engine {
 public:
  virtual ~Engine() = default;
  // Serves on the listening socket `fd` (taken over) until Stop; false
  // when accepting failed.
  virtual bool Listen(int fd) = 0;
  // Whether the accept loop runs.
  virtual bool Running() = 0;
  // Ends the accept loop (at once when it has not begun).
  virtual void Stop() = 0;
};

// The module's one entry point, looked up by this name.
inline constexpr const char* kNewEngineSymbol = "orvel_httpserver_new_engine";
using NewEngineFunc = Engine* (*)(const Options&);

// A new engine from the module, which is opened on the first call, by
// whichever thread comes first. When it cannot be opened every call gives
// the same error: "the HTTP server library could not be loaded: <the
// loader's reason>".
base::Result<std::unique_ptr<Engine>> New(const Options& options);

}  // namespace httpserver::engine
