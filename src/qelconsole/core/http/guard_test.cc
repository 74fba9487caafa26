// The wrappers and the router as a browser meets them: real HTTP on
// 127.0.0.1 with raw request targets.
#include "qelconsole/core/http/guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "qel/home/config.h"
#include "qel/mcp/connect.h"
#include "qel/update/update.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/core/host_deps.h"
#include "qelconsole/updates/updates_deps.h"
#include "qelconsole/vault/vault_deps.h"

namespace qelconsole {
namespace {

using httpserver::testing::Fetch;

TEST(LoopbackHost, Table) {
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true},
      {"localhost:8080", true},
      {"LOCALHOST", true},
      {"127.8.9.10", true},
      {"[::1]:7777", true},
      {"localhost", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"0.0.0.0:8080", false},
      {"mybox:8080", false},
      {"8.8.8.8", false},
      {"", false},
      {"[::]:80", false},
      {"localhost.evil.com", false},
      {"127.0.0.1.evil.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(loopbackHost(c.host), c.ok) << c.host;
}

class GuardTest : public ::testing::Test {
 protected:
  // Accounts on, signed in or out as `token` says.
  DepsOf<AccountDeps, UpdateDeps> withSession() {
    DepsOf<AccountDeps, UpdateDeps> d;
    d.Session = [this] {
      qel::Config c;
      c.Token = token_;
      return c;
    };
    d.SignInStart = [](const base::Context&, const std::string&) { return base::Status{}; };
    d.SignInVerify = [](const base::Context&, const std::string&, const std::string&) { return base::Status{}; };
    d.SignOut = [] { return base::Status{}; };
    // The home page's banner asks for the release list: none here.
    d.Releases = [](const base::Context&) -> base::Result<qel::FetchedReleases> {
      return base::Fail(base::Error::New("qel: no releases published yet"));
    };
    return d;
  }
  std::string token_;
};

TEST_F(GuardTest, HostsAndOrigins) {
  ServedConsole c;
  const int port = c.port;
  const std::string p = std::to_string(port);
  struct HostCase {
    std::string host;
    int status;
  };
  const HostCase hosts[] = {{"127.0.0.1:" + p, 204}, {"localhost:" + p, 204}, {"LOCALHOST", 204},
                            {"127.8.9.10", 204},     {"[::1]:" + p, 204},     {"0.0.0.0:" + p, 403},
                            {"mybox:" + p, 403},     {"203.0.113.7", 403}};
  for (const auto& h : hosts) {
    auto a = Fetch(port, "GET", "/ping", {}, "", h.host);
    EXPECT_EQ(a.status, h.status) << h.host;
    if (h.status == 403) {
      EXPECT_EQ(a.body, "qel console only answers loopback hosts (use http://127.0.0.1:<port>)\n");
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    }
  }
  // No Host header at all is no request (400), an empty one no loopback
  // host.
  EXPECT_EQ(Fetch(port, "GET", "/ping", {}, "", "").status, 400);
  EXPECT_EQ(Fetch(port, "GET", "/ping", {"Host: "}, "", "").status, 403);
  // An absolute-form target names the host the guard checks, whatever
  // Host says.
  EXPECT_EQ(Fetch(port, "GET", "http://evil.example/ping", {}, "", "127.0.0.1:" + p).status, 403);
  EXPECT_EQ(Fetch(port, "GET", "http://127.0.0.1:" + p + "/ping", {}, "", "evil.example").status, 204);

  struct OriginCase {
    const char* method;
    std::string origin;  // "": no Origin header
    int status;          // 400 ("ref is required"): passed to the route
  };
  const OriginCase origins[] = {
      {"POST", "", 400},
      // The console's own origin, in each spelling of its host.
      {"POST", "http://127.0.0.1:" + p, 400},
      {"POST", "http://localhost:" + p, 400},
      {"POST", "http://LOCALHOST:" + p, 400},
      // The console listens on 127.0.0.1: no browser page of it has the
      // origin [::1].
      {"POST", "http://[::1]:" + p, 403},
      // Another local server (a dev server, a notebook) is another site.
      {"POST", "http://127.0.0.1:9", 403},
      {"POST", "http://localhost:5173", 403},
      {"POST", "http://localhost", 403},
      {"POST", "https://127.0.0.1:" + p, 403},
      {"POST", "http://127.0.0.2:" + p, 403},
      {"POST", "http://127.0.0.1:" + p + "/x", 403},
      {"POST", "http://user@127.0.0.1:" + p, 403},
      // A sandboxed frame or a local file posts with Origin "null".
      {"POST", "null", 403},
      {"POST", "http://evil.example", 403},
      {"POST", "http://127.0.0.1.evil.example", 403},
      {"POST", "not an address", 403},
      {"DELETE", "http://evil.example", 403},
      {"PUT", "http://localhost:5173", 403},
      // Reading changes nothing.
      {"HEAD", "http://evil.example", 200},
      {"GET", "http://evil.example", 200},
      {"GET", "null", 200},
  };
  for (const auto& o : origins) {
    std::vector<std::string> headers;
    if (!o.origin.empty()) headers.push_back("Origin: " + o.origin);
    std::string target =
        std::string(o.method) == "GET" || std::string(o.method) == "HEAD" ? "/store" : "/store/install";
    auto a = c.fetch(o.method, target, headers);
    EXPECT_EQ(a.status, o.status) << o.method << " " << (o.origin.empty() ? "(none)" : o.origin);
    if (o.status == 403 && std::string(o.method) != "HEAD") {
      EXPECT_EQ(a.body, "cross-origin requests to the qel console are not allowed\n");
    }
  }
}

TEST(OwnOrigin, Table) {
  const std::string browser = "k00112233445566778899aabbccddeeff.localhost";
  const servedNames v4{7777, "127.0.0.1", browser}, v6{7777, "[::1]", browser}, other{7777, "127.0.0.2", ""};
  struct Case {
    std::string origin;
    servedNames served;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7777", v4, true},
      {"http://localhost:7777", v4, true},
      {"http://" + browser + ":7777", v4, true},
      {"http://K" + browser.substr(1) + ":7777", v4, true},
      // Only the names the console is reached by: [::1] does not lead to
      // a listener on 127.0.0.1, nor 127.0.0.1 to one on ::1.
      {"http://[::1]:7777", v4, false},
      {"http://[::1]:7777", v6, true},
      {"http://127.0.0.1:7777", v6, false},
      {"http://localhost:7777", v6, true},
      {"http://127.0.0.2:7777", other, true},
      {"http://localhost:7777", other, false},
      {"http://127.0.0.1:7777", other, false},
      // Another name under localhost is another server's.
      {"http://kother.localhost:7777", v4, false},
      {"http://" + browser + ":7778", v4, false},
      {"http://" + browser + ".evil.example:7777", v4, false},
      {"http://127.0.0.1:7778", v4, false},
      {"http://127.0.0.1", {80, "127.0.0.1", ""}, true},
      {"http://127.0.0.1", v4, false},
      {"http://127.0.0.1:7777", {0, "127.0.0.1", ""}, false},
      {"https://localhost:7777", v4, false},
      {"http://127.1:7777", v4, false},
      {"http://[::ffff:127.0.0.1]:7777", v4, false},
      {"http://localhost:7777/", v4, false},
      {"http://a@localhost:7777", v4, false},
      {"null", v4, false},
      {"", v4, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ownOrigin(c.origin, c.served), c.ok) << c.origin << " " << c.served.addr << ":" << c.served.port;
  }
}

TEST(BrowserSession, RandomAtEveryLaunchAndHandedOverWhole) {
  const BrowserSession a = NewBrowserSession(), b = NewBrowserSession();
  EXPECT_TRUE(a.host.starts_with("k") && a.host.ends_with(".localhost")) << a.host;
  EXPECT_EQ(a.host.size(), 1 + 32 + 10);
  for (const std::string* v : {&a.cookie, &a.ticket, &a.window_ticket}) EXPECT_EQ(v->size(), 64u);
  EXPECT_NE(a.host, b.host);
  EXPECT_NE(a.cookie, b.cookie);
  EXPECT_NE(a.ticket, b.ticket);
  EXPECT_NE(a.cookie, a.ticket);
  EXPECT_NE(a.ticket, a.window_ticket);
  auto back = ParseBrowserSession(BrowserSessionText(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(BrowserSessionText(*back), BrowserSessionText(a));
  const std::string text = BrowserSessionText(a);
  for (const std::string& bad : {std::string(""), text + " x", text.substr(0, text.size() - 1), "x" + text.substr(1),
                                 "kZZ112233445566778899aabbccddeeff.localhost" + text.substr(a.host.size()),
                                 "k00112233445566778899aabbccddeeff.evil.com" + text.substr(a.host.size())}) {
    EXPECT_FALSE(ParseBrowserSession(bad)) << bad;
  }
}

// No answer of the console may be shown in another site's frame.
TEST_F(GuardTest, EveryAnswerForbidsFraming) {
  ServedConsole c;
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"GET", "/", {}},
      {"GET", "/static/console.css", {}},
      {"GET", "/no/such/page", {}},
      {"GET", "/ping", {}},
      {"POST", "/store/install", {"Origin: http://evil.example"}},
      {"POST", "/v1/interop/mcp", {"Content-Type: text/plain"}},
      {"GET", "/.well-known/agent-card.json", {}},
  };
  for (const auto& k : cases) {
    auto a = c.fetch(k.method, k.target, k.headers);
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY") << k.target;
    EXPECT_EQ(a.header("Content-Security-Policy"), "frame-ancestors 'none'") << k.target;
    EXPECT_FALSE(a.has("Access-Control-Allow-Origin")) << k.target;
  }
  // Refused for its host, too.
  auto foreign = Fetch(c.port, "GET", "/ping", {}, "", "evil.example");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.header("X-Frame-Options"), "DENY");
}

// A post that carries no body at all is an empty post, and a post the
// guard refuses is answered before its body is sent.
TEST_F(GuardTest, BodilessPostsAndRefusalsBeforeTheBody) {
  ServedConsole c;
  httpserver::testing::Conn conn(c.port);
  conn.Send("POST /store/install HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(conn.ReadResponse().status, 400);  // "ref is required": the route ran
  httpserver::testing::Conn refused(c.port);
  refused.Send(
      "POST /store/install HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n"
      "Content-Length: 60000000\r\n\r\n");
  auto a = refused.ReadResponse();
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "cross-origin requests to the qel console are not allowed\n");
  EXPECT_TRUE(refused.ClosedByPeer());
}

// With a key, only requests that carry it are answered: as a bearer
// token (programs), or as the cookie of the launch (pages), which a
// browser gets for a ticket of the launch (or the key) under the browser
// host name only, and the app's window for its own ticket on loopback.
TEST_F(GuardTest, LaunchSecret) {
  DepsOf<HostDeps> d;
  d.LaunchSecret = "0123abcd";
  d.Browser = NewBrowserSession();
  int opened = 0;
  d.Opened = [&opened] { opened++; };
  ServedConsole c{d};
  const BrowserSession& s = d.Browser;
  const std::string port = std::to_string(c.port);
  const std::string host = s.host + ":" + port;
  const std::string cookie = s.cookie;
  struct Case {
    const char* method;
    std::string target;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"GET", "/ping", {}, 204},
      {"GET", "/static/console.css", {}, 200},
      {"GET", "/", {}, 401},
      {"GET", "/vault", {"Cookie: orvel_session=wrong"}, 401},
      {"GET", "/vault", {"Cookie: orvel_session=" + cookie + "0"}, 401},
      // The key is no cookie, the cookie no bearer token, a ticket
      // neither.
      {"GET", "/vault", {"Cookie: orvel_session=0123abcd"}, 401},
      {"GET", "/vault", {"Cookie: orvel_session=" + s.ticket}, 401},
      {"GET", "/vault", {"Cookie: orvel_key=0123abcd"}, 401},
      {"GET", "/vault", {"Authorization: Bearer " + cookie}, 401},
      {"GET", "/vault", {"Authorization: Bearer " + s.ticket}, 401},
      {"GET", "/vault", {"Authorization: Bearer 0123abc"}, 401},
      {"POST", "/store/install", {}, 401},
      {"POST", "/ping", {}, 401},
      {"GET", "/?key=wrong", {}, 401},
      {"GET", "/?ticket=wrong", {}, 401},
      {"GET", "/vault", {"Cookie: a=b; orvel_session=" + cookie}, 200},
      {"GET", "/vault", {"Authorization: Bearer 0123abcd"}, 200},
      {"POST", "/store/install", {"Cookie: orvel_session=" + cookie}, 400},  // the route ran: "ref is required"
      {"GET", "/.well-known/agent-card.json", {"Authorization: bearer 0123abcd"}, 200},
      // The authorization server's redirect back carries no cookie of
      // ours; its state ties it to this console.
      {"GET", "/vault/mcp/oauth/callback?state=x&code=y", {}, 303},
  };
  for (const auto& k : cases) {
    auto a = c.fetch(k.method, k.target, k.headers);
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.target << " " << (k.headers.empty() ? "" : k.headers[0]);
    EXPECT_EQ(a.header("Set-Cookie"), "") << k.target;
    EXPECT_EQ(a.header("Location").find(s.host), std::string::npos) << k.target;
  }
  EXPECT_EQ(opened, 0);
  // The page without the key: the console's look, the ways in, nothing
  // of the key nor of the browser host name.
  auto page = c.fetch("GET", "/library");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("orvel console"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("console-secret"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("/static/console.css"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("brand-mark"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find(".localhost"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find(cookie), std::string::npos);
  auto api = c.fetch("POST", "/v1/interop/mcp", {"Content-Type: application/json"}, "{}");
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.header("Content-Type"), "application/json");
  EXPECT_TRUE(base::Parse(api.body)) << api.body;

  const std::string setCookie = "orvel_session=" + cookie + "; Path=/; HttpOnly; SameSite=Lax";
  // A browser's link (the ticket, or the key of an older link) used on a
  // loopback name goes on to the browser host name first, with no cookie
  // set where every other server of the machine would receive it.
  struct Link {
    std::string target;
    std::string hostHeader;
    std::vector<std::string> headers;
    std::string location;  // "" for the 401 page
    bool setsCookie;
  };
  const std::string here = "127.0.0.1:" + port;
  const Link links[] = {
      {"/library?ticket=" + s.ticket + "&q=1",
       here,
       {},
       "http://" + host + "/library?ticket=" + s.ticket + "&q=1",
       false},
      {"/?key=0123abcd", "localhost:" + port, {}, "http://" + host + "/?key=0123abcd", false},
      {"/library?ticket=" + s.ticket + "&q=1", host, {}, "/library?q=1", true},
      {"/?key=0123abcd", host, {}, "/", true},
      {"/?q=2&ticket=" + s.ticket + "&ticket=x", host, {}, "/?q=2", true},
      // The window's ticket holds on its loopback address only.
      {"/?ticket=" + s.window_ticket, here, {}, "/", true},
      {"/?ticket=" + s.window_ticket, host, {}, "", false},
      // A link with the key is answered with the redirect that drops it,
      // even when the browser holds the cookie already, and whether the
      // key in it is right or not.
      {"/vault?key=0123abcd", host, {"Cookie: orvel_session=" + cookie}, "/vault", true},
      {"/vault?key=stale&x=1", host, {"Cookie: orvel_session=" + cookie}, "/vault?x=1", false},
      {"/vault?ticket=stale", here, {"Authorization: Bearer 0123abcd"}, "/vault", false},
      {"/vault?key=stale", host, {}, "", false},
  };
  for (const Link& l : links) {
    SCOPED_TRACE(l.target + " on " + l.hostHeader);
    auto a = Fetch(c.port, "GET", l.target, l.headers, "", l.hostHeader);
    if (l.location.empty()) {
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.body.find(s.host), std::string::npos);
    } else {
      EXPECT_EQ(a.status, 303);
      EXPECT_EQ(a.header("Location"), l.location);
      EXPECT_EQ(a.header("Cache-Control"), "no-store");
    }
    EXPECT_EQ(a.header("Set-Cookie"), l.setsCookie ? setCookie : "");
    EXPECT_EQ(a.header("Referrer-Policy"), "same-origin");
  }
  EXPECT_EQ(opened, 5);

  // The opening page posts its ticket from a file (Origin "null"): that
  // one post passes with this launch's ticket under the browser host
  // name, and nothing else does.
  struct Post {
    std::string hostHeader;
    std::string origin;
    std::string body;
    int status;
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const Post posts[] = {
      {host, "null", "ticket=" + s.ticket, 303},
      {host, "", "ticket=" + s.ticket, 303},
      {host, "http://" + host, "ticket=" + s.ticket, 303},
      {host, "null", "ticket=wrong", 403},
      {host, "null", "ticket=" + s.window_ticket, 403},
      {host, "null", "key=0123abcd", 403},
      {host, "null", "", 403},
      {host, "http://evil.example", "ticket=" + s.ticket, 403},
      {host, "", "ticket=wrong", 401},
      // Never on a loopback name: its cookie would reach every port.
      {here, "null", "ticket=" + s.ticket, 403},
      {here, "", "ticket=" + s.ticket, 401},
  };
  for (const Post& k : posts) {
    SCOPED_TRACE(k.hostHeader + " " + k.origin + " " + k.body);
    std::vector<std::string> headers = {form};
    if (!k.origin.empty()) headers.push_back("Origin: " + k.origin);
    auto a = Fetch(c.port, "POST", "/open", headers, k.body, k.hostHeader);
    EXPECT_EQ(a.status, k.status) << a.body;
    if (k.status == 303) {
      EXPECT_EQ(a.header("Location"), "/");
      EXPECT_EQ(a.header("Set-Cookie"), setCookie);
    } else {
      EXPECT_EQ(a.header("Set-Cookie"), "");
      EXPECT_EQ(a.body.find(s.host), std::string::npos);
    }
    if (k.status == 403) {
      EXPECT_EQ(a.body, "cross-origin requests to the qel console are not allowed\n");
    }
  }
  // A null Origin opens no other post, even with the cookie.
  EXPECT_EQ(
      Fetch(c.port, "POST", "/store/install", {"Cookie: orvel_session=" + cookie, "Origin: null"}, "", host).status,
      403);

  // The browser host name is served, and its origin may post; another
  // name under localhost is not the console's.
  EXPECT_EQ(Fetch(c.port, "GET", "/ping", {}, "", host).status, 204);
  EXPECT_EQ(Fetch(c.port, "GET", "/ping", {}, "", "kother.localhost:" + port).status, 403);
  auto own =
      Fetch(c.port, "POST", "/store/install", {"Cookie: orvel_session=" + cookie, "Origin: http://" + host}, "", host);
  EXPECT_EQ(own.status, 400) << own.body;
  auto foreign = Fetch(c.port, "POST", "/store/install",
                       {"Cookie: orvel_session=" + cookie, "Origin: http://kother.localhost:" + port}, "", host);
  EXPECT_EQ(foreign.status, 403) << foreign.body;
}

// A second launch of the same key has a name and cookie of its own: the
// first one's cookie and tickets open nothing there, the key still does.
// An empty key is no way in: a console given none (as the shell's would
// be, were its key lost) answers every request that carries an empty or
// any other key, cookie or ticket as it answers a wrong one. Only the
// option named for tests turns the check off, and a key given beside it
// is still asked for.
TEST_F(GuardTest, AConsoleGivenNoKeyLetsNobodyIn) {
  DepsOf<KeyChecked> none;
  ServedConsole closed{none};
  struct Case {
    const char* method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/ping", {}, "", 204},
      {"GET", "/static/console.css", {}, "", 200},
      {"GET", "/", {}, "", 401},
      {"GET", "/vault", {"Authorization: Bearer "}, "", 401},
      {"GET", "/vault", {"Authorization: Bearer  "}, "", 401},
      {"GET", "/vault", {"Authorization: Bearer x"}, "", 401},
      {"GET", "/vault", {"Cookie: orvel_session="}, "", 401},
      {"GET", "/vault", {"Cookie: orvel_session=x"}, "", 401},
      {"GET", "/library?key=", {}, "", 401},
      {"GET", "/library?ticket=", {}, "", 401},
      {"GET", "/library?key=&ticket=", {"Cookie: orvel_session="}, "", 401},
      {"POST", "/open", kForm, "ticket=", 401},
      {"POST", "/v1/interop/mcp", {"Content-Type: application/json", "Authorization: Bearer "}, "{}", 401},
  };
  for (const auto& k : cases) {
    auto a = closed.fetch(k.method, k.target, k.headers, k.body);
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.target << " " << (k.headers.empty() ? "" : k.headers[0]);
    EXPECT_EQ(a.header("Set-Cookie"), "") << k.target;
  }

  // Asked for by name: no key wanted.
  ServedConsole keyless;
  EXPECT_EQ(keyless.fetch("GET", "/vault").status, 200);
  // The option beside a key: the key is wanted all the same.
  DepsOf<HostDeps> keyed;
  keyed.LaunchSecret = "0123abcd";
  keyed.KeylessForTests = &kKeylessForTests;
  ServedConsole both{keyed};
  EXPECT_EQ(both.fetch("GET", "/vault").status, 401);
  EXPECT_EQ(both.fetch("GET", "/vault", {"Authorization: Bearer 0123abcd"}).status, 200);
}

TEST_F(GuardTest, EachLaunchHasItsOwnNameAndCookie) {
  DepsOf<HostDeps> first;
  first.LaunchSecret = std::string(64, 'a');
  ServedConsole one{first};
  const BrowserSession was = ServerPeer::runtime(*one.console)->hostDeps->Browser;
  ASSERT_FALSE(was.empty());
  DepsOf<HostDeps> second;
  second.LaunchSecret = first.LaunchSecret;
  ServedConsole two{second};
  const BrowserSession now = ServerPeer::runtime(*two.console)->hostDeps->Browser;
  EXPECT_NE(now.host, was.host);
  EXPECT_NE(now.cookie, was.cookie);
  const std::string at = now.host + ":" + std::to_string(two.port);
  EXPECT_EQ(Fetch(two.port, "GET", "/vault", {"Cookie: orvel_session=" + was.cookie}, "", at).status, 401);
  EXPECT_EQ(Fetch(two.port, "GET", "/?ticket=" + was.ticket, {}, "", at).status, 401);
  EXPECT_EQ(Fetch(two.port, "GET", "/ping", {}, "", was.host + ":" + std::to_string(two.port)).status, 401);
  EXPECT_EQ(Fetch(two.port, "GET", "/vault", {"Authorization: Bearer " + first.LaunchSecret}, "", at).status, 200);
  EXPECT_EQ(Fetch(two.port, "GET", "/vault", {"Cookie: orvel_session=" + now.cookie}, "", at).status, 200);
}

// A tab or a bookmark left by a restart asks under the name of an earlier
// launch: whatever it asks (a page, the heartbeat, a post from its own
// page, its old ticket or cookie) it gets the styled page that says the
// console was restarted and how to open it again, drawn with the static
// files, which alone are served there. Names of another shape keep the
// loopback refusal.
TEST_F(GuardTest, ANameOfAnEarlierLaunchGetsTheRestartedPage) {
  const BrowserSession earlier = NewBrowserSession();
  DepsOf<HostDeps> d;
  d.LaunchSecret = std::string(64, 'b');
  ServedConsole keyed{d};
  const BrowserSession now = ServerPeer::runtime(*keyed.console)->hostDeps->Browser;
  // A console without a key has no browser name: every such name is
  // another launch's.
  ServedConsole plain;
  const std::string upper = base::AsciiUpper(earlier.host);
  struct Case {
    const char* method;
    std::string target;
    std::vector<std::string> headers;
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  for (ServedConsole* c : {&keyed, &plain}) {
    const std::string port = std::to_string(c->port);
    const std::string old = earlier.host + ":" + port;
    const Case cases[] = {
        {"GET", "/", {}},
        {"GET", "/agents/id-x/chat", {"Cookie: orvel_session=" + earlier.cookie}},
        {"GET", "/?ticket=" + earlier.ticket, {}},
        {"GET", "/ping", {}},
        {"GET", "/runs/1/events", {"Accept: text/event-stream"}},
        {"POST", "/agents/id-x/chat", {form, "Origin: http://" + old, "Cookie: orvel_session=" + earlier.cookie}},
        {"POST", "/open", {form, "Origin: null"}},
        {"GET", "/v1/interop/mcp", {"Authorization: Bearer " + d.LaunchSecret}},
    };
    for (const std::string& host : {old, upper + ":" + port}) {
      for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.target + " on " + host);
        auto a = Fetch(c->port, k.method, k.target, k.headers, k.method == std::string("POST") ? "x=1" : "", host);
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(a.header("Cache-Control"), "no-store");
        EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
        EXPECT_EQ(a.header("Connection"), "close");
        EXPECT_EQ(a.header("Set-Cookie"), "");
        EXPECT_NE(a.body.find("<h1>orvel-store was restarted</h1>"), std::string::npos) << a.body;
        EXPECT_NE(a.body.find("opens its window again"), std::string::npos) << a.body;
        EXPECT_NE(a.body.find("<code>orvel console</code> prints a new link after <code>Open:</code>"),
                  std::string::npos)
            << a.body;
        EXPECT_NE(a.body.find("/static/console.css"), std::string::npos);
        EXPECT_NE(a.body.find("/static/restarted.js"), std::string::npos);
        EXPECT_EQ(a.body.find("loopback hosts"), std::string::npos);
        // Nothing of either launch's name, cookie or ticket, nor the key.
        EXPECT_EQ(a.body.find(".localhost"), std::string::npos);
        for (const std::string& secret : {earlier.cookie, earlier.ticket, now.cookie, now.ticket, d.LaunchSecret}) {
          EXPECT_EQ(a.body.find(secret), std::string::npos);
        }
      }
      for (const char* file : {"/static/console.css", "/static/restarted.js", "/static/fonts.css"}) {
        auto a = Fetch(c->port, "GET", file, {}, "", host);
        EXPECT_EQ(a.status, 200) << file << " on " << host;
        EXPECT_EQ(a.header("Cache-Control"), "max-age=3600") << file;
      }
      // A static file's path is read as sent: "%2F" is no way out of it.
      EXPECT_EQ(Fetch(c->port, "GET", "/static%2F..%2Fvault", {}, "", host).status, 401);
      auto up = Fetch(c->port, "GET", "/static/../vault", {"Cookie: orvel_session=" + now.cookie}, "", host);
      EXPECT_NE(up.status, 200);
      EXPECT_EQ(up.body.find("Vault"), std::string::npos) << up.body;
      EXPECT_EQ(Fetch(c->port, "POST", "/static/console.css", {form}, "", host).status, 401);
    }
    // Names of another shape are not a launch's, and not loopback.
    for (const std::string& host :
         {"kabc.localhost:" + port, "x" + earlier.host.substr(1) + ":" + port, earlier.host + ".evil.example:" + port,
          "k" + std::string(32, 'g') + ".localhost:" + port, "evil.example:" + port}) {
      auto a = Fetch(c->port, "GET", "/ping", {}, "", host);
      EXPECT_EQ(a.status, 403) << host;
      EXPECT_EQ(a.body, "qel console only answers loopback hosts (use http://127.0.0.1:<port>)\n") << host;
    }
  }
  // This launch's own name is served as ever.
  const std::string here = now.host + ":" + std::to_string(keyed.port);
  EXPECT_EQ(Fetch(keyed.port, "GET", "/ping", {}, "", here).status, 204);
  EXPECT_EQ(Fetch(keyed.port, "GET", "/vault", {"Cookie: orvel_session=" + now.cookie}, "", here).status, 200);
}

// Anybody can send a request to the OAuth callback: unless its state names
// an attempt of this console, the answer names no host (a relative
// redirect), so the browser host name is learnt by no one.
TEST_F(GuardTest, AnUnprovenOAuthCallbackNamesNoHost) {
  struct Case {
    std::string query;
    bool proven;
  };
  const Case cases[] = {
      {"", false},
      {"code=c", false},
      {"state=forged&code=c", false},
      {"error=access_denied", false},
      {"error=access_denied&error_description=call+us&state=forged", false},
      {"state=mine&code=c", true},
      {"error=access_denied&state=mine", true},
      // The state was this console's, the exchange failed after it.
      {"state=mine&code=bad", true},
  };
  DepsOf<HostDeps, MCPDeps> d;
  d.LaunchSecret = std::string(64, 'b');
  d.MCPConnectComplete = [](const base::Context&, const std::string& state,
                            const std::string& code) -> base::Result<std::string> {
    if (state != "mine") return base::Fail(qel::ErrUnknownAttempt);
    if (code == "bad") return base::Fail(base::Error::New("qel: the authorization could not be completed"));
    return std::string("tools");
  };
  d.MCPConnectRefused = [](const std::string& state) -> base::Result<std::string> {
    if (state != "mine") return base::Fail(qel::ErrUnknownAttempt);
    return std::string("tools");
  };
  ServedConsole c{d};
  const std::string host = ServerPeer::runtime(*c.console)->hostDeps->Browser.host;
  for (const Case& k : cases) {
    auto a = c.fetch("GET", "/vault/mcp/oauth/callback?" + k.query);
    EXPECT_EQ(a.status, 303) << k.query;
    const std::string loc = a.header("Location");
    if (k.proven) {
      EXPECT_TRUE(loc.starts_with("http://" + host + ":" + std::to_string(c.port) + "/vault?")) << k.query << loc;
    } else {
      EXPECT_TRUE(loc.starts_with("/vault?flasherr=")) << k.query << " " << loc;
      EXPECT_EQ(a.body.find(host), std::string::npos) << k.query;
      EXPECT_EQ(loc.find("call"), std::string::npos) << k.query;
    }
  }
}

// A request that carries neither the key nor the cookie is answered once
// and its connection ends, public routes included: requests pipelined
// behind it are not served. The owner's program keeps its connection.
TEST_F(GuardTest, RequestsWithoutTheKeyGetOneAnswerPerConnection) {
  DepsOf<HostDeps> d;
  d.LaunchSecret = "0123abcd";
  ServedConsole c{d};
  struct Case {
    const char* name;
    std::string auth;  // a header line, or ""
    std::string path;
    int status;
    bool kept;
    std::string host = "127.0.0.1";
  };
  const Case cases[] = {
      {"the heartbeat", "", "/ping", 204, false},
      {"a static file", "", "/static/console.css", 200, false},
      {"a page", "", "/library", 401, false},
      {"a wrong key", "Authorization: Bearer 0123abc", "/ping", 204, false},
      {"the key", "Authorization: Bearer 0123abcd", "/ping", 204, true},
      {"the key, a page", "Authorization: Bearer 0123abcd", "/library", 200, true},
      // Refused whatever it carries.
      {"the key, another host", "Authorization: Bearer 0123abcd", "/ping", 403, false, "evil.example"},
  };
  for (const Case& k : cases) {
    httpserver::testing::Conn conn(c.port);
    std::string req =
        "GET " + k.path + " HTTP/1.1\r\nHost: " + k.host + "\r\n" + (k.auth.empty() ? "" : k.auth + "\r\n") + "\r\n";
    conn.Send(req + req);
    auto first = conn.ReadResponse();
    EXPECT_EQ(first.status, k.status) << k.name;
    if (k.kept) {
      EXPECT_EQ(first.header("Connection"), "") << k.name;
      EXPECT_EQ(conn.ReadResponse().status, k.status) << k.name;
    } else {
      EXPECT_EQ(first.header("Connection"), "close") << k.name;
      EXPECT_TRUE(conn.ClosedByPeer()) << k.name;
    }
  }
}

TEST_F(GuardTest, ActivityStamp) {
  ServedConsole c{withSession()};
  ServerPeer::setLastActivity(*c.console, 1000);
  // Refused by the guard: unchanged.
  EXPECT_EQ(Fetch(c.port, "GET", "/ping", {}, "", "evil.example").status, 403);
  EXPECT_EQ(ServerPeer::lastActivity(*c.console).time_since_epoch(), std::chrono::nanoseconds(1000));
  // Refused by the gate: moved.
  EXPECT_EQ(c.fetch("GET", "/library").status, 303);
  auto after_gate = ServerPeer::lastActivity(*c.console);
  EXPECT_GT(after_gate.time_since_epoch(), std::chrono::nanoseconds(1000));
  // The heartbeat moves it too.
  ServerPeer::setLastActivity(*c.console, 1000);
  auto ping = c.fetch("GET", "/ping");
  EXPECT_EQ(ping.status, 204);
  EXPECT_EQ(ping.body, "");
  EXPECT_GT(ServerPeer::lastActivity(*c.console).time_since_epoch(), std::chrono::nanoseconds(1000));
}

TEST_F(GuardTest, RouterRules) {
  ServedConsole c;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"POST", "/ping", 405, ""},
      {"GET", "/static/../vault", 301, "/vault"},
      {"GET", "/static%2F..%2Fvault", 404, ""},
      // "%2F" stays inside its segment: "1/events" is no run id.
      {"GET", "/runs/1%2Fevents", 404, ""},
      {"GET", "/runs/1/events", 404, ""},  // a stream, but no run 1
      {"GET", "/nowhere", 404, ""},
      {"GET", "/vault", 200, ""},
      {"GET", "/static", 301, "/static/"},
      {"GET", "//ping", 301, "/ping"},
  };
  for (const Case& k : cases) {
    auto a = c.fetch(k.method, k.target);
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(a.header("Location"), k.location) << k.target;
    if (k.status == 404) {
      EXPECT_EQ(a.body, "404 page not found\n") << k.target;
    }
  }
  auto allow = c.fetch("POST", "/ping");
  EXPECT_EQ(allow.header("Allow"), "GET, HEAD");
  // HEAD on a GET route: the headers, no body.
  httpserver::testing::Conn conn(c.port);
  conn.SendRequest("HEAD", "/static/console.css", {}, "", c.host());
  auto head = conn.ReadResponse(/*head_only=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_GT(std::stoi(head.header("Content-Length")), 1000);
  conn.SendRequest("GET", "/ping", {"Connection: close"}, "", c.host());
  EXPECT_EQ(conn.ReadResponse().status, 204);  // nothing of the HEAD body came before it
}

TEST_F(GuardTest, GateTable) {
  ServedConsole c{withSession()};
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  const Case signedOut[] = {
      {"GET", "/", 303, "/signin"},
      {"GET", "/library", 303, "/signin"},
      {"GET", "/runs/1", 303, "/signin"},
      {"GET", "/static/console.css", 200, ""},
      {"GET", "/static/nope.css", 404, ""},
      {"GET", "/ping", 204, ""},
      {"GET", "/signin", 200, ""},
      {"POST", "/signin/verify", 303, "/"},  // through the gate to its handler (whose fake accepts)
      {"POST", "/signout", 303, "/signin"},
      // Exemptions are exact paths on the path as sent.
      {"GET", "/static%2F..%2Fvault", 303, "/signin"},
      {"GET", "/signin/", 303, "/signin"},
      {"GET", "/signinx", 303, "/signin"},
      {"GET", "/pingx", 303, "/signin"},
      {"GET", "/staticx/console.css", 303, "/signin"},
  };
  for (const Case& k : signedOut) {
    auto a = c.fetch(k.method, k.target, {"Content-Type: text/plain"});
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(a.header("Location"), k.location) << k.target;
  }
  for (const char* path : {"/v1/interop/mcp", "/.well-known/agent-card.json", "/v1/compat/openai/chat/completions"}) {
    auto a = c.fetch("POST", path);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.body, "{\"error\":\"sign in to the orvel-store app first\"}\n");
  }
  // A token of blanks is signed out.
  token_ = " \t ";
  EXPECT_EQ(c.fetch("GET", "/").status, 303);
  token_ = "tok";
  EXPECT_EQ(c.fetch("GET", "/").status, 200);
  EXPECT_EQ(c.fetch("GET", "/library").status, 200);
  auto signin = c.fetch("GET", "/signin");
  EXPECT_EQ(signin.status, 303);
  EXPECT_EQ(signin.header("Location"), "/");
}

TEST_F(GuardTest, AccountsOffHasNoGateAndNoSignInRoutes) {
  ServedConsole c;
  EXPECT_EQ(c.fetch("GET", "/library").status, 200);
  for (const char* m : {"GET", "POST", "DELETE"}) {
    for (const char* p : {"/signin", "/signin/verify", "/signout"}) {
      auto a = c.fetch(m, p);
      EXPECT_EQ(a.status, 404) << m << " " << p;
      EXPECT_EQ(a.body, "404 page not found\n");
    }
  }
}

TEST_F(GuardTest, StaticFiles) {
  ServedConsole c;
  auto css = c.fetch("GET", "/static/console.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("Cache-Control"), "max-age=3600");
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_NE(css.body.find("#08080C"), std::string::npos);
  auto missing = c.fetch("GET", "/static/missing.css");
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.has("Cache-Control"));
  EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
  // No name below /static/ reaches anything but the embedded files.
  for (const char* t :
       {"/static/..%2Fconsole.h", "/static/vendor/..%2F..%2Fconsole.css", "/static/", "/static/vendor/"}) {
    EXPECT_EQ(c.fetch("GET", t).status, 404) << t;
  }
  auto htmx = c.fetch("GET", "/static/vendor/htmx.min.js");
  EXPECT_EQ(htmx.status, 200);
  EXPECT_EQ(htmx.body.size(), 52182u);
  EXPECT_NE(htmx.body.find("version:\"2."), std::string::npos);
  for (const char* f : {"/static/favicon.ico", "/static/logo-wide.png", "/static/console.js", "/static/run.js"}) {
    EXPECT_EQ(c.fetch("GET", f).status, 200) << f;
  }
}

// The redirect that drops a key or ticket from a link stays on the
// console: a path that a browser reads as another host ("//host",
// "/\host") is no place of the console's to send it to.
TEST_F(GuardTest, DroppingTheKeyNeverRedirectsOffTheConsole) {
  DepsOf<HostDeps> d;
  d.LaunchSecret = "0123abcd";
  d.Browser = NewBrowserSession();
  ServedConsole c{d};
  const BrowserSession& s = d.Browser;
  const std::string port = std::to_string(c.port);
  const std::string host = s.host + ":" + port;
  const std::string here = "127.0.0.1:" + port;
  const std::string cookie = "Cookie: orvel_session=" + s.cookie;
  struct Link {
    std::string target;
    std::string hostHeader;
    std::vector<std::string> headers;
  };
  const Link links[] = {
      // A signed-in browser, any key value at all.
      {"//evil.example/?key", host, {cookie}},
      {"//evil.example/x?key=stale", host, {cookie}},
      {"/\\evil.example/?key=stale", host, {cookie}},
      // The app's window (cookie on its loopback address).
      {"//evil.example/?ticket=stale", here, {cookie}},
      // The tickets themselves.
      {"//evil.example/?ticket=" + s.ticket, host, {}},
      {"//evil.example/?ticket=" + s.window_ticket, here, {}},
  };
  for (const Link& l : links) {
    SCOPED_TRACE(l.target + " on " + l.hostHeader);
    auto a = Fetch(c.port, "GET", l.target, l.headers, "", l.hostHeader);
    const std::string loc = a.header("Location");
    if (a.status != 303) continue;  // refused: nothing sent anywhere
    const bool onConsole =
        (loc.size() >= 1 && loc[0] == '/' && (loc.size() == 1 || (loc[1] != '/' && loc[1] != '\\'))) ||
        loc.starts_with("http://" + host + "/");
    EXPECT_TRUE(onConsole) << "Location: " << loc;
  }
}

}  // namespace
}  // namespace qelconsole
