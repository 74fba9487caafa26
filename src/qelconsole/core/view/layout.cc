// The layout of every full page: the document head and the sidebar.
#include <string_view>
#include <utility>
#include <vector>

#include "qelconsole/core/view/render.h"

namespace qelconsole {

namespace {

struct navItem {
  std::string_view key;
  std::string_view href;
  std::string_view label;
};

constexpr navItem kNav[] = {
    {"home", "/", "Home"},
    {"master", "/master", "orvel-master"},
    {"library", "/library", "My Library"},
    {"flows", "/flows/new", "Flows"},
    {"studio", "/studio", "Studio"},
    {"store", "/store", "Store"},
    {"vault", "/vault", "Vault"},
    {"updates", "/updates", "Updates"},
    {"settings", "/settings", "Settings"},
};

}  // namespace

void documentHead(html::Builder& b, const pageMeta& meta, const headExtras& extras) {
  b.doctype();
  b.open("html", {{"lang", "en"}});
  b.open("head");
  b.open("meta", {{"charset", "utf-8"}});
  b.open("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  if (!meta.RefreshURL.empty()) {
    b.refresh(4, meta.RefreshURL);
  } else if (meta.AutoRefresh) {
    if (extras.reloadWithoutScriptOnly) {
      b.open("noscript");
      b.refresh(2);
      b.close("noscript");
    } else {
      b.refresh(2);
    }
  }
  b.elem("title", meta.Title);
  b.open("link", {{"rel", "icon"}, {"href", "/static/favicon.ico"}});
  // The two font families come from the app itself, like everything else.
  b.open("link", {{"rel", "stylesheet"}, {"href", "/static/fonts.css"}});
  b.open("link", {{"rel", "stylesheet"}, {"href", "/static/console.css"}});
  b.script_src("/static/vendor/htmx.min.js", /*defer=*/true);
  // The heartbeat: GET /ping every 5 seconds keeps the app's idle exit
  // away while a page is open.
  b.script_src("/static/console.js", /*defer=*/true);
  for (const auto& s : extras.scripts) b.script_src(s, /*defer=*/true);
  b.close("head");
}

void cardPageHead(html::Builder& b, const pageMeta& meta, const headExtras& extras) {
  documentHead(b, meta, extras);
  b.open("body", {{"class", "signin-page"}});
  b.open("main", {{"class", "signin-card"}});
  b.open("div", {{"class", "brand"}});
  b.elem("span", {{"class", "brand-mark"}, {"aria-hidden", "true"}}, "");
  b.elem("span", {{"class", "brand-name"}}, "orvel-store");
  b.close("div");
}

namespace {

void writeLayoutHead(html::Builder& b, const pageMeta& meta, const headExtras& extras) {
  documentHead(b, meta, extras);
  b.open("body");
  // The sidebar's panel spans the whole page; what it holds stays in view
  // while the page scrolls.
  b.open("aside", {{"class", "sidebar"}});
  b.open("div", {{"class", "sidebar-inner"}});
  b.open("a", {{"class", "brand"}, {"href", "/"}});
  b.elem("span", {{"class", "brand-mark"}, {"aria-hidden", "true"}}, "");
  b.elem("span", {{"class", "brand-name"}}, "orvel-store");
  b.close("a");
  b.open("nav");
  for (const navItem& item : kNav) {
    bool active = item.key == meta.Active;
    if (active) {
      b.elem("a", {{"href", item.href}, {"class", "nav active"}, {"aria-current", "page"}}, item.label);
    } else {
      b.elem("a", {{"href", item.href}, {"class", "nav"}}, item.label);
    }
  }
  b.close("nav");
  b.elem("p", {{"class", "local-note"}}, "Everything runs locally \u2014 your data stays on this machine.");
  b.close("div");
  b.close("aside");
  b.open("main", {{"class", meta.AutoRefresh ? "content" : "content enter"}});
}

// The heads this thread made last, each with what it was made from: a
// connection's pages mostly ask for the same few.
struct keptHead {
  pageMeta meta;
  headExtras extras;
  html::Fragment markup;
};
constexpr size_t kKeptHeads = 8;

}  // namespace

void layoutHead(html::Builder& b, const pageMeta& meta, const headExtras& extras) {
  thread_local std::vector<keptHead> kept;
  for (size_t i = 0; i < kept.size(); i++) {
    if (kept[i].meta == meta && kept[i].extras == extras) {
      b.insert(kept[i].markup);
      // The one used last is looked at first.
      if (i > 0) std::swap(kept[i], kept[0]);
      return;
    }
  }
  keptHead made{meta, extras, html::Builder::KeepStart([&](html::Builder& k) { writeLayoutHead(k, meta, extras); })};
  b.insert(made.markup);
  if (kept.size() == kKeptHeads) kept.pop_back();
  kept.insert(kept.begin(), std::move(made));
}

void layoutFoot(html::Builder& b) {
  b.close("main");
  b.close("body");
  b.close("html");
}

}  // namespace qelconsole
