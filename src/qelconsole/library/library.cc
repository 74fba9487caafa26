// The everyday pages' handlers: GET "/" (the recent-run cards and the three
// tiles), GET "/library", GET "/flows/new" (the flows builder), GET
// "/agents/{id}" and POST "/agents/{id}/remove", GET "/store" and POST
// "/store/install".
#include "qelconsole/library/library.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "httpclient/url.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/http/forms.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/library/library_internal.h"
#include "qelconsole/shared/shared.h"
#include "qelconsole/updates/updates.h"

namespace qelconsole {

namespace {

// Markup made from one installed list, kept while the library answers with
// that list (the same serial): a page then costs what it adds around it,
// however many agents are installed.
class keptMarkup {
 public:
  // A plain function pointer cannot carry captured state, which suits markup that is kept by the
  // list's serial alone.
  explicit keptMarkup(void (*write)(html::Builder&, const std::vector<agentRow>&)) : write_(write) {}

  // Looks for kept markup under the lock, builds outside it and locks again to store. Requests
  // that arrive together after a change may each build their own, but none waits for another's
  // build, and each returns markup made from the list it was given. A replaced fragment lives on
  // while a page still holds its pointer.
  std::shared_ptr<const html::Fragment> of(const qel::InstalledList& list) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // kept_ is tested first because serial_ starts at 0, which alone could be mistaken for a
      // match before anything was built.
      if (kept_ && serial_ == list.serial()) return kept_;
    }
    std::vector<agentRow> rows;
    rows.reserve(list.size());
    for (const auto& a : list) rows.push_back(buildAgentRow(a));
    auto made = std::make_shared<const html::Fragment>(html::Builder::Keep([&](html::Builder& b) { write_(b, rows); }));
    std::lock_guard<std::mutex> lock(mu_);
    // Serial and markup change under one lock; set apart, a reader could take old markup for the
    // new list.
    serial_ = list.serial();
    kept_ = made;
    return made;
  }

 private:
  void (*write_)(html::Builder&, const std::vector<agentRow>&);
  std::mutex mu_;
  uint64_t serial_ = 0;
  std::shared_ptr<const html::Fragment> kept_;
};

// Made once, on first use, which the language keeps to one thread. It is never deleted, so no
// destructor runs at exit under a request that still uses it.
keptMarkup& keptCards() {
  static keptMarkup* k = new keptMarkup(agentCards);
  return *k;
}

// Needs its own object: a keptMarkup has one slot and compares only the serial, so sharing it with
// the cards would return the wrong markup for the same list.
keptMarkup& keptComposeScript() {
  static keptMarkup* k = new keptMarkup(composeScript);
  return *k;
}

}  // namespace

void library::home(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto q = r.Query();
  homeData d;
  startPage(d, "orvel-store", "home", q);
  d.UpdateBanner = updateBanner(rt, r.ctx);
  // A list that cannot be read costs the page only its count, unlike the library page, which
  // answers 500.
  if (auto list = rt->runDeps->ListInstalled()) d.Installed = static_cast<int>(list->size());
  for (const auto& rec : rt->store->recent(6)) {
    if (rec.ChatKey.starts_with("studio:")) continue;
    d.Recent.push_back(recentCard(rec));
  }
  render(w, 200, "home", [&](html::Builder& b) { return homeView(b, d); });
}

void library::page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto list = rt->runDeps->ListInstalled();
  if (!list) return httpserver::Error(w, "list installed agents: " + list.error().message(), 500);
  auto q = r.Query();
  libraryData d;
  startPage(d, pageTitle("library"), "library", q);
  d.Agents = list->size();
  // Chaining needs at least two agents, the same limit that compose uses for its script.
  d.FlowForm = list->size() > 1;
  d.Shared = buildSharedSection(rt, r.ctx, *list);
  render(w, 200, "library", [&](html::Builder& b) {
    // Filled in just before libraryView reads it. While the serial is unchanged this is a lookup,
    // and no rows are built.
    d.Cards = keptCards().of(*list);
    return libraryView(b, d);
  });
}

void library::compose(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  (void)r;
  auto list = rt->runDeps->ListInstalled();
  if (!list) return httpserver::Error(w, list.error().message(), 500);
  libraryData d;
  startPage(d, pageTitle("flows"), "flows");
  d.Agents = list->size();
  render(w, 200, "compose", [&](html::Builder& b) {
    // With fewer than two agents the script stays unset, and composeView has the count in d.Agents
    // to go by.
    if (d.Agents >= 2) d.EligibleScript = keptComposeScript().of(*list);
    return composeView(b, d);
  });
}

std::string agentWebURL(const std::shared_ptr<Runtime>& rt, const std::string& ref) {
  // Trimmed so that the join below has a single slash, whether or not the configured address ends
  // in one.
  std::string addr = base::TrimRightChars(base::TrimSpace(rt->storeDeps->ServerURL()), "/");
  if (addr.empty() || ref.empty()) return "";
  return addr + "/agents/" + ref;
}

void library::agent(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto a = rt->runDeps->Resolve(r.PathValue("id"));
  if (!a) return httpserver::NotFound(w);
  agentDetailData d;
  d.Agent = buildAgentRow(*a);
  startPage(d, pageTitle(d.Agent.Name), "library");
  // The pointer leads into a, which lives until the handler returns; an install without a Spec
  // passes null.
  d.Inputs = detailInputs(a->Spec ? &*a->Spec : nullptr);
  d.WebURL = agentWebURL(rt, d.Agent.Ref);
  if (a->Spec) {
    d.LLMDeclared = a->Spec->LLM().Declared();
    d.LLMLocalCapable = a->Spec->LLM().LocalCapable;
    d.WantsMemory = a->Spec->WantsMemory();
  }
  render(w, 200, "agent_detail", [&](html::Builder& b) { return agentDetailView(b, d); });
}

void library::agentRemove(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string id = r.PathValue("id");
  // An agent that is running keeps its folder until its run ends.
  std::string key = id;
  // The run store knows agents by AgentID, so another name that Resolve accepts must be translated
  // before the busy check. An id that does not resolve is used as it is.
  if (auto a = rt->runDeps->Resolve(id)) key = a->Manifest.AgentID;
  if (int64_t run = rt->store->activeRun(key); run != 0) {
    // The success text comes before the error text in this call, so an error passes an empty
    // string first.
    return redirectWithFlash(w, r, "/library", "", errAgentBusy{key, run}.Error());
  }
  auto removed = rt->storeDeps->Remove(id);
  if (!removed) return redirectWithFlash(w, r, "/library", "", removed.error().message());
  redirectWithFlash(w, r, "/library", "removed " + removed->Manifest.Ref);
}

// Gathers the store page's data from two sources: the search gives the rows, the installed list
// marks which of them are here already. Only an unreadable installed list is an error. A failed
// search still returns data, without rows and with Offline set, so that the page can be drawn.
base::Result<storeData> buildStoreData(const std::shared_ptr<Runtime>& rt, const base::Context& ctx,
                                       const std::string& query, const std::string& sort, const std::string& flash,
                                       const std::string& flashErr) {
  storeData d;
  startPage(d, pageTitle("store"), "store");
  d.Flash = flash;
  d.FlashErr = flashErr;
  // Any value but "popular", a blank one included, becomes "new", so Search and the view meet just
  // these two.
  d.Sort = sort == "popular" ? "popular" : "new";
  d.Query = base::TrimSpace(query);
  d.WebBase = base::TrimRightChars(base::TrimSpace(rt->storeDeps->ServerURL()), "/");
  auto list = rt->runDeps->ListInstalled();
  if (!list) return base::Fail(list.error());
  // The pointers lead into list, which must stay alive and unchanged until the rows are done. If
  // two installs share a Ref, emplace keeps the first.
  std::map<std::string, const qel::InstalledAgent*> byRef;
  for (const auto& a : *list) byRef.emplace(a.Manifest.Ref, &a);
  qel::SearchOptions opts;
  opts.Query = d.Query;
  opts.Sort = d.Sort;
  opts.Limit = 60;
  auto found = rt->storeDeps->Search(ctx, opts);
  if (!found) {
    d.Offline = "can't reach the store right now (" + found.error().message() + ") — your library still works";
    return d;
  }
  for (const auto& a : *found) {
    storeRow row;
    row.ID = a.AgentID;
    row.Ref = a.Ref;
    row.Name = a.Slug.empty() ? a.Ref : a.Slug;
    row.Owner = a.Owner;
    row.Description = clampText(a.Description, 160);
    row.Category = a.Category;
    row.Version = a.Version;
    row.Downloads = a.Downloads;
    row.Seed = avatarSeed(a.AgentID);
    // Matched by Ref, while InstalledID is taken from the local install, so links made from it
    // lead to the copy on this machine.
    if (auto it = byRef.find(a.Ref); it != byRef.end()) {
      row.Installed = true;
      row.InstalledID = it->second->Manifest.AgentID;
      // Versions are compared for equality, not order: 0.2.0 in the store against 0.1.0 installed
      // is upgradable, equal texts are not, and a blank store version never is.
      row.Upgradable = !a.Version.empty() && a.Version != it->second->Manifest.Version;
    }
    d.Rows.push_back(std::move(row));
  }
  return d;
}

void library::store(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto q = r.Query();
  auto d = buildStoreData(rt, r.ctx, q.Get("q"), q.Get("sort"), q.Get("flash"), q.Get("flasherr"));
  if (!d) return httpserver::Error(w, "load store: " + d.error().message(), 500);
  render(w, 200, "store", [&](html::Builder& b) { return storeView(b, *d); });
}

void library::storeInstall(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return badForm(w, form.error());
  std::string ref = base::TrimSpace(form->Get("ref"));
  if (ref.empty()) return httpserver::Error(w, "ref is required", 400);
  std::string q = base::TrimSpace(form->Get("q"));
  // Returns to the search the user came from. The query is escaped, since an "&" in it would
  // otherwise start another parameter.
  std::string back = q.empty() ? "/store" : "/store?q=" + httpclient::QueryEscape(q);
  // Runs within the request, so the redirect goes out only once the install has ended; the page
  // shows its button as busy until then.
  auto res = rt->storeDeps->Install(r.ctx, ref);
  if (!res) return redirectWithFlash(w, r, back, "", res.error().message());
  std::string msg = fmt::format("{} {} — it's in your library, ready to chat", res->Upgraded ? "updated" : "installed",
                                res->Manifest.Ref);
  redirectWithFlash(w, r, back, msg);
}

}  // namespace qelconsole
