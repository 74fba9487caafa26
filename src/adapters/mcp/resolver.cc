#include <algorithm>

#include "adapters/mcp/mcp.h"
#include "adapters/mcp/mcp_internal.h"
#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/url.h"
#include "httpclient/urlref.h"
#include "mcpoauth/mcpoauth.h"
#include "security/egress/egress.h"

namespace adapters::mcp {

namespace {

ToolResponse refusal(std::string error) { return ToolResponse{false, "", std::move(error)}; }

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The body of a reply that is not a tool response, as raw JSON: JSON as
// it came (compacted), anything else as a JSON string, so that the answer
// is always valid JSON.
std::string bodyAsData(std::string_view body) {
  if (body.empty()) return "";
  if (auto compact = base::Compact(body)) return *compact;
  return base::Marshal(base::Json(std::string(body)));
}

// A transfer error's text without the request's address in front
// ("Post \"http://...\": reason" gives "reason"; a redirect names the
// address it went to), so that the agent that made the call does not learn
// where the server is.
// A connection failure names the address it dialled ("dial tcp
// 127.0.0.1:8080: connect: connection refused", "dial tcp: lookup host:
// no such host"); the agent learns only the reason.
std::string withoutDialAddress(std::string text) {
  for (std::string_view dial : {"dial tcp", "dial tcp4", "dial tcp6"}) {
    if (!text.starts_with(dial)) continue;
    std::string_view rest = std::string_view(text).substr(dial.size());
    if (rest.starts_with(": ")) {
      text = std::string(rest.substr(2));
    } else if (rest.starts_with(" ")) {
      size_t colon = rest.find(": ");
      if (colon == std::string_view::npos) return text;
      text = std::string(rest.substr(colon + 2));
    } else {
      continue;
    }
    break;
  }
  if (text.starts_with("lookup ")) {
    size_t colon = text.find(": ");
    if (colon != std::string::npos) text = text.substr(colon + 2);
  }
  return text;
}

std::string withoutAddress(const std::string& text) {
  size_t space = text.find(' ');
  if (space == std::string::npos || space == 0 || text.compare(space, 2, " \"") != 0) return text;
  for (size_t i = 0; i < space; ++i) {
    if (!((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) return text;
  }
  size_t end = text.find("\": ", space + 2);
  if (end == std::string::npos) return text;
  return withoutDialAddress(text.substr(end + 3));
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHostChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
}
bool isSchemeChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of a "host:port" text or an IPv4 address that starts `rest`
// and ends a word, or 0. The host is a bracketed IPv6 address, "localhost"
// or a dotted name; a path or a file name never reads as one.
size_t hostAndPort(std::string_view rest) {
  size_t h = 0;
  bool dotted = false;
  if (!rest.empty() && rest[0] == '[') {
    h = rest.find(']');
    if (h == std::string_view::npos) return 0;
    h++;
    dotted = true;
  } else {
    while (h < rest.size() && (isAlpha(rest[h]) || isDigit(rest[h]) || rest[h] == '.' || rest[h] == '-')) {
      dotted = dotted || rest[h] == '.';
      h++;
    }
    if (h == 0 || rest[h - 1] == '.') return 0;
    dotted = dotted || rest.substr(0, h) == "localhost";
  }
  if (!dotted) return 0;
  auto endsWord = [&](size_t at) {
    return at == rest.size() || rest[at] == ' ' || rest[at] == ')' || rest[at] == ',' || rest[at] == '"' ||
           (rest[at] == ':' && (at + 1 == rest.size() || rest[at + 1] == ' '));
  };
  if (h < rest.size() && rest[h] == ':') {
    size_t p = h + 1;
    while (p < rest.size() && isDigit(rest[p])) p++;
    if (p > h + 1 && p - h - 1 <= 5 && endsWord(p)) return p;
  }
  // An IPv4 address without a port: four numbers.
  std::string_view word = rest.substr(0, h);
  int parts = 1;
  for (char c : word) {
    if (c == '.') {
      parts++;
    } else if (!isDigit(c)) {
      return 0;
    }
  }
  return parts == 4 && endsWord(h) ? h : 0;
}

// The length of the address part that starts `rest` and ends at ": "
// ("dial tcp 10.0.0.1:443: ", "lookup host: "), or 0.
size_t addressSegment(std::string_view rest, std::string_view word) {
  if (!rest.starts_with(word)) return 0;
  size_t p = word.size();
  if (p < rest.size() && (rest[p] == '4' || rest[p] == '6') && word.ends_with("tcp")) p++;
  if (rest.substr(p).starts_with(": ") && word != "lookup") return p + 2;
  if (!rest.substr(p).starts_with(" ")) return 0;
  size_t colon = rest.find(": ", p + 1);
  if (colon == std::string_view::npos || colon == p + 1) return 0;
  if (rest.substr(p + 1, colon - p - 1).find(' ') != std::string_view::npos) return 0;
  return colon + 2;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string WithoutAddresses(std::string_view text, const std::vector<std::string>& hosts, std::string_view as) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const char before = i == 0 ? ' ' : text[i - 1];
    const bool wordStart = before == ' ' || before == '(' || before == '"';
    if (wordStart) {
      // Go's request part of a transfer error: Post "http://host/x": reason
      size_t w = 0;
      while (w < rest.size() && isAlpha(rest[w])) w++;
      if (w > 0 && rest.substr(w).starts_with(" \"")) {
        size_t end = rest.find("\": ", w + 2);
        if (end != std::string_view::npos) {
          std::string_view quoted = rest.substr(w + 2, end - w - 2);
          if (quoted.find("://") != std::string_view::npos && quoted.find('"') == std::string_view::npos) {
            i += end + 3;
            continue;
          }
        }
      }
      size_t skip = 0;
      for (std::string_view word : {"dial tcp", "dial udp", "read tcp", "write tcp", "lookup"}) {
        if ((skip = addressSegment(rest, word)) != 0) break;
      }
      if (skip != 0) {
        // "dial tcp: lookup host: no such host" keeps only the reason.
        i += skip;
        continue;
      }
      // A host with its port ("auth.example.com:8443", "[::1]:9") or an
      // IPv4 address.
      if (size_t n = hostAndPort(rest); n != 0) {
        out += as;
        i += n;
        continue;
      }
      // Any other URL.
      size_t s = 0;
      while (s < rest.size() && isSchemeChar(rest[s])) s++;
      if (s > 0 && isAlpha(rest[0]) && rest.substr(s).starts_with("://")) {
        size_t e = s + 3;
        while (e < rest.size() && rest[e] != ' ' && rest[e] != '"' && rest[e] != '\'') e++;
        out += as;
        i += e;
        continue;
      }
    }
    out += text[i++];
  }
  // The hosts as whole words, longest first so that "host:port" goes
  // before "host".
  std::vector<std::string> names;
  for (const auto& h : hosts)
    if (!h.empty()) names.push_back(h);
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& name : names) {
    std::string next;
    size_t at = 0;
    for (size_t found; (found = out.find(name, at)) != std::string::npos;) {
      size_t end = found + name.size();
      bool whole = (found == 0 || !isHostChar(out[found - 1])) &&
                   (end == out.size() || !isHostChar(out[end]) ||
                    (out[end] == ':' && (end + 1 == out.size() || out[end + 1] == ' ')));
      next.append(out, at, found - at);
      next += whole ? std::string(as) : name;
      at = end;
    }
    next.append(out, at);
    out = std::move(next);
  }
  return out;
}

base::Status validateBaseURL(std::string_view baseURL) {
  return security::egress::Guard("hosted").ValidateURL(baseURL, kRequireHTTPS, kAllowPrivate);
}

base::Status applyServerAuth(httpclient::Request& req, const mcpregistry::Server& server) {
  auto h = mcpoauth::Resolve(server.Secret, server.AuthKind, server.AuthHeaderName, server.OAuthToken, "");
  if (!h) return base::Fail(h.error());
  if (h->Name.empty()) return {};
  std::string name = canonicalHeaderKey(h->Name);
  req.headers.emplace_back(name, h->Value);
  req.secret_headers.push_back(std::move(name));
  return {};
}

ToolResponse decodeToolResponse(int status, std::string_view statusText, std::string_view body) {
  if (!body.empty()) {
    if (auto doc = base::ParseOrdered(body)) {
      ToolResponse r;
      if (decodeJSON(*doc, r) && (r.Success || !r.Error.empty() || !r.Data.empty())) {
        if (status >= 400) {
          r.Success = false;
          if (r.Error.empty()) r.Error = std::string(statusText);
        }
        return r;
      }
    }
  }
  if (status < 400) return ToolResponse{true, bodyAsData(body), ""};
  return refusal(fmt::format("mcp toolbox returned {}", statusText));
}

Resolver::Resolver(std::shared_ptr<const mcpregistry::Source> source, std::shared_ptr<const Client> fallback,
                   HTTPClient http)
    : source_(std::move(source)), fallback_(std::move(fallback)), http_(std::move(http)) {}

std::shared_ptr<Resolver> NewResolverWithHTTPClient(std::shared_ptr<const mcpregistry::Source> source,
                                                    std::shared_ptr<const Client> fallback, HTTPClient http) {
  return std::make_shared<Resolver>(std::move(source), std::move(fallback), std::move(http));
}

base::Result<ToolResponse> Resolver::CallTool(const base::Context& ctx, const ToolRequest& req) const {
  const std::string name = base::TrimSpace(req.Server);
  if (name.empty()) {
    if (!fallback_) return refusal("name one of your registered MCP servers");
    return fallback_->CallTool(ctx, req);
  }
  if (!source_) return refusal("bring-your-own MCP servers are not enabled");
  if (base::IsBlank(req.TenantID)) return refusal("tenant is required to resolve a registered MCP server");

  auto server = source_->LoadDecryptedByTenantLabel(ctx, req.TenantID, name);
  if (!server) {
    if (server.error().Is(mcpregistry::ErrNoServer))
      return refusal(fmt::format("mcp server {} not found", base::Quote(name)));
    // Not this server's fault: the text names the registry and the way out.
    if (server.error().Is(mcpregistry::ErrRegistryDamaged)) return refusal(server.error().message());
    return refusal(
        fmt::format("mcp server {} cannot be used: {}", base::Quote(name), WithoutAddresses(server.error().message())));
  }
  if (server->TenantID != req.TenantID) return refusal("mcp server tenant mismatch");
  if (auto st = validateBaseURL(server->BaseURL); !st) return refusal(st.error().message());
  return callServer(ctx, req, *server);
}

base::Result<ToolResponse> Resolver::callServer(const base::Context& ctx, const ToolRequest& req,
                                                const mcpregistry::Server& server) const {
  std::string path = server.CallPath;
  if (!base::HasPrefix(path, "/")) path.insert(0, "/");
  auto target = httpclient::ParseURLReference(base::TrimRight(server.BaseURL, '/') + path);
  if (!target) return base::Fail(base::Wrap(target.error(), "build mcp http request"));

  httpclient::Request hreq;
  hreq.method = "POST";
  hreq.url = target->String();
  hreq.headers.emplace_back("Content-Type", "application/json");
  hreq.body = base::Marshal(ToJson(req));
  hreq.timeout = http_.Timeout;
  hreq.max_body = http_.MaxReply;
  hreq.redirects = httpclient::RedirectPolicy::Follow(http_.MaxRedirects);
  hreq.ca_file = http_.CAFile;
  if (auto st = applyServerAuth(hreq, server); !st) {
    return refusal(fmt::format("mcp server {}: {}", base::Quote(server.Label), st.error()));
  }

  auto resp = httpclient::Do(ctx, hreq);
  if (!resp) {
    if (httpclient::InBody(resp.error())) return base::Fail(base::Wrap(resp.error(), "read mcp server response"));
    return base::Fail(base::Wrapf(resp.error(), "call mcp server {}: {}", base::Quote(server.Label),
                                  withoutAddress(resp.error().message())));
  }
  return decodeToolResponse(resp->status, statusText(resp->status), resp->body);
}

}  // namespace adapters::mcp
