#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/record.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/url.h"
#include "qel/vault/endpoints.h"
#include "qel/vault/endpoints_internal.h"
#include "qel/vault/vault_internal.h"

namespace qel {

namespace {

// The reply of GET /models: {"data": [{"id": "..."}, ...]}.
struct modelRow {
  std::string ID;
};
struct modelList {
  std::vector<modelRow> Data;
};

template <typename V, typename R>
void visitModelRow(V& v, R& r) {
  v("id", r.ID);
}
template <typename V, typename R>
void visitModelList(V& v, R& r) {
  v("data", r.Data);
}

BASE_JSON_RECORD(modelRow, visitModelRow)
BASE_JSON_RECORD(modelList, visitModelList)

}  // namespace

std::string httpStatusText(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", code, reason);
  return std::to_string(status);
}

base::Result<std::vector<std::string>> pingLocalModel(const base::Context& ctx, std::string_view base_url,
                                                      std::string_view api_key, std::chrono::milliseconds limit) {
  std::string base = base::TrimSpace(base_url);
  if (auto s = validateLocalEndpoint(base); !s) return base::Fail(s.error());
  httpclient::Request req;
  req.method = "GET";
  req.url = base::TrimRight(base, '/') + "/models";
  std::string key = base::TrimSpace(api_key);
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  req.timeout = limit;
  req.max_body = kPingMaxBody;
  req.truncate_body = true;  // the rest of a larger reply is ignored
  int status = 0;
  std::string body;
  auto resp = httpclient::Do(ctx, req);
  if (resp) {
    status = resp->status;
    body = std::move(resp->body);
  } else if (httpclient::InBody(resp.error())) {
    // The reply arrived and its body broke off: what was read is ignored.
    status = resp.error().As<httpclient::TransferError>()->status;
  } else {
    return base::Fail(base::Wrapf(resp.error(), "qel: couldn't reach {} — is your local model server running? ({})",
                                  httpclient::StripUserinfo(base), resp.error().message()));
  }
  if (status >= 400)
    return base::Fail(base::Errorf("qel: {} returned {}", httpclient::StripUserinfo(req.url), httpStatusText(status)));
  std::vector<std::string> ids;
  auto list = base::DecodeObjectText<modelList>(body, "modelList");
  if (!list) return ids;  // not the expected JSON: reachable, no models named
  for (const auto& row : list->Data) {
    std::string id = base::TrimSpace(row.ID);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

base::Result<std::vector<std::string>> PingLocalModel(const base::Context& ctx, std::string_view base_url,
                                                      std::string_view api_key) {
  return pingLocalModel(ctx, base_url, api_key, kPingTimeout);
}

}  // namespace qel
