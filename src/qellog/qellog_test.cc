#include "qellog/qellog.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"

namespace qellog {
namespace {

constexpr int kStampLen = 23;  // "YYYY-MM-DD HH:MM:SS.mmm"

using testsupport::ModeOf;
using testsupport::ReadAll;

std::vector<std::string> lines(const std::string& text) {
  auto parts = base::Split(text, "\n");
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

class QellogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Close();
    Init("", false);
  }
  testsupport::TempDir tmp_{"qellog-test-"};
  std::string root_ = tmp_.path(), home_ = base::JoinPath(root_, "home/.qel"),
              log_ = base::JoinPath(home_, "debug.log");
};

TEST(DebugRequestedTest, Values) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {
      {"1", true},      {"on", true},     {"yes", true}, {"true", true}, {"TRUE", true},   {" yes ", true},
      {"\tOn\n", true}, {"Yes", true},    {"", false},   {"0", false},   {"2", false},     {"no", false},
      {"off", false},   {"false", false}, {"y", false},  {"1 1", false}, {"truee", false}, {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DebugRequested(c.value), c.on) << base::Quote(c.value);
}

TEST_F(QellogTest, OffCreatesNothing) {
  for (const char* value : {"", "2", "0", "off"}) {
    Init(home_, DebugRequested(value));
    EXPECT_FALSE(Enabled()) << value;
    Printf("hello {}", 1);
    Close();
    EXPECT_FALSE(base::PathExists(home_)) << value;
  }
}

TEST_F(QellogTest, EmptyHomeOpensNothing) {
  Init("", true);
  EXPECT_FALSE(Enabled());
  Printf("nowhere");
  Close();
}

TEST_F(QellogTest, SessionLinesFormatAndModes) {
  Init(home_, DebugRequested(" yes "));
  ASSERT_TRUE(Enabled());
  Printf("hello {} and {}", "world", 42);
  Print("braces {} kept");
  Print("two\nlines");
  Close();
  EXPECT_FALSE(Enabled());

  EXPECT_EQ(ModeOf(home_), 0700u);
  EXPECT_EQ(ModeOf(base::DirName(home_)), 0700u);
  EXPECT_EQ(ModeOf(log_), 0600u);

  auto got = lines(ReadAll(log_));
  ASSERT_EQ(got.size(), 6u) << ReadAll(log_);
  RE2 stamped(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}  (.*))");
  std::vector<std::string> messages;
  for (size_t i = 0; i < got.size(); i++) {
    if (i == 4) {  // the second physical line of the two-line message
      messages.push_back(got[i]);
      continue;
    }
    std::string msg;
    ASSERT_TRUE(RE2::FullMatch(got[i], stamped, &msg)) << base::Quote(got[i]);
    messages.push_back(msg);
  }
  EXPECT_EQ(messages[0], fmt::format("=== session start (pid {}) ===", ::getpid()));
  EXPECT_EQ(messages[1], "hello world and 42");
  EXPECT_EQ(messages[2], "braces {} kept");
  EXPECT_EQ(messages[3], "two");
  EXPECT_EQ(messages[4], "lines");
  EXPECT_EQ(messages[5], "=== session end ===");
}

TEST_F(QellogTest, NothingWrittenAfterClose) {
  Init(home_, true);
  Printf("before");
  Close();
  std::string after_close = ReadAll(log_);
  Printf("after");
  Print("after");
  Close();  // a second Close writes no second end line
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(ReadAll(log_), after_close);
  EXPECT_EQ(after_close.find("after"), std::string::npos);
}

TEST_F(QellogTest, AppendsToExistingFileAndTightensMode) {
  ASSERT_TRUE(base::MkdirAll(home_, 0700));
  ASSERT_TRUE(base::WriteFile(log_, "earlier process\n", 0644));
  Init(home_, true);
  Printf("second");
  Close();
  std::string text = ReadAll(log_);
  EXPECT_TRUE(base::HasPrefix(text, "earlier process\n")) << text;
  EXPECT_NE(text.find("  second\n"), std::string::npos);
  EXPECT_EQ(ModeOf(log_), 0600u);
}

TEST_F(QellogTest, TimeStampIsLocalTime) {
  std::chrono::system_clock::time_point before;
  {
    testsupport::ScopedEnv env;
    env.Set("TZ", "XYZ-5:45");  // UTC+05:45, no zone files needed
    ::tzset();
    Init(home_, true);
    before = std::chrono::system_clock::now();
    Printf("when");
    Close();
  }
  ::tzset();

  auto got = lines(ReadAll(log_));
  ASSERT_GE(got.size(), 2u);
  int y, mo, d, h, mi, s, ms;
  ASSERT_EQ(std::sscanf(got[1].c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &y, &mo, &d, &h, &mi, &s, &ms), 7);
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  long long as_utc = static_cast<long long>(::timegm(&tm)) - (5 * 3600 + 45 * 60);
  long long now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_LE(std::llabs(as_utc - now), 2) << got[1];
}

TEST_F(QellogTest, RotatesAtEightMiB) {
  ASSERT_TRUE(base::MkdirAll(home_, 0700));
  const int64_t prefill = kRotateBytes - 300;
  std::string fill(prefill - 1, 'x');
  fill.push_back('\n');
  ASSERT_TRUE(base::WriteFile(log_, fill, 0600));

  Init(home_, true);
  ASSERT_TRUE(Enabled());
  std::string start = fmt::format("=== session start (pid {}) ===", ::getpid());
  int64_t size = prefill + kStampLen + 2 + static_cast<int64_t>(start.size()) + 1;
  // A line that leaves the file one byte short of the limit.
  std::string filler(kRotateBytes - 1 - size - kStampLen - 3, 'f');
  Print(filler);
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(log_)), kRotateBytes - 1);
  EXPECT_FALSE(base::PathExists(log_ + ".1"));

  Printf("reach");  // brings it past the limit: this line ends the old copy
  ASSERT_TRUE(base::PathExists(log_ + ".1"));
  std::string older = ReadAll(log_ + ".1");
  EXPECT_EQ(static_cast<int64_t>(older.size()), kRotateBytes - 1 + kStampLen + 2 + 5 + 1);
  EXPECT_TRUE(base::HasSuffix(older, "  reach\n"));
  EXPECT_TRUE(base::HasPrefix(older, "xxx"));
  EXPECT_EQ(ReadAll(log_), "");
  EXPECT_EQ(ModeOf(log_), 0600u);
  EXPECT_TRUE(Enabled());

  Printf("next");
  auto current = lines(ReadAll(log_));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_TRUE(base::HasSuffix(current[0], "  next"));

  // A second rotation replaces the older copy: at most two files exist.
  Print(std::string(kRotateBytes, 'b'));
  older = ReadAll(log_ + ".1");
  EXPECT_TRUE(base::HasSuffix(lines(older).front(), "  next")) << older.substr(0, 80);
  EXPECT_EQ(ReadAll(log_), "");
  Close();
  EXPECT_EQ(base::FormatList(testsupport::Entries(home_)), "[debug.log debug.log.1]");
  auto after = lines(ReadAll(log_));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(base::HasSuffix(after[0], "  === session end ==="));
}

TEST_F(QellogTest, FailedRotationTurnsLoggingOff) {
  ASSERT_TRUE(base::MkdirAll(home_, 0700));
  ASSERT_TRUE(base::WriteFile(log_, std::string(kRotateBytes - 100, 'x'), 0600));
  Init(home_, true);
  ASSERT_TRUE(Enabled());
  ASSERT_TRUE(base::RemoveAll(home_));  // the new file cannot be created
  Print(std::string(200, 'y'));
  EXPECT_FALSE(Enabled());
  Printf("dropped");
  Close();
  EXPECT_FALSE(base::PathExists(home_));
}

TEST_F(QellogTest, UnwritableHomeLeavesLoggingOff) {
  ASSERT_TRUE(base::MkdirAll(root_, 0700));
  std::string blocker = base::JoinPath(root_, "file");
  ASSERT_TRUE(base::WriteFile(blocker, "", 0600));
  Init(base::JoinPath(blocker, "home"), true);
  EXPECT_FALSE(Enabled());
  // debug.log is a folder: the file cannot be opened.
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(home_, "debug.log"), 0700));
  Init(home_, true);
  EXPECT_FALSE(Enabled());
}

TEST_F(QellogTest, SecretsAreMaskedInTheFile) {
  Init(home_, true);
  Printf("POST {} auth={}", "https://api.example/v1", "Bearer abcdefghijklmnop");
  Print("key sk-ant-api03-SECRETSECRET");
  Close();
  std::string text = ReadAll(log_);
  EXPECT_NE(text.find("auth=Bearer…[redacted]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("key sk-ant…[redacted]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos);
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

TEST(RedactTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // bearer tokens: 12 characters or more, the word case-sensitive
      {"Authorization: Bearer abcdefghijkl", "Authorization: Bearer…[redacted]"},
      {"Authorization: Bearer abcdefghijk", "Authorization: Bearer abcdefghijk"},
      {"bearer abcdefghijklmnop", "bearer abcdefghijklmnop"},
      {"BEARER abcdefghijklmnop", "BEARER abcdefghijklmnop"},
      {"Bearer\t\r\n\f abc.def_ghi-jkl tail", "Bearer…[redacted] tail"},
      {"Bearer\vabcdefghijklmnop", "Bearer\vabcdefghijklmnop"},
      {"Bearerabcdefghijklmnop", "Bearerabcdefghijklmnop"},
      {"Bearer abcdefghijkl+rest", "Bearer…[redacted]+rest"},
      // provider keys: 8 characters or more after the prefix
      {"gsk_abcdefgh", "gsk_ab…[redacted]"},
      {"gsk_abcdefg", "gsk_abcdefg"},
      {"gsk_abcd_efghij", "gsk_abcd_efghij"},
      {"sk-ant-api03-abc_DEF-xyz", "sk-ant…[redacted]"},
      {"sk-ant-abc", "sk-ant-abc"},
      // too short for the Anthropic pattern, long enough for the OpenAI one
      {"sk-ant-abcdefg", "sk-ant…[redacted]"},
      {"pplx-12345678", "pplx-1…[redacted]"},
      {"pplx-1234567", "pplx-1234567"},
      {"AIzaSyA-b_c1234", "AIzaSy…[redacted]"},
      {"AIza1234567", "AIza1234567"},
      {"sk-proj-abcDEF123_", "sk-pro…[redacted]"},
      {"sk-1234567", "sk-1234567"},
      {"SK-abcdefghij GSK_abcdefghij aiza12345678", "SK-abcdefghij GSK_abcdefghij aiza12345678"},
      // several secrets in one message
      {"a=sk-ant-AAAAAAAAAA b=gsk_BBBBBBBBBB", "a=sk-ant…[redacted] b=gsk_BB…[redacted]"},
      {"sk-aaaaaaaa,sk-bbbbbbbb", "sk-aaa…[redacted],sk-bbb…[redacted]"},
      // a key used as a bearer token is masked once, as a key
      {"Bearer sk-abcdefghijklmnop", "Bearer sk-abc…[redacted]"},
      {"no secrets here", "no secrets here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << base::Quote(c.in);
  // Masking is stable: a masked text passes through unchanged.
  for (const auto& c : cases) EXPECT_EQ(Redact(c.want), c.want) << base::Quote(c.want);
}

TEST_F(QellogTest, ConcurrentLinesNeverInterleave) {
  Init(home_, true);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) Printf("worker {} line {} {}", t, i, std::string(200, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  Close();
  auto got = lines(ReadAll(log_));
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines + 2));
  RE2 line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}  worker (\d) line (\d+) ([a-h]+))");
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  for (size_t i = 1; i + 1 < got.size(); i++) {
    int t, n;
    std::string run;
    ASSERT_TRUE(RE2::FullMatch(got[i], line, &t, &n, &run)) << got[i];
    ASSERT_LT(t, kThreads);
    ASSERT_LT(n, kLines);
    EXPECT_EQ(run, std::string(200, static_cast<char>('a' + t)));
    EXPECT_FALSE(seen[t][n]);
    seen[t][n] = true;
  }
  EXPECT_TRUE(base::HasSuffix(got.back(), "  === session end ==="));
}

}  // namespace
}  // namespace qellog
