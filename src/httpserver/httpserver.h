// The HTTP server layer: one request and response API for every server of
// the program (the console, the per-run tool dispatcher), over cpp-httplib.
//
// A Handler gets the request as it came (the raw target, headers, body)
// and a ResponseWriter that collects the status, headers and body; the
// answer is sent when the handler returns. An answer that goes on for a
// while hands the writer a StreamFunc instead, which runs on the
// connection's thread after the headers have gone out, or, for long
// streams (server-sent events), a FollowedStream that the server's few
// writer threads send, so that a stream holds no thread of its own.
//
// Routing is the router's (router.h); the library's own routes, path
// decoding and parameter parsing are not used: Server sends every request
// of every method to the one handler it was given.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/form.h"

namespace httpserver {

// Header fields in the order they came or were set; names compare in any
// letter case.
class Header {
 public:
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The header of one part of a multipart/form-data body.
struct FormPart {
  std::string name;  // the form field
  std::string filename;
  std::string content_type;
};
// Streams a multipart/form-data body: `on_part` is called as each part
// begins, `on_data` with its bytes as they arrive (several calls per part).
// Either returning false stops the calls; the rest of the body is then read
// and dropped. Returns false when the body is malformed or longer than the
// server's limit. Callable once.
using PartFunc = std::function<bool(const FormPart& part)>;
using PartDataFunc = std::function<bool(std::string_view data)>;
using MultipartReader = std::function<bool(const PartFunc& on_part, const PartDataFunc& on_data)>;

// How reading a request's body ended.
enum class BodyResult {
  kOK,
  kTooLarge,   // longer than the limit: reading stopped there
  kMalformed,  // broken framing, or the client stopped sending
};

struct Request {
  std::string method;     // "GET", "HEAD", "POST", ...
  std::string target;     // the request target as sent: escaped path and query
  std::string path;       // the escaped path: the target up to "?"
  std::string raw_query;  // the target after "?", without it
  // The host the request is for: the authority of an absolute-form
  // target ("http://host:port/path"), else the Host header.
  std::string host;
  Header header;
  // The whole body; empty for a multipart/form-data body, which the
  // handler reads through read_multipart instead (so that no part has to
  // be held in memory). Read before the handler runs, unless the server
  // leaves that to the handler chain (ServerOptions::handler_reads_body).
  std::string body;
  MultipartReader read_multipart;  // set for a multipart/form-data body
  // Set when the server left the body unread: reads it into `body`, at
  // most `limit` bytes of it (a multipart body is not read here: its
  // reader stops at `limit` bytes instead). The first call's result holds
  // for later ones. See ReadBody.
  std::function<BodyResult(size_t limit)> read_body;
  std::string remote_addr;  // the peer's address, from the socket
  int remote_port = 0;
  // This end of the connection, from the socket: the address and port the
  // listener is bound to ("127.0.0.1", "::1"); empty and 0 when unknown.
  std::string local_addr;
  int local_port = 0;
  // Ends when the server shuts down or the client closes its connection
  // (the request's answer can no longer reach it); every long answer and
  // every run a request waits for watches it. The client is watched once
  // the request has lasted 20 ms (a client gone before then is seen
  // then): a request answered sooner costs no watch.
  base::Context ctx = base::Context::Background();
  // The router's wildcard values, unescaped.
  std::map<std::string, std::string, std::less<>> path_values;

  // The value of the wildcard `name` of the matched pattern, or "".
  std::string PathValue(std::string_view name) const;
  // The query's values; pairs that do not parse are left out.
  Values Query() const { return ParseQuery(raw_query).values; }
  // The body's values when it is application/x-www-form-urlencoded (an
  // empty set for any other body). A bad escape or ";" is an error.
  base::Result<Values> PostForm() const;
  // The query's values, then the body's (Go's Request.Form): for forms
  // that read both. A body that does not parse is an error.
  base::Result<Values> Form() const;
};

// Writes a streamed answer. Each Write is sent at once.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // False once the client has gone or a write failed; nothing more can be
  // sent then.
  virtual bool Write(std::string_view data) = 0;
  // False when the client has gone away; checks the connection without
  // writing.
  virtual bool ClientConnected() = 0;
};

// The rest of a streamed answer: write until done, the client leaves, or
// the request's context ends, then return.
using StreamFunc = std::function<void(StreamSink& sink)>;

// A long stream (server-sent events) sent by the server's few writer
// threads instead of a thread of its own: once the answer's head has gone
// out the connection joins a writer, which asks the stream what to send
// whenever it is woken or its time comes, and sends it without waiting.
// A client that does not take what is sent keeps its rest to itself:
// the stream is not asked again until the rest has gone, so it picks up
// from where that client is (its own cursor) while every other stream
// goes on; one that takes nothing for the write time-out is dropped. A
// client that leaves is seen at once, and so is the server's shutdown:
// either ends the stream.
class FollowedStream {
 public:
  using Clock = std::chrono::steady_clock;
  // What to send now.
  struct Step {
    // One chunk of the answer made of these pieces, when there are any;
    // the pieces may be shared with other streams and are never changed.
    std::vector<std::shared_ptr<const std::string>> pieces;
    // Each piece a chunk of its own instead.
    bool apart = false;
    // A chunk of its own after them, when not empty.
    std::string tail;
    // The answer ends after them (its last chunk goes out).
    bool end = false;
    // Ask again at this time at the latest, woken or not.
    Clock::time_point next = Clock::time_point::max();
  };
  virtual ~FollowedStream() = default;
  // Once, on the writer's thread, before the first Next: calling `wake`
  // (from any thread, at any time; it never blocks) has Next asked soon.
  virtual void Joined(std::function<void()> wake) = 0;
  // What to send; on the writer's thread, never two calls at once.
  virtual Step Next(Clock::time_point now) = 0;
  // Once, when the stream has ended for whatever reason; Next is not
  // asked again. Never called for a stream that never joined (an answer
  // to HEAD, or one whose head could not be sent).
  virtual void Ended() = 0;
  // When the server stops while the stream has not ended: what goes out
  // before its last chunk, each piece a chunk of its own, if the socket
  // takes it at once. On the writer's thread, before Ended. None unless a
  // stream says otherwise.
  virtual std::vector<std::string> Farewell() { return {}; }
};

class ResponseWriter {
 public:
  Header& header() { return header_; }
  // The status of the answer; the first call wins (later calls are
  // ignored, as after a written body).
  void WriteHeader(int status);
  // Appends to the body; a body written before any status is a 200.
  void Write(std::string_view data);
  // Write, taking `data` itself when nothing was written before.
  void WriteWhole(std::string&& data);
  // The answer is a stream: the headers (and status, 200 unless set) go
  // out when the handler returns, then `fn` runs on the connection's
  // thread. The Content-Type header is sent as set. A body written
  // before is dropped.
  void Stream(StreamFunc fn);
  // The answer is a followed stream: as Stream, but sent by the server's
  // writer threads (see FollowedStream). The headers and status go out
  // when the handler returns; the body is chunked.
  void Follow(std::shared_ptr<FollowedStream> stream);
  // Runs `fn` on the connection's thread once the answer has gone out:
  // true when every byte was handed to the connection, false when the
  // client left or the write failed first. For a step that must follow
  // the page the client reads (a restart).
  void AfterSent(std::function<void(bool sent)> fn) { after_sent_ = std::move(fn); }
  // The request proved nothing of who sent it (a guard's verdict): its
  // answer is the connection's last ("Connection: close"), and each of
  // its writes waits at most ServerOptions::unauthenticated_write_timeout
  // for the client to read. So a client that opens connections and never
  // reads holds none of them for long.
  void MarkUnauthenticated() { unauthenticated_ = true; }
  bool unauthenticated() const { return unauthenticated_; }

  int status() const { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  // The body, moved out: for the server once the handler is done.
  std::string TakeBody() { return std::move(body_); }
  const StreamFunc& stream() const { return stream_; }
  const std::shared_ptr<FollowedStream>& followed() const { return followed_; }
  const std::function<void(bool)>& after_sent() const { return after_sent_; }

 private:
  Header header_;
  int status_ = 0;
  std::string body_;
  StreamFunc stream_;
  std::shared_ptr<FollowedStream> followed_;
  std::function<void(bool)> after_sent_;
  bool unauthenticated_ = false;
};

using Handler = std::function<void(ResponseWriter& w, Request& r)>;
// A wrapper around a handler (a guard, a stamp).
using Middleware = std::function<Handler(Handler next)>;

// A plain-text answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", `text` and one line break.
void Error(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w);
// Reads the request's body when it is still unread (Request::read_body),
// at most `limit` bytes. Past the limit it answers 413 "request body too
// large", a broken body 400 "malformed request body", and returns false;
// the rest of the body is never read.
bool ReadBody(ResponseWriter& w, Request& r, size_t limit);
// Sets Location to `url` and the status; for GET and HEAD without a
// Content-Type yet, adds the small HTML body that names the address.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);
// The reason phrase of a status ("Not Found"), or "" for an unknown one.
std::string_view StatusText(int status);

// Returned by Serve once Shutdown has been called: "http: Server closed".
extern const base::Error ErrServerClosed;

// A listening TCP socket.
class Listener {
 public:
  // Listens on "host:port" ("127.0.0.1:0" picks a free port); the host
  // must be an IP address or "localhost". SO_REUSEADDR only, never
  // SO_REUSEPORT (which would let another process share the port). The
  // queue of connections not yet accepted is as long as the system allows
  // (net.core.somaxconn on Linux), so that a burst waits there rather
  // than have new connections dropped.
  // Errors read "listen tcp <address>: <cause>".
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address as "host:port" ("[::1]:7777" for IPv6).
  const std::string& Addr() const { return addr_; }
  int port() const { return port_; }
  // Hands the socket over (Server::Serve takes it); -1 afterwards.
  int Release();

 private:
  Listener() = default;
  int fd_ = -1;
  std::string addr_;
  int port_ = 0;
};

struct ServerOptions {
  // From a request's first byte (a new connection's start, for its first
  // request) to the end of its header block; past it the connection is
  // closed (408 when part of a request came).
  std::chrono::seconds header_timeout{5};
  // From a request's first byte to the end of its body.
  std::chrono::seconds read_timeout{30};
  // Longest wait for each write of an answer.
  std::chrono::seconds write_timeout{30};
  // The same for an answer to a request that proved nothing of who sent
  // it (ResponseWriter::MarkUnauthenticated).
  std::chrono::milliseconds unauthenticated_write_timeout{5000};
  // How long an idle keep-alive connection waits for its next request.
  std::chrono::seconds idle_timeout{60};
  // How long a thread that sends followed streams stays once it has none
  // left; its stack and what it cached go back with it. (The kept-alive
  // connections of ended streams rest with one of these threads, the
  // oldest, until their next request or the idle time-out.)
  std::chrono::milliseconds stream_writer_linger{5000};
  // The largest request body, when the server reads it before the
  // handler; a longer one is answered 413.
  size_t max_body_bytes = 64u << 20;
  // The handler chain reads the body itself (Request::read_body; the
  // router does, with each route's limit), so that whatever answers
  // before it (a guard) never makes the server read the body.
  bool handler_reads_body = false;
  // The largest header block; a longer one is answered 431.
  size_t max_header_bytes = 64u << 10;
  // Connections open at once (lowered to fit the open-file limit in
  // force, which the executable raised as far as it could at its start:
  // platform/process_wide.h; the server assumes it and changes no limit
  // of its own). One more first closes the
  // connection whose write has waited longest for its client to read,
  // else the one that has waited longest for a request; when none does
  // either, the newcomer is answered 503.
  size_t max_connections = 4096;
  // Serve only the account that runs this server. When set, each new
  // connection whose other end is on this machine (on loopback, or on any
  // of the machine's addresses when the listener is a wildcard one) is
  // looked up once, on the accepting thread before it gets a thread of
  // its own and before any of its requests is read, for the account that
  // owns the other end (platform/peer_account.h): another account's
  // connection gets one 403 with this text and is closed there, whatever
  // its requests would carry, so that refusals cost no thread; one whose
  // other end has already closed is closed unserved. Empty: every account
  // is served.
  std::string other_account_refusal;
  // Told once per server, the first time a connection's account cannot be
  // told (a peer on another machine, a system that cannot say); such
  // connections are served as without the check.
  std::function<void(const base::Error& why)> on_account_unknown;
  // Told each time a connection that was served has ended, with how many
  // are still open (those refused at the socket or for want of a slot are
  // not counted): how the owner learns that the connections of a load are
  // gone. Called on the connection's thread; must not block.
  std::function<void(size_t open)> on_connection_ended;
  // Told each time a followed stream that joined a writer has ended (its
  // FollowedStream::Ended has returned), with how many are still being
  // sent: how the owner learns that the streams of a load are over while
  // their kept-alive connections stay open. Called on the writer's
  // thread; must not block.
  std::function<void(size_t open)> on_stream_ended;
};

// Serves one Handler on one listener, one thread per connection while it
// reads a request or answers it (followed streams and the kept-alive
// connections they leave are the writers'), so that long streams never
// hold up other requests. One thread accepts the connections and decides
// which are served (the account check, the connection cap), with up to
// three more while connections come faster than it takes them; only
// those served get a thread, the others their one answer there.
//
// Before a request reaches the handler: its header block is at most
// max_header_bytes (431) and complete within header_timeout; its request
// line, field lines, Host (exactly one) and body framing parse strictly
// (400); a body that arrives with a Content-Encoding is refused with
// 415; a request that says nothing of its body has an empty one. A
// request whose body the handler did not read to its end, and every 400,
// close the connection after the answer.
class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  // Shuts down (with no grace) and waits for Serve to return when it runs
  // on the thread of Start.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on `listener` until Shutdown: returns ErrServerClosed then, or
  // the failure that stopped the server. Blocks.
  base::Status Serve(Listener& listener);
  // Serve on a thread of the server's own; the result of Serve is kept
  // for Wait.
  void Start(std::unique_ptr<Listener> listener);
  // Waits for the thread of Start to end and gives Serve's result.
  base::Status Wait();

  // Stops accepting, ends the requests' context (so streams end) and waits
  // until every request in flight has been answered, at most `grace`.
  // Returns false when requests were still running at the end of it.
  // Idle keep-alive connections are not waited for. Safe to call more
  // than once and from any thread.
  bool Shutdown(std::chrono::milliseconds grace);

  // Requests being handled or answered right now.
  int InFlight() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace httpserver
