/*
 * Defines the sentinel errors and reads a Bearer challenge. ParseChallenge cuts the scheme off at
 * the first space and hands the rest to splitParams, then sorts the name=value pieces into fields.
 * Unknown names are dropped, and a repeated name overwrites the earlier value.
 */
#include "base/text.h"
#include "mcpoauth/mcpoauth.h"
#include "mcpoauth/mcpoauth_internal.h"

namespace mcpoauth {

const base::Error ErrNoChallenge = base::Error::New("no usable WWW-Authenticate challenge");
const base::Error ErrInvalidMetadata = base::Error::New("invalid protected-resource metadata");
const base::Error ErrStateMismatch = base::Error::New("authorization state does not match a pending attempt");
const base::Error ErrAttemptExpired = base::Error::New("authorization attempt expired");
const base::Error ErrUnsendableCredential = base::Error::New("credential holds a control character");

std::vector<std::string> splitParams(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      // The quote is kept in the piece; ParseChallenge strips it later.
      quoted = !quoted;
      current += c;
    } else if (c == ',' && !quoted) {
      out.push_back(base::TrimSpace(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!base::IsBlank(current)) out.push_back(base::TrimSpace(current));
  return out;
}

base::Result<BearerChallenge> ParseChallenge(std::string_view header) {
  std::string value = base::TrimSpace(header);
  if (value.empty()) return base::Fail(ErrNoChallenge);
  size_t space = value.find(' ');
  // Without a space, find gives npos and substr takes the whole value, so a bare "Bearer" is a
  // valid challenge without parameters.
  std::string_view scheme = std::string_view(value).substr(0, space);
  if (!base::EqualFold(base::TrimSpace(scheme), "Bearer")) {
    return base::Fail(base::Wrapf(ErrNoChallenge, "{}: scheme {} is not Bearer", ErrNoChallenge, base::Quote(scheme)));
  }
  BearerChallenge out;
  out.AuthScheme = "Bearer";
  std::string_view rest = space == std::string::npos ? std::string_view() : std::string_view(value).substr(space + 1);
  for (const auto& param : splitParams(rest)) {
    // Only the first "=" separates, so a URL value with a query such as "?a=b" stays whole.
    size_t eq = param.find('=');
    if (eq == std::string::npos) continue;
    std::string name = base::ToLower(base::TrimSpace(std::string_view(param).substr(0, eq)));
    std::string val =
        base::TrimLeftChars(base::TrimRightChars(base::TrimSpace(std::string_view(param).substr(eq + 1)), "\""), "\"");
    if (name == "error") {
      out.ErrorParam = std::move(val);
    } else if (name == "realm") {
      out.RealmParam = std::move(val);
    } else if (name == "scope") {
      out.ScopeParam = std::move(val);
    } else if (name == "resource_metadata") {
      out.ResourceMetadataParam = std::move(val);
    }
  }
  return out;
}

}  // namespace mcpoauth
