/*
 * Tests how Do follows redirects, against local servers whose last stop, the report handler,
 * echoes the request it received as JSON. Each test sends a request to a route that redirects and
 * then reads that JSON to see which method, body and headers survived the hops. The cases cover
 * credentials across origins, method changes by status, redirect limits, odd Location values and a
 * step from HTTPS down to HTTP.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "httpclient/httpclient.h"
#include "httpclient/testserver.h"
#include "testsupport/files_testing.h"

namespace httpclient {
namespace {

using testing::TestServer;

// Reports the credentials and other headers that arrived, and the method.
void report(const httplib::Request& req, httplib::Response& res) {
  // The target is echoed as it came on the request line, so a test can see whether percent escapes
  // survived.
  base::Json j;
  j["method"] = req.method;
  j["body"] = req.body;
  j["target"] = req.target;
  for (const char* h : {"Authorization", "X-Api-Key", "Cookie", "X-Plain", "Content-Type"}) {
    // A header that did not arrive becomes null, which tells it apart from one that arrived empty.
    j[h] = req.has_header(h) ? base::Json(req.get_header_value(h)) : base::Json(nullptr);
  }
  res.set_content(j.dump(), "application/json");
}

// Registers one handler for all five methods, so a redirect followed with an unexpected method
// still reaches it and shows up in the echoed JSON instead of as a 404.
void routeAll(TestServer& srv, const std::string& pattern, httplib::Server::Handler h) {
  srv->Get(pattern, h);
  srv->Post(pattern, h);
  srv->Put(pattern, h);
  srv->Patch(pattern, h);
  srv->Delete(pattern, h);
}

// The secret name is given in lower case while the header is sent as X-Api-Key, so the tests also
// cover matching without regard to case. X-Plain is the control: it should arrive everywhere.
Request withCredentials(std::string url) {
  Request req;
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer secret"}, {"X-Api-Key", "k-secret"}, {"Cookie", "s=1"}, {"X-Plain", "p"}};
  req.secret_headers = {"x-api-key"};
  return req;
}

TEST(Redirect, KeepsCredentialsOnTheSameOriginOnly) {
  TestServer a, b;
  a->Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 302); });
  a->Get("/final", report);
  b->Get("/final", report);
  a.Start();
  b.Start();
  // The target URL is built when the request arrives, not when the route is added, so both servers
  // are running by then.
  a->Get("/other", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(b.URL("/final"), 302); });
  a->Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(b.URL("/back"), 307); });
  b->Get("/back", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(a.URL("/final"), 302); });

  auto same = Do(base::Context::Background(), withCredentials(a.URL("/same")));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->effective_url, a.URL("/final"));
  auto sj = base::Json::parse(same->body);
  EXPECT_EQ(sj["Authorization"], "Bearer secret");
  EXPECT_EQ(sj["X-Api-Key"], "k-secret");
  EXPECT_EQ(sj["Cookie"], "s=1");
  EXPECT_EQ(sj["X-Plain"], "p");

  // Another port is another origin; a chain that comes back stays clean.
  for (const char* start : {"/other", "/away"}) {
    SCOPED_TRACE(start);
    // The /away chain goes from a to b and back to a. The credentials are dropped at the first hop
    // and must stay dropped, although the last stop is the origin they were meant for.
    auto r = Do(base::Context::Background(), withCredentials(a.URL(start)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->effective_url, std::string(start) == "/other" ? b.URL("/final") : a.URL("/final"));
    auto j = base::Json::parse(r->body);
    EXPECT_TRUE(j["Authorization"].is_null()) << j.dump();
    EXPECT_TRUE(j["X-Api-Key"].is_null()) << j.dump();
    EXPECT_TRUE(j["Cookie"].is_null()) << j.dump();
    EXPECT_EQ(j["X-Plain"], "p");
  }
}

TEST(Redirect, MethodAndBodyFollowTheStatus) {
  TestServer srv;
  // The status comes from the path, so /to/307 answers with a 307 to /final.
  routeAll(srv, R"(/to/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/final", std::stoi(req.matches[1]));
  });
  routeAll(srv, "/final", report);
  srv.Start();

  struct Case {
    int status;
    std::string method, want_method;
    bool keeps_body;
  };
  // 301, 302 and 303 turn the other methods listed with them into a GET without a body, while 307
  // and 308 repeat method and body unchanged.
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false},   {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {302, "DELETE", "GET", false}, {301, "GET", "GET", false},
      {307, "POST", "POST", true}, {308, "PUT", "PUT", true},     {307, "PATCH", "PATCH", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.method));
    Request req;
    req.method = c.method;
    req.url = srv.URL(fmt::format("/to/{}", c.status));
    req.headers = {{"Content-Type", "application/json"}};
    if (c.method != "GET") req.body = R"({"a":1})";
    auto r = Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    auto j = base::Json::parse(r->body);
    EXPECT_EQ(j["method"], c.want_method);
    EXPECT_EQ(j["body"], c.keeps_body ? req.body : "");
    // Content-Type describes the body, so it must go when the body goes. The 301 GET case shows
    // that it is dropped even when there was no body to begin with.
    if (c.keeps_body) {
      EXPECT_EQ(j["Content-Type"], "application/json");
    } else {
      EXPECT_TRUE(j["Content-Type"].is_null()) << j.dump();
    }
  }
}

TEST(Redirect, PolicyLimitsAndBadLocations) {
  TestServer srv;
  // Counts the requests that reach /loop over the whole test, so each check below adds to the
  // earlier total. It is atomic because the handler runs on the server's threads.
  std::atomic<int> loops{0};
  srv->Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++loops;
    res.set_redirect("/loop", 302);
  });
  srv->Get("/ftp",
           [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/file", 302); });
  srv->Get("/no-location", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_content("moved, somewhere", "text/plain");
  });
  srv->Get("/a/b", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("../x%2Fy?q=1", 302); });
  srv->Get(R"(/x.*)", report);
  srv.Start();

  Request none;
  none.url = srv.URL("/loop");
  none.redirects = RedirectPolicy::None();
  auto n = Do(base::Context::Background(), none);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->status, 302);
  EXPECT_EQ(n->Header("location"), "/loop");
  // With no redirects allowed, the 302 itself is the result, after a single request.
  EXPECT_EQ(loops, 1);

  Request deflt;
  deflt.url = srv.URL("/loop");
  auto d = Do(base::Context::Background(), deflt);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "Get \"/loop\": stopped after 10 redirects");
  // Ten redirects mean eleven requests, the first one plus ten followed; the eleventh reply is the
  // one that fails. The leading 1 is the request made without redirects.
  EXPECT_EQ(loops, 1 + 11);

  Request three;
  three.url = srv.URL("/loop");
  three.redirects = RedirectPolicy::Follow(3);
  auto t = Do(base::Context::Background(), three);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "Get \"/loop\": stopped after 3 redirects");
  // Twelve requests so far, then the first one plus three followed, giving 16.
  EXPECT_EQ(loops, 12 + 4);

  Request ftp;
  ftp.url = srv.URL("/ftp");
  auto f = Do(base::Context::Background(), ftp);
  ASSERT_FALSE(f);
  // The error names the redirect's target, not the URL the caller asked for.
  EXPECT_EQ(f.error().message(), "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");

  Request nol;
  nol.url = srv.URL("/no-location");
  auto nl = Do(base::Context::Background(), nol);
  // A 302 without a Location leaves nowhere to go, so it comes back as an ordinary reply with its
  // body.
  ASSERT_TRUE(nl) << nl.error().message();
  EXPECT_EQ(nl->status, 302);
  EXPECT_EQ(nl->body, "moved, somewhere");

  Request rel;
  rel.url = srv.URL("/a/b");
  auto r = Do(base::Context::Background(), rel);
  ASSERT_TRUE(r) << r.error().message();
  // Resolving ../x%2Fy against /a/b gives /x%2Fy. The escaped slash must stay escaped, since
  // decoding it would name another path.
  EXPECT_EQ(base::Json::parse(r->body)["target"], "/x%2Fy?q=1");
  EXPECT_EQ(r->effective_url, srv.URL("/x%2Fy?q=1"));
}

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
struct Cert {
  // The directory is declared before the paths because members are initialised in this order and
  // both paths are made from it.
  testsupport::TempDir dir{"httpclient-tls-"};
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  bool ok = false;
  Cert() {
    // The address is put in subjectAltName because that is where a client looks when the host is
    // an IP address. The tool's output is discarded; only its exit status decides ok.
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} >/dev/null 2>&1",
        key, cert);
    ok = std::system(cmd.c_str()) == 0;
  }
};

TEST(Redirect, HTTPSToHTTPDropsCredentials) {
  Cert cert;
  if (!cert.ok) GTEST_SKIP() << "openssl could not make a certificate";
  TestServer tls(std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str()));
  TestServer plain;
  plain->Get("/final", report);
  tls->Get("/final", report);
  tls->Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 302); });
  tls.Start();
  plain.Start();
  tls->Get("/down",
           [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.URL("/final"), 302); });

  // The certificate is checked: without its authority the call fails.
  auto untrusted = Do(base::Context::Background(), withCredentials(tls.URL("/same", "https")));
  ASSERT_FALSE(untrusted);
  // Only the start of the message is compared, as the reason after it is worded by the TLS
  // library.
  EXPECT_EQ(untrusted.error().message().rfind(fmt::format("Get \"{}\": ", tls.URL("/same", "https")), 0), 0u)
      << untrusted.error().message();

  Request same = withCredentials(tls.URL("/same", "https"));
  // A self-signed certificate is its own authority, so the same file serves as the trusted list.
  same.ca_file = cert.cert;
  auto s = Do(base::Context::Background(), same);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(base::Json::parse(s->body)["Authorization"], "Bearer secret");

  Request down = withCredentials(tls.URL("/down", "https"));
  down.ca_file = cert.cert;
  auto d = Do(base::Context::Background(), down);
  ASSERT_TRUE(d) << d.error().message();
  // The last hop has the same address but another scheme and port, so it counts as another origin.
  EXPECT_EQ(d->effective_url, plain.URL("/final"));
  auto j = base::Json::parse(d->body);
  EXPECT_TRUE(j["Authorization"].is_null()) << j.dump();
  EXPECT_TRUE(j["X-Api-Key"].is_null()) << j.dump();
  EXPECT_EQ(j["X-Plain"], "p");
}

}  // namespace
}  // namespace httpclient
