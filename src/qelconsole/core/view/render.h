// The page machinery every console page shares: the page record that the
// layout reads, the layout itself, and render, the one way a page writes
// HTML.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "html/html.h"
#include "httpserver/form.h"
#include "httpserver/httpserver.h"

namespace qelconsole {

// Embedded first in every page record; the layout reads only these.
struct pageMeta {
  std::string Title;
  bool AutoRefresh = false;  // reload every 2 seconds; no entrance animation
  std::string RefreshURL;    // go here after 4 seconds (wins over AutoRefresh)
  std::string Active;        // the highlighted navigation key ("home", "library", ...)
  bool operator==(const pageMeta&) const = default;
};

// What a page's head carries beyond pageMeta.
struct headExtras {
  // Scripts of the page itself ("/static/run.js"), loaded deferred.
  std::vector<std::string> scripts;
  // The page follows its updates with a script: the AutoRefresh reload
  // then applies only to browsers without scripts.
  bool reloadWithoutScriptOnly = false;
  bool operator==(const headExtras&) const = default;
};

// The title of a page about `subject`: "<subject> — orvel-store".
std::string pageTitle(std::string_view subject);

// The start of a page record `d`: the page's title and its highlighted
// navigation item; with the request's query `q`, also its "flash" and
// "flasherr" texts.
template <typename Record>
void startPage(Record& d, std::string title, std::string_view active) {
  d.meta.Title = std::move(title);
  d.meta.Active = std::string(active);
}
template <typename Record>
void startPage(Record& d, std::string title, std::string_view active, const httpserver::Values& q) {
  startPage(d, std::move(title), active);
  d.Flash = q.Get("flash");
  d.FlashErr = q.Get("flasherr");
}

// The document head of a page (refresh rule, title, icon, fonts,
// stylesheet, htmx, the heartbeat), the sidebar, and the opening of the
// content pane; layoutFoot closes them. Each thread keeps the last few it
// made, with the meta and extras they were made from, and writes a kept
// one again for the same two.
void layoutHead(html::Builder& b, const pageMeta& meta, const headExtras& extras = {});
void layoutFoot(html::Builder& b);
// The document head alone (used by the pages without the sidebar); leaves
// <html> open and <body> not yet opened.
void documentHead(html::Builder& b, const pageMeta& meta, const headExtras& extras = {});
// The document head and the opening of a card page without the sidebar
// (the sign-in page, the page of a browser without the console's key):
// <body>, its <main> card and the brand mark; the view closes main, body
// and html.
void cardPageHead(html::Builder& b, const pageMeta& meta, const headExtras& extras = {});

// A view writes one page or fragment into the builder; a failure ends it.
using viewFunc = std::function<base::Status(html::Builder& b)>;

// Writes a page: Content-Type "text/html; charset=utf-8", `status`, the
// view's HTML. A view that fails (an error or an exception) leaves what it
// wrote, followed by the comment "<!-- render <name>: <error> -->"; the
// status stays as asked.
void render(httpserver::ResponseWriter& w, int status, std::string_view name, const viewFunc& view);

// The success and error banners of the flash convention ("flash",
// "flasherr" in the query); nothing for empty texts.
void flashBanners(html::Builder& b, std::string_view flash, std::string_view flashErr);

}  // namespace qelconsole
