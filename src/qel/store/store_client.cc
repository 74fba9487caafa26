/*
 * Sends the store's requests and sorts their outcomes into errors that a caller can test with Is
 * or show to a person. Both request paths check BaseURL, build on baseRequest so that limits,
 * redirects and token agree, and then tell apart a reply read whole, a body that broke off and no
 * reply. The JSON path puts the server's words into the error, and ErrorMessage and ErrorStatus
 * take them out again, so the text written there must keep the form that is searched for here.
 */
#include "qel/store/store_client.h"

#include "base/text.h"
#include "crypto/sha256.h"
#include "httpclient/httpclient.h"
#include "httpclient/url.h"
#include "qel/store/store_internal.h"

namespace qel {

const base::Error ErrServerRefused =
    base::Error::New("qel: the server refused this (sign in again with `orvel login` if your session has ended)");
const base::Error ErrNotFound = base::Error::New("qel: not found");
const base::Error ErrAgentRefRequired = base::Error::New("qel: an agent reference (owner/name) is required");

namespace {

const base::Error errNoServerURL = base::Error::New("qel: no server URL configured");

// The status of a reply whose body failed to arrive whole, or 0.
int statusOf(const base::Error& err) {
  // A 0 passes for success with neither caller: sendJSON tests for 200 to 299 and checkStatus
  // accepts only 200.
  auto* t = err.As<httpclient::TransferError>();
  return t ? t->status : 0;
}

httpclient::Request baseRequest(const Client& c, std::string_view method, std::string url) {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.timeout = c.HTTP.Timeout;
  req.redirects = httpclient::RedirectPolicy::Follow(c.HTTP.MaxRedirects);
  req.ca_file = c.HTTP.CAFile;
  if (!c.Token.empty()) req.headers.emplace_back("Authorization", "Bearer " + c.Token);
  return req;
}

// `msg` is formatted into the text before it is moved into the payload; the other way round the
// message could lose it. The payload is what ErrorMessage and ErrorStatus still find after further
// wraps.
base::Error newResponseError(std::string_view path, int status, std::string msg) {
  std::string text = fmt::format("qel: {} returned {}: {}", path, status, msg);
  return base::Error::WithPayload(std::move(text), responseError{std::string(path), status, std::move(msg)});
}

}  // namespace

std::string escapePathSegment(std::string_view s) { return httpclient::PathEscape(s); }
std::string escapeQueryValue(std::string_view s) { return httpclient::QueryEscape(s); }

Client NewClient(const Config& cfg) {
  Client c;
  c.BaseURL = cfg.ServerURL();
  c.Token = base::TrimSpace(cfg.Token);
  return c;
}

base::Status Client::sendJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                              bool tokenRequired, const std::optional<base::OrderedJson>& body,
                              const ReplyDecoder& reply) const {
  // The address comes first, so a client with neither address nor token reports the missing
  // address.
  if (BaseURL.empty()) return base::Fail(errNoServerURL);
  if (tokenRequired && Token.empty()) return base::Fail(ErrNotSignedIn);
  std::string encoded;
  if (body) {
    try {
      encoded = base::Marshal(*body);
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("qel: encode request: {}", e.what()));
    }
  }
  // Parsed only to refuse a malformed address early; the request takes the string itself.
  auto target = httpclient::ParseURL(BaseURL + std::string(path));
  if (!target) return base::Fail(base::Wrap(target.error(), "qel: build request"));

  httpclient::Request req = baseRequest(*this, method, BaseURL + std::string(path));
  req.headers.emplace_back("Accept", "application/json");
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(encoded);
  }
  // What lies past the cap is not read; a cut JSON body then fails to
  // decode.
  req.max_body = MaxJSONReplyBytes;
  req.truncate_body = true;

  int status = 0;
  std::string data;
  auto resp = httpclient::Do(ctx, req);
  if (resp) {
    status = resp->status;
    data = std::move(resp->body);
  } else if (httpclient::InBody(resp.error())) {
    // `data` stays empty on this branch, so a 403 cut short becomes plain ErrServerRefused,
    // without the words that had arrived.
    status = statusOf(resp.error());
    // A success whose body did not arrive whole must not pass for an empty
    // success; for a failure status the status alone decides.
    if (status >= 200 && status <= 299) return base::Fail(base::Wrap(resp.error(), "qel: read {} response", path));
  } else {
    return base::Fail(base::Wrap(resp.error(), "qel: request {}", path));
  }

  if (status >= 200 && status <= 299) {
    if (reply && !base::IsBlank(data)) {
      if (auto s = reply(data); !s) return base::Fail(base::Wrap(s.error(), "qel: decode {} response", path));
    }
    return {};
  }
  if (status == 401 || status == 403) {
    std::string text = serverError(data);
    if (text.empty()) return base::Fail(ErrServerRefused);
    // The refusal text is repeated in front because ErrorMessage finds the server's words by
    // exactly this prefix.
    return base::Fail(base::Wrapf(ErrServerRefused, "{}: {}", ErrServerRefused, text));
  }
  // Decided before the body is looked at, so an "error" text sent with a 404 is dropped.
  if (status == 404) return base::Fail(ErrNotFound);
  if (std::string text = serverError(data); !text.empty()) return base::Fail(newResponseError(path, status, text));
  // No responseError is attached here, so ErrorStatus gives 0 and the body shows only in the
  // message.
  return base::Fail(base::Errorf("qel: {} returned {}: {}", path, status, base::TrimSpace(data)));
}

base::Status Client::getJSON(const base::Context& ctx, std::string_view path, bool tokenRequired,
                             const ReplyDecoder& reply) const {
  return sendJSON(ctx, "GET", path, tokenRequired, std::nullopt, reply);
}

base::Status Client::postJSON(const base::Context& ctx, std::string_view path, bool tokenRequired,
                              const base::OrderedJson& body, const ReplyDecoder& reply) const {
  return sendJSON(ctx, "POST", path, tokenRequired, body, reply);
}

base::Result<BundleDownload> Client::DownloadBundle(const base::Context& ctx, std::string_view agentID) const {
  if (BaseURL.empty()) return base::Fail(errNoServerURL);
  // Escaped so that a "/" in the id cannot start a new segment: "ag 1/x" becomes "ag%201%2Fx".
  std::string url = BaseURL + "/v1/store/agents/" + escapePathSegment(agentID) + "/bundle";
  auto target = httpclient::ParseURL(url);
  if (!target) return base::Fail(base::Wrap(target.error(), "qel: build request"));
  httpclient::Request req = baseRequest(*this, "GET", std::move(url));
  // No truncation is asked for, unlike in sendJSON: a bundle over the limit has to fail, not
  // arrive as a prefix.
  req.max_body = MaxBundleBytes;
  req.on_progress = HTTP.BundleProgress;

  // Other 2xx codes fail too: a 206, for one, brings only part of a bundle.
  auto checkStatus = [&](int status) -> base::Status {
    if (status == 404) return base::Fail(base::Errorf("qel: agent {} has no downloadable release", agentID));
    if (status == 429)
      return base::Fail(
          base::Error::New("qel: the store is rate limiting downloads from this address; try again in a minute"));
    if (status != 200) return base::Fail(base::Errorf("qel: bundle download returned {}", status));
    return {};
  };

  auto resp = httpclient::Do(ctx, req);
  if (!resp) {
    const base::Error& err = resp.error();
    if (!httpclient::InBody(err)) return base::Fail(base::Wrap(err, "qel: request bundle"));
    // The status decides first, as it does for a reply read whole.
    ORVEL_TRY(checkStatus(statusOf(err)));
    if (err.Is(httpclient::ErrBodyTooLarge))
      return base::Fail(base::Wrapf(err, "qel: bundle exceeds {} bytes", MaxBundleBytes));
    return base::Fail(base::Wrap(err, "qel: read bundle"));
  }
  ORVEL_TRY(checkStatus(resp->status));
  if (static_cast<int64_t>(resp->body.size()) > MaxBundleBytes)
    return base::Fail(base::Errorf("qel: bundle exceeds {} bytes", MaxBundleBytes));

  BundleDownload out;
  // Hashed from the received bytes before they are moved into `out`. The declared digest is
  // compared without regard to case, and a reply that declares none skips the comparison.
  out.SHA256 = crypto::Sha256Hex(resp->body);
  std::string declared = base::TrimSpace(resp->Header("X-Bundle-SHA256"));
  if (!declared.empty() && !base::EqualFold(declared, out.SHA256))
    return base::Fail(
        base::Errorf("qel: bundle integrity check failed (server declared {}, received {})", declared, out.SHA256));
  out.Data = std::move(resp->body);
  return out;
}

// Gives "" unless the body is a JSON object whose "error" is a string with more than blanks in it,
// so {"error":5} counts as no words.
std::string serverError(std::string_view body) {
  auto doc = base::Parse(body);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("error");
  if (it == doc->end() || !it->is_string()) return "";
  return base::TrimSpace(it->get<std::string>());
}

std::string ErrorMessage(const base::Error& err) {
  if (!err) return "";
  if (err.Is(ErrServerRefused)) {
    std::string prefix = ErrServerRefused.message() + ": ";
    // Outer wraps put their own text in front, so the search goes inward to the link that starts
    // with the prefix. From "qel: whoami: ..." it steps to sendJSON's error and returns "session
    // expired".
    for (base::Error e = err; e; e = e.Unwrap()) {
      if (base::HasPrefix(e.message(), prefix)) return e.message().substr(prefix.size());
    }
    return "The store refused this.";
  }
  if (auto* re = err.As<responseError>()) return re->msg;
  return "";
}

int ErrorStatus(const base::Error& err) {
  if (auto* re = err.As<responseError>()) return re->status;
  return 0;
}

}  // namespace qel
