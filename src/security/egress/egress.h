// The outbound URL guard: checks an address before a request is sent to
// it (scheme, host, embedded credentials, https, and in strict use the
// non-public and loopback addresses), and the table of non-public IP
// addresses behind it. Plain functions and values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"

namespace security::egress {

// "egress blocked": wrapped by the refusals of the https rule and of
// non-public and loopback addresses.
extern const base::Error ErrEgressBlocked;

// IP addresses as base reads and writes them (strict forms only, IPv4
// held IPv4-mapped).
using IP = base::IP;
using base::ParseIP;

// True for a missing address and for every non-public one: loopback
// (127.0.0.0/8, ::1), private (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// fc00::/7), link-local unicast (169.254.0.0/16, fe80::/10), multicast of
// every scope (224.0.0.0/4, ff00::/8), unspecified (0.0.0.0, ::) and, for
// IPv4 also written IPv4-mapped, 255.255.255.255, 100.64.0.0/10 and
// 0.0.0.0/8.
bool IsBlockedIP(const std::optional<IP>& ip);

// The guard. Its mode is "local" when the text is exactly "local" and
// "hosted" for anything else; hosted is strict.
class Guard {
 public:
  explicit Guard(std::string mode) : mode_(std::move(mode)) {}

  std::string Mode() const;
  bool Strict() const { return Mode() == "hosted"; }

  // Checks, in order: the trimmed text parses ("invalid url: %w"); its
  // scheme is http or https ("url scheme must be http or https, got %q");
  // it names a host ("url must include a host"); it carries no user
  // information ("url must not embed credentials"); with requireHTTPS a
  // plain http URL is refused, in local mode only off a loopback host
  // ("%w: url must use https (got http://%s)"); in hosted mode without
  // allowPrivate a non-public address ("%w: refusing non-public address
  // %s") or a loopback host name ("%w: refusing loopback host %q") is
  // refused. The last two wrap ErrEgressBlocked.
  base::Status ValidateURL(std::string_view raw, bool requireHTTPS, bool allowPrivate) const;

 private:
  std::string mode_;
};

}  // namespace security::egress
