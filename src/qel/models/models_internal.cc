/*
 * Looks up a model call's variables and words its failures, so that a refused status reads alike
 * whether its body arrived, and is quoted in part, or broke off on the way.
 */
#include "qel/models/models_internal.h"

#include <fmt/format.h>

#include "base/text.h"
#include "httpclient/httpclient.h"

namespace qel::internal {

std::string varOf(const std::map<std::string, std::string>& vars, std::string_view name) {
  auto it = vars.find(std::string(name));
  return it == vars.end() ? std::string() : it->second;
}

std::string varOr(const std::map<std::string, std::string>& vars, std::string_view name, std::string_view fallback) {
  std::string v = varOf(vars, name);
  return base::IsBlank(v) ? std::string(fallback) : v;
}

std::string bodyExcerpt(std::string_view body) {
  std::string_view text = base::TrimSpaceView(body);
  if (text.size() <= kBodyExcerptBytes) return std::string(text);
  // The count is of the trimmed text: a 1,500-byte body with 100 bytes of outer whitespace reports
  // 1400.
  return fmt::format("{}… ({} bytes)", base::CutUTF8(text, kBodyExcerptBytes), text.size());
}

base::Error statusError(int status, std::string_view body) {
  return base::Errorf("model endpoint returned HTTP {}: {}", status, bodyExcerpt(body));
}

base::Error replyFailure(const base::Error& err, std::string_view what) {
  if (!httpclient::InBody(err)) return err;
  const auto* info = err.As<httpclient::TransferError>();
  // A body error without transfer details keeps status 0, which is outside 200 to 299, so it takes
  // the status message below.
  int status = info ? info->status : 0;
  if (status < 200 || status > 299)
    return base::Wrapf(err, "model endpoint returned HTTP {}: (the reply could not be read: {})", status,
                       err.message());
  return base::Wrap(err, "{}", what);
}

}  // namespace qel::internal
