// The two outer wrappers of the route table: the loopback guard and the
// activity stamp.
#include "qelconsole/guard.h"

#include <arpa/inet.h>

#include <chrono>
#include <string>

#include "base/text.h"
#include "httpclient/url.h"
#include "qelconsole/console.h"

namespace qelconsole {

namespace {

// Splits off a port: "host:port" or "[v6]:port"; the whole text when there
// is none or it cannot be split.
std::string_view hostPart(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close != std::string_view::npos && (close + 1 == hostport.size() || hostport[close + 1] == ':')) {
      if (close + 1 < hostport.size()) return hostport.substr(0, close + 1);
    }
    return hostport;
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return hostport;
  // Two colons without brackets: an IPv6 address without a port.
  if (hostport.find(':') != colon) return hostport;
  return hostport.substr(0, colon);
}

}  // namespace

bool loopbackHost(std::string_view host) {
  std::string_view h = hostPart(host);
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  if (base::AsciiEqualFold(h, "localhost")) return true;
  std::string text(h);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return false;
  }
  return false;
}

httpserver::Handler Server::loopbackGuard(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (!loopbackHost(r.host)) {
      httpserver::Error(w, "qel console only answers loopback hosts (use http://127.0.0.1:<port>)", 403);
      return;
    }
    if (r.method != "GET") {
      std::string origin = r.header.Get("Origin");
      // An empty Origin is a local client that is no browser. "null" is a
      // browser posting from a sandboxed frame, a file or a redirect chain:
      // a cross-site request like any other.
      if (!origin.empty()) {
        auto u = httpclient::ParseURL(origin);
        bool ok = origin != "null" && u && !u->host.empty() && loopbackHost(u->host);
        if (!ok) {
          httpserver::Error(w, "cross-origin requests to the qel console are not allowed", 403);
          return;
        }
      }
    }
    next(w, r);
  };
}

httpserver::Handler Server::touching(httpserver::Handler next) {
  return [this, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    lastActivity.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    next(w, r);
  };
}

}  // namespace qelconsole
