#include "httpclient/urlref.h"

#include "base/text.h"

namespace httpclient {

namespace {

// Which part of a URL a text belongs to; each part escapes differently.
enum class Part { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::kHost || part == Part::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::kPath:
          return c == '?';
        case Part::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kQueryComponent:
          return true;
        case Part::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (part == Part::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

base::Error escapeError(std::string_view s) { return base::Errorf("invalid URL escape {}", base::Quote(s)); }

base::Result<std::string> unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return base::Fail(escapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // In a host only bytes beyond ASCII may be escaped, and "%25" (the
      // percent that introduces an IPv6 zone).
      if (part == Part::kHost && unhex(s[i + 1]) < 8 && esc != "%25") return base::Fail(escapeError(esc));
      if (part == Part::kZone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && shouldEscape(v, Part::kHost)) return base::Fail(escapeError(esc));
      }
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && shouldEscape(c, part)) {
      return base::Fail(base::Errorf("invalid character {} in host name", base::Quote(s.substr(i, 1))));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && part == Part::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escape(std::string_view s, Part part) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, part)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && part == Part::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Whether `s` is a valid escaped form for `part` (net/url's validEncoded).
bool validEncoded(std::string_view s, Part part) {
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (shouldEscape(c, part)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool containsCTL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits a leading "scheme:"; a text without one has no scheme.
base::Status getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail(base::Error::New("missing protocol scheme"));
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  scheme.clear();
  rest = raw;
  return {};
}

base::Result<std::string> parseHost(std::string_view host) {
  if (base::HasPrefix(host, "[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail(base::Error::New("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!validOptionalPort(colon_port)) {
      return base::Fail(base::Errorf("invalid port {} after host", base::Quote(colon_port)));
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      ORVEL_ASSIGN_OR_RETURN(std::string h1, unescape(host.substr(0, zone), Part::kHost));
      ORVEL_ASSIGN_OR_RETURN(std::string h2, unescape(host.substr(zone, close - zone), Part::kZone));
      ORVEL_ASSIGN_OR_RETURN(std::string h3, unescape(host.substr(close), Part::kHost));
      return h1 + h2 + h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!validOptionalPort(colon_port)) {
      return base::Fail(base::Errorf("invalid port {} after host", base::Quote(colon_port)));
    }
  }
  return unescape(host, Part::kHost);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

base::Status parseAuthority(std::string_view authority, URLReference& u) {
  size_t at = authority.rfind('@');
  ORVEL_ASSIGN_OR_RETURN(u.host, parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return base::Fail(base::Error::New("net/url: invalid userinfo"));
  u.has_user = true;
  size_t colon = info.find(':');
  ORVEL_ASSIGN_OR_RETURN(u.user, unescape(info.substr(0, colon), Part::kUserPassword));
  if (colon != std::string_view::npos) {
    u.has_password = true;
    ORVEL_ASSIGN_OR_RETURN(u.password, unescape(info.substr(colon + 1), Part::kUserPassword));
  }
  return {};
}

base::Status setPath(std::string_view p, URLReference& u) {
  ORVEL_ASSIGN_OR_RETURN(u.path, unescape(p, Part::kPath));
  u.raw_path = escape(u.path, Part::kPath) == p ? "" : std::string(p);
  return {};
}

base::Status setFragment(std::string_view f, URLReference& u) {
  ORVEL_ASSIGN_OR_RETURN(u.fragment, unescape(f, Part::kFragment));
  u.raw_fragment = escape(u.fragment, Part::kFragment) == f ? "" : std::string(f);
  return {};
}

base::Result<URLReference> parse(std::string_view raw) {
  if (containsCTL(raw)) return base::Fail(base::Error::New("net/url: invalid control character in URL"));
  URLReference u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  ORVEL_TRY(getScheme(raw, u.scheme, rest));
  u.scheme = base::AsciiLower(u.scheme);

  size_t qmark = rest.find('?');
  if (base::HasSuffix(rest, "?") && qmark == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (qmark != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(qmark + 1));
    rest = rest.substr(0, qmark);
  }

  if (!base::HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:x@y").
      u.opaque = std::string(rest);
      return u;
    }
    // A relative reference whose first segment holds a colon would read
    // as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::Fail(base::Error::New("first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || !base::HasPrefix(rest, "///")) && base::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    ORVEL_TRY(parseAuthority(authority, u));
  } else if (!u.scheme.empty() && base::HasPrefix(rest, "/")) {
    u.omit_host = true;
  }
  ORVEL_TRY(setPath(rest, u));
  return u;
}

// The host and the port of host:port, brackets removed from the host.
std::pair<std::string, std::string> splitHostPort(std::string_view host_port) {
  std::string_view host = host_port, port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (base::HasPrefix(host, "[") && base::HasSuffix(host, "]")) host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

}  // namespace

base::Result<URLReference> ParseURLReference(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  auto u = parse(rest);
  if (!u) return base::Fail(base::Wrap(u.error(), "parse {}", base::Quote(rest)));
  if (hash == std::string_view::npos || hash + 1 == text.size()) return u;
  if (auto st = setFragment(text.substr(hash + 1), *u); !st) {
    return base::Fail(base::Wrap(st.error(), "parse {}", base::Quote(text)));
  }
  return u;
}

std::string URLReference::Hostname() const { return splitHostPort(host).first; }

std::string URLReference::Port() const { return splitHostPort(host).second; }

std::string URLReference::EscapedPath() const {
  if (!raw_path.empty() && validEncoded(raw_path, Part::kPath)) {
    auto p = unescape(raw_path, Part::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return escape(path, Part::kPath);
}

std::string URLReference::EscapedFragment() const {
  if (!raw_fragment.empty() && validEncoded(raw_fragment, Part::kFragment)) {
    auto f = unescape(raw_fragment, Part::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return escape(fragment, Part::kFragment);
}

std::string URLReference::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!(omit_host && host.empty() && !has_user)) {
        if (!host.empty() || !path.empty() || has_user) out += "//";
        if (has_user) {
          out += escape(user, Part::kUserPassword);
          if (has_password) {
            out += ':';
            out += escape(password, Part::kUserPassword);
          }
          out += '@';
        }
        if (!host.empty()) out += escape(host, Part::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A first segment with a colon would read as a scheme.
      if (std::string_view(p).substr(0, p.find('/')).find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> URLReference::QueryPairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), Part::kQueryComponent);
    if (!key) continue;
    auto value =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Part::kQueryComponent);
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace httpclient
