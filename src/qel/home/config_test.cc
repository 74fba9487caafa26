/*
 * Checks how a sign-in stored in config.json is located, loaded, saved, signed out and removed,
 * using real files in a temporary home. GoogleTest builds a fresh fixture for each test, which
 * gives the home and the file's path, and the tests then steer the code through environment
 * variables. Those variables and the reading that Load keeps belong to the whole process, so
 * within a test the order of setting a variable, changing the file and calling Load matters. Files
 * are written either through Save, to test its output, or directly, to present text or timing that
 * Save would not produce. Many checks compare whole error messages and file bytes, so a change of
 * wording or layout fails here.
 */
#include "qel/home/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "qel/home/config_internal.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qel {
namespace {

using testsupport::Entries;
using testsupport::ModeOf;
using testsupport::ReadAll;

// The members are built in declaration order: tmp_ comes first because the paths are taken from
// it, and file_ comes after home_ because it is joined from it. Destruction runs the other way, so
// env_ goes before tmp_.
class ConfigTest : public ::testing::Test {
 protected:
  // Goes around Save, so that a test can store text that is not a valid config. An ASSERT in a
  // helper leaves the helper and not the test, so a caller continues after a failure here.
  void writeConfig(std::string_view text, mode_t mode = 0600) {
    ASSERT_TRUE(base::MkdirAll(home_, 0700));
    ASSERT_TRUE(base::WriteFile(file_, text, mode));
  }
  void save(const Config& c) {
    auto s = c.Save();
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }

  // These tests are of the store address's fallback itself: they start
  // without the test home's stand-in for the public store.
  void SetUp() override { env_.Unset(kFallbackStoreTestEnv); }

  // The home is made by the code under test, parents included.
  testsupport::TempHome tmp_{"profile/.qel"};
  testsupport::ScopedEnv env_;
  std::string root_ = tmp_.root(), home_ = tmp_.path(), file_ = base::JoinPath(home_, "config.json");
};

// Blanks around QEL_HOME are trimmed, while a relative path or a trailing slash is kept: "
// /srv/qel \n" gives "/srv/qel". A value with nothing but blanks counts as unset and falls back to
// ".qel" under HOME.
TEST_F(ConfigTest, HomeChoice) {
  std::string profile = base::JoinPath(root_, "me");
  env_.Set("HOME", profile);
  struct Case {
    std::optional<std::string> qel_home;
    std::string want;
  } cases[] = {
      {" /srv/qel \n", "/srv/qel"}, {"relative/dir", "relative/dir"}, {"/with/slash/", "/with/slash/"},
      {" \t\n", profile + "/.qel"}, {"", profile + "/.qel"},          {std::nullopt, profile + "/.qel"},
  };
  for (const auto& c : cases) {
    env_.Set("QEL_HOME", c.qel_home);
    auto got = Home();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want) << base::Quote(c.qel_home.value_or("<unset>"));
  }
  EXPECT_FALSE(base::PathExists(profile)) << "Home creates nothing";

  // The home keeps its trailing slash, yet the joined path must hold one slash and not two.
  env_.Set("QEL_HOME", "/with/slash/");
  EXPECT_EQ(configPath().value(), "/with/slash/config.json");

  // Without $HOME the account database names the profile folder.
  env_.Set("QEL_HOME", std::nullopt);
  env_.Set("HOME", std::nullopt);
  // getpwuid may return null for a user without an account entry, so the pointer is checked before
  // pw_dir is read.
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(Home().value(), base::JoinPath(pw->pw_dir, ".qel"));
}

// With no file, Load reports ErrNotSignedIn, while LoadOrDefault gives an empty Config whose
// ServerURL falls back to the public store.
TEST_F(ConfigTest, NoFile) {
  auto got = Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNotSignedIn));
  EXPECT_EQ(got.error().message(), "qel: not signed in (run `orvel login`)");

  Config def = LoadOrDefault();
  EXPECT_EQ(def.APIBaseURL, "");
  EXPECT_FALSE(def.SignedIn());
  EXPECT_EQ(def.ServerURL(), "https://store.orvel.dev");
  EXPECT_EQ(def.ServerURL(), PublicStoreURL);

  env_.Set("QEL_API_URL", " http://127.0.0.1:8080// \t");
  def = LoadOrDefault();
  EXPECT_EQ(def.APIBaseURL, "http://127.0.0.1:8080");
  EXPECT_EQ(def.ServerURL(), "http://127.0.0.1:8080");
  EXPECT_EQ(def.Token, "");

  ASSERT_TRUE(SignOut().has_value());
  ASSERT_TRUE(Clear().has_value());
  EXPECT_FALSE(base::PathExists(home_)) << "SignOut and Clear create nothing";
}

TEST_F(ConfigTest, LoadReadsValuesAndIgnoresUnknownKeys) {
  // Keys match by exact case: "Token" is unknown and does not replace "tok", although it comes
  // later. The nested value under "extra" has to be skipped whole.
  writeConfig(R"({"extra": [1, {"x": 2}], "api_base_url": "https://s.example", "token": "tok",
                  "email": "me@example.com", "Token": "other"})");
  auto got = Load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->APIBaseURL, "https://s.example");
  EXPECT_EQ(got->Token, "tok");
  EXPECT_EQ(got->Email, "me@example.com");
  EXPECT_TRUE(got->SignedIn());

  // A signed-out file loads without error; SignedIn tells the states apart.
  writeConfig(R"({"api_base_url": "https://s.example", "token": ""})");
  got = Load();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->SignedIn());
  EXPECT_EQ(got->Email, "");

  // A null reads as an empty string and not as a wrong type, and a token made of blanks does not
  // count as signed in.
  writeConfig(R"({"api_base_url": null, "token": " \t "})");
  got = Load();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->APIBaseURL, "");
  EXPECT_FALSE(got->SignedIn());
}

// The texts cover input that is not JSON, JSON of the wrong shape, a known key of the wrong type,
// and a valid object followed by more text. They must fail as parse errors, distinct from being
// signed out.
TEST_F(ConfigTest, MalformedFile) {
  const char* bad[] = {"[]",
                       "[{\"token\": \"t\"}]",
                       "not json",
                       "",
                       "null",
                       "\"text\"",
                       R"({"token": 5})",
                       R"({"api_base_url": "https://s.example", "email": ["x"]})",
                       R"({"token": "t"} trailing)"};
  for (const char* text : bad) {
    writeConfig(text);
    auto got = Load();
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(base::HasPrefix(got.error().message(), "qel: parse config " + file_ + ": ")) << got.error().message();
    EXPECT_FALSE(got.error().Is(ErrNotSignedIn));

    Config def = LoadOrDefault();
    EXPECT_EQ(def.ServerURL(), PublicStoreURL) << text;
    EXPECT_EQ(def.Token, "");

    auto out = SignOut();
    ASSERT_FALSE(out.has_value()) << text;
    // SignOut has to read the file to learn which store to keep, so it fails with the same message
    // as Load.
    EXPECT_EQ(out.error().message(), got.error().message());
    EXPECT_EQ(ReadAll(file_), text) << "SignOut leaves a malformed file alone";
  }
  writeConfig("[]");
  EXPECT_EQ(Load().error().message(),
            "qel: parse config " + file_ + ": json: cannot read array into Config (an object)");

  // The environment's address still applies when the file cannot be parsed.
  writeConfig("[]");
  env_.Set("QEL_API_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(LoadOrDefault().ServerURL(), "http://127.0.0.1:9");
}

TEST_F(ConfigTest, UnreadableFile) {
  ASSERT_TRUE(base::MkdirAll(file_, 0700));  // config.json is a folder
  auto got = Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "qel: read config: " + file_ + " is not a regular file");
  EXPECT_EQ(LoadOrDefault().ServerURL(), PublicStoreURL);
  EXPECT_FALSE(SignOut().has_value());
}

TEST_F(ConfigTest, LoadOrDefaultAndQelApiUrl) {
  struct Case {
    const char* saved;
    std::optional<std::string> env;
    bool keeps_sign_in;
    const char* want_url;
  } cases[] = {
      {"https://s.example/", "https://s.example", true, "https://s.example/"},
      {"https://s.example", " https://s.example/// ", true, "https://s.example"},
      {"https://s.example", std::nullopt, true, "https://s.example"},
      {"https://s.example", "  ", true, "https://s.example"},
      {"https://s.example", "https://other.example/", false, "https://other.example"},
      {"https://s.example", "https://S.example", false, "https://S.example"},
      {"", "https://other.example", false, "https://other.example"},
  };
  for (const auto& c : cases) {
    save(Config{c.saved, "tok", "me@example.com"});
    env_.Set("QEL_API_URL", c.env);
    Config got = LoadOrDefault();
    std::string label = std::string(c.saved) + " / " + c.env.value_or("<unset>");
    EXPECT_EQ(got.APIBaseURL, c.want_url) << label;
    if (c.keeps_sign_in) {
      EXPECT_EQ(got.Token, "tok") << label;
      EXPECT_EQ(got.Email, "me@example.com") << label;
    } else {
      EXPECT_EQ(got.Token, "") << label;
      EXPECT_EQ(got.Email, "") << label;
    }
  }
}

// Here the order is the reverse of LoadOrDefault's: a Config's own address wins, QEL_API_URL
// serves when that is blank, and the public store comes last.
TEST_F(ConfigTest, ServerURLAndSignedIn) {
  struct Case {
    const char* saved;
    std::optional<std::string> env;
    const char* want;
  } cases[] = {
      {"https://s.example//", std::nullopt, "https://s.example"},
      {" https://s.example/ ", "https://env.example", "https://s.example"},
      {"https://s.example", "https://env.example", "https://s.example"},
      {" \t", " http://env.example/ ", "http://env.example"},
      {"", "", "https://store.orvel.dev"},
      {"", std::nullopt, "https://store.orvel.dev"},
  };
  for (const auto& c : cases) {
    env_.Set("QEL_API_URL", c.env);
    EXPECT_EQ(Config{c.saved}.ServerURL(), c.want) << c.saved;
  }
  // The tests' stand-in for the public store replaces only the last resort.
  env_.Set(kFallbackStoreTestEnv, " http://127.0.0.1:1/ ");
  for (const auto& c : cases) {
    env_.Set("QEL_API_URL", c.env);
    // Only the last two rows expect the public store, so only they change in this pass. Going
    // through string_view compares the text and not the pointers.
    const std::string want = std::string_view(c.want) == PublicStoreURL ? "http://127.0.0.1:1" : c.want;
    EXPECT_EQ(Config{c.saved}.ServerURL(), want) << c.saved;
  }
  env_.Set(kFallbackStoreTestEnv, " ");
  EXPECT_EQ(Config{}.ServerURL(), PublicStoreURL);
  EXPECT_FALSE(Config{}.SignedIn());
  // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
  // inside the braces.
  EXPECT_FALSE((Config{"u", " \t\n"}.SignedIn()));
  EXPECT_TRUE((Config{"", "t"}.SignedIn()));
}

TEST_F(ConfigTest, SaveWritesExactBytesAndModes) {
  save(Config{"https://s.example", "tok<&>", "me@example.com"});
  EXPECT_EQ(ReadAll(file_),
            "{\n"
            "  \"api_base_url\": \"https://s.example\",\n"
            "  \"token\": \"tok\\u003c\\u0026\\u003e\",\n"
            "  \"email\": \"me@example.com\"\n"
            "}\n");
  EXPECT_EQ(ModeOf(file_), 0600u);
  EXPECT_EQ(ModeOf(home_), 0700u);
  EXPECT_EQ(ModeOf(base::DirName(home_)), 0700u);

  // Values are written as given; an empty e-mail leaves its key out.
  ASSERT_TRUE(base::WriteFile(file_, "{}", 0644));
  save(Config{" https://s.example/ ", " tok ", ""});
  EXPECT_EQ(ReadAll(file_), "{\n  \"api_base_url\": \" https://s.example/ \",\n  \"token\": \" tok \"\n}\n");
  EXPECT_EQ(ModeOf(file_), 0600u) << "mode set on every write";
  EXPECT_EQ(Entries(home_), std::vector<std::string>{"config.json"}) << "no temporary file left";

  auto back = Load();
  ASSERT_TRUE(back.has_value());
  // Load hands the blanks back too; trimming is left to ServerURL.
  EXPECT_EQ(back->APIBaseURL, " https://s.example/ ");
  EXPECT_EQ(back->Token, " tok ");
}

TEST_F(ConfigTest, SaveRemovesTheTemporaryFileOfAWriteKilledLongAgo) {
  // A Save killed between its write and its rename leaves a ".tmp-*" file
  // holding the token. The next Save removes one untouched for long; a
  // fresh one may be another process's write in progress and stays.
  writeConfig("{}");
  const std::string old_tmp = base::JoinPath(home_, ".config.json.tmp-0a0a0a0a0a0a");
  const std::string fresh_tmp = base::JoinPath(home_, ".config.json.tmp-0b0b0b0b0b0b");
  ASSERT_TRUE(base::WriteFile(old_tmp, "{\"token\": \"tok_old\"}", 0600));
  ASSERT_TRUE(base::WriteFile(fresh_tmp, "{\"token\": \"tok_new\"}", 0600));
  // The two entries are access and modification time, both set one hour back. The call itself
  // moves the change time to now, so the file's age shows only in these two.
  const struct timespec long_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_tmp.c_str(), long_ago, 0), 0);
  save(Config{"https://s.example", "t"});
  EXPECT_EQ(Entries(home_), (std::vector<std::string>{".config.json.tmp-0b0b0b0b0b0b", "config.json"}));
}

TEST_F(ConfigTest, SaveFailures) {
  std::string blocker = base::JoinPath(root_, "file");
  // A regular file where a folder is needed makes mkdir fail whoever runs the test, which a
  // permission bit would not do for root.
  ASSERT_TRUE(base::WriteFile(blocker, "", 0600));
  env_.Set("QEL_HOME", base::JoinPath(blocker, "home"));
  auto s = Config{"https://s.example", "t"}.Save();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "qel: create " + blocker + "/home: mkdir " + blocker + ": not a directory");

  // config.json is a folder with something in it: it is moved aside whole
  // (config_damaged_test.cc), and the new file takes its place.
  env_.Set("QEL_HOME", home_);
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(file_, "inside"), 0700));
  s = Config{"https://s.example", "t"}.Save();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto names = Entries(home_);
  // The second name holds the time of the move, so it is used as found and not spelled out.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "config.json");
  EXPECT_TRUE(base::IsDir(base::JoinPath(base::JoinPath(home_, names[1]), "inside"))) << names[1];
}

TEST_F(ConfigTest, SignOutKeepsTheStore) {
  save(Config{"https://s.example/", "tok", "me@example.com"});
  // The address stays byte for byte, slash included, the token becomes empty and the e-mail key
  // goes. A second SignOut must leave the same bytes.
  const std::string signed_out = "{\n  \"api_base_url\": \"https://s.example/\",\n  \"token\": \"\"\n}\n";
  ASSERT_TRUE(SignOut().has_value());
  EXPECT_EQ(ReadAll(file_), signed_out);
  EXPECT_EQ(ModeOf(file_), 0600u);
  auto got = Load();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->SignedIn());
  EXPECT_EQ(got->ServerURL(), "https://s.example");

  ASSERT_TRUE(SignOut().has_value());
  EXPECT_EQ(ReadAll(file_), signed_out);

  // With a blank address there is no store to remember, so SignOut removes the file.
  for (const char* address : {"", "  \t"}) {
    save(Config{address, "tok", "me@example.com"});
    ASSERT_TRUE(SignOut().has_value()) << base::Quote(address);
    EXPECT_FALSE(base::PathExists(file_)) << base::Quote(address);
  }
}

TEST_F(ConfigTest, Clear) {
  save(Config{"https://s.example", "tok"});
  ASSERT_TRUE(Clear().has_value());
  EXPECT_FALSE(base::PathExists(file_));
  // Clearing when the file is already gone is a success.
  ASSERT_TRUE(Clear().has_value());
  EXPECT_TRUE(Load().error().Is(ErrNotSignedIn));

  ASSERT_TRUE(base::MkdirAll(base::JoinPath(file_, "inside"), 0700));
  auto s = Clear();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "qel: remove config: remove " + file_ + ": directory not empty");
}

// Another process reads config.json while this one saves: a reader must
// see the old or the new sign-in, never an empty or half-written file.
TEST_F(ConfigTest, ReadersNeverSeeATornFile) {
  // This save must come before the reader starts, since a missing file would count as a bad read.
  save(Config{"https://s.example", std::string(64 * 1024, 'a')});
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto got = Load();
      reads++;
      // Both tokens are 65536 characters long, so the size alone reveals a torn read, whichever
      // letter was seen.
      if (!got || got->Token.size() != 64 * 1024) bad++;
    }
  });
  // Even rounds write 'a' and odd ones 'b'. A failed ASSERT inside save leaves only save, so the
  // join below is still reached; destroying a running std::thread would end the process.
  for (int i = 0; i < 300; i++) save(Config{"https://s.example", std::string(64 * 1024, "ab"[i % 2])});
  done = true;
  reader.join();
  // Without this check a reader that never ran would pass.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Entries(home_), std::vector<std::string>{"config.json"});
}

// The gate asks for the sign-in on every page: the file is read once per
// change, and a change by another process is seen at the next call.
TEST_F(ConfigTest, LoadFollowsTheHomeVariables) {
  // Three homes, each signed in with a token of its own: one named by
  // QEL_HOME, two found as ".qel" in the profile folder that HOME names.
  auto signIn = [](const std::string& home, std::string_view token) {
    ASSERT_TRUE(base::MkdirAll(home, 0700));
    ASSERT_TRUE(base::WriteFile(base::JoinPath(home, "config.json"),
                                "{\"api_base_url\":\"https://s.example\",\"token\":\"" + std::string(token) + "\"}",
                                0600));
  };
  const std::string named = base::JoinPath(root_, "named"), a = base::JoinPath(root_, "a"),
                    b = base::JoinPath(root_, "b");
  // A failed ASSERT inside the lambda ends only the lambda; this macro makes it stop the test.
  ASSERT_NO_FATAL_FAILURE(signIn(named, "named"));
  ASSERT_NO_FATAL_FAILURE(signIn(base::JoinPath(a, ".qel"), "a"));
  ASSERT_NO_FATAL_FAILURE(signIn(base::JoinPath(b, ".qel"), "b"));
  struct Case {
    std::optional<std::string> qel_home, home;
    std::string want;
  } cases[] = {
      {named, a, "named"}, {std::nullopt, a, "a"}, {std::nullopt, b, "b"}, {named, b, "named"},
      {"", a, "a"},        {named, a, "named"},    {std::nullopt, a, "a"},
  };
  // The rows move back and forth between homes, so a reading kept for one must not answer for
  // another. The second call in a row repeats the question with nothing changed.
  for (const auto& c : cases) {
    env_.Set("QEL_HOME", c.qel_home);
    env_.Set("HOME", c.home);
    for (int i = 0; i < 2; i++) {
      auto got = Load();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Token, c.want) << base::Quote(c.qel_home.value_or("<unset>")) << " " << *c.home;
    }
  }
}

TEST_F(ConfigTest, TheFileIsReadAgainOnlyWhenItChanges) {
  // Waits (bounded) until the file's last change is older than the file
  // system's clock tick, as a sign-in made a while ago is.
  auto settle = [&] {
    // At most 2000 waits of 5 ms, about 10 seconds. The file must exist, because a failing stat
    // never ends the loop early.
    for (int i = 0; i < 2000; i++) {
      struct stat st {};
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
      // The later of the two times counts, since a chmod moves only the change time. The file is
      // settled after more than 105 ms: the 100 ms tick and 5 ms to spare.
      if (::stat(file_.c_str(), &st) == 0 &&
          ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim)) > kConfigStampTickNanos + 5'000'000)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the clock did not move";
  };
  auto text = [](std::string_view token) {
    return "{\"api_base_url\":\"https://s.example\",\"token\":\"" + std::string(token) + "\"}";
  };
  // Another process, as `orvel login` and `orvel logout` are.
  auto other = [&](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
  // Turns a failure into text, so one string comparison covers both outcomes.
  auto token = [] {
    auto got = Load();
    return got ? got->Token : "error: " + got.error().message();
  };

  writeConfig(text("one"));
  // Settling first lets the next read be kept; otherwise the count below would go on rising.
  settle();
  EXPECT_EQ(token(), "one");
  uint64_t reads = configReads();
  for (int i = 0; i < 3; i++) EXPECT_EQ(token(), "one");
  EXPECT_EQ(configReads(), reads) << "an unchanged file is not read again";

  struct Change {
    const char* what;
    std::string command;
    std::string want;
  };
  // Single quotes protect the path and the JSON's double quotes from the shell, so neither may
  // contain a single quote.
  const std::string q = "'" + file_ + "'";
  // The rows build on each other: the chmod row still expects "six" from the row before, and
  // "written again" needs the file removed first.
  const Change changes[] = {
      // Every token the same length: only the stamp's other fields move.
      {"renamed over, as Save does", "printf '%s' '" + text("two") + "' > " + q + ".tmp && mv " + q + ".tmp " + q,
       "two"},
      {"rewritten in place", "printf '%s' '" + text("six") + "' > " + q, "six"},
      {"its mode changed only", "chmod 0400 " + q + " && chmod 0600 " + q, "six"},
      {"removed", "rm " + q, "error: " + ErrNotSignedIn.message()},
      {"written again", "printf '%s' '" + text("ten") + "' > " + q, "ten"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    // After the "removed" row there is no file, and settle would run out its time and fail.
    if (::access(file_.c_str(), F_OK) == 0) {
      settle();
      (void)token();  // kept
    }
    other(c.command);
    // Taken after the command and before the first Load, so that the two calls below account for
    // exactly two reads.
    reads = configReads();
    EXPECT_EQ(token(), c.want);
    // A read so soon after the change is not kept: the next call reads
    // again, so a second change within the same clock tick is seen too.
    EXPECT_EQ(token(), c.want);
    // With the file gone there is no text to read, so the count is not checked.
    if (c.want.starts_with("error")) continue;
    EXPECT_EQ(configReads(), reads + 2);
  }
  // This process's own sign-out, from a kept sign-in.
  settle();
  // The address is still saved, so signing out keeps the file, and the next call gives an empty
  // token and not an error.
  EXPECT_EQ(token(), "ten");
  ASSERT_TRUE(SignOut().has_value());
  EXPECT_EQ(token(), "");
}

}  // namespace
}  // namespace qel
