// Helpers shared by the store client's files (and their tests): the
// payload of a refusal in the server's words, the reply decoder over the
// record readers, and the escapes of the store's paths.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "qel/store/store_client.h"
#include "qel/store/store_records_internal.h"

namespace qel {

// The error of a reply that the server refused in its own words. Reached
// through the chain with `err.As<responseError>()`.
struct responseError {
  std::string path;  // the request path, e.g. "/v1/agents/push"
  int status = 0;    // the HTTP status
  std::string msg;   // the server's error text
};

// A ReplyDecoder that decodes the body into `out` (which must outlive the
// call). Go's rules: unknown keys ignored, wrong types refused.
template <typename T>
ReplyDecoder Into(T& out) {
  return [&out](std::string_view body) -> base::Status {
    auto doc = base::ParseOrdered(body);
    if (!doc) return base::Fail(doc.error());
    return decodeJSON(*doc, out);
  };
}

// The trimmed "error" text of a {"error": text} body, else "".
std::string serverError(std::string_view body);

// The percent-encodings of the store's paths: a reference or id as one
// path segment ("/" as %2F, space as %20), and as a form query value
// ("/" as %2F, space as "+").
std::string escapePathSegment(std::string_view s);
std::string escapeQueryValue(std::string_view s);

}  // namespace qel
