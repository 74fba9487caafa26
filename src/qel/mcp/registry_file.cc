#include <chrono>
#include <exception>
#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "base/text_cut.h"
#include "mcpregistry/mcpregistry.h"
#include "qel/home/config.h"
#include "qel/home/home_file.h"
#include "qel/mcp/registry_internal.h"

namespace qel {

namespace {

constexpr mode_t kDirMode = 0700;
// The registry holds a handful of rows; a file far past this is not one.
constexpr int64_t kMaxFileBytes = 16 << 20;
constexpr std::string_view kRenewalLockName = ".mcp-renewal.lock";

LockedHomeFile& mcpFileOnDisk() {
  static LockedHomeFile file({.name = "mcp-servers.json",
                              .lock_name = ".mcp-servers.lock",
                              .max_bytes = kMaxFileBytes,
                              .label = "mcp registry",
                              .mode = 0600});
  return file;
}

std::mutex renewalMu;

template <typename V, typename R>
void visitStoredMCPServer(V& v, R& r) {
  v("label", r.Label);
  v("base_url", r.BaseURL);
  v("transport", r.Transport, base::kOmitEmpty);
  v("call_path", r.CallPath, base::kOmitEmpty);
  v("auth_kind", r.AuthKind, base::kOmitEmpty);
  v("auth_header_name", r.AuthHeaderName, base::kOmitEmpty);
  v("nonce", r.Nonce, base::kOmitEmpty);
  v("ciphertext", r.Ciphertext, base::kOmitEmpty);
  v("created_at", r.CreatedAt);
  v("auth_state", r.AuthState, base::kOmitEmpty);
  v("oauth_issuer", r.OAuthIssuer, base::kOmitEmpty);
  v("oauth_authorize_url", r.OAuthAuthorizeURL, base::kOmitEmpty);
  v("oauth_token_url", r.OAuthTokenURL, base::kOmitEmpty);
  v("oauth_registration_url", r.OAuthRegistrationURL, base::kOmitEmpty);
  v("oauth_scope", r.OAuthScope, base::kOmitEmpty);
  v("oauth_client_id", r.OAuthClientID, base::kOmitEmpty);
  v("oauth_access", r.OAuthAccess, base::kOmitEmpty);
  v("oauth_access_nonce", r.OAuthAccessNonce, base::kOmitEmpty);
  v("oauth_refresh", r.OAuthRefresh, base::kOmitEmpty);
  v("oauth_refresh_nonce", r.OAuthRefreshNonce, base::kOmitEmpty);
  v("oauth_expires_at", r.OAuthExpiresAt, base::kOmitEmpty);
  v("oauth_last_error", r.OAuthLastError, base::kOmitEmpty);
}

template <typename V, typename R>
void visitMCPFile(V& v, R& r) {
  v("servers", r.Servers);
}

template <typename V, typename R>
void visitMCPServerEntry(V& v, R& r) {
  v("label", r.Label);
  v("base_url", r.BaseURL);
  v("call_path", r.CallPath);
  v("auth_kind", r.AuthKind);
  v("auth_header_name", r.AuthHeaderName, base::kOmitEmpty);
  v("created_at", r.CreatedAt);
  v("auth_state", r.AuthState, base::kOmitEmpty);
  v("auth_note", r.AuthNote, base::kOmitEmpty);
  v("oauth_last_error", r.OAuthLastError, base::kOmitEmpty);
}

base::Result<std::string> inHome(std::string_view name) {
  auto home = Home();
  if (!home) return base::Fail(home.error());
  return base::JoinPath(*home, name);
}

// The most of a cause that a damaged file's message carries: the pages
// and the agents it reaches show it whole.
constexpr size_t kMaxDamageCause = 200;

// A file that is there but cannot be used, named with what is wrong with
// it and the way out. The cause is the read's own error (a folder in its
// place, a file past the limit) or the parser's text without the input it
// quotes: the parser's "last read" part may hold a piece of a sealed value.
base::Error damaged(std::string_view cause) {
  return base::Wrapf(mcpregistry::ErrRegistryDamaged, "qel: mcp-servers.json is damaged ({}): fix it or remove it",
                     base::CutWithEllipsis(cause, kMaxDamageCause));
}

}  // namespace

BASE_JSON_RECORD(storedMCPServer, visitStoredMCPServer)
BASE_JSON_RECORD(mcpFile, visitMCPFile)
BASE_JSON_RECORD(MCPServerEntry, visitMCPServerEntry)

base::Result<std::string> mcpFilePath() { return mcpFileOnDisk().Path(); }

base::Result<mcpFileLock> mcpFileLock::Acquire(Mode mode) {
  ORVEL_ASSIGN_OR_RETURN(base::FileLock lock, mcpFileOnDisk().Lock(mode));
  return mcpFileLock(std::move(lock));
}

base::Result<base::FileLock> acquireMCPRenewalLock() {
  auto path = inHome(kRenewalLockName);
  if (!path) return base::Fail(path.error());
  if (auto s = base::MkdirAll(base::DirName(*path), kDirMode); !s)
    return base::Fail(base::Wrap(s.error(), "qel: lock mcp renewal"));
  auto lock = base::FileLock::Acquire(&renewalMu, *path);
  if (!lock) return base::Fail(base::Wrap(lock.error(), "qel: lock mcp renewal"));
  return std::move(*lock);
}

base::Result<std::vector<storedMCPServer>> readMCPFile() {
  // The home folder first: only a failure past it is the file's own.
  ORVEL_TRY(mcpFileOnDisk().Path());
  auto text = mcpFileOnDisk().Read();
  if (!text) {
    const base::Error cause = text.error().Unwrap();
    return base::Fail(damaged((cause ? cause : text.error()).message()));
  }
  if (!*text) return std::vector<storedMCPServer>();
  auto file = base::DecodeObjectText<mcpFile>(**text, "mcpFile");
  if (!file) return base::Fail(damaged(base::WithoutQuotedInput(file.error())));
  return std::move(file->Servers);
}

base::Status writeMCPFile(const std::vector<storedMCPServer>& rows) {
  std::string data;
  try {
    data = base::Marshal(ToJson(mcpFile{rows}), 2);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("qel: encode mcp registry: {}", e.what()));
  }
  // Replaced through a temporary file: a torn write would lose every
  // server's secret and token.
  return mcpFileOnDisk().Write(data);
}

const mcpDeps& realMCPDeps() {
  static const mcpDeps deps{[] { return std::chrono::system_clock::now(); }, base::RandomBytes};
  return deps;
}

}  // namespace qel
