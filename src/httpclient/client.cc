/*
 * Performs an HTTP request through libcurl's multi interface, following redirects itself and
 * ending early on a cancelled context, a time-out, a size limit or a callback's wish. Do creates a
 * Doer, whose run validates the request and then loops over the hops; transfer configures the
 * shared easy handle for one hop, drives it and turns the outcome into a status. During
 * multi_perform libcurl calls onHeader and onWrite, which fill the hop's Transfer. To stop, they
 * set its abort field and return a short count, so transfer must look at abort before libcurl's
 * own result code. The Waker, shared with the context's callback, cuts a waiting poll short.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "base/net.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "httpclient/httpclient.h"
#include "httpclient/libcurl_internal.h"
#include "httpclient/request_internal.h"

namespace httpclient {

namespace {

using Clock = std::chrono::steady_clock;

// Why a transfer was ended from our side.
enum class Abort { None, Context, Timeout, Idle, Redirect, Stopped, TooLarge, Truncated, Exception };

// Ends the transfer from the context's OnDone callback, which may run on any
// thread and may still run after Do has removed it, so it holds this by
// shared pointer and finds the multi handle gone once Do is done.
struct Waker {
  // Guards multi, so that a wakeup and the cleanup of the handle cannot overlap.
  std::mutex mu;
  const CurlApi* curl = nullptr;
  CURLM* multi = nullptr;
  // Atomic because onWrite and the transfer loop read it without taking the mutex.
  std::atomic<bool> fired{false};
};

// The state of one hop (one request and its reply).
struct Transfer {
  const Request* req = nullptr;
  bool follow_redirects = false;
  Waker* waker = nullptr;

  int status = 0;
  Headers headers;
  bool headers_done = false;
  // Set only for a redirect that is to be followed; otherwise the address is just one of the
  // headers.
  std::string location;
  std::string body;
  // Counts the bytes passed on, after libcurl's decoding and after a cut to the size limit.
  int64_t received = 0;
  // When the last byte of the reply arrived (the hop's start before any).
  Clock::time_point last_byte = Clock::now();
  int64_t total = -2;  // the declared body length once known; -1 for none
  Abort abort = Abort::None;
  // An exception must not unwind through libcurl's C frames, so the callbacks park it here and
  // transfer rethrows it.
  std::exception_ptr exception;
  // libcurl writes its detailed message here; a zero first byte means that it left none.
  char errbuf[CURL_ERROR_SIZE] = {0};

  // With on_data set, just 2xx replies are streamed. The body of an error reply is still gathered
  // in body, where the caller can read it.
  bool streaming() const { return req->on_data && status >= 200 && status < 300; }
};

// Other 3xx codes, such as 304, are not followed and reach the caller as ordinary replies.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl calls this once per header line, line ending included and without a closing NUL.
// Returning anything but len makes it fail the transfer, which is how a followed redirect is cut
// off.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_byte = Clock::now();
  std::string_view line(data, len);
  if (t->headers_done) return len;  // trailers after a chunked body
  if (base::HasPrefix(line, "HTTP/")) {
    // A new header block: the final reply or an interim 1xx one.
    t->headers.clear();
    t->status = 0;
    auto sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9 give 200. A status
    // line without a space leaves 0.
    if (sp != line.npos) t->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  std::string_view text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) {
    if (t->status >= 100 && t->status < 200) return len;  // interim reply; the real one follows
    t->headers_done = true;
    if (t->follow_redirects && isRedirect(t->status)) {
      // The first Location wins if there are several. The names were lowercased when stored, so a
      // plain comparison is enough.
      for (const auto& [k, v] : t->headers) {
        if (k == "location") {
          t->location = v;
          break;
        }
      }
      // A redirect without a Location cannot be followed and is handed to the caller like a final
      // reply.
      if (!t->location.empty()) {
        // The body of a redirect that is followed is never read.
        t->abort = Abort::Redirect;
        return 0;
      }
    }
    return len;
  }
  // Without an earlier header there is nothing to continue, and back() on the empty list would be
  // undefined.
  if ((text.front() == ' ' || text.front() == '\t') && !t->headers.empty()) {
    // An obsolete folded line continues the previous header.
    t->headers.back().second += ' ';
    t->headers.back().second += base::TrimSpaceView(text);
    return len;
  }
  auto colon = text.find(':');
  // A line without a colon is skipped; returning len keeps the transfer going.
  if (colon == text.npos) return len;
  // Repeated headers stay separate entries in the order they arrived.
  t->headers.emplace_back(base::AsciiLower(text.substr(0, colon)),
                          std::string(base::TrimSpaceView(text.substr(colon + 1))));
  return len;
}

// The length a reply declares for its body as it arrives here, or -1: a
// body encoded for transport arrives decoded, so its length says nothing.
int64_t declaredLength(const Headers& headers) {
  int64_t length = -1;
  for (const auto& [k, v] : headers) {
    if (k == "content-encoding" && !base::AsciiEqualFold(v, "identity")) return -1;
    if (k == "content-length") {
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      // The whole value has to be a number: "12" gives 12, while "12, 12" stops at the comma and
      // "-1" is negative, so both leave the length unchanged. The test for an empty value is
      // needed because strtoll would then stop at the closing NUL as well.
      if (end && *end == '\0' && !v.empty() && n >= 0) length = n;
    }
  }
  return length;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_byte = Clock::now();
  // One multi_perform may deliver many chunks before the loop in transfer looks at the context
  // again, so it is checked here too.
  if (t->waker->fired.load()) {
    t->abort = Abort::Context;
    return 0;
  }
  std::string_view chunk(data, len);
  bool over = false;
  int64_t cap = t->req->max_body;
  bool truncate = t->req->truncate_body;
  // An error reply to a streaming request has its own limit, which cuts the body short rather than
  // failing, so the start of the error text is still available.
  if (t->req->on_data && !t->streaming() && t->req->max_error_body >= 0) {
    cap = t->req->max_error_body;
    truncate = true;
  }
  // A negative cap means no limit, and a body of exactly cap bytes is not over it. With a cap of
  // 10, 8 bytes received and 5 arriving, 13 exceeds 10: the chunk is cut to 2 bytes, or the
  // transfer fails if truncation is off.
  if (cap >= 0 && t->received + static_cast<int64_t>(len) > cap) {
    if (!truncate) {
      t->abort = Abort::TooLarge;
      return 0;
    }
    chunk = chunk.substr(0, static_cast<size_t>(cap - t->received));
    over = true;
  }
  t->received += static_cast<int64_t>(chunk.size());
  const bool success = t->status >= 200 && t->status < 300;
  if (t->req->on_progress && success && !chunk.empty()) {
    // Looked up once, at the first chunk that reports progress; -1 is then kept as the answer for
    // an unknown length.
    if (t->total == -2) t->total = declaredLength(t->headers);
    try {
      // Progress already includes the current chunk, although on_data has not seen it yet.
      t->req->on_progress(t->received, t->total);
    } catch (...) {
      t->exception = std::current_exception();
      t->abort = Abort::Exception;
      return 0;
    }
  }
  if (t->streaming()) {
    bool more = true;
    // A cut can leave nothing, when the limit had been reached exactly by the chunk before;
    // on_data is then not called.
    if (!chunk.empty()) {
      try {
        more = t->req->on_data(chunk);
      } catch (...) {
        t->exception = std::current_exception();
        t->abort = Abort::Exception;
        return 0;
      }
    }
    if (!more) {
      t->abort = Abort::Stopped;
      return 0;
    }
  } else {
    t->body.append(chunk);
  }
  // Comes after delivery, so that the part within the limit is not lost. If on_data refused that
  // same part, the transfer counts as stopped rather than truncated.
  if (over) {
    t->abort = Abort::Truncated;
    return 0;
  }
  return len;
}

// The deleters carry the function table because libcurl's functions are reached through CurlApi
// and not called by name.
struct EasyDeleter {
  const CurlApi* curl;
  void operator()(CURL* e) const { curl->easy_cleanup(e); }
};
struct SlistDeleter {
  const CurlApi* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};
struct MimeDeleter {
  const CurlApi* curl;
  void operator()(curl_mime* m) const { curl->mime_free(m); }
};

// Ignores case, as a caller may write request header names in any form.
bool hasHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (base::AsciiEqualFold(k, name)) return true;
  }
  return false;
}

// What one hop sends.
struct Hop {
  std::string method;
  std::string url;
  URL parsed;
  bool send_body = true;      // false once a redirect turned the request into a GET
  bool drop_secrets = false;  // set once a redirect left the original origin
};

// Holds what libcurl uses by pointer during a hop: the header list and the multipart body. It must
// outlive the time the easy handle spends in the multi handle.
struct Setup {
  explicit Setup(const CurlApi& c) : headers(nullptr, SlistDeleter{&c}), mime(nullptr, MimeDeleter{&c}) {}
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  bool own_encoding = false;  // we asked for gzip, so libcurl decodes it
};

// Sets up the easy handle for one hop. It is used again for the next hop, so it is reset first;
// otherwise a method, a body or a pointer to the previous Transfer would carry over.
base::Status configure(const CurlApi& c, CURL* e, Transfer& t, const Hop& hop, Setup& s) {
  const Request& req = *t.req;
  c.easy_reset(e);
  c.easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which does not work in a program with several
  // threads.
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // run follows redirects itself, so that it can check each new address and leave credentials
  // behind.
  c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this the reply of a proxy to CONNECT would reach onHeader, whose blank line would set
  // headers_done; the real reply's headers would then be ignored as trailers.
  c.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  c.easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  c.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  c.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  if (!req.ca_file.empty()) c.easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
  // Like the usual proxy-from-environment rule, loopback is never proxied.
  if (base::IsLoopbackHost(hop.parsed.host)) c.easy_setopt(e, CURLOPT_PROXY, "");

  // A caller who sets Accept-Encoding gets the bytes as sent, since libcurl decodes only when
  // asked through its own option. run repeats this test when it removes the encoding headers, so
  // the two must stay in step.
  s.own_encoding = !hasHeader(req.headers, "accept-encoding") && hop.method != "HEAD";
  if (s.own_encoding) c.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

  const bool multipart = hop.send_body && req.multipart.has_value();
  // POST, PUT and PATCH take this path even with an empty body, so that a length of 0 is sent.
  // Other methods take it only if there is a body.
  const bool fields = !multipart && hop.send_body &&
                      (!req.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH");
  // HEAD needs NOBODY and not just a custom method name, or libcurl would wait for a body that
  // never comes.
  if (hop.method == "HEAD") {
    c.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (multipart) {
    s.mime.reset(c.mime_init(e));
    for (const auto& p : req.multipart->parts) {
      curl_mimepart* part = c.mime_addpart(s.mime.get());
      c.mime_name(part, p.name.c_str());
      // The size is passed along, so the data may contain NUL bytes.
      c.mime_data(part, p.data.data(), p.data.size());
      // Only a part with a file name gets a default type; a plain field without one is sent
      // untyped.
      if (!p.filename.empty()) {
        c.mime_filename(part, p.filename.c_str());
        c.mime_type(part, p.content_type.empty() ? "application/octet-stream" : p.content_type.c_str());
      } else if (!p.content_type.empty()) {
        c.mime_type(part, p.content_type.c_str());
      }
    }
    // Quotes and backslashes in names are escaped with a backslash.
    c.easy_setopt(e, CURLOPT_MIME_OPTIONS, static_cast<long>(CURLMIMEOPT_FORMESCAPE));
    c.easy_setopt(e, CURLOPT_MIMEPOST, s.mime.get());
    // MIMEPOST implies POST; for another method just the word in the request line is replaced.
    if (hop.method != "POST") c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (fields) {
    // Without the size libcurl would measure the body up to its first NUL. It does not copy the
    // body either, so req.body has to stay unchanged until the transfer ends.
    c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    c.easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (hop.method != "POST") c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    c.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    // A failed append returns null and leaves the old list intact, so list is overwritten only on
    // success and can still be freed.
    curl_slist* next = c.slist_append(list, line.c_str());
    if (next) list = next;
    return next != nullptr;
  };
  // A name with a bare colon tells libcurl to leave out a header that it would add itself. Here
  // that avoids the wait for a "100 Continue" before a large body is sent.
  bool ok = add("Expect:");
  // Otherwise libcurl would label the body as a URL-encoded form.
  if (fields && !hasHeader(req.headers, "content-type")) ok = ok && add("Content-Type:");
  if (!hasHeader(req.headers, "user-agent")) ok = ok && add("User-Agent: orvel");
  // libcurl would add "Accept: */*" of its own; a request says what it
  // accepts or says nothing.
  if (!hasHeader(req.headers, "accept")) ok = ok && add("Accept:");
  for (const auto& [k, v] : req.headers) {
    if (hop.drop_secrets && isSecretHeader(k, req.secret_headers)) continue;
    // libcurl frames the body itself.
    if (base::AsciiEqualFold(k, "content-length") || base::AsciiEqualFold(k, "transfer-encoding")) continue;
    // Without a body there is nothing to type; a multipart body carries
    // its own type with the boundary.
    if ((!hop.send_body || multipart) && base::AsciiEqualFold(k, "content-type")) continue;
    // A header with an empty value has to be written as "Name;", since "Name:" would remove it.
    ok = ok && add(v.empty() ? k + ";" : k + ": " + v);
  }
  // Setup takes the list before the error check, so it is freed on the failure path too.
  s.headers.reset(list);
  if (!ok || (multipart && !s.mime)) return base::Fail(base::Errorf("out of memory"));
  c.easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return {};
}

std::string ipPort(const char* ip, long port) { return base::JoinHostPort(ip ? ip : "", std::to_string(port)); }

// The reason text of a failed transfer, in the words of a Go client where
// there is one.
std::string curlReason(const CurlApi& c, CURL* e, CURLcode rc, const Transfer& t, const Hop& hop) {
  long os_errno = 0;
  c.easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  char* ip = nullptr;
  long port = 0;
  c.easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  c.easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
  // When no connection came about there is no peer address, and the host and port from the URL
  // stand in.
  std::string remote = (ip && *ip) ? ipPort(ip, port) : fmt::format("{}:{}", hop.parsed.host, hop.parsed.port);
  char* lip = nullptr;
  long lport = 0;
  c.easy_getinfo(e, CURLINFO_LOCAL_IP, &lip);
  c.easy_getinfo(e, CURLINFO_LOCAL_PORT, &lport);
  // Reads "local->remote" once the local end is known, else just the remote end.
  std::string conn = (lip && *lip) ? ipPort(lip, lport) + "->" + remote : remote;
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(c.easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("dial tcp: lookup {}: no such host", hop.parsed.host);
    case CURLE_COULDNT_CONNECT:
      if (os_errno) return fmt::format("dial tcp {}: connect: {}", remote, base::ErrnoText(static_cast<int>(os_errno)));
      return fmt::format("dial tcp {}: {}", remote, detail);
    // The only time-out set on the handle is the one for connecting, so this is worded as a failed
    // dial. The request's own limits are enforced in transfer.
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("dial tcp {}: i/o timeout", remote);
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_RECV_ERROR:
      if (os_errno) return fmt::format("read tcp {}: read: {}", conn, base::ErrnoText(static_cast<int>(os_errno)));
      // With the headers complete, a receive error without a system error means the body was cut
      // off; before that, libcurl's own text says more.
      return t.headers_done ? "unexpected EOF" : detail;
    case CURLE_SEND_ERROR:
      if (os_errno) return fmt::format("write tcp {}: write: {}", conn, base::ErrnoText(static_cast<int>(os_errno)));
      return detail;
    default:
      return detail;
  }
}

// Carries out one request. It keeps references to the context and the request, so both must
// outlive it.
class Doer {
 public:
  Doer(const base::Context& ctx, const Request& req) : ctx_(ctx), req_(req), op_(opName(req.method)) {}

  base::Result<Response> run();

 private:
  // An error for the current hop. Before the reply headers it names the
  // request; while reading the body it is the reason alone.
  base::Error fail(const std::string& url, const Transfer* t, std::string reason,
                   const base::Error* cause = nullptr) const {
    TransferError info;
    if (t) {
      info.in_body = t->headers_done;
      // Stays 0 until the headers are complete, because a status seen earlier may belong to an
      // interim reply.
      info.status = t->headers_done ? t->status : 0;
    }
    // User name and password are stripped from the URL so that they do not end up in messages.
    std::string msg =
        info.in_body ? std::move(reason) : fmt::format("{} {}: {}", op_, base::Quote(StripUserinfo(url)), reason);
    return base::Error::WithPayload(std::move(msg), info, cause);
  }

  // The error for an ended context or a passed time-out, or an empty one.
  base::Error stopError(const std::string& url, const Transfer* t) const {
    bool in_body = t && t->headers_done;
    // The context is asked before the deadline, so a cancellation is reported as such even when
    // the time is up as well.
    if (auto err = ctx_.Err()) {
      return fail(url, t, err.message(), &err);
    }
    if (deadline_ && Clock::now() >= *deadline_) {
      std::string reason = in_body
                               ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                               : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
      return fail(url, t, reason, &ErrTimeout);
    }
    return base::Error();
  }

  base::Status transfer(CURL* e, CURLM* m, Transfer& t, const Hop& hop);

  const CurlApi* curl_ = nullptr;
  const base::Context& ctx_;
  const Request& req_;
  std::string op_;
  // Set once in run, so the limit covers the whole chain of redirects and not a single hop.
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
};

// Runs one hop to its end. Success also covers a redirect, a stop by on_data and a truncated body,
// so the caller has to look at t.abort to tell them apart.
base::Status Doer::transfer(CURL* e, CURLM* m, Transfer& t, const Hop& hop) {
  const CurlApi& c = *curl_;
  // Declared before the Remove guard and thus destroyed after it: the handle leaves the multi
  // handle before its header list and multipart body are freed.
  Setup setup(c);
  if (auto st = configure(c, e, t, hop, setup); !st) return base::Fail(fail(hop.url, nullptr, st.error().message()));
  if (c.multi_add_handle(m, e) != CURLM_OK) return base::Fail(fail(hop.url, nullptr, "cannot start transfer"));
  // Takes the handle out on every way out, a rethrown exception included; the next hop could not
  // add it again otherwise.
  struct Remove {
    const CurlApi& c;
    CURLM* m;
    CURL* e;
    ~Remove() { c.multi_remove_handle(m, e); }
  } remove{c, m, e};

  bool ended_by_us = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = c.multi_perform(m, &running);
    if (mc != CURLM_OK) return base::Fail(fail(hop.url, &t, c.multi_strerror(mc)));
    // Tested before the context, so a transfer that has just finished is not thrown away because
    // of a cancellation at the same moment.
    if (running == 0) break;
    if (waker_->fired.load() || ctx_.Done()) {
      t.abort = Abort::Context;
      ended_by_us = true;
      break;
    }
    int wait_ms = 1000;
    const auto now = Clock::now();
    // True when `until` has passed, the transfer then ended for `why`;
    // else the wait ends no later than `until`.
    auto passed = [&](Clock::time_point until, Abort why) {
      if (now >= until) {
        t.abort = why;
        return true;
      }
      // Rounded up, since a remainder below one millisecond would otherwise become a wait of 0 and
      // the loop would spin.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
      return false;
    };
    // Both limits shorten the same wait: with 5 s to the deadline and 200 ms of idle time left, it
    // goes from 1000 to 200 ms. The idle clock starts with the hop and is reset only by bytes of
    // the reply, so connecting and sending count towards it.
    if ((deadline_ && passed(*deadline_, Abort::Timeout)) ||
        (req_.idle_timeout.count() > 0 && passed(t.last_byte + req_.idle_timeout, Abort::Idle))) {
      ended_by_us = true;
      break;
    }
    // A wakeup sent between the check above and this call is not lost: libcurl then makes the poll
    // return at once.
    c.multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }

  CURLcode rc = CURLE_OK;
  if (!ended_by_us) {
    int left = 0;
    // The result of a finished transfer is available only through this queue. A transfer that was
    // broken off has no message, which is why ended_by_us skips it.
    while (CURLMsg* msg = c.multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
    }
  }

  // The reason set on our side comes first: a callback's short count shows up in rc as a mere
  // write error.
  switch (t.abort) {
    case Abort::Context:
    case Abort::Timeout: {
      auto err = stopError(hop.url, &t);
      // The waker may have fired while the context reports no error; the hop must still fail, so
      // it counts as cancelled.
      if (!err) err = fail(hop.url, &t, base::ErrCanceled.message(), &base::ErrCanceled);
      return base::Fail(err);
    }
    case Abort::Idle: {
      // The context may have ended meanwhile: that is the reason then.
      if (auto err = stopError(hop.url, &t)) return base::Fail(err);
      return base::Fail(fail(hop.url, &t,
                             fmt::format("no data from the server for {}", base::FormatDuration(req_.idle_timeout)),
                             &ErrIdle));
    }
    case Abort::Exception:
      std::rethrow_exception(t.exception);
    // Can name max_body because the separate limit for error replies truncates and never leads
    // here.
    case Abort::TooLarge:
      return base::Fail(
          fail(hop.url, &t, fmt::format("response body exceeds {} bytes", req_.max_body), &ErrBodyTooLarge));
    case Abort::Redirect:
    case Abort::Stopped:
    case Abort::Truncated:
      return {};
    case Abort::None:
      break;
  }
  if (rc == CURLE_OK) return {};
  // A transfer that ended on its own may still have raced the context.
  if (auto err = stopError(hop.url, &t)) return base::Fail(err);
  return base::Fail(fail(hop.url, &t, curlReason(c, e, rc, t, hop)));
}

// The scheme as written before the first ":", or "".
std::string_view schemeOf(std::string_view url) {
  size_t i = 0;
  while (i < url.size()) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) break;
    ++i;
  }
  if (i == 0 || i >= url.size() || url[i] != ':') return "";
  return url.substr(0, i);
}

// Checks the whole request before it creates a handle, so a malformed one fails without network
// traffic. Then each turn of the loop sends one hop, until a reply is final.
base::Result<Response> Doer::run() {
  if (!req_.method.empty()) {
    if (auto st = validateMethod(req_.method); !st) return base::Fail(st.error());
  }

  Hop hop;
  hop.method = req_.method.empty() ? "GET" : req_.method;
  hop.url = req_.url;
  // Also applied to redirect targets, so a Location cannot lead to another scheme. On success it
  // fills in h.parsed, which configure and SameOrigin rely on.
  auto checkURL = [&](Hop& h) -> base::Status {
    std::string scheme = base::AsciiLower(schemeOf(h.url));
    if (scheme != "http" && scheme != "https") {
      return base::Fail(
          fail(h.url, nullptr, fmt::format("unsupported protocol scheme {}", base::Quote(schemeOf(h.url)))));
    }
    auto parsed = ParseURL(h.url);
    if (!parsed) return base::Fail(fail(h.url, nullptr, parsed.error().message()));
    if (parsed->host.empty()) return base::Fail(fail(h.url, nullptr, "http: no Host in request URL"));
    h.parsed = std::move(*parsed);
    return {};
  };
  if (auto st = checkURL(hop); !st) return base::Fail(st.error());
  if (auto st = validateHeaders(req_.headers); !st) return base::Fail(fail(hop.url, nullptr, st.error().message()));
  if (req_.multipart) {
    if (auto st = validateMultipart(*req_.multipart); !st) {
      return base::Fail(fail(hop.url, nullptr, st.error().message()));
    }
  }
  if (auto err = ctx_.Err()) return base::Fail(fail(hop.url, nullptr, err.message(), &err));
  // The clock starts here, once for all hops; a timeout of zero sets no deadline.
  if (req_.timeout.count() > 0) deadline_ = Clock::now() + req_.timeout;

  auto loaded = Curl();
  if (!loaded) return base::Fail(fail(hop.url, nullptr, loaded.error().message(), &loaded.error()));
  curl_ = *loaded;
  const CurlApi& c = *curl_;
  std::unique_ptr<CURL, EasyDeleter> easy(c.easy_init(), EasyDeleter{curl_});
  CURLM* multi = c.multi_init();
  if (!easy || !multi) {
    if (multi) c.multi_cleanup(multi);
    return base::Fail(fail(hop.url, nullptr, "cannot create a transfer handle"));
  }
  // Filled in before the callback is registered, since from then on another thread may use them.
  waker_->curl = curl_;
  waker_->multi = multi;
  std::shared_ptr<Waker> waker = waker_;
  uint64_t cb = ctx_.OnDone([waker] {
    // The flag is set before the wakeup, so the loop finds it when the poll returns.
    waker->fired = true;
    std::lock_guard lock(waker->mu);
    if (waker->multi) waker->curl->multi_wakeup(waker->multi);
  });
  // Runs before easy is destroyed, when transfer has already taken the easy handle out. Clearing
  // multi under the lock makes a late callback find null instead of a handle that is being freed.
  struct Cleanup {
    const base::Context& ctx;
    uint64_t cb;
    std::shared_ptr<Waker> waker;
    CURLM* multi;
    ~Cleanup() {
      ctx.RemoveOnDone(cb);
      {
        std::lock_guard lock(waker->mu);
        waker->multi = nullptr;
      }
      waker->curl->multi_cleanup(multi);
    }
  } cleanup{ctx_, cb, waker_, multi};

  const URL origin = hop.parsed;
  for (int redirects = 0;; ++redirects) {
    // A new Transfer for each hop keeps the status, headers and byte count of a redirect out of
    // the final reply.
    Transfer t;
    t.req = &req_;
    // With a maximum of 0 a redirect is not an error: it is returned as the reply itself.
    t.follow_redirects = req_.redirects.max > 0;
    t.waker = waker_.get();
    if (auto st = transfer(easy.get(), multi, t, hop); !st) return base::Fail(st.error());

    if (t.abort == Abort::Redirect) {
      const std::string loc = t.location;
      // With a maximum of 3, the redirects seen at counts 0, 1 and 2 are followed and the next one
      // fails. The message names the address that was not visited.
      if (redirects >= req_.redirects.max) {
        return base::Fail(base::Error::WithPayload(
            fmt::format("{} {}: stopped after {} redirects", op_, base::Quote(StripUserinfo(loc)), req_.redirects.max),
            TransferError{false, t.status}));
      }
      // A relative Location is resolved against the current hop's address, not the first one.
      auto next = ResolveReference(hop.url, loc);
      if (!next) {
        return base::Fail(base::Error::WithPayload(
            fmt::format("{} {}: failed to parse Location header {}: {}", op_, base::Quote(StripUserinfo(hop.url)),
                        base::Quote(loc), next.error().message()),
            TransferError{false, t.status}));
      }
      Hop to;
      to.url = *next;
      if (auto st = checkURL(to); !st) return base::Fail(st.error());
      // 307 and 308 repeat the method. Copying send_body rather than setting it keeps a body
      // dropped by an earlier 303 from coming back. The other codes turn the request into a GET
      // without a body, except that HEAD stays HEAD: a POST answered with 303 continues as GET.
      if (t.status == 307 || t.status == 308) {
        to.method = hop.method;
        to.send_body = hop.send_body;
      } else {
        to.method = (hop.method == "GET" || hop.method == "HEAD") ? hop.method : "GET";
        to.send_body = false;
      }
      // Once the chain has left the first origin, credentials stay behind
      // for the rest of it, also when it comes back.
      to.drop_secrets = hop.drop_secrets || !SameOrigin(origin, to.parsed);
      hop = std::move(to);
      continue;
    }

    // Reached for a complete reply and also for a stopped or truncated one; the two flags tell the
    // caller which it was.
    Response resp;
    resp.status = t.status;
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
    resp.effective_url = StripUserinfo(hop.url);
    resp.truncated = t.abort == Abort::Truncated;
    resp.stopped = t.abort == Abort::Stopped;
    // The same condition under which configure asked for gzip; a caller who set Accept-Encoding
    // keeps both headers, as they describe the raw body it receives.
    if (hop.method != "HEAD" && !hasHeader(req_.headers, "accept-encoding") &&
        base::AsciiEqualFold(resp.Header("content-encoding"), "gzip")) {
      // The body was decoded on arrival; its encoded length no longer applies.
      std::erase_if(resp.headers,
                    [](const auto& h) { return h.first == "content-encoding" || h.first == "content-length"; });
    }
    return resp;
  }
}

}  // namespace

// An exception thrown by on_data or on_progress leaves through this call after the handles are
// released.
base::Result<Response> Do(const base::Context& ctx, const Request& req) { return Doer(ctx, req).run(); }

}  // namespace httpclient
