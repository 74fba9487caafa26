/*
 * Tests the address table, the host helpers and the guard that combines them. The table is checked
 * against a second implementation: kAddresses goes to a Python script one address per line, one
 * verdict per line comes back, and the two are compared by position. The helpers and
 * Guard::ValidateURL are checked with literal cases; the guard's error texts are compared whole,
 * so a change of wording there has to be made here too. The oracle test needs /usr/bin/python3 on
 * the machine.
 */
#include "security/egress/egress.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/text.h"
#include "platform/process.h"
#include "security/egress/egress_internal.h"

namespace security::egress {
namespace {

using namespace std::chrono_literals;

// The addresses whose verdict and text are checked against Python's
// ipaddress module: every listed range at and just past its edges, the
// cloud metadata addresses, IPv4-mapped forms, and texts that are no
// address at all.
const char* const kAddresses[] = {
    // IPv4
    "0.0.0.0",
    "0.1.2.3",
    "0.255.255.255",
    "1.0.0.0",
    "1.1.1.1",
    "8.8.8.8",
    "9.255.255.255",
    "10.0.0.0",
    "10.255.255.255",
    "11.0.0.0",
    "100.63.255.255",
    "100.64.0.0",
    "100.100.100.200",
    "100.127.255.255",
    "100.128.0.0",
    "126.255.255.255",
    "127.0.0.1",
    "127.1.2.3",
    "127.255.255.255",
    "128.0.0.0",
    "169.253.255.255",
    "169.254.0.0",
    "169.254.169.254",
    "169.254.255.255",
    "169.255.0.0",
    "172.15.255.255",
    "172.16.0.0",
    "172.31.255.255",
    "172.32.0.0",
    "192.0.2.1",
    "192.167.255.255",
    "192.168.0.0",
    "192.168.255.255",
    "192.169.0.0",
    "198.18.0.1",
    "223.255.255.255",
    "224.0.0.0",
    "224.0.0.251",
    "239.255.255.255",
    "240.0.0.0",
    "255.255.255.254",
    "255.255.255.255",
    // IPv6
    "::",
    "::1",
    "::2",
    "0:0:0:0:0:0:0:1",
    "2001:db8::1",
    "2606:4700:4700::1111",
    "2001:DB8:0:0:1:0:0:1",
    "2001:0:0:1:0:0:0:1",
    "1:0:0:0:0:0:0:0",
    "1:0:1:0:1:0:1:0",
    "fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "fc00::",
    "fd00:ec2::254",
    "fdff:ffff::1",
    "fe00::1",
    "fe7f:ffff::1",
    "fe80::",
    "fe80::1",
    "febf:ffff::1",
    "fec0::1",
    "feff::1",
    "ff00::",
    "ff01::1",
    "ff02::1",
    "ff05::1:3",
    "ff0e::1",
    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "64:ff9b::7f00:1",
    "::127.0.0.1",
    "::ffff:0:1",
    "2002:7f00:1::",
    // IPv4-mapped IPv6: judged as the IPv4 address
    "::ffff:0.0.0.0",
    "::ffff:0.1.2.3",
    "::ffff:1.1.1.1",
    "::ffff:10.1.2.3",
    "::ffff:100.64.0.1",
    "::ffff:127.0.0.1",
    "::ffff:7f00:1",
    "::ffff:169.254.169.254",
    "::ffff:172.16.5.4",
    "::ffff:192.168.1.1",
    "::ffff:224.0.0.1",
    "::ffff:255.255.255.255",
    "::FFFF:8.8.8.8",
    "0:0:0:0:0:ffff:c0a8:101",
    // not addresses
    "",
    "1.2.3",
    "1.2.3.4.5",
    "256.1.1.1",
    "01.2.3.4",
    "1.2.3.04",
    "0x7f.0.0.1",
    " 1.2.3.4",
    "1.2.3.4 ",
    "::g",
    "1::2::3",
    "1:2:3:4:5:6:7:8:9",
    "[::1]",
    "localhost",
    "12345::",
};

// The oracle: the ranges as the guard lists them, tested with Python's
// own address parser and its network membership.
const char* const kOracle = R"(
import ipaddress, sys
V4 = [ipaddress.ip_network(n) for n in ("127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
      "169.254.0.0/16", "224.0.0.0/4", "0.0.0.0/8", "100.64.0.0/10", "255.255.255.255/32")]
V6 = [ipaddress.ip_network(n) for n in ("::1/128", "::/128", "fc00::/7", "fe80::/10", "ff00::/8")]
for line in sys.stdin.read().split("\n")[:-1]:
    try:
        a = ipaddress.ip_address(line)
    except ValueError:
        print("invalid")
        continue
    if a.version == 6 and a.ipv4_mapped is not None:
        a = a.ipv4_mapped
    nets = V4 if a.version == 4 else V6
    print(("blocked " if any(a in n for n in nets) else "public ") + str(a))
)";

// Runs the script with `input` on its standard input and returns what it printed. A failed start
// is recorded as a test failure and gives an empty text, which the caller's line count then
// rejects.
std::string runPython(const std::string& script, const std::string& input) {
  // The context carries a 60 second limit into the child's spec, and the scoped cancel releases it
  // on every return.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::ScopedCancel done(cancel);
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {"-c", script};
  spec.env = platform::CurrentEnviron();
  spec.stdin_data = input;
  spec.ctx = ctx;
  auto p = platform::Process::Start(std::move(spec));
  EXPECT_TRUE(p) << p.error().message();
  // EXPECT_TRUE records the failure and goes on, and the ASSERT macros cannot be used in a
  // function that returns a value, so the return is written out before p is dereferenced.
  if (!p) return "";
  std::string out;
  char buf[4096];
  // Reads until the call returns 0 or less, adding just the n bytes it delivered. The output is
  // drained before Wait because a child blocked on a full pipe would not exit.
  for (ssize_t n; (n = (*p)->ReadOutput((*p)->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, n);
  auto st = (*p)->Wait();
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

TEST(IsBlockedIP, AgreesWithPythonsIpaddress) {
  std::string input;
  // Each address ends in a newline, and the script drops the one empty piece after the last. An
  // entry must not hold a newline itself, or the later answers would shift against kAddresses.
  for (const char* a : kAddresses) {
    input += a;
    input += '\n';
  }
  std::vector<std::string> oracle = base::Split(runPython(kOracle, input), "\n");
  // The script's print ends each answer with a newline too, so the split leaves one empty piece at
  // the end: three addresses would give four pieces. The assert stops the test before oracle[i]
  // could run past the end.
  ASSERT_EQ(oracle.size(), std::size(kAddresses) + 1);
  for (size_t i = 0; i < std::size(kAddresses); ++i) {
    auto ip = ParseIP(kAddresses[i]);
    std::string ours = !ip ? "invalid" : (IsBlockedIP(ip) ? "blocked " : "public ") + ip->String();
    EXPECT_EQ(ours, oracle[i]) << "address " << base::Quote(kAddresses[i]);
  }
}

// The answer to no address is a refusal, so a failed parse can be handed on without a check.
TEST(IsBlockedIP, MissingAddressIsBlocked) { EXPECT_TRUE(IsBlockedIP(std::nullopt)); }

TEST(ParseIP, RefusesZonesAndNames) {
  // A zone has to be cut off before parsing, which numericHostIP does through withoutZone.
  for (const char* t : {"fe80::1%eth0", "fe80::1%25eth0", "example.com", "1.2.3.4/32"}) {
    EXPECT_FALSE(ParseIP(t)) << t;
  }
  // The explicit length of 9 keeps the NUL and the x in the view; without it the text would end at
  // the NUL and parse as 1.2.3.4.
  EXPECT_FALSE(ParseIP(std::string_view("1.2.3.4\0x", 9)));
  auto mapped = ParseIP("::ffff:10.0.0.1");
  auto plain = ParseIP("10.0.0.1");
  ASSERT_TRUE(mapped && plain);
  // Equal bytes mean one address has one form, so IsBlockedIP takes the IPv4 table for both and
  // compares the last four of the 16 bytes.
  EXPECT_EQ(mapped->bytes, plain->bytes);
  EXPECT_TRUE(mapped->Is4());
}

TEST(IsLoopbackHost, NamesAndAddresses) {
  for (const char* h : {"localhost", "LOCALHOST", " localhost ", "localhost.", "a.localhost", "x.y.LocalHost",
                        "127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  // The zone is dropped and the address decides: "::1" is loopback, "fe80::1" is link-local even
  // when its zone is named lo.
  EXPECT_TRUE(isLoopbackHost("::1%lo"));
  EXPECT_FALSE(isLoopbackHost("fe80::1%lo"));
  for (const char* h : {"", "localhost.example", "mylocalhost", "localhost-1", "128.0.0.1", "::2", "10.0.0.1", "[::1]",
                        "example.com", "0.0.0.0"}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

TEST(Guard, ModeText) {
  EXPECT_EQ(Guard("local").Mode(), "local");
  EXPECT_FALSE(Guard("local").Strict());
  // Case and spaces count, so a mistyped mode falls to the strict side.
  for (const char* m : {"hosted", "", "Local", " local", "anything"}) {
    EXPECT_EQ(Guard(m).Mode(), "hosted") << m;
    EXPECT_TRUE(Guard(m).Strict()) << m;
  }
}

TEST(Guard, ValidateURL) {
  struct Case {
    std::string mode, url;
    bool requireHTTPS, allowPrivate;
    std::string error;  // "" when accepted
    bool isBlocked;     // the refusal wraps ErrEgressBlocked
  };
  const Case cases[] = {
      // The settings of the MCP client side: only the first four checks refuse.
      {"hosted", "http://127.0.0.1:8080/mcp", false, true, "", false},
      {"hosted", " http://localhost/x ", false, true, "", false},
      {"hosted", "http://10.0.0.5/", false, true, "", false},
      {"hosted", "https://[::1]:9/", false, true, "", false},
      {"hosted", "HTTPS://Mcp.Example.com/", false, true, "", false},
      {"hosted", "ftp://example.com/", false, true, R"(url scheme must be http or https, got "ftp")", false},
      {"hosted", "example.com", false, true, R"(url scheme must be http or https, got "")", false},
      {"hosted", "localhost:8080", false, true, R"(url scheme must be http or https, got "localhost")", false},
      {"hosted", "http://:8080", false, true, "url must include a host", false},
      {"hosted", "http:///x", false, true, "url must include a host", false},
      {"hosted", "https:example.com", false, true, "url must include a host", false},
      {"hosted", "http://user:pw@example.com/", false, true, "url must not embed credentials", false},
      {"hosted", "http://@example.com/", false, true, "url must not embed credentials", false},
      {"hosted", "://x", false, true, R"(invalid url: parse "://x": missing protocol scheme)", false},
      {"hosted", "http://[::1", false, true, R"(invalid url: parse "http://[::1": missing ']' in host)", false},
      // The https rule.
      {"hosted", "http://example.com/", true, true, "egress blocked: url must use https (got http://example.com)",
       true},
      {"hosted", "http://localhost:5/", true, true, "egress blocked: url must use https (got http://localhost)", true},
      {"local", "http://localhost:5/", true, false, "", false},
      {"local", "http://[::1]:5/", true, false, "", false},
      {"local", "http://127.0.0.1/", true, false, "", false},
      {"local", "http://example.com/", true, false, "egress blocked: url must use https (got http://example.com)",
       true},
      {"local", "https://example.com/", true, false, "", false},
      // Strict use without private addresses.
      {"hosted", "https://example.com/", false, false, "", false},
      {"hosted", "https://8.8.8.8/", false, false, "", false},
      {"hosted", "http://169.254.169.254/latest/meta-data/", false, false,
       "egress blocked: refusing non-public address 169.254.169.254", true},
      {"hosted", "http://[::ffff:169.254.169.254]/", false, false,
       "egress blocked: refusing non-public address 169.254.169.254", true},
      {"hosted", "http://[fd00:ec2::254]/", false, false, "egress blocked: refusing non-public address fd00:ec2::254",
       true},
      {"hosted", "http://[0:0::1]:80/", false, false, "egress blocked: refusing non-public address ::1", true},
      {"hosted", "http://10.1.2.3/", false, false, "egress blocked: refusing non-public address 10.1.2.3", true},
      {"hosted", "http://LocalHost:80/", false, false, R"(egress blocked: refusing loopback host "LocalHost")", true},
      {"hosted", "http://api.localhost/", false, false, R"(egress blocked: refusing loopback host "api.localhost")",
       true},
      // Numbers that a resolver reads as an address are that address.
      {"hosted", "http://0x7f.0.0.1/", false, false, "egress blocked: refusing non-public address 127.0.0.1", true},
      {"hosted", "http://2130706433/", false, false, "egress blocked: refusing non-public address 127.0.0.1", true},
      {"hosted", "http://0177.0.0.1/", false, false, "egress blocked: refusing non-public address 127.0.0.1", true},
      {"hosted", "http://127.0.0.1./", false, false, "egress blocked: refusing non-public address 127.0.0.1", true},
      {"hosted", "http://localhost./", false, false, R"(egress blocked: refusing loopback host "localhost.")", true},
      {"hosted", "http://dead.beef/", false, false, "", false},
      // An IPv6 zone does not hide the address from the check.
      {"hosted", "https://[fe80::1%25lo]/", false, false, "egress blocked: refusing non-public address fe80::1", true},
      {"hosted", "http://[fe80::1%25eth0]:8080/x", false, false, "egress blocked: refusing non-public address fe80::1",
       true},
      {"hosted", "http://[::1%25lo]/", false, false, "egress blocked: refusing non-public address ::1", true},
      {"hosted", "http://[ff02::1%251]/", false, false, "egress blocked: refusing non-public address ff02::1", true},
      {"local", "http://[::1%25lo]:5/", true, false, "", false},
      {"hosted", "https://[fe80::1%25lo]/", false, true, "", false},
      // Local mode never refuses an address.
      {"local", "http://10.1.2.3/", false, false, "", false},
      {"local", "http://localhost/", false, false, "", false},
  };
  for (const auto& c : cases) {
    auto st = Guard(c.mode).ValidateURL(c.url, c.requireHTTPS, c.allowPrivate);
    std::string label = c.mode + " " + c.url;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << label << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << label;
    EXPECT_EQ(st.error().message(), c.error) << label;
    // The same text could come from an error that wraps nothing, so the link to ErrEgressBlocked
    // is checked apart from the message.
    EXPECT_EQ(st.error().Is(ErrEgressBlocked), c.isBlocked) << label;
  }
}

}  // namespace
}  // namespace security::egress
