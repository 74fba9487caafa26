// A config.json that cannot be used: named by ConfigDamage, and kept under
// a name of its own by the Save that replaces it, also when the Save is
// killed part way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "platform/process.h"
#include "qel/home/config.h"
#include "qel/home/config_internal.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/killed_testing.h"

namespace qel {
namespace {

using testsupport::Entries;
using testsupport::ReadAll;

// A config.json as people's machines hold it when it is damaged.
struct damagedConfig {
  std::string kind;
  std::string text;  // ignored for a folder
  bool folder = false;
};

const std::vector<damagedConfig>& damagedConfigs() {
  static const std::vector<damagedConfig> kinds = {
      {"empty", ""},
      {"cut", "{\n  \"api_base_url\": \"https://store.exa"},
      {"garbage", "\x01\x02 not json \xff"},
      {"an array", "[\"https://store.example\", \"tok-1\"]"},
      {"too large", std::string(2 << 20, ' ') + "{}"},
      {"a folder", "", true},
  };
  return kinds;
}

void makeDamaged(const damagedConfig& d, const std::string& path) {
  ASSERT_TRUE(base::RemoveAll(path).has_value());
  if (d.folder) {
    ASSERT_TRUE(base::MkdirAll(path, 0700).has_value());
    ASSERT_TRUE(base::WriteFile(base::JoinPath(path, "inside"), "kept too", 0600).has_value());
    return;
  }
  ASSERT_TRUE(base::WriteFile(path, d.text, 0644).has_value());
}

// The names beside config.json that keep a damaged one.
std::vector<std::string> keptNames(const std::string& home) {
  std::vector<std::string> out;
  for (const auto& name : Entries(home))
    if (base::HasPrefix(name, kDamagedConfigPrefix)) out.push_back(name);
  return out;
}

Config signIn() {
  Config c;
  c.APIBaseURL = "https://store.example";
  c.Token = "tok-new";
  c.Email = "me@example.com";
  return c;
}

const std::string kWhole =
    "{\n  \"api_base_url\": \"https://store.example\",\n  \"token\": \"tok-new\",\n  \"email\": "
    "\"me@example.com\"\n}\n";

TEST(DamagedConfigName, IsTheUTCSecondThenACount) {
  auto at = base::ParseRFC3339("2025-03-07T09:05:01.75Z");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(damagedConfigName(*at, 1), "config.json.damaged-20250307T090501Z");
  EXPECT_EQ(damagedConfigName(*at, 3), "config.json.damaged-20250307T090501Z-3");
}

// Each kind of damage is named, then kept whole by the sign-in that
// writes the new file; a file that is whole or absent is kept by nobody.
TEST(DamagedConfig, NamedThenKeptByTheSignInThatReplacesIt) {
  testsupport::TempHome home;
  ASSERT_TRUE(base::MkdirAll(home.path(), 0700).has_value());
  const std::string file = base::JoinPath(home.path(), "config.json");
  for (const auto& kind : damagedConfigs()) {
    SCOPED_TRACE(kind.kind);
    makeDamaged(kind, file);
    auto before = testsupport::Snapshot(home.path());
    auto why = ConfigDamage();
    ASSERT_TRUE(why.has_value());
    EXPECT_TRUE(base::HasPrefix(why->message(), "qel: parse config " + file + ": ") ||
                base::HasPrefix(why->message(), "qel: read config: "))
        << why->message();
    EXPECT_FALSE(LoadOrDefault().SignedIn());

    auto saved = signIn().Save();
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(ReadAll(file), kWhole);
    EXPECT_EQ(testsupport::ModeOf(file), 0600u);
    EXPECT_FALSE(ConfigDamage().has_value());
    auto kept = keptNames(home.path());
    ASSERT_EQ(kept.size(), 1u);
    // What was there, under the new name, byte for byte (a folder with
    // what it held).
    std::map<std::string, std::string> want;
    for (const auto& [name, what] : before) {
      if (name == "config.json" || base::HasPrefix(name, "config.json/"))
        want[kept[0] + name.substr(std::string("config.json").size())] = what;
    }
    auto after = testsupport::Snapshot(home.path(), {"config.json"});
    EXPECT_EQ(after, want);
    ASSERT_TRUE(base::RemoveAll(base::JoinPath(home.path(), kept[0])).has_value());
  }

  // A whole file, signed out or in, and no file: nothing is kept.
  for (const std::string& text : {std::string(R"({"api_base_url": "https://a.example", "token": ""})"), kWhole}) {
    ASSERT_TRUE(base::WriteFile(file, text, 0600).has_value());
    EXPECT_FALSE(ConfigDamage().has_value());
    ASSERT_TRUE(signIn().Save().has_value());
  }
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_FALSE(ConfigDamage().has_value());
  ASSERT_TRUE(signIn().Save().has_value());
  EXPECT_EQ(keptNames(home.path()), std::vector<std::string>{});
  EXPECT_EQ(Entries(home.path()), std::vector<std::string>{"config.json"});
}

// The parser's words name where the file broke, never the text it read
// there: a token cut short is not shown wherever the error goes.
TEST(DamagedConfig, TheErrorHoldsNoPieceOfTheToken) {
  testsupport::TempHome home;
  ASSERT_TRUE(base::MkdirAll(home.path(), 0700).has_value());
  const std::string file = base::JoinPath(home.path(), "config.json");
  for (const std::string text : {R"({"api_base_url": "x", "token": "tok_secret_abc)", R"({"token": tok_secret_abc})"}) {
    ASSERT_TRUE(base::WriteFile(file, text, 0600).has_value());
    auto why = ConfigDamage();
    ASSERT_TRUE(why.has_value()) << text;
    EXPECT_TRUE(base::HasPrefix(why->message(), "qel: parse config " + file + ": parse error at line 1, column "))
        << why->message();
    EXPECT_EQ(why->message().find("tok"), std::string::npos) << why->message();
  }
}

// Two damaged files replaced within one second are both kept.
TEST(DamagedConfig, EveryDamagedFileGetsANameOfItsOwn) {
  testsupport::TempHome home;
  ASSERT_TRUE(base::MkdirAll(home.path(), 0700).has_value());
  const std::string file = base::JoinPath(home.path(), "config.json");
  std::vector<std::string> texts;
  for (int i = 0; i < 3; i++) {
    texts.push_back("not json " + std::to_string(i));
    ASSERT_TRUE(base::WriteFile(file, texts.back(), 0600).has_value());
    ASSERT_TRUE(signIn().Save().has_value());
  }
  std::vector<std::string> got;
  for (const auto& name : keptNames(home.path())) got.push_back(ReadAll(base::JoinPath(home.path(), name)));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, texts);
}

// A sign-in that cannot keep the damaged file writes nothing over it.
TEST(DamagedConfig, NoKeptCopyNoNewFile) {
  testsupport::TempHome home;
  ASSERT_TRUE(base::MkdirAll(home.path(), 0700).has_value());
  const std::string file = base::JoinPath(home.path(), "config.json");
  ASSERT_TRUE(base::WriteFile(file, "{\"api_base", 0600).has_value());
  // Every name of this second is taken, by folders a link cannot replace.
  const base::SysTime now = std::chrono::system_clock::now();
  for (auto at : {now, now + std::chrono::seconds(1)}) {
    for (int n = 1; n <= 100; n++)
      ASSERT_TRUE(base::MkdirAll(base::JoinPath(home.path(), damagedConfigName(at, n)), 0700).has_value());
  }
  auto before = testsupport::Snapshot(home.path());
  auto saved = signIn().Save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(base::HasPrefix(saved.error().message(), "qel: keep the damaged config.json: link "))
      << saved.error().message();
  EXPECT_EQ(testsupport::Snapshot(home.path()), before);
}

// A sign-in killed at any point of its write leaves the damaged file where
// it was or the new file in its place, and the damaged bytes either way.
TEST(DamagedConfig, ASaveKilledPartWayLosesNothing) {
  if (std::getenv("ORVEL_CONFIG_SAVE_CHILD") != nullptr) {
    (void)signIn().Save();
    std::_Exit(3);
  }
  if (!platform::LookPath("strace")) GTEST_SKIP() << "strace is not installed";
  const std::string damaged = "{\n  \"api_base_url\": \"https://old.exa";
  struct Case {
    std::string calls;
    bool kept;  // the damaged bytes have their own name already
  } cases[] = {{"link,linkat", false}, {"rename,renameat,renameat2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    testsupport::TempHome home;
    ASSERT_TRUE(base::MkdirAll(home.path(), 0700).has_value());
    const std::string file = base::JoinPath(home.path(), "config.json");
    ASSERT_TRUE(base::WriteFile(file, damaged, 0600).has_value());
    auto copy = testsupport::RunThisTestKilledAt("DamagedConfig.ASaveKilledPartWayLosesNothing", c.calls,
                                                 {"ORVEL_CONFIG_SAVE_CHILD=1", "QEL_HOME=" + home.path()});
    ASSERT_EQ(copy.failure, "");
    ASSERT_TRUE(copy.killed) << "exit " << copy.exit_code;
    EXPECT_EQ(ReadAll(file), damaged);
    auto kept = keptNames(home.path());
    ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(ReadAll(base::JoinPath(home.path(), kept[0])), damaged);
    }

    // The next sign-in finishes the job and keeps the damaged bytes.
    ASSERT_TRUE(signIn().Save().has_value());
    EXPECT_EQ(ReadAll(file), kWhole);
    kept = keptNames(home.path());
    ASSERT_FALSE(kept.empty());
    for (const auto& name : kept) EXPECT_EQ(ReadAll(base::JoinPath(home.path(), name)), damaged);
  }
}

}  // namespace
}  // namespace qel
