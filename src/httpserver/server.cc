#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/net.h"
#include "base/text.h"
#include "httpserver/client_watch_internal.h"
#include "httpserver/engine.h"
#include "httpserver/httpserver.h"
#include "httpserver/stream_writers_internal.h"
#include "platform/peer_account.h"
#include "platform/process_wide.h"

namespace httpserver {

const base::Error ErrServerClosed = base::Error::New("http: Server closed");

// ---- Listener ----

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  auto fail = [&](std::string_view cause) { return base::Fail(base::Errorf("listen tcp {}: {}", address, cause)); };
  auto split = base::SplitHostPort(address);
  if (!split) return fail("missing port in address");
  std::optional<int> port = base::ParsePort(split->port);
  if (!port) return fail("invalid port");
  std::string host = split->host;
  if (base::AsciiEqualFold(host, "localhost")) host = "127.0.0.1";
  if (host.empty()) host = "0.0.0.0";
  std::optional<base::IP> ip = base::ParseIP(host);
  if (!ip) return fail("the host must be an IP address or localhost");

  // An address written with colons is bound as IPv6, an IPv4-mapped one
  // included.
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (host.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, ip->bytes.data() + 12, 4);
    v4->sin_port = htons(static_cast<uint16_t>(*port));
    len = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, ip->bytes.data(), 16);
    v6->sin6_port = htons(static_cast<uint16_t>(*port));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  }

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::ErrnoText(errno));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // A queue that holds a burst of connections while the accepting thread
  // takes them; the kernel holds it to its own bound (net.core.somaxconn).
  constexpr int kBacklog = 65535;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, kBacklog) != 0) {
    int e = errno;
    ::close(fd);
    return fail("bind: " + base::ErrnoText(e));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  auto l = std::unique_ptr<Listener>(new Listener());
  l->fd_ = fd;
  if (bound.ss_family == AF_INET6) {
    auto* b6 = reinterpret_cast<sockaddr_in6*>(&bound);
    l->port_ = ntohs(b6->sin6_port);
    l->addr_ = base::JoinHostPort(base::SocketIPText(AF_INET6, &b6->sin6_addr), std::to_string(l->port_));
  } else {
    auto* b4 = reinterpret_cast<sockaddr_in*>(&bound);
    l->port_ = ntohs(b4->sin_port);
    l->addr_ = base::JoinHostPort(base::SocketIPText(AF_INET, &b4->sin_addr), std::to_string(l->port_));
  }
  return l;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// ---- Server ----

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions options;
  std::unique_ptr<engine::Engine> lib;  // null when the library failed to load
  base::Error lib_failure;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;     // guarded by mu
  bool closed = false;   // guarded by mu: Shutdown was called
  bool serving = false;  // guarded by mu: Serve is inside the library's loop

  std::thread thread;  // Start's
  base::Status result;
  internal::ClientWatcher watcher;
  // Send the followed streams (ResponseWriter::Follow).
  std::shared_ptr<internal::StreamWriters> writers;

  // Counts a request in flight; false once Shutdown has begun.
  bool enter() {
    std::lock_guard<std::mutex> lock(mu);
    in_flight++;
    return !closed;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mu);
    in_flight--;
    cv.notify_all();
  }

  // `body` reads the request's body; null for methods whose body the
  // library has read already.
  void handle(const engine::Request& hreq, engine::Response& hres, engine::BodyReader* body);
};

namespace {

class LibSink : public StreamSink {
 public:
  explicit LibSink(engine::Sink& sink) : sink_(sink) {}
  bool Write(std::string_view data) override {
    if (!ok_) return false;
    ok_ = sink_.Write(data.data(), data.size());
    return ok_;
  }
  bool ClientConnected() override {
    if (!ok_) return false;
    ok_ = sink_.Writable();
    return ok_;
  }

 private:
  engine::Sink& sink_;
  bool ok_ = true;
};

// The authority of an absolute-form target ("http://host:port/path"), in
// any letter case of the scheme; nullopt for any other form.
std::optional<std::string_view> authorityOf(std::string_view target) {
  size_t scheme = 0;
  if (target.size() >= 7 && base::AsciiEqualFold(target.substr(0, 7), "http://")) {
    scheme = 7;
  } else if (target.size() >= 8 && base::AsciiEqualFold(target.substr(0, 8), "https://")) {
    scheme = 8;
  } else {
    return std::nullopt;
  }
  std::string_view rest = target.substr(scheme);
  return rest.substr(0, rest.find_first_of("/?"));
}

std::string pathOf(std::string_view target) {
  // An absolute-form target: keep the path.
  if (auto authority = authorityOf(target)) {
    target = target.substr(static_cast<size_t>(authority->data() - target.data()) + authority->size());
    if (!target.starts_with('/')) return "/";
  }
  size_t q = target.find('?');
  return std::string(q == std::string_view::npos ? target : target.substr(0, q));
}

}  // namespace

namespace {

// A Content-Length the connection layer has checked (digits only), or
// nullopt for a chunked body.
std::optional<size_t> contentLength(const Header& h) {
  if (base::AsciiEqualFold(base::TrimSpace(h.Get("Transfer-Encoding")), "chunked")) return std::nullopt;
  std::string v = base::TrimSpace(h.Get("Content-Length"));
  size_t n = 0;
  for (char c : v) n = n * 10 + static_cast<size_t>(c - '0');
  return n;
}

// What a request's body reading has come to.
struct bodyState {
  bool has_body = false;  // bytes follow the header block
  bool admitted = false;  // the body may be read: the handler chain asked for it
  bool started = false;   // the body's reading began
  bool whole = false;     // read to its end
  BodyResult result = BodyResult::kOK;
  size_t limit = 0;
};

// The check of ServerOptions::other_account_refusal, for the engine: the
// one place where a connection's account decides whether it is served.
std::function<engine::Refusal(int fd)> screenAccounts(const ServerOptions& options) {
  auto told = std::make_shared<std::atomic<bool>>(false);
  return [owner = platform::ThisAccount(), refusal = options.other_account_refusal,
          on_unknown = options.on_account_unknown, told](int fd) -> engine::Refusal {
    // Each accepting thread keeps its own sockets to the kernel.
    thread_local platform::PeerAccounts accounts;
    auto peer = accounts.Of(fd);
    if (peer) {
      if (*peer == owner) return {};
      return {403, refusal};
    }
    // No one is left to read an answer; what it sent is not served.
    if (peer.error().Is(platform::ErrPeerClosed)) return {-1, ""};
    if (peer.error().Is(platform::ErrPeerNotLocal) || peer.error().Is(platform::ErrNoPeerLookup)) {
      if (on_unknown && !told->exchange(true)) on_unknown(peer.error());
      return {};
    }
    // A passing failure (no descriptor left for the question) decides
    // nothing: the client may try again.
    return {503, "the server is busy; try again"};
  };
}

}  // namespace

void Server::Impl::handle(const engine::Request& hreq, engine::Response& hres, engine::BodyReader* body) {
  // Holds the request in flight until the handler is done and, for a
  // stream, until the stream has ended; its context ends then.
  struct Scope {
    std::shared_ptr<Impl> impl;
    base::CancelFunc cancel;
    std::shared_ptr<void> watch;
    ~Scope() {
      watch.reset();
      cancel();
      if (impl) impl->leave();
    }
  };
  bool open = enter();
  auto scope = std::make_shared<Scope>();
  scope->impl = shared_from_this();

  Request req;
  req.method = hreq.method;
  req.target = hreq.target;
  req.path = pathOf(hreq.target);
  if (size_t q = hreq.target.find('?'); q != std::string::npos) req.raw_query = hreq.target.substr(q + 1);
  for (const auto& [k, v] : hreq.headers) req.header.Add(k, v);
  // An absolute-form target names the host itself, whatever Host says
  // (RFC 9112, 3.2.2); the connection layer let exactly one Host through.
  auto authority = authorityOf(hreq.target);
  req.host = authority ? std::string(*authority) : req.header.Get("Host");
  req.body = hreq.body;
  req.remote_addr = hreq.remote_addr;
  req.remote_port = hreq.remote_port;
  req.local_addr = hreq.local_addr;
  req.local_port = hreq.local_port > 0 ? hreq.local_port : 0;
  auto [rctx, rcancel] = base::WithCancel(ctx);
  req.ctx = rctx;
  scope->cancel = rcancel;
  // The request's context ends when its client leaves.
  scope->watch = watcher.Watch(hreq.fd, [cancel = rcancel] { cancel(); });

  auto refuse = [&](int status, std::string_view text) {
    hres.status = status;
    hres.content_type = "text/plain; charset=utf-8";
    hres.headers.emplace_back("X-Content-Type-Options", "nosniff");
    hres.body = std::string(text) + "\n";
    hres.close = true;
  };
  // No handler starts once Shutdown has begun: it returns as soon as those
  // already running are done, and what they serve may be closing behind
  // it. A request that was still coming in then is told so.
  if (!open) return refuse(503, "the server is shutting down");
  // Nothing here decodes a request body, and a small compressed one could
  // inflate far past any limit.
  if (std::string enc = base::TrimSpace(req.header.Get("Content-Encoding"));
      !enc.empty() && !base::AsciiEqualFold(enc, "identity")) {
    return refuse(415, "request bodies with a Content-Encoding are not accepted");
  }

  auto state = std::make_shared<bodyState>();
  state->limit = options.max_body_bytes;
  std::optional<size_t> length = contentLength(req.header);
  state->has_body = body != nullptr && (!length || *length > 0);
  if (body != nullptr && hreq.multipart) {
    // The handler streams the parts. The library is always told to go on,
    // so that a body the handler stops reading is still read to its end
    // (within the limit) and the connection stays in step.
    req.read_body = [state](size_t limit) {
      if (!state->started && !state->admitted) state->limit = limit;
      state->admitted = true;
      return BodyResult::kOK;
    };
    req.read_multipart = [body, state](const PartFunc& on_part, const PartDataFunc& on_data) {
      if (state->started) return false;
      state->started = true;
      bool stopped = false;
      size_t count = 0;
      bool ok = body->ReadMultipart(
          state->limit,
          [&](const std::string& name, const std::string& filename, const std::string& content_type) {
            if (!stopped && !on_part(FormPart{name, filename, content_type})) stopped = true;
            return true;
          },
          [&](const char* data, size_t n) {
            count += n;
            if (count > state->limit) return false;
            if (!stopped && !on_data(std::string_view(data, n))) stopped = true;
            return true;
          });
      state->whole = ok;
      return ok;
    };
  } else if (body != nullptr) {
    req.read_body = [body, state, length, &req](size_t limit) {
      if (state->started) return state->result;
      state->started = true;
      if (length && *length > limit) return state->result = BodyResult::kTooLarge;
      std::string all;
      bool too_large = false;
      bool ok = body->Read(limit, [&](const char* data, size_t n) {
        if (all.size() + n > limit) {
          too_large = true;
          return false;
        }
        all.append(data, n);
        return true;
      });
      if (too_large) return state->result = BodyResult::kTooLarge;
      if (!ok) return state->result = BodyResult::kMalformed;
      req.body = std::move(all);
      state->whole = true;
      return state->result = BodyResult::kOK;
    };
  }
  state->admitted = !options.handler_reads_body;
  if (!options.handler_reads_body && req.read_body && !req.read_multipart) {
    switch (req.read_body(options.max_body_bytes)) {
      case BodyResult::kOK:
        break;
      case BodyResult::kTooLarge:
        return refuse(413, "request body too large");
      case BodyResult::kMalformed:
        return refuse(400, "malformed request body");
    }
  }

  ResponseWriter w;
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    w = ResponseWriter();
    Error(w, "internal server error", 500);
  }
  // A multipart body that was let in but not read is read and dropped, so
  // that the connection stays in step; any other body that was not read
  // to its end ends the connection with this answer.
  if (req.read_multipart && state->admitted && !state->started) {
    req.read_multipart([](const FormPart&) { return false; }, [](std::string_view) { return false; });
  }
  hres.close = state->has_body && !state->whole;
  hres.unauthenticated = w.unauthenticated();

  hres.status = w.status();
  // After a 400 the client and the server may no longer agree on where
  // the next request begins.
  if (hres.status == 400) hres.close = true;
  std::string content_type;
  for (const auto& [k, v] : w.header().fields()) {
    if (base::AsciiEqualFold(k, "Content-Type")) {
      if (content_type.empty()) content_type = v;
      continue;
    }
    // A handler that ends the connection with its answer: the engine
    // closes it then, and writes the one "Connection: close" itself.
    if (base::AsciiEqualFold(k, "Connection") && base::AsciiEqualFold(base::TrimSpace(v), "close")) {
      hres.close = true;
      continue;
    }
    hres.headers.emplace_back(k, v);
  }
  // The library reports the end of a provided answer after the last byte
  // was written: the hook of AfterSent. The request stays in flight until
  // the hook has run, so that Shutdown never returns while a hook still
  // reaches what its caller is about to free.
  if (auto after = w.after_sent()) {
    hres.released = [after, scope](bool ok) { after(ok); };
  }
  if (w.followed()) {
    // Once the head is out the connection joins a writer; the request is
    // in flight until the stream has ended there. The writer sees the
    // client leave, so nothing else watches the connection.
    hres.kind = engine::Response::Body::kDetached;
    hres.content_type = content_type.empty() ? "application/octet-stream" : content_type;
    hres.released = nullptr;
    hres.detached = [writers = writers, stream = w.followed(), scope](std::unique_ptr<engine::Detached> conn) {
      scope->watch.reset();
      writers->Add(std::move(conn), stream, scope);
    };
    return;
  }
  if (w.stream()) {
    StreamFunc fn = w.stream();
    hres.kind = engine::Response::Body::kStream;
    hres.content_type = content_type.empty() ? "application/octet-stream" : content_type;
    hres.stream = [fn, scope](engine::Sink& sink) {
      LibSink adapter(sink);
      fn(adapter);
    };
    return;
  }
  if (hres.released && !w.body().empty()) {
    hres.kind = engine::Response::Body::kProvided;
    hres.content_type = content_type.empty() ? "text/plain" : content_type;
    hres.body = w.TakeBody();
    return;
  }
  hres.released = nullptr;
  hres.content_type = content_type;
  hres.body = w.TakeBody();
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  impl_->writers = std::make_shared<internal::StreamWriters>(options.write_timeout, options.idle_timeout,
                                                             options.stream_writer_linger, 0, options.on_stream_ended);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  impl_->ctx = ctx;
  impl_->cancel = cancel;

  std::weak_ptr<Impl> weak = impl_;
  engine::Options o;
  o.owner = [weak]() -> std::shared_ptr<void> { return weak.lock(); };
  o.handle = [weak](const engine::Request& req, engine::Response& res, engine::BodyReader* body) {
    if (auto impl = weak.lock()) impl->handle(req, res, body);
  };
  o.header_timeout = options.header_timeout;
  o.read_timeout = options.read_timeout;
  o.write_timeout = options.write_timeout;
  o.unauthenticated_write_timeout = options.unauthenticated_write_timeout;
  o.idle_timeout = options.idle_timeout;
  o.max_header_bytes = options.max_header_bytes;
  // Every connection holds a descriptor; some are kept for the rest of
  // the program (files, pipes of the runs). The executable raised the
  // limit at its start (platform/process_wide.h).
  constexpr size_t kSpareFiles = 128;
  size_t files = platform::OpenFileLimit();
  o.max_connections = options.max_connections;
  if (files > 0)
    o.max_connections = std::min(o.max_connections, files > 2 * kSpareFiles ? files - kSpareFiles : files / 2);
  if (!options.other_account_refusal.empty()) o.screen = screenAccounts(options);
  o.connection_ended = options.on_connection_ended;
  auto lib = engine::New(o);
  if (lib) {
    impl_->lib = std::move(*lib);
  } else {
    impl_->lib_failure = lib.error();
  }
}

Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Status Server::Serve(Listener& listener) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return base::Fail(ErrServerClosed);
    if (!impl_->lib) return base::Fail(impl_->lib_failure);
    impl_->serving = true;
  }
  bool ok = impl_->lib->Listen(listener.Release());
  bool closed;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->serving = false;
    closed = impl_->closed;
    impl_->cv.notify_all();
  }
  if (closed) return base::Fail(ErrServerClosed);
  if (!ok) return base::Fail(base::Errorf("http: accept: {}", base::ErrnoText(errno)));
  return base::Fail(ErrServerClosed);
}

void Server::Start(std::unique_ptr<Listener> listener) {
  impl_->thread =
      std::thread([impl = impl_.get(), this, l = std::move(listener)]() mutable { impl->result = Serve(*l); });
}

base::Status Server::Wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
  return impl_->result;
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->cancel();
  // The library ignores stop() until its accept loop runs; Serve may be
  // just about to enter it.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      if (!impl_->serving) break;
    }
    if (impl_->lib->Running()) {
      impl_->lib->Stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Every followed stream ends now, its writers joined.
  impl_->writers->Stop();
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_until(lock, deadline, [&] { return impl_->in_flight == 0; });
}

int Server::InFlight() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->in_flight;
}

}  // namespace httpserver
