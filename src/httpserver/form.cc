/*
 * Turns a raw query string into key and value lists, and back. ParseQuery cuts the text into pairs
 * while it is still escaped, then decodes each half through QueryUnescape and stores it with
 * Values::Add. Both public decoders share one loop and differ only in how they treat "+". Encode
 * flattens the map into pairs and leaves the escaping to httpclient.
 */
#include "httpserver/form.h"

#include <utility>

#include "httpclient/url.h"

namespace httpserver {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // A digit past the end counts as -1, so a cut-off escape such as "%4" fails like a wrong
      // digit. For "%32" the digits give 3 * 16 + 2 = 50, the character "2".
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return base::Fail(base::Errorf("invalid URL escape \"{}\"", bad));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// All returns a reference, so an absent key needs an empty vector that outlives the call.
const std::vector<std::string>& noValues() {
  static const std::vector<std::string> none;
  return none;
}

}  // namespace

base::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
base::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

const std::vector<std::string>& Values::All(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? noValues() : it->second;
}

void Values::Add(std::string key, std::string value) { values_[std::move(key)].push_back(std::move(value)); }

void Values::Set(std::string key, std::string value) { values_[std::move(key)] = {std::move(value)}; }

void Values::Del(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

std::string Values::Encode() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, vs] : values_) {
    for (const auto& v : vs) pairs.emplace_back(k, v);
  }
  return httpclient::EncodeQuery(std::move(pairs));
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery out;
  while (!raw.empty()) {
    std::string_view pair = raw;
    size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    if (pair.find(';') != std::string_view::npos) {
      // Only the first problem is kept; parsing goes on with the next pair.
      if (!out.err) out.err = base::Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c". An escaped "%3D" or
    // "%26" is decoded later and stays data.
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    if (!k) {
      if (!out.err) out.err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!out.err) out.err = v.error();
      continue;
    }
    // Reached only when both halves decoded, so a bad value leaves no trace of its key.
    out.values.Add(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace httpserver
