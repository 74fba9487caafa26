#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/net.h"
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
  std::string_view reason = base::ReasonPhrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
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
