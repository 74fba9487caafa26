// The three request shapes of the media calls.
#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "base/text.h"
#include "httpclient/httpclient.h"
#include "qel/models/media_internal.h"
#include "qel/models/models_internal.h"

namespace qel::internal {

// Carries no "orvel master ..." prefix: the converter steps wrap it with their own, and
// TranscribeAudio returns it as it is.
const base::Error errNoModelEndpoint = base::Error::New(
    "no model endpoint configured (set a local model or BYOK key in the Vault so OPENAI_BASE_URL is set)");

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(120);

// All three request shapes end here. The caller fills in the body and any content headers; this
// adds method, address, key, limits and deadline, then checks the outcome in the order transport
// error, status, size.
base::Result<std::string> post(const base::Context& ctx, const Env& env, std::string_view path, httpclient::Request req,
                               int64_t limit) {
  // Paths begin with '/', so trailing slashes are cut to avoid a doubled one. A value made of
  // slashes alone, such as "//", becomes empty and counts as no endpoint.
  const std::string base_url = base::TrimRight(varOf(env, "OPENAI_BASE_URL"), '/');
  if (base_url.empty()) return base::Fail(errNoModelEndpoint);
  req.method = "POST";
  req.url = base_url + std::string(path);
  const std::string key = varOf(env, "OPENAI_API_KEY");
  // Appended rather than assigned, because jsonRequest has already put Content-Type in the list.
  // With an empty key the header is left out, which suits local endpoints that need none.
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  // The key travels in a header: a redirect could hand it to another host.
  req.redirects = httpclient::RedirectPolicy::None();
  req.max_error_body = kErrorBodyBytes;
  std::string body;
  bool over = false;
  req.on_data = [&](std::string_view piece) {
    // Tested before appending, so the body cannot grow past the limit. A reply of exactly `limit`
    // bytes is accepted; one more byte sets the flag and stops the transfer.
    if (static_cast<int64_t>(body.size() + piece.size()) > limit) {
      over = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kCallTimeout);
  // Runs the cancel function on every way out, early returns included, so the timeout does not
  // outlive the call.
  base::ScopedCancel done(cancel);
  auto resp = httpclient::Do(call_ctx, req);
  if (!resp) return base::Fail(replyFailure(resp.error(), "read model reply"));
  // With redirects off, a 302 also ends here as an error.
  if (resp->status < 200 || resp->status > 299) return base::Fail(statusError(resp->status, resp->body));
  // Stopping from on_data does not by itself make the call fail, so without this test a truncated
  // body would be returned as a complete reply.
  if (over) return base::Fail(base::Errorf("read model reply: the reply is larger than {} bytes", limit));
  return body;
}

base::Result<base::OrderedJson> decodeReply(base::Result<std::string> body) {
  if (!body) return base::Fail(body.error());
  auto doc = base::ParseOrdered(*body);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "decode model response"));
  return std::move(*doc);
}

// Assigns the header list, so it has to run before post appends the Authorization header.
httpclient::Request jsonRequest(const base::OrderedJson& request) {
  httpclient::Request req;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::Marshal(request);
  return req;
}

}  // namespace

base::Result<base::OrderedJson> openAIPostJSON(const base::Context& ctx, const Env& env, std::string_view path,
                                               const base::OrderedJson& request) {
  return decodeReply(post(ctx, env, path, jsonRequest(request), kJSONReplyBytes));
}

base::Result<base::OrderedJson> openAIPostMultipart(const base::Context& ctx, const Env& env, std::string_view path,
                                                    const std::map<std::string, std::string>& fields,
                                                    const std::string& file_field, const std::string& file_name,
                                                    const std::string& file) {
  httpclient::Request req;
  httpclient::Multipart form;
  // The map yields the fields in key order. No Content-Type is set here, since the multipart
  // header needs the boundary that the client chooses.
  for (const auto& [name, value] : fields) form.Field(name, value);
  form.File(file_field, file_name, "application/octet-stream", file);
  req.multipart = std::move(form);
  return decodeReply(post(ctx, env, path, std::move(req), kJSONReplyBytes));
}

base::Result<std::string> openAIPostRaw(const base::Context& ctx, const Env& env, std::string_view path,
                                        const base::OrderedJson& request) {
  return post(ctx, env, path, jsonRequest(request), kRawReplyBytes);
}

}  // namespace qel::internal
