// The MCP servers' section of the "vault" page: the register form, the
// servers with their connect, disconnect and remove forms, and the tool
// test form with its outcome.
#include <string>

#include "httpclient/url.h"
#include "qelconsole/vault/vault_internal.h"

namespace qelconsole {

namespace {

// "/vault/mcp/<label>/<action>" with the label as one escaped path segment.
std::string mcpAction(std::string_view label, std::string_view action) {
  // Only the label is escaped, so "a/b" with "delete" gives "/vault/mcp/a%2Fb/delete". The action
  // is appended as it stands and must be a plain path word, as the callers' literals are.
  return "/vault/mcp/" + httpclient::PathEscape(label) + "/" + std::string(action);
}

}  // namespace

// Writes straight into b, in page order. The register form always comes out, while the table and
// the test form need at least one registered server. Values in d refill both forms, so what the
// person typed comes back with an error.
void mcpSection(html::Builder& b, const vaultData& d) {
  // Elements made with el are closed when their local goes out of scope, which is what closes the
  // section on the early return below. Elements made with open need their own close call.
  auto sec = b.el("section", {{"class", "card"}, {"id", "mcp"}});
  b.elem("h2", "Your MCP servers");
  b.elem("p", {{"class", "hint"}},
         "Register your MCP servers so that agents' tools resolve to them on this machine. Their configuration and "
         "secrets are encrypted here and never leave it. Servers on localhost are expected and allowed (app only).");
  // Stands before the early return, so the message also shows when no server could be listed.
  if (!d.MCPDamaged.empty()) {
    b.elem("div", {{"class", "flash err"}, {"role", "alert"}, {"id", "mcp-damaged"}}, d.MCPDamaged);
  }
  b.open("form", {{"method", "post"}, {"action", "/vault/mcp"}, {"class", "stack"}, {"id", "mcp-form"}});
  b.elem("label", {{"for", "mcp-label"}}, "Label");
  b.open("input", {{"id", "mcp-label"},
                   {"name", "label"},
                   {"type", "text"},
                   {"placeholder", "my-tools"},
                   {"value", d.MCPLabel},
                   html::Attr::Flag("required", true)});
  b.elem("label", {{"for", "mcp-base-url"}}, "Base URL");
  b.open("input", {{"id", "mcp-base-url"},
                   {"name", "base_url"},
                   {"type", "text"},
                   {"value", d.MCPBaseURL},
                   html::Attr::Flag("required", true)});
  // The group starts unfolded when a call path or an authentication kind is filled in, so a
  // refused form does not hide those values. With both empty it stays folded.
  b.open("details", {html::Attr::Flag("open", !d.MCPCallPath.empty() || !d.MCPAuthKind.empty())});
  b.elem("summary", "Call path and authentication");
  b.elem("label", {{"for", "mcp-call-path"}}, "Call path");
  b.open("input", {{"id", "mcp-call-path"},
                   {"name", "call_path"},
                   {"type", "text"},
                   {"placeholder", "/v1/tools/call"},
                   {"value", d.MCPCallPath}});
  b.elem("label", {{"for", "mcp-auth-kind"}}, "Authentication");
  b.open("select", {{"id", "mcp-auth-kind"}, {"name", "auth_kind"}});
  // When MCPAuthKind matches none of the kinds, no option is marked and the browser preselects the
  // first, so the order of MCPAuthKinds decides the default.
  for (const auto& k : d.MCPAuthKinds) {
    b.elem("option", {{"value", k}, html::Attr::Flag("selected", k == d.MCPAuthKind)}, k);
  }
  b.close("select");
  b.elem("label", {{"for", "mcp-header"}}, "Header name (header auth only)");
  b.open("input", {{"id", "mcp-header"}, {"name", "auth_header_name"}, {"type", "text"}, {"value", d.MCPHeaderName}});
  b.elem("label", {{"for", "mcp-secret"}}, "Bearer token or header value");
  // Has no value attribute, unlike the other inputs: a typed secret is not written back into the
  // page and must be entered again after a refusal.
  b.open("input", {{"id", "mcp-secret"}, {"name", "secret"}, {"type", "password"}, {"autocomplete", "off"}});
  b.close("details");
  b.elem("button", {{"type", "submit"}, {"class", "btn"}, {"id", "mcp-register"}}, "Register MCP server");
  b.close("form");

  // The test form is skipped too, as its server list would have nothing to choose from.
  if (d.MCPServers.empty()) return;
  b.elem("h3", "Registered MCP servers");
  {
    // The enclosing block ends the lifetime of both locals, table first and then its scroll
    // wrapper, so the next heading lands outside them.
    auto scroll = b.el("div", {{"class", "table-scroll"}});
    auto table = b.el("table", {{"id", "mcp-servers"}});
    b.open("tr");
    // Seven headings, the last one blank for the buttons. Each row below must write seven cells in
    // this same order, or the columns shift.
    for (auto h : {"label", "base URL", "call path", "auth", "account", "added", ""}) b.elem("th", h);
    b.close("tr");
    for (const auto& s : d.MCPServers) {
      b.open("tr", {{"data-label", s.Label}});
      b.elem("td", s.Label);
      b.open("td").elem("code", s.BaseURL).close("td");
      b.open("td").elem("code", s.CallPath).close("td");
      if (s.AuthKind == "none") {
        b.elem("td", {{"class", "hint"}}, "none");
      } else {
        // A kind "header" with the name "X-API-Key" reads "header (X-API-Key)"; a kind without a
        // header name is shown alone.
        b.elem("td", s.HeaderName.empty() ? s.AuthKind : s.AuthKind + " (" + s.HeaderName + ")");
      }
      b.open("td", {{"class", "account"}});
      // This cell holds either the connected mark or the form that connects. The way back,
      // Disconnect, sits in the last cell under the same condition.
      if (s.Connected) {
        b.elem("span", {{"class", "pill ok"}}, "connected");
      } else {
        // A recorded OAuth error is shown, and connecting again stays
        // possible: it is the way out short of removing the server.
        if (!s.AuthError.empty())
          b.elem("span", {{"class", "pill warn"}, {"title", s.AuthError}}, "needs the operator");
        b.open("form", {{"method", "post"}, {"action", mcpAction(s.Label, "connect")}});
        b.elem("button", {{"type", "submit"}, {"class", "btn small"}}, "Connect account");
        b.close("form");
      }
      b.close("td");
      b.elem("td", s.CreatedAt);
      b.open("td", {{"class", "actions"}});
      if (s.Connected) {
        // The question is only carried as an attribute. HTML gives data-confirm no effect of its
        // own, so without a script that reads it the form posts at once.
        b.open("form", {{"method", "post"},
                        {"action", mcpAction(s.Label, "disconnect")},
                        {"data-confirm", "Disconnect your account from " + s.Label + "?"}});
        b.elem("button", {{"type", "submit"}, {"class", "btn small ghost"}}, "Disconnect");
        b.close("form");
      }
      // Offered whether or not an account is connected, so a server can be removed without
      // disconnecting first.
      b.open("form", {{"method", "post"},
                      {"action", mcpAction(s.Label, "delete")},
                      {"data-confirm", "Remove the MCP server " + s.Label + "?"}});
      b.elem("button", {{"type", "submit"}, {"class", "btn small danger"}}, "Remove");
      b.close("form");
      b.close("td");
      b.close("tr");
    }
  }
  b.elem("h3", "Test a tool");
  b.elem("p", {{"class", "hint"}},
         "Calls one tool on a server to check that it is reachable and that its authentication works. Servers that "
         "use OAuth show Connect account: the sign-in happens in your browser and the token is sealed on this "
         "machine.");
  // The outcome fields are read only after a test has run, so a page opened normally shows no
  // result.
  if (d.MCPTestRan) {
    if (!d.MCPTestErr.empty()) {
      b.elem("div", {{"class", "flash err"}, {"role", "alert"}, {"id", "mcp-test-err"}},
             "Call failed: " + d.MCPTestErr);
    }
    if (d.MCPTestOK) {
      b.open("div", {{"class", "flash ok"}, {"role", "status"}, {"id", "mcp-test-ok"}});
      b.text("Success");
      // An empty output leaves just the word Success, not an empty box.
      if (!d.MCPTestOutput.empty()) b.elem("pre", {{"id", "mcp-test-output"}}, d.MCPTestOutput);
      b.close("div");
    }
  }
  b.open("form", {{"method", "post"}, {"action", "/vault/mcp/test"}, {"class", "stack"}, {"id", "mcp-test-form"}});
  b.elem("label", {{"for", "mcp-test-server"}}, "Server");
  b.open("select", {{"id", "mcp-test-server"}, {"name", "server"}});
  for (const auto& s : d.MCPServers) {
    // Marks the server that was just tested, so that a repeated test goes to the same one instead
    // of the first in the list.
    b.elem("option", {{"value", s.Label}, html::Attr::Flag("selected", s.Label == d.MCPTestServer)}, s.Label);
  }
  b.close("select");
  b.elem("label", {{"for", "mcp-test-toolset"}}, "Toolset");
  b.open("input", {{"id", "mcp-test-toolset"},
                   {"name", "toolset"},
                   {"type", "text"},
                   {"value", d.MCPTestToolset},
                   html::Attr::Flag("required", true)});
  b.elem("label", {{"for", "mcp-test-tool"}}, "Tool");
  b.open("input", {{"id", "mcp-test-tool"},
                   {"name", "tool_name"},
                   {"type", "text"},
                   {"value", d.MCPTestTool},
                   html::Attr::Flag("required", true)});
  b.elem("label", {{"for", "mcp-test-params"}}, "Parameters (JSON object)");
  // The parameters go back as the text that was typed, so JSON that does not parse can be
  // corrected in place. The "{}" is only a placeholder: a field left alone posts an empty string.
  b.elem("textarea", {{"id", "mcp-test-params"}, {"name", "params"}, {"rows", "3"}, {"placeholder", "{}"}},
         d.MCPTestParams);
  b.elem("button", {{"type", "submit"}, {"class", "btn"}, {"id", "mcp-test-call"}}, "Call tool");
  b.close("form");
}

}  // namespace qelconsole
