// The one HTTP client of the program: every outgoing request goes through
// Do. It follows redirects itself so that credentials never travel to
// another origin, ends with the caller's context or the request's own
// time-out, caps or streams the reply body, and reports a reply body that
// was cut short as an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/url.h"

namespace httpclient {

// The request's own time-out passed (not the caller's context deadline,
// which gives base::ErrDeadline).
extern const base::Error ErrTimeout;
// The reply body passed Request::max_body.
extern const base::Error ErrBodyTooLarge;
// Nothing arrived for Request::idle_timeout.
extern const base::Error ErrIdle;

// The payload of every error Do returns once a request was attempted:
// whether the failure came while reading the reply body (after the status
// and headers had arrived) and the status of that reply.
struct TransferError {
  bool in_body = false;
  int status = 0;  // 0 when no reply header had arrived
};

// True when `err` carries a TransferError with in_body set.
bool InBody(const base::Error& err);

// Whether `name` can be sent as a header's name: one or more token
// characters (letters, digits and !#$%&'*+-.^_`|~). Do refuses a request
// with any other.
bool ValidHeaderName(std::string_view name);

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body. A part with a filename is a file
// (content type "application/octet-stream" unless given); one without is a
// plain field.
struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;
  std::string content_type;
};

struct Multipart {
  std::vector<MultipartPart> parts;

  Multipart& Field(std::string name, std::string value);
  Multipart& File(std::string name, std::string filename, std::string content_type, std::string data);
};

// How many redirects Do follows; with 0 a 3xx reply is returned as it is.
struct RedirectPolicy {
  int max = 10;
  static RedirectPolicy None() { return RedirectPolicy{0}; }
  static RedirectPolicy Follow(int max = 10) { return RedirectPolicy{max}; }
};

// How much of a 2xx reply body has arrived, and its whole length: the
// Content-Length, or -1 when the reply declares none (or it was encoded
// for transport, so the length counts other bytes).
using ProgressFunc = std::function<void(int64_t received, int64_t total)>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. A header with an empty value is sent empty. No
  // Accept header is sent unless it is one of them.
  Headers headers;
  // Headers that must not follow a redirect to another origin, beyond the
  // ones that always stay behind: Authorization, Proxy-Authorization,
  // Cookie, Cookie2 and WWW-Authenticate. Names in any letter case.
  std::vector<std::string> secret_headers;
  std::string body;
  // When set, the body is multipart/form-data made from it and `body` is
  // not used.
  std::optional<Multipart> multipart;
  // The whole call, redirects and reply body included; 0 means no limit of
  // its own (the context still applies). Passing it fails with ErrTimeout.
  std::chrono::milliseconds timeout{0};
  // The longest wait for the next byte of the reply (its headers or its
  // body), counted from the start of each hop and again after every piece
  // that arrives; 0 means none. Passing it fails with ErrIdle ("no data
  // from the server for 2m0s"). For a stream that may pause but must not
  // go silent.
  std::chrono::milliseconds idle_timeout{0};
  // The most reply body bytes accepted; -1 means no limit. One byte more
  // fails with ErrBodyTooLarge, or with `truncate_body` ends the transfer
  // with the first max_body bytes and Response::truncated set.
  int64_t max_body = -1;
  bool truncate_body = false;
  RedirectPolicy redirects;
  // Streaming: receives the body of a 2xx reply piece by piece as it
  // arrives, on the calling thread; Response::body stays empty. Returning
  // false ends the transfer early with success and Response::stopped set.
  // Bodies of other statuses are collected in Response::body as usual.
  std::function<bool(std::string_view chunk)> on_data;
  // With on_data: the most body bytes collected for a reply that is not
  // streamed (a status outside 2xx), in place of max_body; the rest is
  // dropped and Response::truncated set. -1 leaves max_body in charge.
  int64_t max_error_body = -1;
  // Called on the calling thread after each piece of a 2xx reply body
  // (streamed or collected) with the bytes received so far.
  ProgressFunc on_progress;
  // A PEM file of certificate authorities to trust in place of the
  // system's; empty means the system's.
  std::string ca_file;
};

struct Response {
  int status = 0;
  // Names in lower case, in the order received.
  Headers headers;
  std::string body;
  // Where the request ended after redirects, without user:password.
  std::string effective_url;
  bool truncated = false;  // the body was cut at max_body (truncate_body)
  bool stopped = false;    // on_data returned false

  // The first value of the header `name` (any letter case), or "".
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// Sends `req` and reads the reply. Statuses are not errors; errors are
// transport failures, time-outs, cancellation, a body past its cap and a
// body that ended before its declared length. Before the reply headers
// arrive an error reads `Get "URL": reason`; while the body is read it
// reads as the reason alone ("unexpected EOF", "context canceled"). A
// cancelled context gives an error that is base::ErrCanceled, a passed
// context deadline base::ErrDeadline, the request's own time-out
// ErrTimeout. Requests with body are sent without "Expect: 100-continue".
base::Result<Response> Do(const base::Context& ctx, const Request& req);

}  // namespace httpclient
