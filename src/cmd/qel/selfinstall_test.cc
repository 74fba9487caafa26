/*
 * Exercises the install, refresh, hand-over and removal decisions at two levels. The first tests
 * pass a fakeHost to the functions: a test sets its public fields, makes the call, then compares
 * the returned value and the ordered log of steps. The later tests use the SystemInstallTest
 * fixture, where a real systemInstallHost works on a temporary home and a shell script plays the
 * executable. There the evidence is what lies on disk and the lines that started programs append
 * to a marker file. Both levels pass the running version explicitly, so the outcome does not
 * depend on the version of the build under test.
 */
#include "cmd/qel/selfinstall.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/filelock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/prompt.h"
#include "cmd/qel/commands.h"
#include "cmd/qel/globals.h"
#include "embedded/FaviconICO.h"
#include "platform/executable.h"
#include "platform/process.h"
#include "qel/update/update.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/stream_testing.h"

namespace qelcli {
namespace {

using testsupport::ModeOf;
using testsupport::ReadAll;

// ---------------------------------------------------------------------------
// The decisions, against a fake system that writes every step it is asked
// to take, in order, into one log (reads are not logged).

constexpr const char* kRunning = "/home/ada/Downloads/orvel";
constexpr const char* kFolder = "/home/ada/.local/share/orvel-store";
constexpr const char* kInstalled = "/home/ada/.local/share/orvel-store/orvel-store";

// A new host describes a first start: only the running executable exists, there is no uninstall
// entry, and the question is answered No. A test gets an installation by adding kInstalled to
// `files`. The steps that return nothing are only logged, since their callers could not see a
// failure either.
class fakeHost : public installHost {
 public:
  base::Result<std::string> exe = std::string(kRunning);
  base::Result<platform::UserInstall> location = platform::UserInstall{kFolder, kInstalled};
  std::string version;                                 // the uninstall entry's DisplayVersion
  // Two paths with the same number are one file. The running executable is 1, so giving kInstalled
  // the number 1 means that the installed copy is the one running, while 2 means a separate copy.
  std::map<std::string, int> files = {{kRunning, 1}};  // path to file identity
  bool answer = false;                                 // the install question's
  std::set<std::string> failing;  // steps that fail: "makeFolder", "copyFile", "rename", "start", ...
  std::vector<std::string> log;
  std::string questionTitle, questionText;

  base::Result<std::string> executablePath() override { return exe; }
  base::Result<platform::UserInstall> installLocation() override { return location; }
  std::string installedVersion() override { return version; }
  bool exists(const std::string& path) override { return files.contains(path); }
  // A missing path is the same file as nothing, not even itself. The two contains checks also come
  // first because operator[] would add a missing path to the map, and exists would then report it.
  bool sameFile(const std::string& a, const std::string& b) override {
    return files.contains(a) && files.contains(b) && files[a] == files[b];
  }
  bool confirm(const std::string& title, const std::string& text) override {
    log.push_back("confirm");
    questionTitle = title;
    questionText = text;
    return answer;
  }
  // The folder is logged but not added to `files`. For exists, kFolder is therefore there only
  // when a test put it there, which is how the rows tell a folder made by the install from one
  // that was there before.
  base::Status makeFolder(const std::string& dir) override { return step("makeFolder " + dir, "makeFolder"); }
  base::Status copyFile(const std::string& from, const std::string& to) override {
    ORVEL_TRY(step("copyFile " + from + " " + to, "copyFile"));
    // The size is taken before the new path is inserted, so a first copy beside the running
    // executable gets 100 + 1 = 101. That differs from 1, and the copy counts as a file of its
    // own.
    files[to] = 100 + static_cast<int>(files.size());
    return {};
  }
  base::Status replaceWithCopy(const std::string& from, const std::string& to) override {
    ORVEL_TRY(step("replaceWithCopy " + from + " " + to, "replaceWithCopy"));
    // The old identity has to move to the backup name before the next line overwrites it. With the
    // running and the installed copy present, the backup is the third path and the new copy gets
    // 100 + 3 = 103.
    files[to + ".old"] = files[to];
    files[to] = 100 + static_cast<int>(files.size());
    return {};
  }
  void createShortcuts(const std::string& exe) override { log.push_back("createShortcuts " + exe); }
  void registerUninstall(const std::string& exe) override { log.push_back("registerUninstall " + exe); }
  void ensureRuntime() override { log.push_back("ensureRuntime"); }
  base::Status start(const std::string& exe, const std::vector<std::string>& args) override {
    return step("start " + exe + " " + base::Join(args, " "), "start");
  }
  void removeShortcuts() override { log.push_back("removeShortcuts"); }
  void deleteUninstallEntry() override { log.emplace_back("deleteUninstallEntry"); }
  base::Status removeFolder(const std::string& dir) override { return step("removeFolder " + dir, "removeFolder"); }

 private:
  // Logs the step before it fails, with " (fails)" appended, so an expected log shows that a step
  // was tried and what followed it. `key` is the bare step name: it is looked up in `failing` and
  // also forms the error text, such as "removeFolder failed".
  base::Status step(std::string entry, const std::string& key) {
    bool fails = failing.contains(key);
    log.push_back(entry + (fails ? " (fails)" : ""));
    if (fails) return base::Fail(base::Errorf("{} failed", key));
    return {};
  }
};

// The expected log lines repeat the exact format that fakeHost writes, with the arguments joined
// by single spaces. A change to one of its log strings has to be made here too.
const std::string kStart = std::string("start ") + kInstalled + " app --no-install";
const std::string kCopy = std::string("copyFile ") + kRunning + " " + kInstalled;
const std::string kReplace = std::string("replaceWithCopy ") + kRunning + " " + kInstalled;
// The renewal after a new copy is in place, in the order the log must show. A first install and a
// refresh share it, and both do it before the installed copy is started.
const std::string kRenew[] = {std::string("createShortcuts ") + kInstalled,
                              std::string("registerUninstall ") + kInstalled, "ensureRuntime"};

// Each row gets its own host and runs as version 0.6.4. Comparing whole logs checks the order of
// the steps and also that no further step was taken, so an empty log means that nothing was asked
// or changed.
TEST(MaybeSelfInstall, TheDecisionTableRowByRow) {
  struct Row {
    std::string name;
    std::function<void(fakeHost&)> setup;
    bool handedOver;
    std::vector<std::string> log;
  };
  // The default identity 2 makes the installed copy a different file from the running one, which
  // leads to the refresh or hand-over rows. Passing 1 makes them the same file and leads to the
  // rows that run in place.
  auto installed = [](std::string version, int id = 2) {
    return [version, id](fakeHost& h) {
      h.files[kInstalled] = id;
      h.version = version;
    };
  };
  // Runs `a` and then `b` on the same host, so a later setup can add to or override an earlier
  // one. Nesting it combines three setups, as in the row whose folder was there before.
  auto also = [](std::function<void(fakeHost&)> a, std::function<void(fakeHost&)> b) {
    return [a, b](fakeHost& h) {
      a(h);
      b(h);
    };
  };
  auto failing = [](std::string step) { return [step](fakeHost& h) { h.failing.insert(step); }; };
  auto yes = [](fakeHost& h) { h.answer = true; };
  const std::vector<std::string> refreshThenStart = {kReplace, kRenew[0], kRenew[1], kRenew[2], kStart};

  // The failure rows differ in what is left to start. A failed replacement still hands over,
  // because the old installed copy is intact. A failed first copy has nothing to hand over to, so
  // the app runs here, and the folder is removed only if the install made it.
  const Row rows[] = {
      {"no install place",
       [](fakeHost& h) { h.location = base::Fail(base::Error::New("$HOME is not defined")); },
       false,
       {}},
      {"running the installed copy, entry up to date", installed("0.6.4", 1), false, {}},
      {"running the installed copy, entry of another version",
       installed("0.6.0", 1),
       false,
       {std::string("registerUninstall ") + kInstalled}},
      {"running the installed copy, no entry",
       installed("", 1),
       false,
       {std::string("registerUninstall ") + kInstalled}},
      {"installed copy older: refresh, then hand over", installed("0.6.3"), true, refreshThenStart},
      {"installed copy of no readable version: refresh", installed(""), true, refreshThenStart},
      {"installed version that does not parse counts as older", installed("garbage"), true, refreshThenStart},
      {"installed copy of the same version: hand over", installed("0.6.4"), true, {kStart}},
      {"installed copy newer: hand over, untouched", installed("0.7.0"), true, {kStart}},
      {"refresh whose replacement fails renews nothing",
       also(installed("0.6.3"), failing("replaceWithCopy")),
       true,
       {kReplace + " (fails)", kStart}},
      {"installed copy that does not start: runs here",
       also(installed("0.6.4"), failing("start")),
       false,
       {kStart + " (fails)"}},
      {"not installed, Yes: install and hand over",
       yes,
       true,
       {"confirm", std::string("makeFolder ") + kFolder, kCopy, kRenew[0], kRenew[1], kRenew[2], kStart}},
      {"not installed, No: runs here", [](fakeHost&) {}, false, {"confirm"}},
      {"not installed, the folder cannot be made",
       also(yes, failing("makeFolder")),
       false,
       {"confirm", std::string("makeFolder ") + kFolder + " (fails)"}},
      {"not installed, the copy fails: the folder it made goes again",
       also(yes, failing("copyFile")),
       false,
       {"confirm", std::string("makeFolder ") + kFolder, kCopy + " (fails)", std::string("removeFolder ") + kFolder}},
      {"not installed, the copy fails into a folder that was there: it stays",
       also(also(yes, failing("copyFile")), [](fakeHost& h) { h.files[kFolder] = 50; }),
       false,
       {"confirm", std::string("makeFolder ") + kFolder, kCopy + " (fails)"}},
      {"not installed, the new copy does not start",
       also(yes, failing("start")),
       false,
       {"confirm", std::string("makeFolder ") + kFolder, kCopy, kRenew[0], kRenew[1], kRenew[2], kStart + " (fails)"}},
  };
  for (const Row& row : rows) {
    fakeHost h;
    row.setup(h);
    auto got = maybeSelfInstall(h, "0.6.4");
    ASSERT_TRUE(got) << row.name << ": " << got.error().message();
    EXPECT_EQ(*got, row.handedOver) << row.name;
    EXPECT_EQ(h.log, row.log) << row.name;
  }
}

// The running version is 0.7.0 throughout. An entry of 0.6.4 or an empty one is rewritten, but
// only when the running file is the installed one; an equal entry causes no write.
TEST(CorrectInstalledVersion, OnlyTheInstalledCopyAndOnlyAStaleEntry) {
  struct Case {
    std::string name;
    bool runningInstalled;
    std::string entry;
    std::vector<std::string> log;
  };
  const std::string rewrite = std::string("registerUninstall ") + kInstalled;
  const Case cases[] = {
      {"installed copy, stale entry", true, "0.6.4", {rewrite}},
      {"installed copy, no entry", true, "", {rewrite}},
      {"installed copy, entry says this version", true, "0.7.0", {}},
      {"another copy never touches the entry", false, "0.6.4", {}},
  };
  for (const Case& c : cases) {
    fakeHost h;
    h.files[kInstalled] = c.runningInstalled ? 1 : 2;
    h.version = c.entry;
    correctInstalledVersion(h, "0.7.0");
    EXPECT_EQ(h.log, c.log) << c.name;
  }
  // Without an install place there is no path to compare the running executable with, so the entry
  // must stay untouched.
  fakeHost unknown;
  unknown.location = base::Fail(base::Error::New("$HOME is not defined"));
  correctInstalledVersion(unknown, "0.7.0");
  EXPECT_TRUE(unknown.log.empty());
}

// An unknown executable path is passed on as an error with its message unchanged, and no step is
// taken. An unknown install place, by contrast, is a plain false in the decision table.
TEST(MaybeSelfInstall, OnlyAnUnknownExecutableIsAnError) {
  fakeHost h;
  h.exe = base::Fail(base::Error::New("qel: resolve executable: readlink /proc/self/exe: permission denied"));
  auto got = maybeSelfInstall(h, "0.6.4");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "qel: resolve executable: readlink /proc/self/exe: permission denied");
  EXPECT_TRUE(h.log.empty());
}

// "dev" does not parse as a version, so it cannot count as newer than the installed 0.6.3. The
// copy is left as it is and started, which is why the log holds the start alone.
TEST(MaybeSelfInstall, ABuildWithoutAVersionNeverReplacesAnInstall) {
  fakeHost h;
  h.files[kInstalled] = 2;
  h.version = "0.6.3";
  auto got = maybeSelfInstall(h, "dev");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(h.log, std::vector<std::string>{kStart});
}

TEST(ConfirmInstall, AsksAboutTheInstallFolder) {
  fakeHost h;
  h.answer = true;
  // The executable's path is passed in, but the question must name its parent folder: the expected
  // text ends that line at /orvel-store and not at /orvel-store/orvel-store.
  EXPECT_TRUE(confirmInstall(h, kInstalled));
  EXPECT_EQ(h.questionTitle, "orvel-store setup");
  EXPECT_EQ(h.questionText,
            "Install orvel-store?\n\n• Copies the app to /home/ada/.local/share/orvel-store\n• Adds a launcher to "
            "the applications menu and the desktop\n• Uses the network to sign in and browse the agent store; nothing "
            "is downloaded to install the app\n\nYour prompts, files, and agent outputs always stay on "
            "this machine.\n\nChoose No to run without installing.");
  // Nothing of another system's places or components.
  for (const char* word : {"Start Menu", "WebView2", "Microsoft", "PC ", "registry", ".exe"})
    EXPECT_EQ(h.questionText.find(word), std::string::npos) << word;
  h.answer = false;
  EXPECT_FALSE(confirmInstall(h, kInstalled));
}

// Parts of a version compare as numbers: 0.10.0 is newer than 0.6.4, although "10" sorts before
// "6" as text. A leading "v" is accepted on either side. The pre-release 0.6.4-beta.1 is expected
// not to trigger a refresh by 0.6.4, and a running version that does not parse refreshes nothing,
// not even an empty entry.
TEST(ShouldRefreshInstall, ThisBuildValidAndTheInstalledOneOlderOrUnknown) {
  struct Case {
    std::string version, installed;
    bool want;
  } cases[] = {
      {"0.6.4", "", true},        {"0.6.4", "0.6.3", true},  {"0.6.4", "v0.5.9", true},
      {"0.6.4", "junk", true},    {"0.6.4", "0.6.4", false}, {"0.6.4", "0.6.4-beta.1", false},
      {"0.6.4", "0.10.0", false}, {"v1.0.0", "0.9.9", true}, {"dev", "", false},
      {"dev", "0.0.1", false},    {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldRefreshInstall(c.version, c.installed), c.want) << c.version << " over " << c.installed;
  }
}

TEST(SelfUninstall, RemovesShortcutsEntryAndFolder) {
  fakeHost h;
  h.files[kFolder] = 2;
  auto removed = selfUninstall(h);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(h.log, (std::vector<std::string>{"removeShortcuts", "deleteUninstallEntry",
                                             std::string("removeFolder ") + kFolder}));

  // The uninstall entry alone counts as an installation; neither it nor
  // the folder is none, and the clean-up still runs.
  fakeHost entryOnly;
  // The folder is missing here, so the entry alone has to make the result true.
  entryOnly.version = "0.6.4";
  EXPECT_EQ(selfUninstall(entryOnly), true);
  fakeHost nothing;
  EXPECT_EQ(selfUninstall(nothing), false);
  // Equal logs show that all three removal steps run even when no sign of an installation was
  // found, so leftover shortcuts are cleared as well.
  EXPECT_EQ(nothing.log, h.log);

  fakeHost unknown;
  unknown.location = base::Fail(base::Error::New("$HOME is not defined"));
  // This checks only that the result is no error, not the bool inside it. The log then shows that
  // the shortcuts and the entry go even though there is no folder to name.
  ASSERT_TRUE(selfUninstall(unknown));
  EXPECT_EQ(unknown.log, (std::vector<std::string>{"removeShortcuts", "deleteUninstallEntry"}));

  // The folder's removal is the one step whose failure reaches the caller. It comes last, so the
  // shortcuts and the entry have been dealt with by then.
  fakeHost stuck;
  stuck.failing.insert("removeFolder");
  auto st = selfUninstall(stuck);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "removeFolder failed");
  EXPECT_EQ(stuck.log.front(), "removeShortcuts");
}

// ---------------------------------------------------------------------------
// The same on the real system, in a temporary home: the running executable
// is a small program that writes its path and arguments into a marker file
// when it is started.

constexpr std::string_view kStandIn =
    "#!/bin/sh\n"
    "# stand-in build, padded to a realistic size below\n"
    "printf '%s %s\\n' \"$0\" \"$*\" >> \"$ORVEL_TEST_MARKER\"\n";

// Keeps everything a real install writes inside the temporary home. Hosts made by host() capture
// the fixture, so they must not outlive it, and they all count their questions in the same asked_.
class SystemInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These must be set before a host looks up its places. XDG_DATA_HOME leads the install to
    // data/orvel-store and XDG_CONFIG_HOME leads the registry file to config/orvel-store, instead
    // of the folders of whoever runs the tests.
    env_.Set("HOME", root());
    env_.Set("XDG_DATA_HOME", file("data"));
    env_.Set("XDG_CONFIG_HOME", file("config"));
    env_.Set("ORVEL_TEST_MARKER", file("marker"));
    ASSERT_TRUE(base::MkdirAll(file("Desktop"), 0755));
    ASSERT_TRUE(base::MkdirAll(file("Downloads"), 0755));
    download_ = file("Downloads/orvel");
    std::string body(kStandIn);
    // Adds 8194 bytes as one shell comment, which does not change what the script does. The size
    // matters: the tests that cut a copy short use limits of 2048 and 4096 bytes, and the program
    // has to be larger than both.
    body += "#" + std::string(8 * 1024, 'x') + "\n";
    // The mode 0700 differs on purpose from the 0755 expected of the installed copy, so a copy
    // that merely carried the source's mode over would be noticed.
    ASSERT_TRUE(base::WriteFile(download_, body, 0700));
  }

  std::string root() const { return home_.root(); }
  std::string file(std::string_view rel) const { return base::JoinPath(home_.root(), rel); }
  std::string installed() const { return file("data/orvel-store/orvel-store"); }
  std::string menuEntry() const { return file("data/applications/orvel-store.desktop"); }
  std::string desktopEntry() const { return file("Desktop/orvel-store.desktop"); }
  std::string registryFile() const { return file("config/orvel-store/registry.json"); }
  // The app's icon (a 32-pixel image) in the user's icon theme.
  std::string iconFile() const { return file("data/icons/hicolor/32x32/apps/orvel-store.png"); }

  // A host whose running executable is `exe` and whose question is
  // answered `answer` (and counted).
  systemInstallHost host(const std::string& exe, bool answer, std::string version = "0.6.4") {
    return systemInstallHost(
        [this, answer](const std::string&, const std::string&) {
          asked_++;
          return answer;
        },
        exe, std::move(version));
  }

  // The lines of the marker file once `n` programs have written to it.
  std::vector<std::string> started(size_t n) {
    // Started programs run on their own, so their lines may arrive after the call under test has
    // returned. After 20 seconds whatever is there is returned, and a missing line then fails the
    // caller's comparison instead of hanging the test.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto text = base::ReadFile(file("marker"));
      std::vector<std::string> lines;
      if (text) lines = base::Split(base::TrimRight(*text, '\n'), "\n");
      // The shell creates the marker before printf writes to it, so an empty text must not be
      // taken for a first line.
      if (text && !text->empty() && lines.size() >= n) return lines;
      if (std::chrono::steady_clock::now() > until) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The uninstall entry as the registry file holds it.
  base::Json entry() {
    auto doc = base::Json::parse(ReadAll(registryFile()));
    return doc[std::string(uninstallKey)];
  }

  // Returns the validator's exit code, 0 for a valid entry, with its messages in `output`. If the
  // program cannot be started, the result is -1 and `output` says which package provides it.
  int validate(const std::string& path, std::string& output) {
    platform::ProcessSpec spec;
    spec.program = "desktop-file-validate";
    spec.args = {path};
    spec.env = platform::CurrentEnviron();
    spec.stderr_to_stdout = true;
    auto p = platform::Process::Start(std::move(spec));
    if (!p) {
      output = p.error().message() + " (scripts/setup.sh installs desktop-file-utils)";
      return -1;
    }
    // The output is read to its end before the wait; a child that filled the pipe while nobody
    // read it would never exit.
    output = testsupport::ReadStream([&](char* b, size_t n) { return (*p)->ReadOutput((*p)->stdout_fd(), b, n); });
    (void)(*p)->Wait();
    return (*p)->exit_info().code;
  }

  testsupport::TempHome home_{"qel"};
  testsupport::ScopedEnv env_;
  std::string download_;
  int asked_ = 0;
};

TEST_F(SystemInstallTest, FirstStartAsksInstallsAndHandsOver) {
  auto h = host(download_, true);
  auto got = maybeSelfInstall(h, "0.6.4");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);
  EXPECT_EQ(asked_, 1);

  EXPECT_EQ(ReadAll(installed()), ReadAll(download_));
  EXPECT_EQ(ModeOf(installed()), 0755u);
  for (const std::string& path : {menuEntry(), desktopEntry()}) {
    std::string output;
    EXPECT_EQ(validate(path, output), 0) << path << "\n" << output;
    // The newline straight after the closing quote is part of the check: the shortcut starts the
    // program with no arguments, unlike the hand-over, which adds "app --no-install".
    EXPECT_NE(ReadAll(path).find("Exec=\"" + installed() + "\"\n"), std::string::npos) << ReadAll(path);
    EXPECT_NE(ReadAll(path).find("Path=" + file("data/orvel-store") + "\n"), std::string::npos) << ReadAll(path);
    // The icon by its theme name, and the window grouped under it.
    EXPECT_NE(ReadAll(path).find("\nIcon=orvel-store\n"), std::string::npos) << ReadAll(path);
    EXPECT_NE(ReadAll(path).find("\nStartupWMClass=orvel-store\n"), std::string::npos) << ReadAll(path);
  }
  EXPECT_EQ(ReadAll(iconFile()), appIconPNG(qelconsole::FaviconICO));
  EXPECT_EQ(ModeOf(iconFile()), 0644u);
  EXPECT_EQ(ModeOf(registryFile()), 0600u);
  // Comparing the whole object catches an additional value as well as a wrong one. The paths are
  // inserted through Json's dump, so they arrive quoted and escaped, and the doubled braces are
  // fmt's way to write single ones.
  EXPECT_EQ(entry(),
            base::Json::parse(fmt::format(R"({{
      "DisplayName": "orvel-store", "DisplayVersion": "0.6.4", "Publisher": "orvel-store",
      "InstallLocation": {}, "DisplayIcon": {}, "UninstallString": {},
      "NoModify": 1, "NoRepair": 1}})",
                                          base::Json(file("data/orvel-store")).dump(), base::Json(installed()).dump(),
                                          base::Json("\"" + installed() + "\" uninstall").dump())));
  EXPECT_EQ(started(1), std::vector<std::string>{installed() + " app --no-install"});

  // The next start of the downloaded copy asks nothing and hands over.
  got = maybeSelfInstall(h, "0.6.4");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(started(2).size(), 2u);

  // The installed copy itself runs in place.
  auto self = host(installed(), true);
  // The running path is now the installed one and the entry already says 0.6.4, so nothing is
  // rewritten or started. A true here would mean that the installed copy starts itself again.
  got = maybeSelfInstall(self, "0.6.4");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(asked_, 1);
}

// Comparing snapshots of the whole temporary root shows that a No leaves no folder, shortcut or
// registry file behind.
TEST_F(SystemInstallTest, ANoOrNoDesktopLeavesEverythingAsItWas) {
  auto before = testsupport::Snapshot(root());
  auto no = host(download_, false);
  auto got = maybeSelfInstall(no, "0.6.4");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(testsupport::Snapshot(root()), before);

  // The real question without a display to show it on is a No.
  env_.Unset("DISPLAY");
  env_.Unset("WAYLAND_DISPLAY");
  systemInstallHost desktop(desktopConfirmer, download_, "0.6.4");
  got = maybeSelfInstall(desktop, "0.6.4");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(testsupport::Snapshot(root()), before);
}

TEST_F(SystemInstallTest, TheInstalledCopyReachedByAnotherPathRunsInPlace) {
  // The user data folder is a link: the installed copy's own path (links
  // resolved) differs from the install path as text, and a copy that
  // compared paths would start itself again and again.
  ASSERT_TRUE(base::MkdirAll(file("real-data"), 0755));
  ASSERT_EQ(::symlink(file("real-data").c_str(), file("linked-data").c_str()), 0);
  env_.Set("XDG_DATA_HOME", file("linked-data"));
  auto first = host(download_, true);
  ASSERT_TRUE(maybeSelfInstall(first, "0.6.4"));
  ASSERT_EQ(started(1).size(), 1u);
  const std::string resolved = file("real-data/orvel-store/orvel-store");
  ASSERT_TRUE(base::PathExists(resolved));

  ASSERT_EQ(::link(resolved.c_str(), file("hard-link").c_str()), 0);
  // Three ways to reach the one file: through the link's target, through the link with extra
  // slashes and dots, and by a hard link. Cleaning up or resolving the path as text cannot match
  // the last one; only the file's identity can.
  for (const std::string& self : {resolved, file("linked-data/orvel-store//./orvel-store"), file("hard-link")}) {
    auto h = host(self, true);
    auto got = maybeSelfInstall(h, "0.6.4");
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << self;
  }
  EXPECT_EQ(started(1).size(), 1u);
}

TEST_F(SystemInstallTest, AnOlderInstallIsRefreshedAndKeepsItsBackup) {
  auto first = host(download_, true, "0.6.3");
  ASSERT_TRUE(maybeSelfInstall(first, "0.6.3"));
  const std::string old = ReadAll(installed());
  // Different contents tell the two builds apart on disk, so the checks below can see which one is
  // installed and which one became the backup.
  ASSERT_TRUE(base::WriteFile(download_, std::string(kStandIn) + "# the newer build\n", 0700));

  auto newer = host(download_, true, "0.6.4");
  auto got = maybeSelfInstall(newer, "0.6.4");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(ReadAll(installed()), ReadAll(download_));
  EXPECT_EQ(ReadAll(installed() + ".old"), old);
  EXPECT_EQ(entry()["DisplayVersion"], "0.6.4");
  EXPECT_EQ(started(2).back(), installed() + " app --no-install");

  // An older download leaves the newer install alone.
  ASSERT_TRUE(base::WriteFile(download_, std::string(kStandIn) + "# an older build\n", 0700));
  // Only the data folder is compared, because the hand-over still adds a line to the marker, which
  // lies outside it. The installed 0.6.4 and its backup must both survive a start of 0.6.0.
  auto before = testsupport::Snapshot(file("data"));
  auto older = host(download_, true, "0.6.0");
  got = maybeSelfInstall(older, "0.6.0");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(testsupport::Snapshot(file("data")), before);
}

// Files written from here on may not grow past `limit` bytes: the copy of
// a larger executable then fails part way, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // With the signal ignored, a write past the limit returns an error to the copying code instead
    // of ending the test process.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit l = old_;
    // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
    // process could not raise it again and the destructor has to restore the old value.
    l.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(SystemInstallTest, AFailedRefreshCopyPutsTheOldInstallBack) {
  ASSERT_TRUE(base::MkdirAll(file("data/orvel-store"), 0755));
  const std::string old = std::string(kStandIn) + "# the installed build\n";
  ASSERT_TRUE(base::WriteFile(installed(), old, 0755));
  // No registry file exists here, so the installed version reads as empty and a refresh is due.
  // The later comparison with this snapshot fails if a backup or a partial copy stays behind.
  auto before = testsupport::Snapshot(file("data"));

  auto h = host(download_, true, "0.6.4");
  base::Result<bool> got = false;
  {
    // The copied program is over 8 KB, so the copy fails part way. A program started inside this
    // scope inherits the limit, but its single marker line fits well within it.
    FileSizeLimit limit(2048);
    got = maybeSelfInstall(h, "0.6.4");
  }
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);  // to the installed copy as it was
  EXPECT_EQ(testsupport::Snapshot(file("data")), before);
  EXPECT_EQ(started(1), std::vector<std::string>{installed() + " app --no-install"});
}

// A refresh killed part way, at the first write of the new copy or in its
// middle: the installed path still names a whole program (the old one or
// the new one) for the shortcuts to start, and the next refresh completes.
// The kill is the system's own: past a file size limit, a write raises
// SIGXFSZ, whose default action ends the process.
TEST_F(SystemInstallTest, ARefreshKilledAtAWriteLeavesAWholeInstall) {
  ASSERT_TRUE(base::MkdirAll(file("data/orvel-store"), 0755));
  const std::string old = std::string(kStandIn) + "# the installed build\n";
  const std::string fresh = ReadAll(download_);
  // The limits stop the copy at its first byte, in its middle and just one byte short of its end.
  // The last is the hardest to notice, as the file would look almost complete.
  for (rlim_t limit : {rlim_t{0}, rlim_t{4096}, static_cast<rlim_t>(fresh.size() - 1)}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(base::RemoveAll(file("data/orvel-store")));
    ASSERT_TRUE(base::MkdirAll(file("data/orvel-store"), 0755));
    ASSERT_TRUE(base::WriteFile(installed(), old, 0755));
    // No uninstall entry: an installed copy of no readable version, so
    // older than this one.
    (void)::unlink(registryFile().c_str());

    // The refresh runs in a child because the signal ends the whole process. The child works on
    // the same temporary home, so the parent can inspect what it left. It leaves through _exit if
    // it is not killed, which skips the parent's test clean-up, and the status check below then
    // fails.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      // Both limits can be lowered here, since the child never needs the old ones back; the
      // parent's own limits are unaffected.
      rlimit l{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &l);
      auto h = host(download_, true, "0.6.4");
      (void)maybeSelfInstall(h, "0.6.4");
      ::_exit(0);
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // waitpid with WNOHANG returns 0 while the child still runs. Polling it allows a deadline of
    // 60 seconds, after which the child is killed and collected, so that none is left behind.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, &status, 0);
        FAIL() << "the refresh did not end";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Proves that the child died in a write. Had the refresh completed, the checks below would
    // pass without having tested an interrupted one.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

    // A missing program gets a text that equals neither build, so it fails the next check just as
    // a truncated one does.
    const std::string now = base::PathExists(installed()) ? ReadAll(installed()) : "<missing>";
    EXPECT_TRUE(now == old || now == fresh) << now.size() << " bytes: " << now.substr(0, 80);
    // What the killed refresh left beside it is no file the installed
    // copy's start keeps (that start sweeps unheld staged files and
    // deletes the backup).
    (void)base::RemoveUnheld(file("data/orvel-store"), qel::StagedUpdatePrefix, base::HeldKind::kFiles);
    platform::CleanupOldBinary(installed());
    EXPECT_EQ(testsupport::Entries(file("data/orvel-store")), std::vector<std::string>{"orvel-store"});

    // The next start of the newer copy refreshes the install whole.
    auto h = host(download_, true, "0.6.4");
    // The killed child never got as far as writing the uninstall entry, so the installed version
    // is still unreadable and this start refreshes again, now without a limit.
    auto got = maybeSelfInstall(h, "0.6.4");
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
    EXPECT_EQ(ReadAll(installed()), fresh);
    EXPECT_EQ(ModeOf(installed()), 0755u);
  }
}

TEST_F(SystemInstallTest, AFailedFirstCopyLeavesNoExecutableToHandOverTo) {
  auto h = host(download_, true);
  // Starts as true so that the false expected below has to come from the call. Unlike a failed
  // refresh, there is no earlier copy to hand over to.
  base::Result<bool> got = true;
  {
    FileSizeLimit limit(2048);
    got = maybeSelfInstall(h, "0.6.4");
  }
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // Half a program would be started by every later start; the folder made
  // for it goes as well.
  EXPECT_FALSE(base::PathExists(installed()));
  EXPECT_FALSE(base::PathExists(file("data/orvel-store")));
}

TEST_F(SystemInstallTest, UninstallRemovesAllItMadeAndKeepsTheHome) {
  ASSERT_TRUE(base::MkdirAll(home_.path(), 0700));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home_.path(), "config.json"), "{}", 0600));
  // The marker is left out because the started program writes to it between the two snapshots. The
  // config.json made above is included, so its loss would show.
  auto before = testsupport::Snapshot(root(), {"marker"});

  auto h = host(download_, true);
  ASSERT_TRUE(maybeSelfInstall(h, "0.6.4"));
  // Waits until the started copy has written its line, so that the uninstall does not remove the
  // script while the shell may still be reading it.
  ASSERT_EQ(started(1).size(), 1u);
  // A refresh's backup and the installed copy's own files go too.
  ASSERT_TRUE(base::WriteFile(installed() + ".old", "previous", 0755));
  ASSERT_TRUE(base::PathExists(menuEntry()) && base::PathExists(desktopEntry()) && base::PathExists(registryFile()));
  ASSERT_TRUE(base::PathExists(iconFile()));

  qel::testing::CapturedFile out, err;
  // -1 is no open descriptor, so the command has to do its work without an answer from the user.
  cli::lineReader in(-1);
  const base::Context ctx = base::Context::Background();
  auto st = cmdUninstall(Invocation{ctx, {}, in, out.get(), err.get(), {}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out.text(), "orvel-store removed. Your agents and login under " + home_.path() +
                            " were kept; delete that folder to purge them too.\n");
  EXPECT_EQ(err.text(), "");
  // The user's data and settings folders and the applications folder were
  // made by the install as places that every program shares; they stay,
  // empty.
  auto after = testsupport::Snapshot(root(), {"marker", "data", "config"});
  // Apart from the folders left out of the snapshot, the temporary root must match its state
  // before the install, which covers the desktop shortcut and the kept home.
  EXPECT_EQ(after, before);
  // So is the icon theme's folder; the icon is gone from it.
  EXPECT_EQ(testsupport::Entries(file("data")), (std::vector<std::string>{"applications", "icons"}));
  EXPECT_EQ(testsupport::Entries(file("data/applications")), std::vector<std::string>{});
  EXPECT_FALSE(base::PathExists(iconFile()));
  EXPECT_EQ(testsupport::Entries(base::DirName(iconFile())), std::vector<std::string>{});
  EXPECT_EQ(testsupport::Entries(file("config")), std::vector<std::string>{});

  // Nothing left to remove is no failure, and says that nothing was there.
  qel::testing::CapturedFile again;
  // A second run succeeds too, and only the message differs: it reports that nothing was removed
  // instead of claiming a removal.
  st = cmdUninstall(Invocation{ctx, {}, in, again.get(), err.get(), {}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(again.text(),
            "orvel-store is not installed for this user, so nothing was removed. Your agents and login "
            "under " +
                home_.path() + " are as they were.\n");
}

TEST_F(SystemInstallTest, UninstallNamesTheUsualHomeWhenNoneIsSet) {
  // With no QEL_HOME to name, the message falls back to the literal ~/.qel. Nothing was installed
  // in this test, so the wording is that of an uninstall that found nothing.
  env_.Unset("QEL_HOME");
  qel::testing::CapturedFile out, err;
  cli::lineReader in(-1);
  const base::Context ctx = base::Context::Background();
  auto st = cmdUninstall(Invocation{ctx, {}, in, out.get(), err.get(), {}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out.text(),
            "orvel-store is not installed for this user, so nothing was removed. Your agents and login under "
            "~/.qel are as they were.\n");
}

}  // namespace
}  // namespace qelcli
