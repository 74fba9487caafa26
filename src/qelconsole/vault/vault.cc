// GET "/vault" and the key and endpoint forms: add a key, add an endpoint,
// test an endpoint, delete a key or an endpoint.
#include "qelconsole/vault/vault.h"

#include <string>

#include "base/text.h"
#include "mcpregistry/mcpregistry.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/http/forms.h"
#include "qelconsole/core/sync_soon.h"
#include "qelconsole/vault/vault_deps.h"
#include "qelconsole/vault/vault_internal.h"

namespace qelconsole {

namespace {

// The stored day as 2025-03-07.
std::string day(base::SysTime t) { return base::FormatRFC3339(t).substr(0, 10); }

// Adds to what FlashErr already says instead of replacing it. The trim drops the joining space
// when there was nothing before: "" and "x" give "x", while "a" and "x" give "a x".
void appendErr(vaultData& d, const base::Error& err) { d.FlashErr = base::TrimSpace(d.FlashErr + " " + err.message()); }

}  // namespace

// For names, addresses and notes. The handlers read the secrets, "value" and "api_key", with
// form->Get instead, so those are passed on exactly as typed.
std::string trimmed(const httpserver::Values& f, std::string_view key) { return base::TrimSpace(f.Get(key)); }

// The starting point for each rendering of the page, whichever handler does it. The choice lists
// are filled anew each time, so a handler that shows the page after a failed form must start here
// too, or its selects would be empty.
vaultData newVaultData() {
  vaultData d;
  startPage(d, pageTitle("vault"), "vault");
  for (const auto& p : qel::CloudProviders()) d.Providers.push_back(p);
  for (const auto& p : qel::LocalModelPresets()) d.Runtimes.push_back(p);
  for (const auto& p : qel::VaultPurposes()) d.Purposes.push_back(p);
  d.MCPAuthKinds = {"none", "bearer", "header"};
  return d;
}

// Gives no badge for an entry without a purpose or with "any". A value missing from VaultPurposes
// comes back as it stands, so an unknown purpose still shows on the page instead of vanishing.
std::string purposeBadge(std::string_view purpose) {
  if (purpose.empty() || purpose == "any") return "";
  for (const auto& p : qel::VaultPurposes()) {
    if (p.Value == purpose) return p.Label;
  }
  return std::string(purpose);
}

// Adds the stored entries and the MCP servers to d. Callers set FlashErr first, because errors met
// here are appended to it; setting it afterwards would wipe them out.
void fillVaultEntries(const VaultDeps& vault, const MCPDeps& mcp, vaultData& d) {
  // A lost vault.key is said at once, not at the next save.
  if (auto key = vault.VaultKeyCheck ? vault.VaultKeyCheck() : base::Status{};
      !key && d.FlashErr.find(key.error().message()) == std::string::npos) {
    // Skipped when FlashErr already contains this message, as it can after a save that failed for
    // the same reason; the banner would otherwise say it twice.
    appendErr(d, key.error());
  }
  auto entries = vault.VaultList();
  if (!entries) {
    appendErr(d, entries.error());
    return;
  }
  for (const VaultEntry& e : *entries) {
    // Only "endpoint" goes to the endpoint table; an entry of a different kind falls through and
    // is listed as a key.
    if (e.Kind == "endpoint") {
      endpointRow row;
      row.Label = e.Label;
      row.Provider = e.Provider;
      row.Purpose = e.Purpose;
      row.PurposeLabel = purposeBadge(e.Purpose);
      row.Endpoint = e.Endpoint;
      row.Model = e.Model;
      row.KeyVar = e.KeyVar;
      row.Note = e.Note;
      row.CreatedAt = day(e.CreatedAt);
      d.Endpoints.push_back(std::move(row));
      continue;
    }
    vaultRow row;
    row.Label = e.Label;
    row.Provider = e.Provider;
    row.Purpose = e.Purpose;
    row.PurposeLabel = purposeBadge(e.Purpose);
    row.Note = e.Note;
    row.CreatedAt = day(e.CreatedAt);
    row.Model = e.Model;
    // A key's address isn't taken from the entry but looked up by its provider. With an unknown
    // provider the address stays empty and the model is shown as stored.
    if (auto p = qel::CloudProviderByID(e.Provider)) {
      row.Endpoint = p->BaseURL;
      // A model stored with the key wins; the provider's default only fills a gap.
      if (row.Model.empty()) row.Model = p->DefaultModel;
    }
    d.Entries.push_back(std::move(row));
  }
  fillMCPServers(mcp, d);
}

void fillMCPServers(const MCPDeps& deps, vaultData& d) {
  auto servers = deps.MCPServers();
  // A damaged registry gets its own field, apart from the banner, and no servers are listed. Other
  // errors join the banner through appendErr.
  if (!servers && servers.error().Is(mcpregistry::ErrRegistryDamaged)) {
    d.MCPDamaged = servers.error().message();
    // Cleared only when the banner says exactly this and nothing else, so the message isn't shown
    // twice. A banner that also holds another error is kept whole.
    if (base::TrimSpace(d.FlashErr) == d.MCPDamaged) d.FlashErr.clear();
    return;
  }
  if (!servers) {
    appendErr(d, servers.error());
    return;
  }
  for (const MCPServerEntry& s : *servers) {
    mcpServerRow row;
    row.Label = s.Label;
    row.BaseURL = s.BaseURL;
    row.CallPath = s.CallPath;
    row.AuthKind = s.AuthKind;
    row.HeaderName = s.AuthHeaderName;
    row.CreatedAt = day(s.CreatedAt);
    row.Connected = s.IsConnected();
    row.NeedsConnect = s.NeedsConnect();
    row.AuthNote = s.AuthNote;
    row.AuthError = s.OAuthLastError;
    d.MCPServers.push_back(std::move(row));
  }
}

// The messages arrive in the query, where redirectWithFlash puts them after a form succeeds or a
// removal fails. A "label" in the query prefills the key form.
void vault::page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  httpserver::Values q = r.Query();
  vaultData d = newVaultData();
  d.Flash = q.Get("flash");
  d.FlashErr = q.Get("flasherr");
  d.FormLabel = base::TrimSpace(q.Get("label"));
  fillVaultEntries(*rt->vaultDeps, *rt->mcpDeps, d);
  render(w, 200, "vault", [&](html::Builder& b) { return vaultView(b, d); });
}

// Success answers with a redirect, so reloading the page doesn't post the key again. Failure
// renders the page in place with status 422 and the typed label, provider, purpose and model; the
// key's value isn't put back.
void vault::add(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return badForm(w, form.error());
  const std::string label = trimmed(*form, "label");
  const std::string provider = trimmed(*form, "provider");
  const std::string purpose = trimmed(*form, "purpose");
  const std::string model = trimmed(*form, "model");
  auto st = rt->vaultDeps->VaultAdd(label, provider, form->Get("value"), trimmed(*form, "note"), purpose, model);
  if (st) {
    // Reached only after the vault accepted the change, so a refused form starts no sync.
    syncSoon(rt);
    return redirectWithFlash(w, r, "/vault", "saved " + label + " to your vault");
  }
  vaultData d = newVaultData();
  d.FlashErr = st.error().Is(qel::ErrVaultEntryExists)
                   ? "a key labeled " + label + " already exists for that purpose in your vault"
                   : st.error().message();
  d.FormLabel = label;
  d.FormProvider = provider;
  d.FormPurpose = purpose;
  d.FormModel = model;
  fillVaultEntries(*rt->vaultDeps, *rt->mcpDeps, d);
  render(w, 422, "vault", [&](html::Builder& b) { return vaultView(b, d); });
}

// Follows the same two paths as add, but fills the Local fields, which belong to the endpoint
// form. The API key isn't among the values put back.
void vault::addEndpoint(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return badForm(w, form.error());
  const std::string label = trimmed(*form, "label");
  const std::string runtime = trimmed(*form, "runtime");
  const std::string endpoint = trimmed(*form, "endpoint");
  const std::string keyVar = trimmed(*form, "key_var");
  const std::string model = trimmed(*form, "model");
  const std::string purpose = trimmed(*form, "purpose");
  auto st = rt->vaultDeps->VaultAddEndpoint(label, runtime, endpoint, keyVar, form->Get("api_key"), model,
                                            trimmed(*form, "note"), purpose);
  if (st) {
    syncSoon(rt);
    return redirectWithFlash(w, r, "/vault", "connected " + endpoint + " \u2014 agents now run on your local model");
  }
  vaultData d = newVaultData();
  // An empty label is named OPENAI_BASE_URL in the message, so the user has an entry name to look
  // for instead of a blank.
  d.FlashErr = st.error().Is(qel::ErrVaultEntryExists)
                   ? "a vault entry named " + (label.empty() ? std::string("OPENAI_BASE_URL") : label) +
                         " already exists for that purpose \u2014 remove it first, pick another variable name, or "
                         "choose a different purpose"
                   : st.error().message();
  d.LocalRuntime = runtime;
  d.LocalEndpoint = endpoint;
  d.LocalModel = model;
  d.LocalLabel = label;
  d.LocalKeyVar = keyVar;
  d.LocalPurpose = purpose;
  fillVaultEntries(*rt->vaultDeps, *rt->mcpDeps, d);
  render(w, 422, "vault", [&](html::Builder& b) { return vaultView(b, d); });
}

// Stores nothing and starts no sync. The form fields are copied into d before the test, so they
// come back as typed whatever its outcome, and the status is 200 even when the server can't be
// reached: the failure is the answer asked for.
void vault::testEndpoint(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return badForm(w, form.error());
  vaultData d = newVaultData();
  d.LocalRuntime = trimmed(*form, "runtime");
  d.LocalEndpoint = trimmed(*form, "endpoint");
  d.LocalModel = trimmed(*form, "model");
  d.LocalLabel = trimmed(*form, "label");
  d.LocalKeyVar = trimmed(*form, "key_var");
  d.LocalPurpose = trimmed(*form, "purpose");
  auto models = rt->vaultDeps->TestEndpoint(r.ctx, d.LocalEndpoint, form->Get("api_key"));
  // Three outcomes: an error, a list, or an empty list, which still proves the server answers. The
  // models llama3.2 and qwen2 give "serving llama3.2, qwen2".
  if (!models) {
    d.TestErr = models.error().message();
  } else if (!models->empty()) {
    d.TestNote = "Reachable \u2014 serving " + base::Join(*models, ", ");
    d.TestModels = *models;
  } else {
    d.TestNote =
        "Reachable \u2014 but the server listed no models. Pull or serve a model, then your agents can use it.";
  }
  fillVaultEntries(*rt->vaultDeps, *rt->mcpDeps, d);
  render(w, 200, "vault", [&](html::Builder& b) { return vaultView(b, d); });
}

void vault::remove(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string label = base::TrimSpace(r.PathValue("label"));
  // Tested after trimming, so a label made of spaces is refused as well.
  if (label.empty()) return httpserver::Error(w, "label is required", 400);
  // A form that does not parse might have named a purpose: deleting every
  // entry with the label in its place would remove more than was asked.
  auto form = r.PostForm();
  if (!form) return badForm(w, form.error());
  const std::string purpose = trimmed(*form, "purpose");
  // The same label can exist under several purposes. A given purpose narrows the deletion to that
  // one entry; without one the label alone decides.
  auto st = purpose.empty() ? rt->vaultDeps->VaultDelete(label) : rt->vaultDeps->VaultDeleteEntry(label, purpose);
  // The empty argument is the success message, the last one the error. There are no typed fields
  // to keep, so a redirect is enough here, unlike in add.
  if (!st) return redirectWithFlash(w, r, "/vault", "", st.error().message());
  syncSoon(rt);
  redirectWithFlash(w, r, "/vault", "removed " + label);
}

}  // namespace qelconsole
