/*
 * Holds the parts of a request and reply that need no network: building multipart forms, looking
 * up reply headers, and checking methods, header fields and form parts. The validate functions
 * return the first problem they find, with the offending name quoted, and change nothing. They
 * share a few small character tests, which decide what may be written into a request.
 */
#include "base/text.h"
#include "httpclient/request_internal.h"

namespace httpclient {

const base::Error ErrTimeout = base::Error::New("request time-out exceeded");
const base::Error ErrBodyTooLarge = base::Error::New("response body too large");
const base::Error ErrIdle = base::Error::New("no data from the server in time");

bool InBody(const base::Error& err) {
  // An error without a TransferError gives a null pointer here, and so counts as not in the body.
  auto* t = err.As<TransferError>();
  return t && t->in_body;
}

Multipart& Multipart::Field(std::string name, std::string value) {
  // The empty filename is what marks the part as a plain field.
  parts.push_back(MultipartPart{std::move(name), std::move(value), "", ""});
  return *this;
}

Multipart& Multipart::File(std::string name, std::string filename, std::string content_type, std::string data) {
  // The data comes last in the parameters but second in the struct, so the order differs on
  // purpose.
  parts.push_back(MultipartPart{std::move(name), std::move(data), std::move(filename), std::move(content_type)});
  return *this;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Stops at the first match; HeaderValues is the one to use for a header that may be repeated,
    // such as Set-Cookie.
    if (base::AsciiEqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Response::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (base::AsciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

namespace {

// RFC 7230 tchar.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Field values may hold tab, visible characters and bytes above 0x7f, but
// no other control character (a CR or LF would start a new header).
bool isFieldValue(std::string_view s) {
  // The bytes are read as unsigned; as signed chars, those above 0x7f would be negative and fail
  // the test against 0x20. An empty value passes.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The length 3 is given because the set contains a NUL, where a plain C string would end.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

}  // namespace

bool ValidHeaderName(std::string_view name) { return isToken(name); }

base::Status validateMethod(std::string_view method) {
  if (!isToken(method)) return base::Fail(base::Errorf("net/http: invalid method {}", base::Quote(method)));
  return {};
}

base::Status validateHeaders(const Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (!isToken(k)) return base::Fail(base::Errorf("net/http: invalid header field name {}", base::Quote(k)));
    if (!isFieldValue(v)) {
      return base::Fail(base::Errorf("net/http: invalid header field value for {}", base::Quote(k)));
    }
  }
  return {};
}

base::Status validateMultipart(const Multipart& form) {
  for (const auto& p : form.parts) {
    // A part must have a name, whereas an empty file name or content type passes the checks below.
    if (p.name.empty() || hasLineBreakOrNul(p.name)) {
      return base::Fail(base::Errorf("multipart: invalid field name {}", base::Quote(p.name)));
    }
    if (hasLineBreakOrNul(p.filename)) {
      return base::Fail(base::Errorf("multipart: invalid file name {}", base::Quote(p.filename)));
    }
    if (!isFieldValue(p.content_type)) {
      return base::Fail(base::Errorf("multipart: invalid content type {}", base::Quote(p.content_type)));
    }
  }
  return {};
}

std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  // Only the first character keeps its case, so "DELETE" becomes "Delete". An empty method reads
  // as "Get".
  std::string op(1, method[0]);
  op += base::AsciiLower(method.substr(1));
  return op;
}

bool isSecretHeader(std::string_view name, const std::vector<std::string>& extra) {
  // Host belongs here although it is no credential: it names the old origin and would be wrong at
  // the new one.
  static const char* const always[] = {"authorization", "proxy-authorization", "cookie",
                                       "cookie2",       "www-authenticate",    "host"};
  for (const char* s : always) {
    if (base::AsciiEqualFold(name, s)) return true;
  }
  for (const auto& s : extra) {
    if (base::AsciiEqualFold(name, s)) return true;
  }
  return false;
}

}  // namespace httpclient
