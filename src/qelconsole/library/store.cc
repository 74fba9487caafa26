// GET "/store" and POST "/store/install".
#include <fmt/format.h>

#include <map>
#include <string>

#include "base/text.h"
#include "httpclient/url.h"
#include "qelconsole/core/forms.h"
#include "qelconsole/library/library.h"
#include "qelconsole/library/library_internal.h"

namespace qelconsole {

// Serves the store page and its install form. A GET goes through buildStoreData, which joins the
// store's search results with the locally installed agents by ref, and storeView then draws one
// card for each row. An install post always answers with a redirect back to the store once it has
// a ref, carrying its outcome as a flash text in the query, which the next GET reads and shows. An
// unreachable store still gives a page, but a failure to list the installed agents is a 500.
base::Status storeView(html::Builder& b, const storeData& d) {
  layoutHead(b, d.meta);
  flashBanners(b, d.Flash, d.FlashErr);
  b.elem("h1", "Store");
  {
    auto f = b.el("form", {{"method", "get"}, {"action", "/store"}, {"class", "search"}});
    b.open("input", {{"type", "search"}, {"name", "q"}, {"value", d.Query}, {"placeholder", "Search agents"}});
    {
      auto sel = b.el("select", {{"name", "sort"}});
      // Tested as "not popular" rather than "new", so one option is selected even when Sort is
      // empty.
      b.elem("option", {{"value", "new"}, html::Attr::Flag("selected", d.Sort != "popular")}, "newest");
      b.elem("option", {{"value", "popular"}, html::Attr::Flag("selected", d.Sort == "popular")}, "most downloaded");
    }
    b.elem("button", {{"type", "submit"}, {"class", "btn small"}}, "Search");
  }
  // A failed search leaves Rows empty too, so this must be tested first or the page would claim
  // there are no agents.
  if (!d.Offline.empty()) {
    b.elem("div", {{"class", "flash info"}}, d.Offline);
  } else if (d.Rows.empty()) {
    b.elem("p", {{"class", "hint"}},
           d.Query.empty() ? "No agents have been published yet." : "No agents match \u201c" + d.Query + "\u201d.");
  }
  // Opened by hand, so it needs the matching close after the loop; the cards inside end with their
  // scope.
  b.open("div", {{"class", "tiles"}});
  for (const auto& row : d.Rows) {
    auto card = b.el("div", {{"class", "card store-card"}});
    b.elem("span", {{"class", "art " + hueClass(row.Seed)}, {"aria-hidden", "true"}}, "");
    {
      auto h = b.el("h3");
      if (row.Installed) {
        // An installed agent links to its local page by its installed id, not by the store's ref.
        b.elem("a", {{"href", "/agents/" + httpclient::PathEscape(row.InstalledID)}}, row.Name);
      } else {
        std::string web = d.WebBase + "/agents/" + row.Ref;
        // The check runs on the joined URL, because both the base and the ref shape the link.
        // Without a base, or when the link is refused, the name is plain text.
        if (!d.WebBase.empty() && linkAllowed(web)) {
          b.elem("a", {{"href", web}, {"target", "_blank"}, {"rel", "noopener noreferrer"}}, row.Name);
        } else {
          b.text(row.Name);
        }
      }
    }
    b.elem("p", {{"class", "hint"}}, row.Owner + (row.Category.empty() ? "" : " \u00b7 " + row.Category));
    b.elem("p", row.Description);
    b.elem("p", {{"class", "hint"}}, fmt::format("{} {}", row.Downloads, row.Downloads == 1 ? "download" : "downloads"));
    // Three cases: installed and current gives Open, installed with another version gives Update,
    // and not installed gives Get. The last two post the same form.
    if (row.Installed && !row.Upgradable) {
      b.elem("a", {{"class", "btn small"}, {"href", "/agents/" + httpclient::PathEscape(row.InstalledID)}}, "Open");
    } else {
      auto f = b.el("form", {{"method", "post"}, {"action", "/store/install"}});
      b.open("input", {{"type", "hidden"}, {"name", "ref"}, {"value", row.Ref}});
      // Carries the search along so that storeInstall can return to the same results. The sort
      // order isn't sent, so the user comes back to the newest first.
      b.open("input", {{"type", "hidden"}, {"name", "q"}, {"value", d.Query}});
      b.elem("button", {{"type", "submit"}, {"class", "btn small"}}, row.Upgradable ? "Update" : "Get");
    }
    if (row.Installed) b.elem("span", {{"class", "pill"}}, row.Upgradable ? "update available" : "installed");
  }
  b.close("div");
  layoutFoot(b);
  return {};
}

base::Result<storeData> buildStoreData(const std::shared_ptr<Runtime>& rt, const base::Context& ctx, const std::string& query,
                                               const std::string& sort, const std::string& flash,
                                               const std::string& flashErr) {
  storeData d;
  d.meta.Title = pageTitle("store");
  d.meta.Active = "store";
  d.Flash = flash;
  d.FlashErr = flashErr;
  // Any value other than "popular" becomes "new", so unknown text from the query never reaches the
  // search.
  d.Sort = sort == "popular" ? "popular" : "new";
  d.Query = base::TrimSpace(query);
  d.WebBase = base::TrimRightChars(base::TrimSpace(rt->deps.ServerURL()), "/");
  auto list = rt->deps.ListInstalled();
  if (!list) return base::Fail(list.error());
  std::map<std::string, const qel::InstalledAgent*> byRef;
  // The map points into list, which must stay alive and unchanged until the rows are built. On a
  // duplicate ref the first entry is kept.
  for (const auto& a : *list) byRef.emplace(a.Manifest.Ref, &a);
  qel::SearchOptions opts;
  opts.Query = d.Query;
  opts.Sort = d.Sort;
  opts.Limit = 60;
  auto found = rt->deps.Search(ctx, opts);
  if (!found) {
    // Not returned as an error: the page is still drawn, with this text in place of the rows.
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
    if (auto it = byRef.find(a.Ref); it != byRef.end()) {
      row.Installed = true;
      row.InstalledID = it->second->Manifest.AgentID;
      // Compares for difference, not order: 1.1.0 in the store against 1.0.0 installed sets it. A
      // store entry without a version never does.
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
  std::string back = q.empty() ? "/store" : "/store?q=" + httpclient::QueryEscape(q);
  auto res = rt->deps.Install(r.ctx, ref);
  // The 303 makes the browser fetch the store page with GET, so reloading it doesn't post the
  // install again.
  if (!res) return httpserver::Redirect(w, r, withFlash(back, "flasherr", res.error().message()), 303);
  std::string msg = fmt::format("{} {} — it's in your library, ready to chat",
                                res->Upgraded ? "updated" : "installed", res->Manifest.Ref);
  httpserver::Redirect(w, r, withFlash(back, "flash", msg), 303);
}

}  // namespace qelconsole
