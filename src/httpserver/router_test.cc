#include "httpserver/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace httpserver {
namespace {

// Each route answers with its pattern and its wildcard values, so a case
// sees which pattern won and what it read.
class RouterTest : public ::testing::Test {
 protected:
  void add(const std::string& pattern) {
    router_.Handle(pattern, [pattern](ResponseWriter& w, Request& r) {
      std::string text = pattern;
      for (const auto& [k, v] : r.path_values) text += " " + k + "=" + v;
      w.Write(text);
    });
  }

  struct Answer {
    int status;
    std::string body;
    std::string location;
    std::string allow;
  };
  Answer serve(const std::string& method, const std::string& target) {
    Request r;
    r.method = method;
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    ResponseWriter w;
    router_.Serve(w, r);
    return {w.status(), w.body(), w.header().Get("Location"), w.header().Get("Allow")};
  }

  Router router_;
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  for (const char* p :
       {"GET /{$}", "GET /ping", "GET /static/", "GET /runs/{id}", "GET /runs/{id}/events", "GET /agents/{id}/chat",
        "POST /agents/{id}/chat", "GET /agents/{id}", "POST /vault/{label}/delete", "POST /vault/mcp/{label}/delete",
        "GET /files/{rest...}", "GET /files/special", "/v1/interop/mcp", "GET /v1/interop/mcp"}) {
    add(p);
  }
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // the handler's answer, or the router's own
  };
  const Case cases[] = {
      {"GET", "/", 200, "GET /{$}"},
      {"HEAD", "/", 200, "GET /{$}"},
      {"GET", "/ping", 200, "GET /ping"},
      {"GET", "/runs/7", 200, "GET /runs/{id} id=7"},
      {"GET", "/runs/7/events", 200, "GET /runs/{id}/events id=7"},
      {"GET", "/runs/7/other", 404, "404 page not found\n"},
      {"GET", "/runs/", 404, "404 page not found\n"},
      // "%2F" stays inside its segment and is decoded afterwards.
      {"GET", "/agents/a%2Fb", 200, "GET /agents/{id} id=a/b"},
      {"GET", "/agents/a%2Fb/chat", 200, "GET /agents/{id}/chat id=a/b"},
      {"GET", "/agents/caf%C3%A9", 200, "GET /agents/{id} id=caf\xc3\xa9"},
      // A bad escape is kept as written.
      {"GET", "/agents/%zz", 200, "GET /agents/{id} id=%zz"},
      {"POST", "/agents/x/chat", 200, "POST /agents/{id}/chat id=x"},
      // A literal beats a wildcard in the same place.
      {"POST", "/vault/mcp/delete", 200, "POST /vault/{label}/delete label=mcp"},
      {"POST", "/vault/mcp/srv/delete", 200, "POST /vault/mcp/{label}/delete label=srv"},
      {"GET", "/files/special", 200, "GET /files/special"},
      {"GET", "/files/a/b%2Fc", 200, "GET /files/{rest...} rest=a/b/c"},
      {"GET", "/static/console.css", 200, "GET /static/"},
      {"GET", "/static/", 200, "GET /static/"},
      {"GET", "/static/a/b", 200, "GET /static/"},
      // A method-specific pattern beats the any-method one; the latter
      // takes every other method.
      {"GET", "/v1/interop/mcp", 200, "GET /v1/interop/mcp"},
      {"DELETE", "/v1/interop/mcp", 200, "/v1/interop/mcp"},
      {"POST", "/v1/interop/mcp", 200, "/v1/interop/mcp"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
      // "%2F" does not reach the subtree: one segment "static/../vault".
      {"GET", "/static%2F..%2Fvault", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Answer a = serve(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, RedirectsAndMethodRefusals) {
  for (const char* p : {"GET /ping", "GET /static/", "POST /signin", "GET /signin", "GET /vault", "POST /vault",
                        "GET /agents/{id}", "POST /agents/{id}/remove"}) {
    add(p);
  }
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
    const char* allow;
  };
  const Case cases[] = {
      {"POST", "/ping", 405, "", "GET, HEAD"},
      {"DELETE", "/signin", 405, "", "GET, HEAD, POST"},
      {"GET", "/agents/x/remove", 405, "", "POST"},
      // Unclean paths go to the cleaned path, query kept.
      {"GET", "/static/../vault", 301, "/vault", ""},
      {"POST", "/static/../vault", 301, "/vault", ""},
      {"GET", "//ping", 301, "/ping", ""},
      {"GET", "/./ping?x=1", 301, "/ping?x=1", ""},
      {"GET", "/a/../../ping", 301, "/ping", ""},
      // A subtree's root without its slash.
      {"GET", "/static", 301, "/static/", ""},
      {"GET", "/static?v=2", 301, "/static/?v=2", ""},
  };
  for (const Case& c : cases) {
    Answer a = serve(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << a.body;
    EXPECT_EQ(a.location, c.location) << c.method << " " << c.target;
    EXPECT_EQ(a.allow, c.allow) << c.method << " " << c.target;
  }
  // A clean path with a trailing slash that no pattern takes is a 404,
  // not a redirect.
  EXPECT_EQ(serve("GET", "/agents/x/").status, 404);
  // The 405 answer is plain text.
  EXPECT_EQ(serve("POST", "/ping").body, "Method Not Allowed\n");
}

TEST_F(RouterTest, ExactPathPattern) {
  add("GET /{$}");
  add("GET /a/{$}");
  EXPECT_EQ(serve("GET", "/").status, 200);
  EXPECT_EQ(serve("GET", "/a/").body, "GET /a/{$}");
  EXPECT_EQ(serve("GET", "/a").status, 301);  // to "/a/", which {$} takes
  EXPECT_EQ(serve("GET", "/a/b").status, 404);
  EXPECT_EQ(serve("GET", "/x").status, 404);
  // An escaped slash is a value, not the end of the path.
  EXPECT_EQ(serve("GET", "/a/%2F").status, 404);
}

TEST(RouterRegistration, RefusesBadAndConflictingPatterns) {
  const char* bad[] = {"GET", "GET x", "/a/b{x}",  "/a/{x",  "/{$}/b",        "/{x...}/b",
                       "/{}", "/{1x}", "/{x}/{x}", "G(T /a", "host.example/a"};
  for (const char* p : bad) {
    Router r;
    EXPECT_THROW(r.Handle(p, [](ResponseWriter&, Request&) {}), std::invalid_argument) << p;
  }
  const char* conflicts[][2] = {
      {"GET /a", "GET /a"},         {"/a/{x}", "/a/{y}"},
      {"GET /a/{x}", "GET /{y}/b"}, {"GET /x/{a}", "/x/b"},  // method more specific, path more general
      {"/a/", "/a/{rest...}"},      {"/a/{x}/c", "/a/b/"},   // both take "/a/b/c"
  };
  for (const auto& pair : conflicts) {
    Router r;
    r.Handle(pair[0], [](ResponseWriter&, Request&) {});
    try {
      r.Handle(pair[1], [](ResponseWriter&, Request&) {});
      ADD_FAILURE() << pair[0] << " and " << pair[1] << " were both accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("conflicts with"), std::string::npos) << e.what();
    }
  }
  // Disjoint and nested patterns live together.
  Router ok;
  for (const char* p : {"GET /a", "POST /a", "/a/{x}/c", "/b/", "/b/c/", "GET /a/{x}", "HEAD /a/{x}"}) {
    EXPECT_NO_THROW(ok.Handle(p, [](ResponseWriter&, Request&) {})) << p;
  }
  EXPECT_EQ(ok.Match("HEAD", "/a/z"), "HEAD /a/{x}");
  EXPECT_EQ(ok.Match("GET", "/b/x/y"), "/b/");
  EXPECT_EQ(ok.Match("GET", "/b/c/y"), "/b/c/");
}

TEST(CleanRequestPath, AsGo) {
  const char* cases[][2] = {{"", "/"},       {"a", "/a"},           {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
                            {"/../a", "/a"}, {"/a/b/../..", "/"},   {"/a/", "/a/"},    {"/a%2F..", "/a%2F.."},
                            {"//", "/"},     {"/static/../v", "/v"}};
  for (const auto& c : cases) EXPECT_EQ(CleanRequestPath(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace httpserver
