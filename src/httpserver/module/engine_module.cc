// The module that holds everything of the server layer that touches
// cpp-httplib (see httpserver/engine.h). It is built as a shared module,
// carried inside the program and opened on first use, so the library and
// what it brings (TLS, compression) are loaded only by a program that
// serves.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/net.h"
#include "httpserver/engine.h"
#include "httpserver/module/connection.h"

namespace httpserver::engine {
namespace {

// What the handlers of the request being served on this thread reach of
// its connection.
struct ConnState {
  ConnStream* strm = nullptr;
  bool close_after = false;      // the answer closes the connection
  bool expect_continue = false;  // the client waits for "100 Continue" before its body
  // The library writes "Connection: close" on the answer of its own: it
  // was told the answer is the last.
  bool library_closes = false;
  std::chrono::milliseconds unauthenticated_write_timeout{5000};
  // Set by a detached answer once its head has gone out: who takes the
  // connection over.
  std::function<void(std::unique_ptr<Detached>)> detach;
};
thread_local ConnState* t_conn = nullptr;

// A body may take twice its limit in framing (chunk sizes and their line
// breaks) and a little more before reading stops.
size_t rawBound(size_t limit) {
  constexpr size_t kSlack = 64u << 10;
  if (limit > (std::numeric_limits<size_t>::max() - kSlack) / 2) return std::numeric_limits<size_t>::max();
  return limit * 2 + kSlack;
}

void addressOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  ip.clear();
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ip = base::SocketIPText(AF_INET6, &a->sin6_addr);
    port = ntohs(a->sin6_port);
  } else if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ip = base::SocketIPText(AF_INET, &a->sin_addr);
    port = ntohs(a->sin_port);
  }
}

// The library's view of a connection.
class StreamAdapter : public httplib::Stream {
 public:
  explicit StreamAdapter(ConnStream& s) : s_(s) {}
  bool is_readable() const override { return s_.Readable(); }
  bool is_writable() const override { return s_.Writable(); }
  ssize_t read(char* ptr, size_t size) override { return s_.Read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return s_.Write(ptr, size) ? static_cast<ssize_t>(size) : -1; }
  // A connection's two addresses do not change: each is asked of the
  // socket once, at the first request that wants it.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    remote_.get(s_.fd(), ::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    local_.get(s_.fd(), ::getsockname, ip, port);
  }
  socket_t socket() const override { return s_.fd(); }

 private:
  // One address as the socket gave it; asked again while the socket
  // could not tell it.
  struct address {
    bool known = false;
    bool inet = false;  // an IPv4 or IPv6 address, with a port
    std::string ip;
    int port = 0;
    void get(int fd, int (*ask)(int, sockaddr*, socklen_t*), std::string& outIP, int& outPort) {
      if (!known) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (ask(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
        known = true;
        inet = ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
        addressOf(ss, ip, port);
      }
      outIP = ip;
      if (inet) outPort = port;
    }
  };
  ConnStream& s_;
  mutable address remote_, local_;
};

// The most requests one connection serves, as the Keep-Alive header says.
constexpr size_t kMaxRequests = 100;

// One admitted connection, from its first request to its close: held by
// the thread that serves it, or by whoever holds it detached.
struct LibConn {
  LibConn(int sock, std::chrono::milliseconds write_timeout) : cs(sock, write_timeout), strm(cs) {}
  ConnStream cs;
  StreamAdapter strm;
  ConnState st;
  uint64_t id = 0;
  Clock::time_point accepted;
  size_t served = 0;  // requests answered
  // The answer that went detached was the connection's last.
  bool last_answer = false;
};

// The library's server for its request handling (process_request), over
// an accept loop of our own and a stream of our own for each connection
// (see connection.h).
//
// Connections are accepted and screened on one thread, and only those
// admitted get a thread of their own: one that is turned away (another
// account's, one over the cap) costs the accepting thread a few system
// calls and no thread, no slot and no wait, so a flood of them cannot
// pile up threads, and the queue of connections behind it moves as fast
// as they are refused.
class LibServer : public httplib::Server {
 public:
  explicit LibServer(const engine::Options& o)
      : o_(o), conns_(o.max_connections, o.connection_ended), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LibServer() override {
    if (wake_ >= 0) ::close(wake_);
  }
  // Accepts on the listening socket `fd` (taken over, and closed when
  // done) until halt; false when accepting failed.
  bool run(int fd);
  bool running() const { return running_; }
  // Stops the accept loop. The listening socket stops listening at once
  // (new connections are refused; it is closed when the loop is done). A
  // connection waiting for its next request is closed unread from here
  // on, and a streamed answer ends (the library takes a listening socket
  // of none for the server's shutdown).
  void halt() {
    stopping_ = true;
    svr_sock_ = INVALID_SOCKET;
    if (int fd = listening_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

 private:
  class Held;
  // One thread accepts connections; while they come faster than it takes
  // them (it finds kBusyBatch waiting at once), it starts another, up to
  // kAcceptThreads in all (fewer with fewer cores), so that a flood is
  // refused as fast as a few cores can; each helper ends once no
  // connection has come for kHelperLinger.
  static constexpr size_t kAcceptThreads = 4;
  static constexpr int kBusyBatch = 32;
  static constexpr int kHelperLingerMs = 1000;
  // One accepting thread's loop, until halt (a helper's also until it has
  // lingered idle): 0, or the errno that stopped it.
  int acceptOn(int fd, bool helper);
  // Starts one more accepting thread, unless there are enough.
  void addAcceptor(int fd);
  // A connection just accepted: screened, then admitted and given a
  // thread, or turned away here (and held in `turned` until it is done).
  void take(int sock, TurnedAway& turned);
  // Serves the connection's requests from its next one on; returns when
  // it is closed or one of its answers went detached.
  void serve(const std::shared_ptr<LibConn>& c);
  // The objects of the connection on `sock`, admitted as `id`.
  std::shared_ptr<LibConn> connection(int sock, uint64_t id);
  // The end of a detached answer (see Detached::Release).
  void resume(std::shared_ptr<LibConn> c, bool whole, std::shared_ptr<void> owner);
  void close(LibConn& c, bool linger);
  void close(uint64_t id, int sock, bool linger);
  bool serving() const { return !stopping_ && running_; }
  bool keepsAlive(const LibConn& c) { return !c.last_answer && serving() && c.served < kMaxRequests; }

  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  std::atomic<int> listening_{-1};      // the listening socket while run has it
  std::atomic<int> accept_failure_{0};  // the errno that stopped accepting
  std::mutex acceptors_mu_;
  std::condition_variable acceptors_cv_;
  size_t acceptors_ = 0;  // guarded by acceptors_mu_: accepting threads running
  engine::Options o_;
  Connections conns_;
  int wake_;  // an eventfd: halt wakes the accept loop through it
};

// A connection whose answer went detached; it holds the server alive.
class LibServer::Held : public Detached {
 public:
  Held(LibServer* srv, std::shared_ptr<LibConn> c, std::shared_ptr<void> owner)
      : srv_(srv), c_(std::move(c)), owner_(std::move(owner)) {}
  ~Held() override { Release(false); }
  int fd() const override { return c_ ? c_->cs.fd() : -1; }
  void Stuck(bool stuck) override {
    if (c_) srv_->conns_.SetStuck(c_->id, stuck);
  }
  bool KeepsAlive() override { return c_ && srv_->keepsAlive(*c_); }
  Resting Rest() override {
    if (!c_ || c_->cs.Buffered()) return {};
    srv_->conns_.SetWaiting(c_->id, true);
    Resting r(&Held::wake, srv_, std::move(owner_), c_->cs.fd(), c_->id, c_->served);
    c_.reset();
    return r;
  }
  void Release(bool whole) override {
    if (!c_) return;
    srv_->resume(std::move(c_), whole, std::move(owner_));
  }

  // The end of a rest: the connection is made again from what its rest
  // kept, and served or closed.
  static void wake(void* server, int fd, uint64_t id, size_t served, bool whole, std::shared_ptr<void> keep) {
    auto* srv = static_cast<LibServer*>(server);
    if (!whole) return srv->close(id, fd, false);
    auto c = srv->connection(fd, id);
    c->served = served;
    srv->resume(std::move(c), whole, std::move(keep));
  }

 private:
  LibServer* srv_;
  std::shared_ptr<LibConn> c_;
  std::shared_ptr<void> owner_;
};

bool LibServer::run(int fd) {
  // Non-blocking, so that each wake takes every connection waiting.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || wake_ < 0) {
    ::close(fd);
    return false;
  }
  // The library reads the listening socket only to tell whether the
  // server runs.
  svr_sock_ = fd;
  listening_ = fd;
  if (stopping_) svr_sock_ = INVALID_SOCKET;
  running_ = true;
  {
    std::lock_guard<std::mutex> lock(acceptors_mu_);
    acceptors_ = 1;
  }
  if (int e = acceptOn(fd, false); e != 0) {
    int none = 0;
    accept_failure_.compare_exchange_strong(none, e);
    halt();
  }
  // The helpers see the halt at once.
  {
    std::unique_lock<std::mutex> lock(acceptors_mu_);
    acceptors_cv_.wait(lock, [&] { return acceptors_ == 1; });
    acceptors_ = 0;
  }
  running_ = false;
  svr_sock_ = INVALID_SOCKET;
  listening_ = -1;
  ::close(fd);
  errno = accept_failure_.load();
  return errno == 0;
}

void LibServer::addAcceptor(int fd) {
  static const size_t most = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kAcceptThreads);
  {
    std::lock_guard<std::mutex> lock(acceptors_mu_);
    if (acceptors_ == 0 || acceptors_ >= most || stopping_) return;
    acceptors_++;
  }
  try {
    std::thread([this, fd] {
      if (int e = acceptOn(fd, true); e != 0) {
        int none = 0;
        accept_failure_.compare_exchange_strong(none, e);
        halt();
      }
      // Told under the lock: run may return (and the server go) the
      // moment it is released.
      std::lock_guard<std::mutex> lock(acceptors_mu_);
      acceptors_--;
      acceptors_cv_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(acceptors_mu_);
    acceptors_--;
    acceptors_cv_.notify_all();
  }
}

int LibServer::acceptOn(int fd, bool helper) {
  // The connections this thread has turned away, until they are done.
  TurnedAway turned;
  int pause_ms = -1;
  auto last = Clock::now();  // a connection came
  while (!stopping_) {
    pollfd p[3] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}, {turned.descriptor(), POLLIN, 0}};
    // Out of descriptors, the connections wait in the queue a moment.
    int timeout = pause_ms >= 0 ? pause_ms : (helper ? kHelperLingerMs : -1);
    if (int due = turned.NextMs(); due >= 0 && (timeout < 0 || due < timeout)) timeout = due;
    int ready = pause_ms >= 0 ? ::poll(p + 1, 2, timeout) : ::poll(p, 3, timeout);
    if (ready < 0 && errno != EINTR) return stopping_ ? 0 : errno;
    bool paused = pause_ms >= 0;
    pause_ms = -1;
    if (!turned.empty()) turned.Serve();
    if (helper && ready == 0 && turned.empty() && Clock::now() - last >= std::chrono::milliseconds(kHelperLingerMs)) {
      return 0;
    }
    if (paused || (ready > 0 && (p[0].revents & POLLIN) == 0)) continue;
    for (int taken = 0; !stopping_;) {
      int sock = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock >= 0) {
        last = Clock::now();
        if (++taken == kBusyBatch) addAcceptor(fd);
        take(sock, turned);
        continue;
      }
      int e = errno;
      // The socket stopped listening at the halt.
      if (stopping_) return 0;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        pause_ms = 10;
        break;
      }
      // A connection that failed before it was taken, or a signal: the
      // next one is taken as ever.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT || e == EHOSTDOWN ||
          e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH || e == EPERM) {
        continue;
      }
      return e;
    }
  }
  return 0;
}

void LibServer::take(int sock, TurnedAway& turned) {
  // A connection the program turns away gets its one answer before any
  // request on it is read, and holds no slot and no thread.
  if (o_.screen) {
    Refusal refused = o_.screen(sock);
    if (refused.status != 0) {
      if (refused.status > 0) WriteRaw(sock, refused.status, refused.text);
      turned.Add(sock);
      return;
    }
  }
  auto id = conns_.Admit(sock);
  if (!id) {
    WriteRaw(sock, 503, "too many connections; try again");
    turned.Add(sock);
    return;
  }
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = connection(sock, *id);
  // Each thread holds the owner alive, so a connection that is still open
  // (idle in keep-alive) when the server goes away never reaches freed
  // memory.
  try {
    std::thread([this, c, owner = o_.owner ? o_.owner() : nullptr] { serve(c); }).detach();
  } catch (const std::system_error&) {
    conns_.Leave(*id, false);
    WriteRaw(sock, 503, "the server is busy; try again");
    turned.Add(sock);
  }
}

std::shared_ptr<LibConn> LibServer::connection(int sock, uint64_t id) {
  auto c = std::make_shared<LibConn>(sock, o_.write_timeout);
  c->cs.ReportWritesTo(&conns_, id);
  c->st.strm = &c->cs;
  c->st.unauthenticated_write_timeout = o_.unauthenticated_write_timeout;
  c->id = id;
  c->accepted = Clock::now();
  return c;
}

void LibServer::serve(const std::shared_ptr<LibConn>& c) {
  ConnStream& cs = c->cs;
  ConnState& st = c->st;
  t_conn = &st;
  auto running = [this] { return serving(); };
  bool linger = false;
  for (; c->served < kMaxRequests; c->served++) {
    size_t served = c->served;
    // The first request's header must come within the header time-out of
    // the connection's start; a later one's within it of its first byte.
    Clock::time_point start = c->accepted;
    if (served > 0) {
      // A connection with a request already in hand is not idle: it is
      // never the one closed to make room, which would leave that request
      // unanswered.
      if (!cs.Buffered()) conns_.SetWaiting(c->id, true);
      if (!cs.WaitReadable(o_.idle_timeout, running)) break;
      start = Clock::now();
    }
    auto got = cs.ReadHead(start + o_.header_timeout, o_.max_header_bytes);
    conns_.SetWaiting(c->id, false);
    if (got == ConnStream::Head::kTooLarge) {
      WriteRaw(cs.fd(), 431, "request header too large");
      linger = true;
      break;
    }
    if (got == ConnStream::Head::kTimeout) {
      if (cs.Started()) {
        WriteRaw(cs.fd(), 408, "request header not received in time");
        linger = true;
      }
      break;
    }
    if (got == ConnStream::Head::kBadLine) {
      WriteRaw(cs.fd(), 400, "malformed request line");
      linger = true;
      break;
    }
    if (got != ConnStream::Head::kOK) break;
    auto prepared = PrepareHead(cs.head());
    if (prepared.status != 0) {
      WriteRaw(cs.fd(), prepared.status, prepared.error);
      linger = true;
      break;
    }
    cs.ReplaceHead(std::move(prepared.head));
    cs.BeginRequest(start + o_.read_timeout, prepared.chunked);
    st.close_after = prepared.unread_body || prepared.http10;
    st.expect_continue = prepared.expect_continue;
    bool last = served + 1 == kMaxRequests || !serving();
    bool closed = false;
    // Whenever this answer is the connection's last, the library says so
    // ("Connection: close"), so that a client that wrote more requests
    // behind it knows they were not served and sends them again.
    st.library_closes = last || st.close_after;
    bool ok = process_request(c->strm, last || st.close_after, closed, nullptr);
    ok = cs.Flush() && ok;
    if (st.detach) {
      // The head is out; the rest of the answer is written by whoever
      // takes the connection, and this thread is done with it.
      auto take = std::move(st.detach);
      st.detach = nullptr;
      c->last_answer = last || closed || st.close_after;
      c->served++;
      t_conn = nullptr;
      cs.ReleaseBuffers();
      take(std::make_unique<Held>(this, c, o_.owner ? o_.owner() : nullptr));
      return;
    }
    // After a 400, from whichever reader, nothing that follows is read as
    // a request.
    if (st.close_after || cs.AnswerStatus() == 400) {
      linger = true;
      break;
    }
    if (!ok || closed || last) break;
  }
  t_conn = nullptr;
  close(*c, linger);
}

void LibServer::close(LibConn& c, bool linger) { close(c.id, c.cs.fd(), linger); }

void LibServer::close(uint64_t id, int sock, bool linger) {
  conns_.Leave(id);
  if (linger) {
    LingeringClose(sock);
  } else {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
}

void LibServer::resume(std::shared_ptr<LibConn> c, bool whole, std::shared_ptr<void> owner) {
  if (!whole || !keepsAlive(*c)) return close(*c, false);
  try {
    std::thread([this, c, owner = std::move(owner)] { serve(c); }).detach();
  } catch (const std::system_error&) {
    close(*c, false);
  }
}

class LibReader : public BodyReader {
 public:
  explicit LibReader(const httplib::ContentReader& reader) : reader_(reader) {}
  bool Read(size_t limit, const std::function<bool(const char*, size_t)>& on_data) override {
    begin(limit);
    return reader_([&](const char* data, size_t n) { return on_data(data, n); });
  }
  bool ReadMultipart(size_t limit,
                     const std::function<bool(const std::string&, const std::string&, const std::string&)>& on_part,
                     const std::function<bool(const char*, size_t)>& on_data) override {
    begin(limit);
    return reader_([&](const httplib::MultipartFormData& f) { return on_part(f.name, f.filename, f.content_type); },
                   [&](const char* data, size_t n) { return on_data(data, n); });
  }

 private:
  // Bounds the body and, for a client that waits for it, says continue.
  static void begin(size_t limit) {
    if (t_conn == nullptr) return;
    t_conn->strm->LimitBody(rawBound(limit));
    if (t_conn->expect_continue) {
      t_conn->expect_continue = false;
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)t_conn->strm->Write(kContinue, sizeof kContinue - 1);
    }
  }

  const httplib::ContentReader& reader_;
};

class LibSink : public Sink {
 public:
  explicit LibSink(httplib::DataSink& sink) : sink_(sink) {}
  bool Write(const char* data, size_t n) override { return sink_.write(data, n); }
  // DataSink::is_writable of this library version also sees a peer that
  // closed its end.
  bool Writable() override { return sink_.is_writable ? sink_.is_writable() : true; }

 private:
  httplib::DataSink& sink_;
};

// Whether the library closes the connection after the answer to `hreq`
// and says so in a "Connection: close" of its own.
bool libraryCloses(const httplib::Request& hreq) {
  if (t_conn == nullptr) return false;
  // The library's own test of the request's field.
  return t_conn->library_closes || hreq.get_header_value("Connection") == "close";
}

Request fromLib(const httplib::Request& hreq) {
  Request req;
  req.method = hreq.method;
  req.target = hreq.target;
  for (const auto& [k, v] : hreq.headers) {
    // The library adds these of its own; they are no header of the request.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    req.headers.emplace_back(k, v);
  }
  req.body = hreq.body;
  req.remote_addr = hreq.remote_addr;
  req.remote_port = hreq.remote_port;
  req.local_addr = hreq.local_addr;
  req.local_port = hreq.local_port;
  req.multipart = hreq.is_multipart_form_data();
  if (t_conn != nullptr) req.fd = t_conn->strm->fd();
  return req;
}

void toLib(const httplib::Request& hreq, Response&& res, httplib::Response& hres) {
  hres.status = res.status;
  if (res.unauthenticated && t_conn != nullptr) t_conn->strm->SetWriteTimeout(t_conn->unauthenticated_write_timeout);
  if (res.close || res.unauthenticated) {
    if (t_conn != nullptr) t_conn->close_after = true;
    // One "Connection: close" per answer: the library's when it writes one.
    if (!libraryCloses(hreq)) hres.set_header("Connection", "close");
  }
  for (auto& [k, v] : res.headers) hres.headers.emplace(std::move(k), std::move(v));
  // The library reports the end of a provided answer to its releaser,
  // after the last byte was written.
  httplib::ContentProviderResourceReleaser released;
  if (res.released) released = std::move(res.released);
  switch (res.kind) {
    case Response::Body::kStream:
      hres.set_chunked_content_provider(
          res.content_type,
          [fn = std::move(res.stream)](size_t, httplib::DataSink& sink) {
            LibSink adapter(sink);
            fn(adapter);
            sink.done();
            return true;
          },
          released);
      return;
    case Response::Body::kDetached:
      // The library writes the head, then asks for the body: the
      // connection is handed over instead, and the library is told the
      // body ends there (it writes nothing more).
      hres.set_chunked_content_provider(res.content_type,
                                        [take = std::move(res.detached)](size_t, httplib::DataSink&) mutable {
                                          if (t_conn != nullptr) t_conn->detach = std::move(take);
                                          return false;
                                        });
      return;
    case Response::Body::kProvided: {
      auto body = std::make_shared<const std::string>(std::move(res.body));
      hres.set_content_provider(
          body->size(), res.content_type,
          [body](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, std::min(length, body->size() - offset));
          },
          released);
      return;
    }
    case Response::Body::kWhole:
      if (!res.content_type.empty()) hres.headers.emplace("Content-Type", std::move(res.content_type));
      hres.body = std::move(res.body);
      return;
  }
}

class LibEngine : public Engine {
 public:
  explicit LibEngine(const Options& o) : lib_(o) {
    auto handle = o.handle;
    auto dispatch = [handle](const httplib::Request& hreq, httplib::Response& hres) {
      Response res;
      handle(fromLib(hreq), res, nullptr);
      toLib(hreq, std::move(res), hres);
    };
    // Methods with a body read it through the library's content reader:
    // the library would otherwise hold every multipart part in memory, and
    // refuse form bodies over 8 KiB.
    auto dispatch_body = [handle](const httplib::Request& hreq, httplib::Response& hres,
                                  const httplib::ContentReader& body) {
      Response res;
      LibReader reader(body);
      handle(fromLib(hreq), res, &reader);
      toLib(hreq, std::move(res), hres);
    };
    const std::string any = "[\\s\\S]*";
    lib_.Get(any, dispatch);
    lib_.Post(any, dispatch_body);
    lib_.Put(any, dispatch_body);
    lib_.Patch(any, dispatch_body);
    lib_.Delete(any, dispatch_body);
    lib_.Options(any, dispatch);
    // Bodies are bounded by whoever reads them (BodyReader); the
    // connection's own limits are LibServer's.
    lib_.set_payload_max_length(std::numeric_limits<size_t>::max());
    // What the answers' Keep-Alive header says of the connection.
    lib_.set_keep_alive_timeout(o.idle_timeout.count());
    lib_.set_keep_alive_max_count(100);
  }

  bool Listen(int fd) override { return lib_.run(fd); }
  bool Running() override { return lib_.running(); }
  void Stop() override { lib_.halt(); }

 private:
  LibServer lib_;
};

}  // namespace
}  // namespace httpserver::engine

extern "C" __attribute__((visibility("default"))) httpserver::engine::Engine* orvel_httpserver_new_engine(
    const httpserver::engine::Options& options) {
  return new httpserver::engine::LibEngine(options);
}
