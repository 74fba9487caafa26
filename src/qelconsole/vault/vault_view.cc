// The "vault" page: local model endpoints, MCP servers (their section in
// vault_mcp_view.cc), cloud keys.
#include <string>

#include "httpclient/url.h"
#include "qelconsole/vault/vault_internal.h"

namespace qelconsole {

namespace {

// "/vault/<label>/<action>" with the label as one escaped path segment.
std::string entryAction(std::string_view label, std::string_view action) {
  return "/vault/" + httpclient::PathEscape(label) + "/" + std::string(action);
}

std::string orDash(const std::string& s) { return s.empty() ? "\u2014" : s; }

void purposeSelect(html::Builder& b, std::string_view id, const vaultData& d, const std::string& chosen) {
  b.open("select", {{"id", id}, {"name", "purpose"}});
  for (const auto& p : d.Purposes) {
    b.elem("option", {{"value", p.Value}, html::Attr::Flag("selected", p.Value == chosen)}, p.Label);
  }
  b.close("select");
}

void hiddenPurpose(html::Builder& b, const std::string& purpose) {
  b.open("input", {{"type", "hidden"}, {"name", "purpose"}, {"value", purpose}});
}

void endpointSection(html::Builder& b, const vaultData& d) {
  auto sec = b.el("section", {{"class", "card"}, {"id", "local"}});
  b.elem("h2", "Run on a local model");
  b.elem("p", {{"class", "hint"}},
         "Agents that use an OpenAI-compatible client then run offline against Ollama or vLLM on this machine "
         "(app only).");
  if (!d.TestErr.empty()) b.elem("div", {{"class", "flash err"}, {"role", "alert"}}, "Couldn't connect: " + d.TestErr);
  if (!d.TestNote.empty()) b.elem("div", {{"class", "flash ok"}, {"role", "status"}}, d.TestNote);
  b.open("form", {{"method", "post"}, {"action", "/vault/local"}, {"class", "stack"}, {"id", "local-form"}});
  b.elem("label", {{"for", "local-runtime"}}, "Runtime");
  b.open("select", {{"id", "local-runtime"}, {"name", "runtime"}});
  for (const auto& rt : d.Runtimes) {
    b.elem("option",
           {{"value", rt.ID}, {"data-base-url", rt.BaseURL}, html::Attr::Flag("selected", rt.ID == d.LocalRuntime)},
           rt.Label);
  }
  b.close("select");
  std::string endpoint = d.LocalEndpoint;
  if (endpoint.empty() && !d.Runtimes.empty()) endpoint = d.Runtimes.front().BaseURL;
  b.elem("label", {{"for", "local-endpoint"}}, "Base URL");
  b.open("input", {{"id", "local-endpoint"},
                   {"name", "endpoint"},
                   {"type", "text"},
                   {"value", endpoint},
                   html::Attr::Flag("required", true)});
  b.elem("label", {{"for", "local-model"}}, "Model (optional)");
  b.open("input", {{"id", "local-model"}, {"name", "model"}, {"type", "text"}, {"value", d.LocalModel}});
  b.elem("label", {{"for", "local-purpose"}}, "Used for");
  purposeSelect(b, "local-purpose", d, d.LocalPurpose);
  b.open("details", {html::Attr::Flag("open", !d.LocalLabel.empty() || !d.LocalKeyVar.empty())});
  b.elem("summary", "Advanced");
  b.elem("label", {{"for", "local-label"}}, "Base-URL variable");
  b.open("input", {{"id", "local-label"},
                   {"name", "label"},
                   {"type", "text"},
                   {"placeholder", "OPENAI_BASE_URL"},
                   {"value", d.LocalLabel}});
  b.elem("label", {{"for", "local-key-var"}}, "API-key variable");
  b.open("input", {{"id", "local-key-var"},
                   {"name", "key_var"},
                   {"type", "text"},
                   {"placeholder", "OPENAI_API_KEY"},
                   {"value", d.LocalKeyVar}});
  b.elem("label", {{"for", "local-api-key"}}, "API key (only for a server started with one)");
  b.open("input", {{"id", "local-api-key"}, {"name", "api_key"}, {"type", "password"}, {"autocomplete", "off"}});
  b.close("details");
  b.open("div", {{"class", "actions"}});
  b.elem("button",
         {{"type", "submit"}, {"class", "btn ghost"}, {"formaction", "/vault/local/test"}, {"id", "local-test"}},
         "Test connection");
  b.elem("button", {{"type", "submit"}, {"class", "btn"}, {"id", "local-save"}}, "Save and use it");
  b.close("div");
  b.close("form");

  if (d.Endpoints.empty()) return;
  b.elem("h3", "Connected local models");
  auto scroll = b.el("div", {{"class", "table-scroll"}});
  auto table = b.el("table", {{"id", "endpoints"}});
  b.open("tr");
  for (auto h : {"runtime", "endpoint", "model", "used for", "variables", "added", ""}) b.elem("th", h);
  b.close("tr");
  for (const auto& e : d.Endpoints) {
    b.open("tr");
    b.elem("td", e.Provider);
    b.open("td").elem("code", e.Endpoint).close("td");
    b.elem("td", e.Model.empty() ? "any" : e.Model);
    b.elem("td", e.PurposeLabel.empty() ? "anything" : e.PurposeLabel);
    b.open("td").elem("code", e.Label);
    if (!e.KeyVar.empty()) b.text(" ").elem("code", e.KeyVar);
    b.close("td");
    b.elem("td", e.CreatedAt);
    b.open("td");
    b.open("form", {{"method", "post"},
                    {"action", entryAction(e.Label, "delete")},
                    {"data-confirm", "Disconnect " + e.Endpoint + "?"}});
    hiddenPurpose(b, e.Purpose);
    b.elem("button", {{"type", "submit"}, {"class", "btn small ghost"}}, "Disconnect");
    b.close("form");
    b.close("td");
    b.close("tr");
  }
}

void keySection(html::Builder& b, const vaultData& d) {
  {
    auto sec = b.el("section", {{"class", "card"}, {"id", "add-key"}});
    b.elem("h2", "Add a key");
    b.elem("p", {{"class", "hint"}},
           "For agents that call a cloud provider with your own key. A key for chat also gives orvel-master a "
           "model.");
    b.open("form", {{"method", "post"}, {"action", "/vault"}, {"class", "stack"}, {"id", "key-form"}});
    b.elem("label", {{"for", "key-label"}}, "Label (the variable the agent reads)");
    b.open("input", {{"id", "key-label"},
                     {"name", "label"},
                     {"type", "text"},
                     {"placeholder", "OPENAI_API_KEY"},
                     {"value", d.FormLabel},
                     html::Attr::Flag("required", true)});
    b.elem("label", {{"for", "key-provider"}}, "Provider");
    b.open("select", {{"id", "key-provider"}, {"name", "provider"}});
    for (const auto& p : d.Providers) {
      b.elem("option",
             {{"value", p.ID},
              {"data-base-url", p.BaseURL},
              {"data-default-model", p.DefaultModel},
              html::Attr::Flag("selected", p.ID == d.FormProvider)},
             p.Label);
    }
    b.close("select");
    b.elem("p", {{"class", "hint"}, {"id", "key-provider-hint"}}, "");
    b.elem("label", {{"for", "key-value"}}, "Key");
    b.open("input", {{"id", "key-value"},
                     {"name", "value"},
                     {"type", "password"},
                     {"autocomplete", "off"},
                     html::Attr::Flag("required", true)});
    b.elem("label", {{"for", "key-purpose"}}, "Used for");
    purposeSelect(b, "key-purpose", d, d.FormPurpose);
    b.elem("label", {{"for", "key-model"}}, "Model (optional)");
    b.open("input", {{"id", "key-model"}, {"name", "model"}, {"type", "text"}, {"value", d.FormModel}});
    b.elem("label", {{"for", "key-note"}}, "Note (optional)");
    b.open("input", {{"id", "key-note"}, {"name", "note"}, {"type", "text"}});
    b.elem("button", {{"type", "submit"}, {"class", "btn"}, {"id", "key-save"}}, "Save to vault");
    b.close("form");
  }
  auto sec = b.el("section", {{"class", "card"}, {"id", "keys"}});
  b.elem("h2", "Stored keys");
  if (d.Entries.empty()) {
    b.elem("p", {{"class", "hint"}},
           "No keys yet. Once you add one, it fills in automatically when an agent needs it.");
    return;
  }
  auto scroll = b.el("div", {{"class", "table-scroll"}});
  auto table = b.el("table", {{"id", "key-rows"}});
  b.open("tr");
  for (auto h : {"label", "provider", "calls", "model", "used for", "note", "added", ""}) b.elem("th", h);
  b.close("tr");
  for (const auto& e : d.Entries) {
    b.open("tr");
    b.open("td").elem("code", e.Label).close("td");
    b.elem("td", orDash(e.Provider));
    if (e.Endpoint.empty()) {
      b.elem("td", {{"class", "hint"}, {"title", "register it as a local model or custom endpoint"}},
             "needs an endpoint");
    } else {
      b.open("td").elem("code", e.Endpoint).close("td");
    }
    b.elem("td", orDash(e.Model));
    b.elem("td", e.PurposeLabel.empty() ? "anything" : e.PurposeLabel);
    b.elem("td", orDash(e.Note));
    b.elem("td", e.CreatedAt);
    b.open("td");
    b.open("form", {{"method", "post"},
                    {"action", entryAction(e.Label, "delete")},
                    {"data-confirm", "Remove the key " + e.Label + " from your vault?"}});
    hiddenPurpose(b, e.Purpose);
    b.elem("button", {{"type", "submit"}, {"class", "btn small danger"}}, "Remove");
    b.close("form");
    b.close("td");
    b.close("tr");
  }
}

}  // namespace

base::Status vaultView(html::Builder& b, const vaultData& d) {
  layoutHead(b, d.meta, headExtras{.scripts = {"/static/vault.js"}});
  flashBanners(b, d.Flash, d.FlashErr);
  b.elem("h1", "Vault");
  b.elem("p", {{"class", "hint"}},
         "Keys are encrypted on this machine and applied automatically when you chat \u2014 never typed per message "
         "or sent anywhere.");
  endpointSection(b, d);
  mcpSection(b, d);
  keySection(b, d);
  layoutFoot(b);
  return {};
}

}  // namespace qelconsole
