/*
 * Checks how ParseURLReference splits a text into its fields, how String() writes them back, and
 * which texts are refused with which message. Two tables run many inputs through one loop each,
 * and two tests look closely at single values. Fields and written form are compared separately
 * because decoding loses how a text was escaped: "/a%2Fb" and "/a/b" give the same path, yet
 * String() must tell them apart.
 */
#include "httpclient/urlref.h"

#include <gtest/gtest.h>

namespace httpclient {
namespace {

TEST(ParseURLReference, SplitsAsNetURLDoes) {
  struct Case {
    std::string in;
    // `host` keeps brackets and port, while `hostname` and `port` come without them: "[::1]:9"
    // gives "::1" and "9". `path` is decoded, `query` stays raw.
    std::string scheme, host, hostname, port, path, query, fragment, written;
  };
  // The scheme comes out in lower case, but the host keeps its own. An empty query keeps its "?"
  // when written; an empty fragment loses its "#".
  const Case cases[] = {
      {"HTTP://Example.COM:80/a%20b?x=1#f", "http", "Example.COM:80", "Example.COM", "80", "/a b", "x=1", "f",
       "http://Example.COM:80/a%20b?x=1#f"},
      // A port without a host name: the host is not empty, its name is.
      {"http://:8080", "http", ":8080", "", "8080", "", "", "", "http://:8080"},
      {"http://[::1]:9/p", "http", "[::1]:9", "::1", "9", "/p", "", "", "http://[::1]:9/p"},
      {"http://[fe80::1%25en0]/", "http", "[fe80::1%en0]", "fe80::1%en0", "", "/", "", "", "http://[fe80::1%25en0]/"},
      // Without "//" there is no host at all.
      {"example.com", "", "", "", "", "example.com", "", "", "example.com"},
      {"http:/p", "http", "", "", "", "/p", "", "", "http:/p"},
      {"http:///p", "http", "", "", "", "/p", "", "", "http:///p"},
      {"/a/b?q", "", "", "", "", "/a/b", "q", "", "/a/b?q"},
      // An escaped slash is kept as written.
      {"http://h/a%2Fb", "http", "h", "h", "", "/a/b", "", "", "http://h/a%2Fb"},
      {"http://h?", "http", "h", "h", "", "", "", "", "http://h?"},
      {"http://h#", "http", "h", "h", "", "", "", "", "http://h"},
      {"http://h#a b", "http", "h", "h", "", "", "", "a b", "http://h#a%20b"},
      {"http://h/a b", "http", "h", "h", "", "/a b", "", "", "http://h/a%20b"},
  };
  for (const auto& c : cases) {
    auto u = ParseURLReference(c.in);
    // A refusal ends the whole test, later cases included, since the checks below read through
    // `u`.
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.written) << c.in;
  }
}

TEST(ParseURLReference, OpaqueAndUserinfo) {
  // With no slash after the colon the rest becomes `opaque`, so a host and port without a scheme
  // are not read as a host.
  auto opaque = ParseURLReference("localhost:8080");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->opaque, "8080");
  EXPECT_EQ(opaque->host, "");

  auto creds = ParseURLReference("https://u:p%40ss@h/");
  ASSERT_TRUE(creds);
  EXPECT_TRUE(creds->has_user);
  EXPECT_EQ(creds->user, "u");
  EXPECT_TRUE(creds->has_password);
  // Decoded here, so String() has to escape the "@" again to give back "p%40ss".
  EXPECT_EQ(creds->password, "p@ss");
  EXPECT_EQ(creds->host, "h");
  EXPECT_EQ(creds->String(), "https://u:p%40ss@h/");

  // An "@" with nothing before it still counts as user information.
  auto bare = ParseURLReference("http://@h/");
  ASSERT_TRUE(bare);
  // `has_user` tells an empty user from none, which `user` alone cannot.
  EXPECT_TRUE(bare->has_user);
  EXPECT_EQ(bare->user, "");
  EXPECT_FALSE(bare->has_password);
}

TEST(ParseURLReference, RefusalsReadAsNetURLs) {
  struct Case {
    std::string in, error;
  };
  // The expected texts are raw strings: where the input holds a real newline, the message shows a
  // backslash and an n.
  const Case cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://u{x}@h/", R"(parse "http://u{x}@h/": net/url: invalid userinfo)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      // A bad fragment names the whole text.
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = ParseURLReference(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().message(), c.error) << c.in;
  }
}

TEST(ParseURLReference, QueryPairsSkipWhatDoesNotDecode) {
  // Dropped are "b=%zz" (bad escape), the empty piece between "&&" and "e;f=1" (semicolon). A bare
  // "c" gets an empty value, "+" becomes a space, and both "a" pairs stay, in order.
  auto u = ParseURLReference("https://h/a?a=1&b=%zz&c&&d=+x%20y&e;f=1&a=2");
  ASSERT_TRUE(u);
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"c", ""}, {"d", " x y"}, {"a", "2"}};
  EXPECT_EQ(u->QueryPairs(), want);
}

}  // namespace
}  // namespace httpclient
