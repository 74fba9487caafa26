/*
 * Formats a status code with its reason phrase, or alone when that is empty.
 */
#include "adapters/mcp/mcp_internal.h"
#include "base/net.h"

namespace adapters::mcp {

std::string statusText(int code) {
  std::string_view reason = base::ReasonPhrase(code);
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

}  // namespace adapters::mcp
