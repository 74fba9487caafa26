/*
 * Checks token replies, works out when a token expires and is due for renewal, builds the forms
 * that ask for tokens, and turns a server's credentials into one header. ParseTokenResponse yields
 * the lifetime that ExpiryFrom makes into a moment, NeedsRefresh tests that moment, and
 * RefreshRequestForm supplies the follow-up request. Resolve picks the credential to send.
 */
#include <limits>

#include "base/record.h"
#include "base/text.h"
#include "mcpoauth/mcpoauth.h"

namespace mcpoauth {

namespace {

template <typename V, typename R>
void visitTokenResponse(V& v, R& r) {
  v("access_token", r.AccessToken);
  v("token_type", r.TokenType);
  v("expires_in", r.ExpiresIn);
  v("refresh_token", r.RefreshToken, base::kOmitEmpty);
  v("scope", r.Scope, base::kOmitEmpty);
}

}  // namespace

BASE_JSON_RECORD(TokenResponse, visitTokenResponse)

base::Result<TokenResponse> ParseTokenResponse(std::string_view body) {
  auto doc = base::ParseOrdered(body);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "token response is not JSON"));
  TokenResponse out;
  if (auto st = decodeJSON(*doc, out); !st) return base::Fail(base::Wrap(st.error(), "token response is not JSON"));
  if (base::IsBlank(out.AccessToken)) return base::Fail(base::Error::New("token response carries no access_token"));
  // The type may be absent, but one that is given must be Bearer in any letter case, the scheme
  // under which Resolve sends the token.
  if (!out.TokenType.empty() && !base::EqualFold(out.TokenType, "Bearer")) {
    return base::Fail(base::Errorf("token type {} is not Bearer", base::Quote(out.TokenType)));
  }
  return out;
}

std::optional<base::SysTime> ExpiryFrom(int64_t expiresIn, base::SysTime now) {
  if (expiresIn <= 0) return std::nullopt;
  using std::chrono::seconds;
  // Compared in whole seconds before adding, because a huge lifetime would overflow the time type.
  // 3600 gives now plus one hour; a value at or beyond the room left gives the latest time that
  // can be held.
  const auto room = std::chrono::duration_cast<seconds>(base::SysTime::max() - now).count();
  if (expiresIn >= room) return base::SysTime::max();
  return now + seconds(expiresIn);
}

bool NeedsRefresh(const std::optional<base::SysTime>& expiry, base::SysTime now) {
  // With no expiry, no refresh is due. A token with exactly RefreshMargin left is not due yet; one
  // with less is.
  return expiry && now + RefreshMargin > *expiry;
}

FormValues TokenRequestForm(std::string_view code, std::string_view redirectURI, std::string_view clientID,
                            std::string_view verifier) {
  // redirect_uri and client_id have to repeat those given to AuthorizeURL, and the verifier has to
  // match the challenge sent there, or the server refuses the code.
  return {
      {"grant_type", "authorization_code"},       {"code", std::string(code)},
      {"redirect_uri", std::string(redirectURI)}, {"client_id", std::string(clientID)},
      {"code_verifier", std::string(verifier)},
  };
}

FormValues RefreshRequestForm(std::string_view refreshToken, std::string_view clientID) {
  return {
      {"grant_type", "refresh_token"},
      {"refresh_token", std::string(refreshToken)},
      {"client_id", std::string(clientID)},
  };
}

std::string HumanizeState(std::string_view authState) {
  if (authState == "required") return "needs you to connect your account";
  if (authState == "authorized") return "connected";
  if (authState == "discovery_failed") {
    return "wants authorization but did not say where to get it — contact the server's operator";
  }
  return "no authorization needed";
}

namespace {

bool hasControl(std::string_view s) {
  // unsigned char matters: where char is signed, bytes from 0x80 up would be negative and pass as
  // below 0x20, so UTF-8 text would be refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

base::Result<AuthHeader> header(std::string name, std::string value, std::string source, std::string_view what) {
  if (hasControl(name) || hasControl(value)) {
    return base::Fail(
        base::Wrapf(ErrUnsendableCredential, "the {} holds a control character and cannot be sent", what));
  }
  return AuthHeader{std::move(name), std::move(value), std::move(source)};
}

}  // namespace

base::Result<AuthHeader> Resolve(std::string_view secret, std::string_view authKind, std::string_view headerName,
                                 std::string_view oauthToken, std::string_view overrideToken) {
  // The first credential that is not blank wins: override, then OAuth, then static secret. One
  // that holds a control character fails the call instead of giving way to the next.
  if (std::string o = base::TrimSpace(overrideToken); !o.empty()) {
    return header("Authorization", "Bearer " + o, "run_override", "override token");
  }
  if (std::string t = base::TrimSpace(oauthToken); !t.empty()) {
    return header("Authorization", "Bearer " + t, "oauth", "OAuth access token");
  }
  std::string s = base::TrimSpace(secret);
  std::string kind = base::ToLower(base::TrimSpace(authKind));
  if (!s.empty() && kind == "bearer") return header("Authorization", "Bearer " + s, "static", "secret");
  if (std::string name = base::TrimSpace(headerName); !s.empty() && kind == "header" && !name.empty()) {
    // Checked apart from the value so that the error blames the header name and not the secret.
    if (hasControl(name)) return header(std::move(name), "", "static", "header name");
    return header(std::move(name), std::move(s), "static", "secret");
  }
  return AuthHeader{"", "", "none"};
}

}  // namespace mcpoauth
