/*
 * Makes the one-time values of an authorization and later checks the callback against the stored
 * attempt. The random source is a parameter of the inner functions, so tests can supply fixed or
 * failing bytes, while the public ones pass the system's. A failing source yields a wrapped error
 * and no value.
 */
#include "base/crypto.h"
#include "mcpoauth/mcpoauth.h"
#include "mcpoauth/mcpoauth_internal.h"

namespace mcpoauth {

namespace {

constexpr size_t kVerifierBytes = 32;  // 43 characters of base64url
constexpr size_t kStateBytes = 24;     // 32 characters of base64url

}  // namespace

PKCE pkceFromVerifier(std::string verifier) {
  auto digest = base::Sha256(verifier);
  PKCE out;
  out.CodeChallenge =
      base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // Moved only after the digest was taken from it; moving earlier would hash an emptied string.
  out.CodeVerifier = std::move(verifier);
  out.ChallengeMethod = "S256";
  return out;
}

base::Result<PKCE> newPKCEWith(const RandomSource& random) {
  auto bytes = random(kVerifierBytes);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "generate pkce verifier"));
  return pkceFromVerifier(base::Base64URLEncode(*bytes));
}

base::Result<std::string> newStateWith(const RandomSource& random) {
  auto bytes = random(kStateBytes);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "generate oauth state"));
  return base::Base64URLEncode(*bytes);
}

base::Result<PKCE> NewPKCE() { return newPKCEWith(base::ReadRandom); }

base::Result<std::string> NewState() { return newStateWith(base::ReadRandom); }

bool Attempt::Expired(base::SysTime now) const { return now > CreatedAt + AttemptLifetime; }

base::Status Attempt::Validate(std::string_view state, std::string_view tenant, std::string_view userSubject,
                               base::SysTime now) const {
  // The empty check matters: without it an attempt with no state would match a callback that also
  // carries none.
  if (State.empty() || State != state) return base::Fail(ErrStateMismatch);
  if (UsedAt) {
    return base::Fail(base::Wrapf(ErrStateMismatch, "{}: this authorization was already completed", ErrStateMismatch));
  }
  if (TenantID != tenant) return base::Fail(ErrStateMismatch);
  if (!UserSubject.empty() && UserSubject != userSubject) return base::Fail(ErrStateMismatch);
  if (Expired(now)) return base::Fail(ErrAttemptExpired);
  return {};
}

}  // namespace mcpoauth
