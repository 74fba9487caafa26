// The "studio" page (Studio's home) with its actions: create, open and
// forget a project, and the GitHub hand-off.
#include "qelconsole/studio/studio.h"

#include <map>

#include "base/text.h"
#include "httpserver/router.h"
#include "qel/store/store_client.h"
#include "qelconsole/core/host_deps.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/http/forms.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/studio/studio_internal.h"

namespace qelconsole {

namespace {

// Serves Studio's home page and the form posts that start from it. The home handler gathers the
// local projects, the store account and the agents already pushed into one page state and renders
// it. The create, open and forget handlers change one project and answer with a redirect whose
// flash message tells the outcome on the page loaded next. The GitHub hand-off asks the store for
// a sign-in link to this path, then opens it from the host or renders it on the page. The redirect
// value inside the path is already percent-encoded.
constexpr std::string_view kHandoffPath = "/auth/github/login?as=dev&redirect=%2Faccount";

}  // namespace

// Each Studio form is read by studioForm within its own limit (small
// forms 16 KiB, saves and test runs 256 KiB), so that a file too large to
// save is told as such on the editor.
void studio::home(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  httpserver::Values q = r.Query();
  studioData d;
  startPage(d, pageTitle("Studio"), "studio", q);
  // The refresh=1 query skips the cached account; without it a GitHub link made a moment ago could
  // stay unseen for up to 60 seconds.
  d.Acct = account(rt, r, q.Get("refresh") == "1");
  d.NeedGitHub = d.Acct.OK() && !d.Acct.Linked;
  if (auto root = qel::StudioRoot(); root) d.Root = *root;
  auto projects = qel::ListStudioProjects();
  // A failed listing does not stop the page: the rest is still rendered, and the error is shown
  // only if no flash error came with the request.
  if (!projects) {
    if (d.FlashErr.empty()) d.FlashErr = projects.error().message();
  } else {
    // One row is added per project in the same order, so index i means the same project in both
    // lists when the pushed state is filled in below.
    for (const auto& p : *projects) d.Projects.push_back(rowOf(p));
  }
  if (d.Acct.OK() && d.Acct.Linked) {
    auto agents = rt->storeDeps->MyAgents(r.ctx);
    if (!agents) {
      // This changes the page's own copy of the account state, not the cached one.
      d.Acct.State = "offline";
    } else {
      // The map points into the fetched agents, so that list must stay unchanged while the map is
      // in use.
      std::map<std::string, const qel::Agent*> bySlug;
      for (const auto& a : *agents) bySlug.emplace(a.Slug, &a);
      std::map<std::string, bool> claimed;
      if (projects) {
        for (size_t i = 0; i < projects->size(); i++) {
          const std::string& name = (*projects)[i].Name;
          // Matching goes by the project's name, not its folder slug, so a project without a name
          // cannot be tied to a pushed agent.
          if (name.empty()) continue;
          if (auto it = bySlug.find(name); it != bySlug.end()) {
            d.Projects[i].Pushed = remoteView(*it->second);
            claimed[name] = true;
          }
        }
      }
      for (const auto& a : *agents) {
        // What no local project claimed is listed apart. If the project listing failed, nothing is
        // claimed and every agent lands here.
        if (!claimed.contains(a.Slug)) d.Elsewhere.push_back(remoteView(a));
      }
    }
  }
  render(w, 200, "studio", [&](html::Builder& b) { return studioView(b, d); });
}

void studio::create(const std::shared_ptr<Runtime>& /*rt*/, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = studioForm(r, kSmallForm);
  if (!form) return badForm(w);
  std::string name = base::TrimSpace(form->Get("name"));
  auto p = qel::CreateStudioProject(name, form->Get("description"));
  if (!p) {
    if (p.error().Is(qel::ErrStudioNameTaken)) {
      return redirectWithFlash(w, r, "/studio", "", "You already have an agent called " + base::Quote(name) + ".");
    }
    return redirectWithFlash(w, r, "/studio", "", withoutQel(p.error()));
  }
  redirectWithFlash(w, r, projectPath(p->Slug), "Created. It already runs; edit it, then press Test.", "");
}

void studio::open(const std::shared_ptr<Runtime>& /*rt*/, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = studioForm(r, kSmallForm);
  if (!form) return badForm(w);
  auto p = qel::OpenStudioFolder(form->Get("path"));
  if (!p) return redirectWithFlash(w, r, "/studio", "", withoutQel(p.error()));
  redirectWithFlash(w, r, projectPath(p->Slug), "Opened. The folder stays where it is.", "");
}

void studio::forget(const std::shared_ptr<Runtime>& /*rt*/, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto p = project(w, r);
  // The lookup has already written the 404 or 500 reply, so nothing more may be written here.
  if (!p) return;
  if (auto st = qel::ForgetStudioFolder(p->Slug); !st) {
    return redirectWithFlash(w, r, "/studio", "", withoutQel(st.error()));
  }
  redirectWithFlash(w, r, "/studio", "Removed from Studio. Its files were not touched.", "");
}

void studio::connect(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto link = rt->storeDeps->Handoff(r.ctx, std::string(kHandoffPath));
  if (!link) {
    return redirectWithFlash(
        w, r, "/studio", "",
        nonEmpty(qel::ErrorMessage(link.error()),
                 "Couldn't reach the store to open the website. Check your connection and try again."));
  }
  // The link signs the browser in once: it goes to the opener or the page,
  // never into a log or an error text.
  if (rt->hostDeps->OpenURL && rt->hostDeps->OpenURL(*link)) {
    return redirectWithFlash(w, r, "/studio",
                             "Opened GitHub in your browser. When you have connected it, press Refresh.", "");
  }
  // Reached when the host has no opener or the opener failed. The page is rendered in place,
  // without a redirect, so the link travels only in this response.
  studioData d;
  startPage(d, pageTitle("Studio"), "studio");
  d.Acct = account(rt, r, false);
  d.Connect = *link;
  render(w, 200, "studio", [&](html::Builder& b) { return studioView(b, d); });
}

}  // namespace qelconsole
