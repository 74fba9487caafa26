/*
 * Keeps the registered tool servers in one locked file and turns a stored row into the server
 * description a call needs. Adding checks the input, seals the secret and appends a row; listing
 * shows the rows without their secrets; loading opens the secret and fetches an access token. Each
 * of these reads the whole list under the file lock, and a change is written back before that lock
 * is released. LocalMCPClient joins the loading side to the resolver, and CallLocalMCPTool sends a
 * single call through it.
 */
#include "qel/mcp/registry.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/urlref.h"
#include "mcpoauth/mcpoauth.h"
#include "qel/home/config.h"
#include "qel/mcp/registry_internal.h"
#include "qel/mcp/token_internal.h"
#include "qel/vault/sealing.h"

namespace qel {

namespace {

constexpr std::string_view kDefaultCallPath = "/v1/tools/call";

// The row of `label` in any letter case, or none.
const storedMCPServer* findRow(const std::vector<storedMCPServer>& rows, std::string_view label) {
  // The pointer leads into `rows` and is good only while that vector lives unchanged. The label is
  // compared as given, without trimming.
  for (const auto& r : rows)
    if (base::EqualFold(r.Label, label)) return &r;
  return nullptr;
}

}  // namespace

// Wrapping ErrNoServer lets a caller tell an unknown label from a registry that could not be read,
// whatever the wording.
base::Error noServer(std::string_view label) {
  return base::Wrapf(mcpregistry::ErrNoServer, "qel: no MCP server labeled {}", base::Quote(label));
}

// " Bearer " becomes "bearer" and blank text becomes "none". An unknown kind passes through
// unchanged; checkMCPServerAdd is where it is refused.
std::string mcpServerAuthKind(std::string_view kind) {
  std::string k = base::ToLower(base::TrimSpaceView(kind));
  return k.empty() ? "none" : k;
}

// Only blank text is replaced. Any other path is kept exactly as given, with no slash added, so
// "500" stays "500".
std::string mcpServerCallPath(std::string_view path) {
  return base::IsBlank(path) ? std::string(kDefaultCallPath) : std::string(path);
}

// mcpServerAddWith sets no transport on a new row, so this default is what a call to such a server
// gets.
std::string mcpServerTransport(std::string_view transport) {
  return base::IsBlank(transport) ? std::string("http") : std::string(transport);
}

base::Status validateMCPBaseURL(std::string_view raw) {
  auto u = httpclient::ParseURLReference(base::TrimSpace(raw));
  if (!u) return base::Fail(base::Wrap(u.error(), "qel: invalid base URL"));
  std::string scheme = base::AsciiLower(u->scheme);
  if (scheme != "http" && scheme != "https")
    return base::Fail(base::Errorf("qel: base URL scheme must be http or https, got {}", base::Quote(u->scheme)));
  if (u->Hostname().empty()) return base::Fail(base::Error::New("qel: base URL must include a host"));
  // The base URL is stored unsealed and returned by MCPServerList, so a password inside it would
  // be readable there. Credentials belong in the secret, which is sealed.
  if (u->has_user) return base::Fail(base::Error::New("qel: base URL must not embed credentials"));
  return {};
}

// Expects a row that has a ciphertext; the loader checks this first. The vault key is loaded
// before the row is decoded, so a key that cannot be loaded is reported as such and not as a
// corrupt secret.
base::Result<std::string> openMCPSecret(const storedMCPServer& row) {
  auto key = loadVaultKey();
  if (!key) return base::Fail(key.error());
  auto sealed = base::Base64Decode(row.Ciphertext);
  if (!sealed)
    return base::Fail(base::Wrap(sealed.error(), "qel: mcp server {} secret is corrupt", base::Quote(row.Label)));
  auto nonce = base::Base64Decode(row.Nonce);
  if (!nonce)
    return base::Fail(base::Wrap(nonce.error(), "qel: mcp server {} nonce is corrupt", base::Quote(row.Label)));
  auto plain = vaultOpen(*sealed, *nonce, *key);
  if (!plain) return base::Fail(base::Wrap(plain.error(), "qel: decrypt mcp server {}", base::Quote(row.Label)));
  return std::move(*plain);
}

base::Result<std::vector<MCPServerEntry>> MCPServerList() {
  // Declared outside the block so that the lock is released as soon as the file is read; the
  // entries are built from this copy.
  std::vector<storedMCPServer> rows;
  {
    auto lock = mcpFileLock::Acquire(mcpFileLock::Mode::kRead);
    if (!lock) return base::Fail(lock.error());
    auto read = readMCPFile();
    if (!read) return base::Fail(read.error());
    rows = std::move(*read);
  }
  std::vector<MCPServerEntry> out;
  out.reserve(rows.size());
  // Ciphertext and nonce are left out on purpose: a listing carries no secret, not even a sealed
  // one. Blank paths and kinds are shown as the defaults a call would use.
  for (const auto& r : rows) {
    MCPServerEntry e;
    e.Label = r.Label;
    e.BaseURL = r.BaseURL;
    e.CallPath = mcpServerCallPath(r.CallPath);
    e.AuthKind = mcpServerAuthKind(r.AuthKind);
    e.AuthHeaderName = r.AuthHeaderName;
    e.CreatedAt = r.CreatedAt;
    e.AuthState = r.AuthState;
    e.AuthNote = mcpoauth::HumanizeState(r.AuthState);
    e.OAuthLastError = r.OAuthLastError;
    out.push_back(std::move(e));
  }
  // Newest first. The stable sort keeps rows with the same creation time in their file order.
  std::stable_sort(out.begin(), out.end(),
                   [](const MCPServerEntry& a, const MCPServerEntry& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

const base::Error errMCPServerExists = base::Error::New("qel: an MCP server with that label already exists");

// Works on its arguments alone and takes no lock, so it cannot tell whether the label is already
// in use; mcpServerAddWith checks that under the lock.
base::Result<mcpServerDraft> checkMCPServerAdd(std::string_view label, std::string_view baseURL,
                                               std::string_view callPath, std::string_view authKind,
                                               std::string_view headerName, std::string_view secret) {
  mcpServerDraft d;
  d.Label = base::TrimSpace(label);
  if (d.Label.empty()) return base::Fail(base::Error::New("qel: a label is required"));
  if (auto s = validateMCPBaseURL(baseURL); !s) return base::Fail(s.error());
  d.AuthKind = mcpServerAuthKind(authKind);
  d.Secret = std::string(secret);
  if (d.AuthKind == "none") {
    // A secret given together with "none" is dropped here, so it is never sealed or stored.
    d.Secret.clear();
  } else if (d.AuthKind == "bearer") {
    if (base::IsBlank(d.Secret)) return base::Fail(base::Error::New("qel: bearer auth requires a token"));
  } else if (d.AuthKind == "header") {
    if (base::IsBlank(d.Secret)) return base::Fail(base::Error::New("qel: header auth requires a secret value"));
    // The header name is read for this kind alone; with the other kinds it stays empty, even if
    // the caller gave one.
    d.AuthHeaderName = base::TrimSpace(headerName);
    if (d.AuthHeaderName.empty()) return base::Fail(base::Error::New("qel: header auth requires a header name"));
    if (!httpclient::ValidHeaderName(d.AuthHeaderName))
      return base::Fail(base::Errorf(
          "qel: header name {} can't be sent over HTTP — use letters, digits and - (for example X-API-Key)",
          base::Quote(d.AuthHeaderName)));
  } else {
    return base::Fail(base::Errorf("qel: unknown auth kind {} (use none, bearer, or header)", base::Quote(d.AuthKind)));
  }
  // What a call would send, checked now: a secret that no header can carry
  // (a line break, another control character) is refused here rather than
  // at every call.
  if (!d.Secret.empty()) {
    // Only success or failure matters here; the resolved header is thrown away.
    auto sent = mcpoauth::Resolve(d.Secret, d.AuthKind, d.AuthHeaderName, "", "");
    if (!sent) return base::Fail(base::Wrap(sent.error(), "qel"));
  }
  d.BaseURL = base::TrimRight(base::TrimSpace(baseURL), '/');
  d.CallPath = mcpServerCallPath(callPath);
  return d;
}

// The input is checked before the lock is taken, so a refused add leaves the disk untouched. The
// clock and the random source come from `deps`, which lets a caller supply its own.
base::Status mcpServerAddWith(const mcpDeps& deps, std::string_view label_arg, std::string_view baseURL,
                              std::string_view callPath, std::string_view authKind, std::string_view headerName,
                              std::string_view secret_arg, std::string_view authState) {
  auto draft = checkMCPServerAdd(label_arg, baseURL, callPath, authKind, headerName, secret_arg);
  if (!draft) return base::Fail(draft.error());

  // The home folder first, so that the lock is shared with other processes
  // from the very first add.
  auto lock = mcpFileLock::Acquire(mcpFileLock::Mode::kCreate);
  if (!lock) return base::Fail(lock.error());
  auto rows = readMCPFile();
  if (!rows) return base::Fail(rows.error());
  // Looking for a duplicate and writing the new row happen under the same lock, so two adds at
  // once cannot both find the label free. Letter case does not count: "files" collides with
  // "Files".
  if (findRow(*rows, draft->Label))
    return base::Fail(
        base::Wrapf(errMCPServerExists, "qel: an MCP server labeled {} already exists", base::Quote(draft->Label)));

  storedMCPServer row;
  row.Label = draft->Label;
  row.BaseURL = draft->BaseURL;
  row.CallPath = draft->CallPath;
  row.AuthKind = draft->AuthKind;
  row.AuthHeaderName = draft->AuthHeaderName;
  row.CreatedAt = deps.now();
  row.AuthState = std::string(authState);
  // Without a secret no vault key is needed, and the ciphertext stays empty, which the loader
  // takes to mean that there is none.
  if (!draft->Secret.empty()) {
    auto key = loadVaultKey();
    if (!key) return base::Fail(key.error());
    // Sealed as typed: the header is built from the trimmed text when it
    // is sent.
    auto sealed = vaultSeal(draft->Secret, *key, deps.random);
    if (!sealed) return base::Fail(sealed.error());
    row.Nonce = base::Base64Encode(sealed->nonce);
    row.Ciphertext = base::Base64Encode(sealed->ciphertext);
  }
  // Nothing has been written up to here, so a failure in loading the key or sealing leaves the
  // registry as it was.
  rows->push_back(std::move(row));
  return writeMCPFile(*rows);
}

base::Status MCPServerAdd(std::string_view label, std::string_view baseURL, std::string_view callPath,
                          std::string_view authKind, std::string_view headerName, std::string_view secret) {
  return mcpServerAddWith(realMCPDeps(), label, baseURL, callPath, authKind, headerName, secret);
}

base::Status MCPServerDelete(std::string_view label_arg) {
  std::string label = base::TrimSpace(label_arg);
  auto lock = mcpFileLock::Acquire(mcpFileLock::Mode::kChange);
  if (!lock) return base::Fail(lock.error());
  auto rows = readMCPFile();
  if (!rows) return base::Fail(rows.error());
  // The size before and after tells whether anything matched. An unknown label returns an error
  // without rewriting the file.
  size_t before = rows->size();
  std::erase_if(*rows, [&](const storedMCPServer& r) { return base::EqualFold(r.Label, label); });
  if (rows->size() == before) return base::Fail(noServer(label));
  return writeMCPFile(*rows);
}

// The tenant is copied into the result but plays no part in choosing the row. The lock covers the
// file read only; opening the secret and getting the token come after it, so slow work there does
// not hold up other users of the registry.
base::Result<mcpregistry::Server> LocalConfigSource::LoadDecryptedByTenantLabel(const base::Context& ctx,
                                                                                std::string_view tenant,
                                                                                std::string_view label) const {
  storedMCPServer row;
  {
    auto lock = mcpFileLock::Acquire(mcpFileLock::Mode::kRead);
    if (!lock) return base::Fail(lock.error());
    auto rows = readMCPFile();
    if (!rows) return base::Fail(rows.error());
    const storedMCPServer* found = findRow(*rows, label);
    if (!found) return base::Fail(noServer(label));
    // Copied because `found` points into `rows`, which ends with this block.
    row = *found;
  }
  mcpregistry::Server s;
  s.ServerID = "local:" + row.Label;
  s.TenantID = std::string(tenant);
  s.Label = row.Label;
  s.BaseURL = row.BaseURL;
  s.Transport = mcpServerTransport(row.Transport);
  s.CallPath = mcpServerCallPath(row.CallPath);
  s.AuthKind = mcpServerAuthKind(row.AuthKind);
  s.AuthHeaderName = row.AuthHeaderName;
  s.Status = "active";
  s.AuthState = row.AuthState;
  if (!row.Ciphertext.empty()) {
    auto secret = openMCPSecret(row);
    if (!secret) return base::Fail(secret.error());
    s.Secret = std::move(*secret);
  }
  // Asked for every row, whatever its auth kind; an error here fails the whole load, even when the
  // stored secret opened without trouble.
  auto token = localAccessToken(ctx, row);
  if (!token) return base::Fail(token.error());
  s.OAuthToken = std::move(*token);
  return s;
}

// The refusal is a successful result whose reply says failure, so it reaches the agent as an
// ordinary tool answer and not as an error of the call.
base::Result<adapters::mcp::ToolResponse> noLocalFallback::CallTool(const base::Context&,
                                                                    const adapters::mcp::ToolRequest&) const {
  return adapters::mcp::ToolResponse{false, "",
                                     "name one of your registered MCP servers (there is no shared toolbox on-device)"};
}

// The source keeps no rows of its own and reads the file at each load, so a server added while a
// client is in use is found by its next call.
std::shared_ptr<adapters::mcp::Resolver> LocalMCPClient() {
  adapters::mcp::HTTPClient http;
  http.Timeout = adapters::mcp::ToolCallTimeout;
  return adapters::mcp::NewResolverWithHTTPClient(std::make_shared<LocalConfigSource>(),
                                                  std::make_shared<noLocalFallback>(), http);
}

// Stricter than the dispatcher's route: a blank server, toolset or tool name is an error here, and
// all three are trimmed before they are sent.
base::Result<adapters::mcp::ToolResponse> CallLocalMCPTool(const base::Context& ctx, std::string_view label_arg,
                                                           std::string_view toolset, std::string_view tool,
                                                           std::optional<base::Json> params) {
  std::string label = base::TrimSpace(label_arg);
  if (label.empty()) return base::Fail(base::Error::New("qel: name a registered MCP server"));
  if (base::IsBlank(toolset) || base::IsBlank(tool))
    return base::Fail(base::Error::New("qel: toolset and tool name are required"));
  adapters::mcp::ToolRequest req;
  req.TenantID = "local";
  req.Server = label;
  req.Toolset = base::TrimSpace(toolset);
  req.ToolName = base::TrimSpace(tool);
  // Missing or null parameters are sent as an empty object, so the server sees {} and not null.
  req.Params = params && !params->is_null() ? std::move(*params) : base::Json::object();
  return LocalMCPClient()->CallTool(ctx, req);
}

}  // namespace qel
