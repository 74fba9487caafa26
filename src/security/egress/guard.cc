/*
 * Runs a URL through checks in a fixed order and returns the first refusal. The scheme, host and
 * credential checks hold in both modes; requireHTTPS, the mode and allowPrivate decide about the
 * rest.
 */
#include "base/text.h"
#include "httpclient/urlref.h"
#include "security/egress/egress.h"
#include "security/egress/egress_internal.h"

namespace security::egress {

const base::Error ErrEgressBlocked = base::Error::New("egress blocked");

namespace {

// Wrapping keeps ErrEgressBlocked findable with Is, which sets these refusals apart from those for
// a malformed URL.
base::Error blocked(std::string detail) { return base::Wrapf(ErrEgressBlocked, "{}: {}", ErrEgressBlocked, detail); }

}  // namespace

std::string Guard::Mode() const { return mode_ == "local" ? "local" : "hosted"; }

base::Status Guard::ValidateURL(std::string_view raw, bool requireHTTPS, bool allowPrivate) const {
  auto u = httpclient::ParseURLReference(base::TrimSpace(raw));
  if (!u) return base::Fail(base::Wrap(u.error(), "invalid url"));
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Fail(base::Errorf("url scheme must be http or https, got {}", base::Quote(u->scheme)));
  }
  const std::string host = u->Hostname();
  if (host.empty()) return base::Fail(base::Error::New("url must include a host"));
  if (u->has_user) return base::Fail(base::Error::New("url must not embed credentials"));
  const bool strict = Strict();
  // Hosted mode refuses plain http even to localhost; local mode lets it through to a loopback
  // host.
  if (requireHTTPS && u->scheme != "https" && (strict || !isLoopbackHost(host))) {
    return base::Fail(blocked(fmt::format("url must use https (got http://{})", host)));
  }
  if (strict && !allowPrivate) {
    // A host that a resolver reads as a number is that address, whichever
    // way the number is written.
    if (auto ip = numericHostIP(host); ip && IsBlockedIP(ip)) {
      // Prints the address as parsed, so 2130706433 is reported as 127.0.0.1.
      return base::Fail(blocked(fmt::format("refusing non-public address {}", ip->String())));
    }
    if (isLoopbackHost(host)) return base::Fail(blocked(fmt::format("refusing loopback host {}", base::Quote(host))));
  }
  return {};
}

}  // namespace security::egress
