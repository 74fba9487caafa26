#include "base/crypto.h"
#include "base/text.h"
#include "qel/mcp/token_internal.h"
#include "qel/vault/sealing_internal.h"

namespace qel {

base::Result<std::string> openSealed(std::string_view label, std::string_view what, std::string_view ciphertext,
                                     std::string_view nonce) {
  auto key = loadVaultKey();
  if (!key) return base::Fail(key.error());
  auto sealed = base::Base64Decode(ciphertext);
  if (!sealed)
    return base::Fail(base::Wrapf(sealed.error(), "qel: mcp server {} {} is corrupt: {}", base::Quote(label), what,
                                  sealed.error()));
  auto n = base::Base64Decode(nonce);
  if (!n)
    return base::Fail(
        base::Wrapf(n.error(), "qel: mcp server {} {} nonce is corrupt: {}", base::Quote(label), what, n.error()));
  auto plain = vaultOpen(*sealed, *n, *key);
  if (!plain)
    return base::Fail(
        base::Wrapf(plain.error(), "qel: decrypt mcp server {} {}: {}", base::Quote(label), what, plain.error()));
  return std::move(*plain);
}

base::Result<std::string> localAccessToken(const base::Context&, const storedMCPServer& row) {
  if (row.AuthState != "authorized" || row.OAuthAccess.empty()) return std::string();
  return openSealed(row.Label, "access token", row.OAuthAccess, row.OAuthAccessNonce);
}

}  // namespace qel
