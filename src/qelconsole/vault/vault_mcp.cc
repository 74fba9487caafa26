// The MCP server forms of the Vault page: register, try a tool, remove,
// and connect or disconnect an account through OAuth with its callback.
#include <cmath>
#include <string>

#include "base/json.h"
#include "base/net.h"
#include "base/text.h"
#include "qel/mcp/connect.h"
#include "qelconsole/core/host_deps.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/http/forms.h"
#include "qelconsole/core/http/guard.h"
#include "qelconsole/core/sync_soon.h"
#include "qelconsole/vault/vault.h"
#include "qelconsole/vault/vault_deps.h"
#include "qelconsole/vault/vault_internal.h"

namespace qelconsole {

namespace {

// True when the value holds a number that the decoder could keep only as
// floating point although it is an integer too large for 64 bits: written
// again, it would come out changed.
bool holdsLossyInteger(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::object:
    case base::Json::value_t::array:
      for (const auto& item : v) {
        if (holdsLossyInteger(item)) return true;
      }
      return false;
    case base::Json::value_t::number_float: {
      double f = v.get<double>();
      return std::isfinite(f) && std::fabs(f) >= 9.2e18 && std::floor(f) == f;
    }
    default:
      return false;
  }
}

// The OAuth callback on the address that the console is bound to, as the
// socket that took the request reports it: the Host header may name
// another loopback name or port than the one listening. The Host header
// serves only when the socket told nothing.
std::string oauthRedirectURI(const httpserver::Request& r) {
  std::string hostPort = r.host;
  if (!r.local_addr.empty() && r.local_port > 0) {
    hostPort = base::JoinHostPort(r.local_addr, std::to_string(r.local_port));
  }
  return "http://" + hostPort + "/vault/mcp/oauth/callback";
}

}  // namespace

std::string prettyJSON(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (t.empty()) return "";
  auto v = base::Parse(t);
  if (!v || holdsLossyInteger(*v)) return std::string(text);
  return base::Marshal(*v, 2);
}

void vault::addMCP(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return badForm(w, form.error());
  const std::string label = trimmed(*form, "label");
  const std::string baseURL = trimmed(*form, "base_url");
  const std::string callPath = trimmed(*form, "call_path");
  const std::string authKind = trimmed(*form, "auth_kind");
  const std::string headerName = trimmed(*form, "auth_header_name");
  auto st = rt->mcpDeps->MCPServerAdd(label, baseURL, callPath, authKind, headerName, form->Get("secret"));
  if (st) {
    syncSoon(rt);
    return redirectWithFlash(w, r, "/vault", "registered MCP server " + label);
  }
  vaultData d = newVaultData();
  d.FlashErr = st.error().message();
  d.MCPLabel = label;
  d.MCPBaseURL = baseURL;
  d.MCPCallPath = callPath;
  d.MCPAuthKind = authKind;
  d.MCPHeaderName = headerName;
  fillVaultEntries(*rt->vaultDeps, *rt->mcpDeps, d);
  render(w, 422, "vault", [&](html::Builder& b) { return vaultView(b, d); });
}

void vault::testMCP(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return badForm(w, form.error());
  vaultData d = newVaultData();
  d.MCPTestServer = trimmed(*form, "server");
  d.MCPTestToolset = trimmed(*form, "toolset");
  d.MCPTestTool = trimmed(*form, "tool_name");
  d.MCPTestParams = trimmed(*form, "params");
  d.MCPTestRan = true;
  base::Json params = base::Json::object();
  bool call = true;
  if (!d.MCPTestParams.empty()) {
    auto v = base::Parse(d.MCPTestParams);
    if (!v) {
      d.MCPTestErr = "params must be a JSON object: " + v.error().message();
      call = false;
    } else if (v->is_object()) {
      params = std::move(*v);
    } else if (!v->is_null()) {
      d.MCPTestErr = "params must be a JSON object: the text is a JSON " + base::JsonTypeName(*v) + ", not an object";
      call = false;
    }
  }
  if (call) {
    auto res = rt->mcpDeps->MCPTestTool(r.ctx, d.MCPTestServer, d.MCPTestToolset, d.MCPTestTool, params);
    if (!res) {
      d.MCPTestErr = res.error().message();
    } else if (res->first) {
      d.MCPTestOK = true;
      d.MCPTestOutput = prettyJSON(res->second);
    } else {
      d.MCPTestErr = res->second.empty() ? "the tool call did not succeed" : res->second;
    }
  }
  fillVaultEntries(*rt->vaultDeps, *rt->mcpDeps, d);
  render(w, 200, "vault", [&](html::Builder& b) { return vaultView(b, d); });
}

void vault::removeMCP(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string label = base::TrimSpace(r.PathValue("label"));
  if (label.empty()) return httpserver::Error(w, "label is required", 400);
  if (auto st = rt->mcpDeps->MCPServerDelete(label); !st)
    return redirectWithFlash(w, r, "/vault", "", st.error().message());
  syncSoon(rt);
  redirectWithFlash(w, r, "/vault", "removed MCP server " + label);
}

void vault::connectMCP(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string label = base::TrimSpace(r.PathValue("label"));
  if (label.empty()) return httpserver::Error(w, "label is required", 400);
  auto authURL = rt->mcpDeps->MCPConnectStart(r.ctx, label, oauthRedirectURI(r));
  if (!authURL) return redirectWithFlash(w, r, "/vault", "", authURL.error().message());
  httpserver::Redirect(w, r, *authURL, 303);
}

void vault::mcpOAuthCallback(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w,
                             httpserver::Request& r) {
  httpserver::Values q = r.Query();
  const std::string error = base::TrimSpace(q.Get("error"));
  const std::string state = base::TrimSpace(q.Get("state"));
  const std::string code = base::TrimSpace(q.Get("code"));
  // The callback's address is on 127.0.0.1 (where authorization servers
  // send loopback clients back), and anybody can send a browser or a
  // request to it. Only a state that names an attempt this console started
  // proves the request came back from the owner's sign-in: then the person
  // goes on to the vault page under the console's browser host name, where
  // their browser is signed in. Any other answer is a relative redirect,
  // which names no host, and shows nothing the authorization server wrote.
  auto back = [&](bool proven, std::string_view flash, std::string_view flashErr) {
    const std::string origin = proven ? browserOrigin(rt->hostDeps->Browser, r) : "";
    httpserver::Redirect(w, r, origin + flashURL("/vault", flash, flashErr), 303);
  };
  auto failed = [&](const base::Error& e) { back(!e.Is(qel::ErrUnknownAttempt), "", e.message()); };
  if (!error.empty()) {
    if (state.empty()) return back(false, "", "the authorization response was incomplete");
    auto refused = rt->mcpDeps->MCPConnectRefused(state);
    if (!refused) return failed(refused.error());
    std::string reason = error;
    const std::string desc = base::TrimSpace(q.Get("error_description"));
    if (!desc.empty()) reason += ": " + desc;
    return back(true, "", "the authorization was refused (" + reason + ")");
  }
  if (state.empty() || code.empty()) return back(false, "", "the authorization response was incomplete");
  auto label = rt->mcpDeps->MCPConnectComplete(r.ctx, state, code);
  if (!label) return failed(label.error());
  back(true, "connected your account for " + *label, "");
}

void vault::disconnectMCP(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string label = base::TrimSpace(r.PathValue("label"));
  if (label.empty()) return httpserver::Error(w, "label is required", 400);
  if (auto st = rt->mcpDeps->MCPDisconnect(label); !st)
    return redirectWithFlash(w, r, "/vault", "", st.error().message());
  redirectWithFlash(w, r, "/vault", "disconnected " + label);
}

}  // namespace qelconsole
