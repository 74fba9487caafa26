/*
 * Checks the address, host, port and reason phrase rules of base/net.h, mostly by tables. Each row
 * of kHosts is split, cut to its host by HostOf, and that host is then put to IsLoopbackHost under
 * three settings, so the rules are tested in the order in which they feed each other. The smaller
 * tables inside the tests cover ports and IP texts. In the tables "-" or -1 stands for a refusal,
 * and SCOPED_TRACE puts the row's text into a failure message.
 */
#include "base/net.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// The hosts the callers meet, each read by every rule: the Host header and
// Origin of the console, listen addresses, URL hosts of the client's proxy
// rule and the egress guard.
struct HostCase {
  std::string text;
  // SplitHostPort; "-" when it refuses.
  std::string host, port;
  // HostOf.
  std::string hostOf;
  // IsLoopbackHost of HostOf(text): plain, with subdomains, with
  // subdomains and a final dot.
  bool loop, loopSub, loopSubDot;
};

// Rows such as "127.example.net" and "127.0.0.1.example.net" catch a loopback test that looks at
// the start of the text instead of parsing an address. "0177.0.0.1" and "2130706433" are numbers
// just to ParseLegacyIPv4, so they are no loopback hosts here. Ports "99999" and "x" still split,
// because checking them is left to ParsePort. A row whose split is refused has its whole text as
// hostOf.
const HostCase kHosts[] = {
    {"localhost", "-", "-", "localhost", true, true, true},
    {"LOCALHOST", "-", "-", "LOCALHOST", true, true, true},
    {"LocalHost:8080", "LocalHost", "8080", "LocalHost", true, true, true},
    {"localhost.", "-", "-", "localhost.", false, false, true},
    {"127.0.0.1", "-", "-", "127.0.0.1", true, true, true},
    {"127.0.0.1:7777", "127.0.0.1", "7777", "127.0.0.1", true, true, true},
    {"127.0.0.1.", "-", "-", "127.0.0.1.", false, false, true},
    {"127.255.1.2:1", "127.255.1.2", "1", "127.255.1.2", true, true, true},
    {"127.example.net", "-", "-", "127.example.net", false, false, false},
    {"127.example.net:80", "127.example.net", "80", "127.example.net", false, false, false},
    {"127.0.0.1.example.net", "-", "-", "127.0.0.1.example.net", false, false, false},
    {"0177.0.0.1", "-", "-", "0177.0.0.1", false, false, false},
    {"2130706433", "-", "-", "2130706433", false, false, false},
    {"128.0.0.1", "-", "-", "128.0.0.1", false, false, false},
    {"[::1]", "-", "-", "[::1]", true, true, true},
    {"[::1]:7777", "::1", "7777", "[::1]", true, true, true},
    {"::1", "-", "-", "::1", true, true, true},
    {"[::ffff:127.0.0.1]", "-", "-", "[::ffff:127.0.0.1]", true, true, true},
    {"[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1", "80", "[::ffff:127.0.0.1]", true, true, true},
    {"[::ffff:10.0.0.1]:80", "::ffff:10.0.0.1", "80", "[::ffff:10.0.0.1]", false, false, false},
    {"[::2]:80", "::2", "80", "[::2]", false, false, false},
    {"[fe80::1%lo]:80", "fe80::1%lo", "80", "[fe80::1%lo]", false, false, false},
    {"[::1%lo]:80", "::1%lo", "80", "[::1%lo]", false, false, false},
    {"[[::1]]", "-", "-", "[[::1]]", false, false, false},
    {"[::1]x:80", "-", "-", "[::1]x:80", false, false, false},
    {"[::1:80", "-", "-", "[::1:80", false, false, false},
    {"k0123456789abcdef0123456789abcdef.localhost", "-", "-", "k0123456789abcdef0123456789abcdef.localhost", false,
     true, true},
    {"k0123456789abcdef0123456789abcdef.localhost:7777", "k0123456789abcdef0123456789abcdef.localhost", "7777",
     "k0123456789abcdef0123456789abcdef.localhost", false, true, true},
    {"a.LOCALHOST.", "-", "-", "a.LOCALHOST.", false, false, true},
    {"localhost.example.net", "-", "-", "localhost.example.net", false, false, false},
    {"notlocalhost", "-", "-", "notlocalhost", false, false, false},
    {"example.net:443", "example.net", "443", "example.net", false, false, false},
    {":80", "", "80", "", false, false, false},
    {"host:", "host", "", "host", false, false, false},
    {"", "-", "-", "", false, false, false},
    {"a:b:c", "-", "-", "a:b:c", false, false, false},
    {"127.0.0.1:99999", "127.0.0.1", "99999", "127.0.0.1", true, true, true},
    {"127.0.0.1:x", "127.0.0.1", "x", "127.0.0.1", true, true, true},
};

TEST(Net, HostsEveryCallerMeets) {
  for (const auto& c : kHosts) {
    SCOPED_TRACE(c.text);
    auto split = SplitHostPort(c.text);
    // The "-" works as a marker because no row has it as a real host or port; an empty text would
    // not do, since ":80" and "host:" split into empty halves.
    EXPECT_EQ(split ? split->host : "-", c.host);
    EXPECT_EQ(split ? split->port : "-", c.port);
    // The view points into c.text, which lives in the static table and so outlasts the three
    // checks below.
    std::string_view host = HostOf(c.text);
    EXPECT_EQ(host, c.hostOf);
    // Each setting widens the one before: "a.LOCALHOST." fails the first two and passes once the
    // final dot is dropped.
    EXPECT_EQ(IsLoopbackHost(host), c.loop);
    EXPECT_EQ(IsLoopbackHost(host, {.subdomains = true}), c.loopSub);
    EXPECT_EQ(IsLoopbackHost(host, {.subdomains = true, .final_dot = true}), c.loopSubDot);
  }
}

TEST(Net, PortsAndJoins) {
  struct Case {
    std::string text;
    int port;  // -1: refused
  };
  // The explicit length 3 keeps the NUL in the last text; a plain literal would stop at it and be
  // read as the valid "80". "99999999999" is refused at its fifth digit, before the int could
  // overflow.
  const Case cases[] = {
      {"0", 0},    {"80", 80}, {"0080", 80}, {"65535", 65535}, {"65536", -1}, {"99999999999", -1},         {"", -1},
      {"+80", -1}, {"-1", -1}, {" 80", -1},  {"8 0", -1},      {"0x50", -1},  {std::string("80\0", 3), -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParsePort(c.text);
    // Valid ports start at 0, so -1 cannot be mistaken for one.
    EXPECT_EQ(p.value_or(-1), c.port);
  }
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%lo", "0"), "[fe80::1%lo]:0");
  EXPECT_EQ(JoinHostPort("a.localhost", ""), "a.localhost:");
  // Joining and splitting must undo each other: "::1" becomes "[::1]:443" and comes back without
  // brackets, and a zone passes through untouched.
  for (std::string host : {"127.0.0.1", "::1", "example.net", "fe80::1%lo"}) {
    auto back = SplitHostPort(JoinHostPort(host, "443"));
    // An ASSERT leaves the test here, so an empty optional is not dereferenced below.
    ASSERT_TRUE(back) << host;
    EXPECT_EQ(back->host, host);
    EXPECT_EQ(back->port, "443");
  }
}

TEST(Net, IPsReadStrictlyAndWrittenCanonically) {
  struct Case {
    std::string text;
    std::string strict;  // String() of ParseIP, "-" when refused
    std::string legacy;  // String() of ParseLegacyIPv4, "-" when refused
  };
  // The strict and legacy columns differ on purpose: "127.1" is an address for inet_aton alone,
  // "::1" for ParseIP alone. "2001:DB8:0:0:1:0:0:1" has two zero runs of equal length and shows
  // the first being shortened, while "0:0:1:0:0:0:0:0" shows a longer later run winning. The
  // length 10 in the last row keeps its NUL.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1", "-"},
      {"::1", "::1", "-"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "-"},
      {"0:0:1:0:0:0:0:0", "0:0:1::", "-"},
      {"0177.0.0.1", "-", "127.0.0.1"},
      {"0x7f.1", "-", "127.0.0.1"},
      {"2130706433", "-", "127.0.0.1"},
      {"127.1", "-", "127.0.0.1"},
      {"dead.beef", "-", "-"},
      {"127.0.0.1 x", "-", "-"},
      {"127.0.0.1.", "-", "-"},
      {"256.0.0.1", "-", "-"},
      {"[::1]", "-", "-"},
      {"fe80::1%lo", "-", "-"},
      {"localhost", "-", "-"},
      {"", "-", "-"},
      {std::string("127.0.0.1\0", 10), "-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseIP(c.text);
    EXPECT_EQ(ip ? ip->String() : "-", c.strict);
    auto legacy = ParseLegacyIPv4(c.text);
    EXPECT_EQ(legacy ? legacy->String() : "-", c.legacy);
  }
  // Both spellings give the same sixteen bytes, which is what the defaulted operator== compares.
  EXPECT_EQ(ParseIP("10.0.0.1"), ParseIP("::ffff:10.0.0.1"));
  const uint8_t lo[4] = {127, 0, 0, 9};
  EXPECT_TRUE(IPv4(lo).IsLoopback());
  EXPECT_EQ(IPv4(lo).String(), "127.0.0.9");
}

// Pins the exact wording, since these phrases are matched as text; a reworded entry, for example
// at 413, fails here.
TEST(Net, ReasonPhrases) {
  EXPECT_EQ(ReasonPhrase(200), "OK");
  EXPECT_EQ(ReasonPhrase(404), "Not Found");
  EXPECT_EQ(ReasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(ReasonPhrase(417), "Expectation Failed");
  EXPECT_EQ(ReasonPhrase(418), "I'm a teapot");
  EXPECT_EQ(ReasonPhrase(511), "Network Authentication Required");
  // 306 is a gap between two listed codes, 499 and 599 lie in known classes, and the rest fall
  // outside the range of the table.
  for (int unknown : {0, 99, 306, 499, 599, 1000, -1}) EXPECT_EQ(ReasonPhrase(unknown), "") << unknown;
}

}  // namespace
}  // namespace base
