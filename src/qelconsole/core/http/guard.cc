// The wrappers in front of the route table that keep the console to the
// person who started it, outermost first:
//
// - loopbackGuard: every answer carries the headers that keep the pages
//   out of other sites' frames and their addresses out of other sites'
//   Referers. A request under the browser host name of an earlier launch
//   gets the page that says the console was restarted (and the static
//   files it is drawn with); one for a host that is neither loopback nor
//   this launch's browser name gets 403; any method but GET and HEAD from
//   a page that is not the console's own (its Origin) gets 403, but for
//   the opening page's post of its ticket, whose Origin is "null".
// - requireSecret: every route but the heartbeat, the static files and
//   the OAuth callback answers only the key ("Authorization: Bearer",
//   programs) or this launch's cookie (pages). A ticket (the opening
//   page's post, the printed link, the window's address) or the key in a
//   link is swapped for the cookie, under the browser host name only, and
//   dropped from the address first. Anything else gets the locked page
//   (401 JSON under "/v1/" and "/.well-known/"), and a request that proved
//   nothing is its connection's last. A console without a key takes no
//   key; only a test that asks for it by name goes without this wrapper
//   (HostDeps::KeylessForTests, routes.cc).
// - touching: the activity stamp, for every request let through.
//
// The sign-in gate behind them is gate.cc's.
#include "qelconsole/core/http/guard.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/net.h"
#include "base/text.h"
#include "httpserver/router.h"
#include "qelconsole/core/host_deps.h"
#include "qelconsole/core/http/body_limits.h"
#include "qelconsole/core/http/http.h"
#include "qelconsole/core/view/render.h"

namespace qelconsole {

bool loopbackHost(std::string_view host) {
  // Names under localhost are not this test's: the browser's host name is
  // matched whole by the guard.
  return base::IsLoopbackHost(base::HostOf(host));
}

namespace {

// The port a request came in on: the listener's, else the Host header's.
int portOf(const httpserver::Request& r) {
  if (r.local_port > 0) return r.local_port;
  auto split = base::SplitHostPort(r.host);
  return split ? base::ParsePort(split->port).value_or(0) : 0;
}

// The names the connection of `r` is reached by.
servedNames servedBy(const httpserver::Request& r, const std::string& browser) {
  servedNames s;
  s.port = portOf(r);
  s.addr = base::URLHost(r.local_addr);
  s.browserHost = browser;
  return s;
}

constexpr std::string_view kCrossOrigin = "cross-origin requests to the qel console are not allowed";

bool hexOf(std::string_view text, size_t n) {
  return text.size() == n && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

BrowserSession NewBrowserSession() {
  BrowserSession s;
  s.host = "k" + base::HexEncode(base::RandomBytes(16)) + ".localhost";
  s.cookie = base::HexEncode(base::RandomBytes(32));
  s.ticket = base::HexEncode(base::RandomBytes(32));
  s.window_ticket = base::HexEncode(base::RandomBytes(32));
  return s;
}

std::string BrowserSessionText(const BrowserSession& s) {
  return s.host + " " + s.cookie + " " + s.ticket + " " + s.window_ticket;
}

bool browserHostShape(std::string_view host) {
  constexpr std::string_view kSuffix = ".localhost";
  return host.size() == 1 + 32 + kSuffix.size() && host[0] == 'k' && host.ends_with(kSuffix) &&
         hexOf(host.substr(1, 32), 32);
}

std::optional<BrowserSession> ParseBrowserSession(std::string_view text) {
  std::vector<std::string> parts = base::Split(text, " ");
  if (parts.size() != 4) return std::nullopt;
  if (!browserHostShape(parts[0])) return std::nullopt;
  for (size_t i = 1; i < 4; i++) {
    if (!hexOf(parts[i], 64)) return std::nullopt;
  }
  return BrowserSession{parts[0], parts[1], parts[2], parts[3]};
}

std::string browserOrigin(const BrowserSession& s, const httpserver::Request& r) {
  if (s.empty()) return "";
  return "http://" + s.host + ":" + std::to_string(portOf(r));
}

bool ownOrigin(std::string_view origin, const servedNames& served) {
  // An origin is "scheme://host[:port]" and nothing more; it is read as
  // written, so only the spellings of the hosts the console serves pass.
  constexpr std::string_view kScheme = "http://";
  if (served.port <= 0 || origin.size() <= kScheme.size() ||
      !base::AsciiEqualFold(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view rest = origin.substr(kScheme.size());
  std::string_view host = base::HostOf(rest);
  int given = 80;
  if (host.size() != rest.size()) {
    auto port = base::ParsePort(rest.substr(host.size() + 1));
    if (!port) return false;
    given = *port;
  }
  if (given != served.port || host.empty()) return false;
  if (host == served.addr) return true;
  // localhost reaches the console only when it listens where that name
  // leads.
  if (base::AsciiEqualFold(host, "localhost")) return served.addr == "127.0.0.1" || served.addr == "[::1]";
  return !served.browserHost.empty() && base::AsciiEqualFold(host, served.browserHost);
}

namespace {

// The page a request under a browser host name of another launch gets:
// every launch has a name of its own, so a tab or a bookmark left by a
// restart still reaches the console but is none of its pages now. It says
// so, how to open the console again, and shows what the tab had typed
// (restarted.js reads it from the tab's own storage, which belongs to the
// old name). Like the locked page it names no host name and nothing of
// the key.
base::Status restartedView(html::Builder& b) {
  pageMeta meta;
  meta.Title = pageTitle("Console restarted");
  headExtras extras;
  extras.scripts = {"/static/restarted.js"};
  cardPageHead(b, meta, extras);
  b.elem("h1", "orvel-store was restarted");
  b.elem("p",
         "This page is from an earlier launch of the console. Each launch opens under an address of its own, so "
         "this one opens nothing now. To open orvel-store again:");
  b.open("ul", {{"class", "ways-in"}});
  b.elem("li", "the orvel-store app opens its window again when you start it;");
  b.open("li");
  b.elem("code", "orvel console");
  b.text(" prints a new link after ");
  b.elem("code", "Open:");
  b.text(" when you start it again \u2014 open that one.");
  b.close("li");
  b.close("ul");
  b.open("section", {{"class", "kept"}, {"id", "kept"}, html::Attr::Flag("hidden", true)});
  b.elem("h2", "What you had typed");
  b.elem("p", {{"class", "hint"}}, "Kept in this tab only \u2014 copy it before you close the tab.");
  b.elem("div", {{"id", "kept-list"}}, "");
  b.close("section");
  b.close("main");
  b.close("body");
  b.close("html");
  return {};
}

void writeRestarted(httpserver::ResponseWriter& w) {
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Cache-Control", "no-store");
  render(w, 401, "restarted", restartedView);
}

}  // namespace

httpserver::Handler loopbackGuard(const std::shared_ptr<Runtime>& rt, httpserver::Handler next) {
  std::string browser = rt->hostDeps->LaunchSecret.empty() ? "" : rt->hostDeps->Browser.host;
  return [browser = std::move(browser), next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // No page of the console is shown inside another site's frame, where
    // a click on it would be that site's; no address of it (the browser
    // host name above all) goes to another site as a Referer. Not
    // "no-referrer": under it a browser sends the console's own form
    // posts with Origin "null", which the check below refuses.
    w.header().Set("X-Frame-Options", "DENY");
    w.header().Set("Content-Security-Policy", "frame-ancestors 'none'");
    w.header().Set("Referrer-Policy", "same-origin");
    const std::string host = base::AsciiLower(base::HostOf(r.host));
    const bool browserPage = !browser.empty() && host == browser;
    if (!browserPage && browserHostShape(host)) {
      // A name of another launch: a tab or bookmark of the console from
      // before a restart. The answer is the page that says so, with the
      // static files it is drawn with, and nothing else.
      w.MarkUnauthenticated();
      if ((r.method == "GET" || r.method == "HEAD") && r.path.starts_with("/static/")) return next(w, r);
      writeRestarted(w);
      return;
    }
    if (!browserPage && !loopbackHost(r.host)) {
      // A refusal is the connection's last answer, as any answer to a
      // request that proved nothing.
      w.MarkUnauthenticated();
      httpserver::Error(w, "qel console only answers loopback hosts (use http://127.0.0.1:<port>)", 403);
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      // A browser names the page a request comes from; only the console's
      // own pages may change anything. Programs that are no browser send
      // no Origin. "null" is a sandboxed frame, a file or a redirect
      // chain: refused like any other site, but for the opening page's
      // post of its ticket (a file the owner alone can read, so its
      // Origin is "null"), which the key's check lets through only with
      // this launch's ticket.
      std::string origin = r.header.Get("Origin");
      const bool openingPost = origin == "null" && !browser.empty() && r.method == "POST" && r.path == kOpenPath;
      if (!origin.empty() && !openingPost && !ownOrigin(origin, servedBy(r, browser))) {
        w.MarkUnauthenticated();
        httpserver::Error(w, kCrossOrigin, 403);
        return;
      }
    }
    next(w, r);
  };
}

std::string carriedCookie(const httpserver::Request& r) {
  for (const std::string& line : r.header.Values("Cookie")) {
    for (const std::string& pair : base::Split(line, ";")) {
      std::string_view p = base::TrimSpaceView(pair);
      if (p.size() > kSessionCookie.size() && p.starts_with(kSessionCookie) && p[kSessionCookie.size()] == '=') {
        return std::string(p.substr(kSessionCookie.size() + 1));
      }
    }
  }
  return "";
}

std::string carriedBearer(const httpserver::Request& r) {
  std::string auth = r.header.Get("Authorization");
  if (auth.size() > 7 && base::AsciiEqualFold(auth.substr(0, 7), "Bearer ")) return base::TrimSpace(auth.substr(7));
  return "";
}

namespace {

bool isField(std::string_view pair, std::string_view name) {
  return pair.starts_with(name) && (pair.size() == name.size() || pair[name.size()] == '=');
}

// `p` cleaned as the router cleans it, with no second slash or backslash
// after the first: a browser reads "//host/..." and "/\host/..." as
// another host's address.
std::string onConsole(std::string_view p) {
  std::string out = httpserver::CleanRequestPath(p);
  while (out.size() > 1 && (out[1] == '/' || out[1] == '\\')) out.erase(1, 1);
  return out;
}

// The query without its "key" and "ticket" values, "" when nothing else is
// left.
std::string queryWithoutKey(std::string_view raw) {
  std::vector<std::string> kept;
  for (const std::string& pair : base::Split(raw, "&")) {
    if (pair.empty() || isField(pair, "key") || isField(pair, kTicketField)) continue;
    kept.push_back(pair);
  }
  return base::Join(kept, "&");
}

// Whether `given` is `want`, in constant time. Nothing is a value that is
// not there: a console without a key, cookie or ticket takes none, however
// empty what a request carries.
bool proves(const std::string& given, const std::string& want) {
  return base::ConstantTimeEqual(given, want) && !want.empty();
}

bool anyEqual(const std::vector<std::string>& given, const std::string& want) {
  bool found = false;
  for (const std::string& g : given) found = proves(g, want) || found;
  return found;
}

// The page a browser without the console's cookie meets: the console's
// own look, and the ways in. It names no host name and nothing of the key.
base::Status lockedView(html::Builder& b) {
  pageMeta meta;
  meta.Title = pageTitle("Open orvel-store");
  cardPageHead(b, meta);
  b.elem("h1", "Open orvel-store from the app");
  b.elem("p", "This console answers only the person who started it. To open it:");
  b.open("ul", {{"class", "ways-in"}});
  b.elem("li", "start the orvel-store app, which opens it for you;");
  b.open("li");
  b.text("or open the link that ");
  b.elem("code", "orvel console");
  b.text(" printed after ");
  b.elem("code", "Open:");
  b.text(" (it signs this browser in);");
  b.close("li");
  b.open("li");
  b.text("a program sends the key kept in the file ");
  b.elem("code", "console-secret");
  b.text(" of your orvel-store home folder as ");
  b.elem("code", "Authorization: Bearer <key>");
  b.text(".");
  b.close("li");
  b.close("ul");
  b.close("main");
  b.close("body");
  b.close("html");
  return {};
}

void writeNeedsSecret(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (r.path.starts_with("/v1/") || r.path.starts_with("/.well-known/")) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    w.Write(
        "{\"error\":{\"message\":\"this console answers only its owner: send the key of its console-secret file "
        "as Authorization: Bearer <key>\",\"type\":\"unauthorized\"}}\n");
    return;
  }
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Cache-Control", "no-store");
  render(w, 401, "locked", lockedView);
}

}  // namespace

httpserver::Handler requireSecret(const std::shared_ptr<Runtime>& rt, httpserver::Handler next) {
  return [secret = rt->hostDeps->LaunchSecret, session = rt->hostDeps->Browser, opened = rt->hostDeps->Opened,
          next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    const std::string& p = r.path;
    const bool reading = r.method == "GET" || r.method == "HEAD";
    const bool carried = proves(carriedCookie(r), session.cookie) || proves(carriedBearer(r), secret);
    // A request that proves nothing gets its one answer, and its
    // connection ends there: no one but the owner holds the console's
    // connections.
    if (!carried) w.MarkUnauthenticated();
    const bool browserPage = !session.empty() && base::AsciiEqualFold(base::HostOf(r.host), session.host);
    // The cookie is set under the browser host name only, where no other
    // server of this machine is reached, or, for the app's own window
    // (whose cookie store is its own), on the loopback address it opens.
    // Lax, not Strict: the authorization server's redirect back to the
    // callback ends on the vault page, a navigation from another site.
    // Posts from another site still carry no cookie, and the Origin check
    // refuses them besides.
    // A redirect that keeps the address it leaves out of every cache.
    auto moveOn = [&](const std::string& to) {
      w.header().Set("Cache-Control", "no-store");
      httpserver::Redirect(w, r, to, 303);
    };
    auto signIn = [&](const std::string& to) {
      w.header().Add("Set-Cookie",
                     std::string(kSessionCookie) + "=" + session.cookie + "; Path=/; HttpOnly; SameSite=Lax");
      if (opened) opened();
      moveOn(to);
    };

    // The heartbeat and the static files hold nothing of the user's; the
    // authorization server's redirect back carries no cookie of ours when
    // it comes from another site, and its state ties it to a connection
    // this console started.
    if (reading && (p == "/ping" || p.starts_with("/static/") || p == "/vault/mcp/oauth/callback")) {
      return next(w, r);
    }

    // The opening page posts its ticket, so that it enters no address
    // and no history.
    if (r.method == "POST" && p == kOpenPath) {
      if (!httpserver::ReadBody(w, r, kSmallFormBody)) return;
      auto form = r.PostForm();
      if (browserPage && form && anyEqual(form->All(kTicketField), session.ticket)) return signIn("/");
      if (r.header.Get("Origin") == "null") {
        return httpserver::Error(w, kCrossOrigin, 403);
      }
      return writeNeedsSecret(w, r);
    }

    // A link with the key or a ticket. The address loses them before
    // anything is shown, so that they stay in no history or Referer, even
    // when the browser holds the cookie already.
    if (reading) {
      const httpserver::Values query = r.Query();
      const std::vector<std::string> keys = query.All("key"), tickets = query.All(kTicketField);
      if (!keys.empty() || !tickets.empty()) {
        // The link's path as a place of this console's to send the
        // browser to, never one it reads as another host ("//host").
        const std::string here = onConsole(p);
        const std::string rest = queryWithoutKey(r.raw_query);
        const std::string dropped = rest.empty() ? here : here + "?" + rest;
        const bool browserLink = anyEqual(keys, secret) || anyEqual(tickets, session.ticket);
        if (browserLink && browserPage) return signIn(dropped);
        // A browser's link used on a loopback name goes on to the browser
        // host name first: a cookie set on 127.0.0.1 or localhost would
        // go to every server on every port of it.
        if (browserLink) return moveOn(browserOrigin(session, r) + here + "?" + r.raw_query);
        if (!browserPage && anyEqual(tickets, session.window_ticket)) return signIn(dropped);
        if (carried) return moveOn(dropped);
        return writeNeedsSecret(w, r);
      }
    }
    if (carried) return next(w, r);
    writeNeedsSecret(w, r);
  };
}

httpserver::Handler touching(const std::shared_ptr<Runtime>& rt, httpserver::Handler next) {
  return [rt, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    rt->lastActivity.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    next(w, r);
  };
}

}  // namespace qelconsole
