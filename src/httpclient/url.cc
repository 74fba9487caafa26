#include "httpclient/url.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "httpclient/libcurl_internal.h"

namespace httpclient {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

struct URLHandle {
  const CurlApi& c;
  CURLU* h = c.url();
  explicit URLHandle(const CurlApi& api) : c(api) {}
  ~URLHandle() { c.url_cleanup(h); }
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;
};

// Reads one part; a part the URL lacks reads as empty.
std::string getPart(const URLHandle& u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (u.c.url_get(u.h, part, &v, flags) != CURLUE_OK || !v) return "";
  std::string s(v);
  u.c.free(v);
  return s;
}

base::Error urlError(const CurlApi& c, std::string_view url, CURLUcode code) {
  return base::Errorf("parse {}: {}", base::Quote(StripUserinfo(url)), c.url_strerror(code));
}

}  // namespace

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

base::Result<URL> ParseURL(std::string_view url) {
  auto curl = Curl();
  if (!curl) return base::Fail(base::Wrap(curl.error(), "parse {}", base::Quote(StripUserinfo(url))));
  const CurlApi& c = **curl;
  URLHandle u(c);
  if (!u.h) return base::Fail(base::Errorf("parse {}: out of memory", base::Quote(StripUserinfo(url))));
  std::string text(url);
  auto rc = c.url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Fail(urlError(c, url, rc));
  URL out;
  out.scheme = base::AsciiLower(getPart(u, CURLUPART_SCHEME));
  out.user = getPart(u, CURLUPART_USER);
  out.password = getPart(u, CURLUPART_PASSWORD);
  out.host = base::AsciiLower(getPart(u, CURLUPART_HOST));
  std::string port = getPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.empty() ? 0 : std::atoi(port.c_str());
  out.path = getPart(u, CURLUPART_PATH);
  out.query = getPart(u, CURLUPART_QUERY);
  return out;
}

base::Result<std::string> ResolveReference(std::string_view base_url, std::string_view ref) {
  auto curl = Curl();
  if (!curl) return base::Fail(base::Wrap(curl.error(), "parse {}", base::Quote(ref)));
  const CurlApi& c = **curl;
  URLHandle u(c);
  if (!u.h) return base::Fail(base::Errorf("parse {}: out of memory", base::Quote(ref)));
  std::string b(base_url);
  auto rc = c.url_set(u.h, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Fail(urlError(c, base_url, rc));
  // The same flags with which libcurl itself follows a Location: spaces and
  // bytes above 0x7f are percent-encoded, existing escapes stay as sent.
  std::string r(ref);
  rc = c.url_set(u.h, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return base::Fail(base::Errorf("parse {}: {}", base::Quote(ref), c.url_strerror(rc)));
  std::string out = getPart(u, CURLUPART_URL);
  if (out.empty()) return base::Fail(base::Errorf("parse {}: cannot resolve", base::Quote(ref)));
  return out;
}

bool SameOrigin(const URL& a, const URL& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

std::string StripUserinfo(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

}  // namespace httpclient
