// GET "/": the recent-run cards and the three tiles.
#include <string>

#include "qelconsole/library/library.h"
#include "qelconsole/library/library_internal.h"
#include "qelconsole/updates/updates.h"

namespace qelconsole {

// Answers the home page: the handler collects the flash texts, the update banner, the number of
// installs and the recent runs into homeData, and the view turns that struct into markup. Parts
// without data, such as the banner or the recent runs, are left out of the page.
base::Status homeView(html::Builder& b, const homeData& d) {
  layoutHead(b, d.meta);
  flashBanners(b, d.Flash, d.FlashErr);
  if (!d.UpdateBanner.empty()) {
    auto banner = b.el("div", {{"class", "flash info"}});
    b.text(d.UpdateBanner + " \u2014 ");
    b.elem("a", {{"href", "/updates"}}, "See updates");
  }
  b.elem("h1", "orvel-store");
  {
    auto tiles = b.el("div", {{"class", "tiles"}});
    {
      auto t = b.el("a", {{"class", "tile card"}, {"href", "/store"}});
      b.elem("h2", "Store");
      b.elem("p", {{"class", "hint"}}, "Find agents and install them with one click.");
    }
    {
      auto t = b.el("a", {{"class", "tile card"}, {"href", "/library"}});
      b.elem("h2", "My Library");
      b.elem("p", {{"class", "hint"}},
             d.Installed == 0 ? "Nothing installed yet."
                              : std::to_string(d.Installed) + (d.Installed == 1 ? " agent installed" : " agents installed"));
    }
    {
      auto t = b.el("a", {{"class", "tile card"}, {"href", "/flows/new"}});
      b.elem("h2", "Flows");
      b.elem("p", {{"class", "hint"}}, "Chain agents into a flow and chat with it.");
    }
  }
  if (!d.Recent.empty()) {
    auto sec = b.el("section", {{"class", "recent"}});
    b.elem("h2", "Recent runs");
    auto grid = b.el("div", {{"class", "tiles"}});
    for (const auto& e : d.Recent) {
      auto card = b.el("div", {{"class", "card recent-card"}});
      avatarView(b, e.Seed, e.Title);
      b.elem("h3", e.Title);
      b.elem("p", {{"class", "hint"}}, e.Sub);
      b.elem("a", {{"href", e.ChatURL}}, "Open chat");
      b.text(" ");
      // The state is both the visible text and a CSS class, so a new state needs a style of its
      // own to stand out.
      b.elem("span", {{"class", "state " + e.State}}, e.State);
    }
  }
  layoutFoot(b);
  return {};
}

void library::home(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto q = r.Query();
  homeData d;
  d.meta.Title = "orvel-store";
  d.meta.Active = "home";
  d.Flash = q.Get("flash");
  d.FlashErr = q.Get("flasherr");
  d.UpdateBanner = updateBanner(rt, r.ctx);
  // The page does not depend on the list: if it cannot be read, the count keeps its initial value
  // and the rest is drawn as usual.
  if (auto list = rt->deps.ListInstalled()) d.Installed = static_cast<int>(list->size());
  // Studio chats are skipped after the six records are fetched, not replaced by older ones: two
  // among six leave four cards. If all are skipped, the view drops the whole section.
  for (const auto& rec : rt->store->recent(6)) {
    if (rec.ChatKey.starts_with("studio:")) continue;
    d.Recent.push_back(recentCard(rec));
  }
  render(w, 200, "home", [&](html::Builder& b) { return homeView(b, d); });
}

}  // namespace qelconsole
