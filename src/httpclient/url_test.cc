#include "httpclient/url.h"

#include <gtest/gtest.h>

namespace httpclient {
namespace {

TEST(Escape, PathAndQueryEscapeAsGoDoes) {
  struct Case {
    std::string in, path, query;
  };
  const Case cases[] = {
      {"owner/name", "owner%2Fname", "owner%2Fname"},
      {"a b", "a%20b", "a+b"},
      {"a+b", "a+b", "a%2Bb"},
      {"$&=:@", "$&=:@", "%24%26%3D%3A%40"},
      {";,?#", "%3B%2C%3F%23", "%3B%2C%3F%23"},
      {"100%", "100%25", "100%25"},
      {"-_.~AZaz09", "-_.~AZaz09", "-_.~AZaz09"},
      {"é", "%C3%A9", "%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

TEST(Escape, EncodeQuerySortsKeysAndKeepsRepeatsInOrder) {
  EXPECT_EQ(EncodeQuery({{"sort", "new"}, {"q", "a b"}, {"limit", "25"}, {"category", "x/y"}}),
            "category=x%2Fy&limit=25&q=a+b&sort=new");
  EXPECT_EQ(EncodeQuery({{"k", "2"}, {"a", "&"}, {"k", "1"}}), "a=%26&k=2&k=1");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(ParseURL, SplitsTheParts) {
  auto u = ParseURL("HTTP://User:P%40ss@Example.COM:8080/a/b%2Fc?x=1&y=2#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->user, "User");
  EXPECT_EQ(u->password, "P%40ss");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, "/a/b%2Fc");
  EXPECT_EQ(u->query, "x=1&y=2");

  auto tls = ParseURL("https://h");
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->port, 443);
  auto v6 = ParseURL("http://[::1]:9/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, 9);

  for (const char* bad : {"http://a b/", "http://h:99999/", "://x", ""}) {
    auto r = ParseURL(bad);
    EXPECT_FALSE(r) << bad;
  }
  auto bad = ParseURL("http://u:secret@a b/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("secret"), std::string::npos) << bad.error().message();
}

TEST(ResolveReference, ResolvesLocationsAgainstTheRequest) {
  const std::string base = "http://h:1/a/b?q=1";
  struct Case {
    std::string ref, want;
  };
  const Case cases[] = {
      {"c", "http://h:1/a/c"},        {"/x?y=1", "http://h:1/x?y=1"},
      {"../c", "http://h:1/c"},       {"//other:2/p", "http://other:2/p"},
      {"https://o/p", "https://o/p"}, {"?z", "http://h:1/a/b?z"},
      {"/a%2Fb", "http://h:1/a%2Fb"}, {"/a b", "http://h:1/a%20b"},
  };
  for (const auto& c : cases) {
    auto r = ResolveReference(base, c.ref);
    ASSERT_TRUE(r) << c.ref << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.ref;
  }
}

TEST(SameOrigin, OnlySchemeHostAndPortTogether) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"http://h:1/a", "http://h:1/b?x", true},
      {"http://H:1/a", "http://h:1/b", true},
      {"http://h/a", "http://h:80/b", true},
      {"https://h/a", "https://h:443/b", true},
      {"http://h:1/a", "http://h:2/a", false},
      {"http://h:1/a", "http://g:1/a", false},
      {"http://127.0.0.1:1/", "http://localhost:1/", false},
      {"https://h:8443/a", "http://h:8443/a", false},
      {"http://h:8443/a", "https://h:8443/a", false},
      {"https://h/a", "http://h/a", false},
      {"http://api.h/a", "http://h/a", false},
  };
  for (const auto& c : cases) {
    auto a = ParseURL(c.a);
    auto b = ParseURL(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(SameOrigin(*a, *b), c.same) << c.a << " -> " << c.b;
  }
}

TEST(StripUserinfo, RemovesOnlyTheAuthorityCredentials) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://u:p@h:1/x@y", "http://h:1/x@y"}, {"https://u@h", "https://h"},     {"http://a@b:c@h/p", "http://h/p"},
      {"http://h/p?a=b@c", "http://h/p?a=b@c"}, {"http://h#x@y", "http://h#x@y"}, {"no-scheme@x", "no-scheme@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripUserinfo(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace httpclient
