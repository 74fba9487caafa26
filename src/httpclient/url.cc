#include "httpclient/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "httpclient/global_internal.h"

namespace httpclient {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

struct URLHandle {
  CURLU* h = curl_url();
  ~URLHandle() { curl_url_cleanup(h); }
  URLHandle() = default;
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;
};

// Reads one part; a part the URL lacks reads as empty.
std::string getPart(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(h, part, &v, flags) != CURLUE_OK || !v) return "";
  std::string s(v);
  curl_free(v);
  return s;
}

base::Error urlError(std::string_view url, CURLUcode code) {
  return base::Errorf("parse {}: {}", base::Quote(StripUserinfo(url)), curl_url_strerror(code));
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
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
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
  ensureGlobalInit();
  URLHandle u;
  if (!u.h) return base::Fail(base::Errorf("parse {}: out of memory", base::Quote(StripUserinfo(url))));
  std::string text(url);
  auto rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Fail(urlError(url, rc));
  URL out;
  out.scheme = base::AsciiLower(getPart(u.h, CURLUPART_SCHEME));
  out.user = getPart(u.h, CURLUPART_USER);
  out.password = getPart(u.h, CURLUPART_PASSWORD);
  out.host = base::AsciiLower(getPart(u.h, CURLUPART_HOST));
  std::string port = getPart(u.h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.empty() ? 0 : std::atoi(port.c_str());
  out.path = getPart(u.h, CURLUPART_PATH);
  out.query = getPart(u.h, CURLUPART_QUERY);
  return out;
}

base::Result<std::string> ResolveReference(std::string_view base_url, std::string_view ref) {
  ensureGlobalInit();
  URLHandle u;
  if (!u.h) return base::Fail(base::Errorf("parse {}: out of memory", base::Quote(ref)));
  std::string b(base_url);
  auto rc = curl_url_set(u.h, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Fail(urlError(base_url, rc));
  // The same flags with which libcurl itself follows a Location: spaces and
  // bytes above 0x7f are percent-encoded, existing escapes stay as sent.
  std::string r(ref);
  rc = curl_url_set(u.h, CURLUPART_URL, r.c_str(),
                    CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return base::Fail(base::Errorf("parse {}: {}", base::Quote(ref), curl_url_strerror(rc)));
  std::string out = getPart(u.h, CURLUPART_URL);
  if (out.empty()) return base::Fail(base::Errorf("parse {}: cannot resolve", base::Quote(ref)));
  return out;
}

bool SameOrigin(const URL& a, const URL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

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
