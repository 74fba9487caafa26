/*
 * Checks the desktop entry code at three levels: the escaping functions on their own, the files
 * that CreateShortcut and InstallIcon leave, and what other programs make of those files.
 * desktop-file-validate judges the format, and gio starts a script that records how it was called.
 * The ShortcutTest fixture points HOME and the XDG folders into a temporary folder, so menu
 * entries, launchers and icons land there.
 */
#include "platform/shortcuts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/shortcuts_internal.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"

namespace platform {
namespace {

using testsupport::ReadAll;

// What came of one run. When the tool cannot be started, code stays -1 and output holds the
// reason, so a check for exit code 0 fails with that text.
struct Ran {
  int code = -1;
  std::string output;
};

// Runs a tool of the system to its end, its two output streams together.
Ran run(const std::string& program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = CurrentEnviron();
  spec.stderr_to_stdout = true;
  auto p = Process::Start(std::move(spec));
  if (!p) return {-1, p.error().message() + " (scripts/setup.sh installs the tools the tests use)"};
  Ran r;
  // The output is read to its end before the wait: a tool that filled the pipe with no reader
  // would block and not exit.
  r.output = testsupport::ReadStream([&](char* buf, size_t n) { return (*p)->ReadOutput((*p)->stdout_fd(), buf, n); });
  (void)(*p)->Wait();
  r.code = (*p)->exit_info().code;
  return r;
}

// Waits, boundedly, until `path` holds something.
std::string waitForFile(const std::string& path) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // The closing line feed marks a finished line. A file that was just created, or is half
    // written, does not count yet.
    if (auto text = base::ReadFile(path); text && !text->empty() && text->back() == '\n') return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a timeout the result is a text that matches no expected line, so the caller's comparison
  // fails and shows the path.
  return "<nothing in " + path + ">";
}

TEST(DesktopExecArg, QuotesAndEscapesSoNothingIsExpanded) {
  struct Case {
    std::string arg;
    std::string want;  // as the file holds it
  } cases[] = {
      {"/home/ada/.local/share/orvel-store/orvel-store", R"("/home/ada/.local/share/orvel-store/orvel-store")"},
      {"a b'c;|&><~*?#()", R"x("a b'c;|&><~*?#()")x"},
      // Escaped for the quoting, and that escape's backslash again for
      // the string value.
      {"a\"b", R"("a\\"b")"},
      {"a`b", R"("a\\`b")"},
      {"a$HOME", R"("a\\$HOME")"},
      {"a\\b", R"("a\\\\b")"},
      // A percent sign is no field code.
      {"a%ub", R"("a%%ub")"},
      {"%%", R"("%%%%")"},
      {"a\nb\tc", R"("a\nb\tc")"},
      {"Schreibtisch/é", R"("Schreibtisch/é")"},
  };
  // The wanted texts carry both layers of escaping, as they stand after "Exec=" in the file.
  for (const auto& c : cases) {
    auto got = internal::desktopExecArg(c.arg);
    ASSERT_TRUE(got) << c.arg << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.arg;
  }
  // Two control characters and bytes that are not UTF-8. Both functions must refuse them, as
  // desktopExecArg hands its quoted text to desktopString.
  for (std::string bad : {std::string("a\x01z"), std::string("a\x7f"), std::string("\xff\xfe")}) {
    EXPECT_FALSE(internal::desktopExecArg(bad)) << base::Quote(bad);
    EXPECT_FALSE(internal::desktopString(bad)) << base::Quote(bad);
  }
}

TEST(DesktopString, EscapesOnlyWhatTheFormatNeeds) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"orvel-store — run AI agents", "orvel-store — run AI agents"},
      {" lead", "\\slead"},
      {"a\\b", "a\\\\b"},
      {"a\rb", "a\\rb"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = internal::desktopString(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

class ShortcutTest : public ::testing::Test {
 protected:
  // All three are set, so the caller's own XDG settings cannot send a test's files into real
  // folders.
  void SetUp() override {
    env_.Set("HOME", dir_.path());
    env_.Set("XDG_DATA_HOME", dir_.file("data"));
    env_.Set("XDG_CONFIG_HOME", dir_.file("config"));
  }

  // A program in a folder named `folder` that writes its own path and
  // arguments to the file "ran".
  std::string program(const std::string& folder) {
    std::string d = base::JoinPath(dir_.path(), folder);
    EXPECT_TRUE(base::MkdirAll(d, 0755));
    std::string exe = base::JoinPath(d, "orvel-store");
    // The script writes "<its path>|<its arguments>", so a start with no arguments leaves nothing
    // between the bar and the line feed. It takes its path from $0, so an odd folder name needs no
    // quoting in the script.
    std::string script = "#!/bin/sh\nprintf '%s|%s\\n' \"$0\" \"$*\" > '" + dir_.file("ran") + "'\n";
    EXPECT_TRUE(base::WriteFile(exe, script, 0755));
    return exe;
  }

  Shortcut shortcutTo(const std::string& exe) {
    // The icon and windowClass stay empty here, which leaves their lines out of the entry; a test
    // that wants them sets them itself.
    return Shortcut{"orvel-store", exe, base::DirName(exe), "orvel-store — run AI agents on your machine"};
  }

  testsupport::TempDir dir_{"shortcut-test-"};
  testsupport::ScopedEnv env_;
};

TEST_F(ShortcutTest, MenuEntryAlwaysDesktopLauncherWhenThereIsADesktop) {
  auto paths = ShortcutPaths("orvel-store");
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], dir_.file("data/applications/orvel-store.desktop"));

  // The same call now gives two paths, because ShortcutPaths looks for the folder each time. The
  // menu entry keeps the first place.
  ASSERT_TRUE(base::MkdirAll(dir_.file("Desktop"), 0755));
  paths = ShortcutPaths("orvel-store");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[1], dir_.file("Desktop/orvel-store.desktop"));
}

TEST_F(ShortcutTest, ValidEntriesThatStartTheProgramWhateverItsFolderIsCalled) {
  // The second name holds what the quoting must survive: a double quote, a variable, backticks, a
  // backslash, blanks, shell operators and a tab.
  for (std::string folder : {std::string("plain"), std::string("we\"ird $HOME `id` \\z 'q' ; | & é\ttab")}) {
    SCOPED_TRACE(folder);
    const std::string exe = program(folder);
    const std::string path = dir_.file("data/applications/orvel-store.desktop");
    ASSERT_TRUE(CreateShortcut(path, shortcutTo(exe)));
    EXPECT_EQ(testsupport::ModeOf(path), 0755u);
    // CreateShortcut made this folder itself in the first round, hence its mode 0700.
    EXPECT_EQ(testsupport::ModeOf(dir_.file("data/applications")), 0700u);

    Ran valid = run("desktop-file-validate", {path});
    EXPECT_EQ(valid.code, 0) << valid.output << ReadAll(path);
    EXPECT_EQ(valid.output, "");

    // A real reader of desktop entries starts exactly the program. It
    // runs in a session of its own: the program it starts outlives it.
    (void)base::RemoveAll(dir_.file("ran"));
    // The file "ran" has to be gone by now, or waitForFile would take the line of the previous
    // round for this one.
    auto launched = StartDetached("gio", {"launch", path});
    ASSERT_TRUE(launched) << launched.error().message() << " (scripts/setup.sh installs libglib2.0-bin)";
    EXPECT_EQ(waitForFile(dir_.file("ran")), exe + "|\n") << ReadAll(path);
  }
}

TEST_F(ShortcutTest, PercentSignsStayInThePath) {
  // GLib's reader tests the program's existence before it expands field
  // codes, so this one is checked by the validator and the text alone.
  const std::string exe = program("100% %u");
  const std::string path = dir_.file("Desktop/orvel-store.desktop");
  ASSERT_TRUE(base::MkdirAll(dir_.file("Desktop"), 0755));
  ASSERT_TRUE(CreateShortcut(path, shortcutTo(exe)));
  Ran valid = run("desktop-file-validate", {path});
  EXPECT_EQ(valid.code, 0) << valid.output;
  // The folder "100% %u" must stand as "100%% %%u"; a single "%u" would be a field code that a
  // reader replaces or drops.
  EXPECT_NE(ReadAll(path).find("Exec=\"" + dir_.file("100%% %%u/orvel-store") + "\"\n"), std::string::npos)
      << ReadAll(path);
}

TEST_F(ShortcutTest, ReplacesWholeAndRefusesWhatTheFormatCannotHold) {
  const std::string path = dir_.file("data/applications/orvel-store.desktop");
  ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0700));
  // The old file has mode 0600, so the 0755 checked below shows that the replacement brings its
  // own mode.
  ASSERT_TRUE(base::WriteFile(path, "[Desktop Entry]\nName=old\n", 0600));
  ASSERT_TRUE(CreateShortcut(path, shortcutTo(program("new"))));
  EXPECT_NE(ReadAll(path).find("Name=orvel-store\n"), std::string::npos);
  EXPECT_EQ(testsupport::ModeOf(path), 0755u);

  auto before = testsupport::Snapshot(dir_.file("data"));
  // The script's folder lies outside "data", so making it does not disturb the snapshot. The name
  // and description are fine, and the refusal comes from the target's bell character.
  auto bad = shortcutTo(program("bell\a"));
  auto st = CreateShortcut(path, bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("control character"), std::string::npos) << st.error().message();
  EXPECT_EQ(testsupport::Snapshot(dir_.file("data")), before);

  ASSERT_TRUE(RemoveShortcut(path));
  EXPECT_FALSE(base::PathExists(path));
  // The second removal finds no file, and that counts as success.
  EXPECT_TRUE(RemoveShortcut(path));
}

TEST_F(ShortcutTest, IconsGoToTheFolderOfTheirSizeAndAllSizesGo) {
  // The smallest PNG header that says 32 by 32 pixels, and one of 256.
  auto png = [](unsigned char size, std::string_view rest) {
    // Sixteen bytes: the signature (8), the chunk length (4) and "IHDR" (4). The explicit length
    // is needed because the text holds null bytes, at which a plain C string would end.
    std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // The width and height take four bytes each with just the lowest one filled, which completes
    // the 24 bytes pngSize asks for. The largest size this can state is 255.
    out += std::string("\0\0\0", 3) + static_cast<char>(size) + std::string("\0\0\0", 3) + static_cast<char>(size);
    return out + std::string(rest);
  };
  auto small = InstallIcon("orvel-store", png(32, "small"));
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(*small, dir_.file("data/icons/hicolor/32x32/apps/orvel-store.png"));
  EXPECT_EQ(ReadAll(*small), png(32, "small"));
  EXPECT_EQ(testsupport::ModeOf(*small), 0644u);
  ASSERT_FALSE(InstallIcon("orvel-store", png(0, "")));  // no size
  ASSERT_TRUE(InstallIcon("orvel-store", png(255, "big")));

  // No image, or a name that is no file name: refused, nothing written.
  auto before = testsupport::Snapshot(dir_.file("data"));
  // The first pair fails on its bytes. The other two carry a good header, so it is the name alone
  // that is refused.
  for (auto [name, bytes] : {std::pair<std::string, std::string>{"orvel-store", "GIF89a not a png at all"},
                             {"../escape", png(32, "")},
                             {"", png(32, "")}}) {
    EXPECT_FALSE(InstallIcon(name, bytes)) << name;
  }
  EXPECT_EQ(testsupport::Snapshot(dir_.file("data")), before);

  // One call must clear both 32x32 and 255x255, though it is told no size.
  RemoveIcon("orvel-store");
  EXPECT_FALSE(base::PathExists(*small));
  EXPECT_FALSE(base::PathExists(dir_.file("data/icons/hicolor/255x255/apps/orvel-store.png")));
  RemoveIcon("orvel-store");  // none left: nothing happens
}

TEST_F(ShortcutTest, AnIconAndAWindowClassMakeValidEntries) {
  const std::string path = dir_.file("data/applications/orvel-store.desktop");
  Shortcut s = shortcutTo(program("plain"));
  s.icon = "orvel-store";
  s.windowClass = "orvel-store";
  ASSERT_TRUE(CreateShortcut(path, s));
  Ran valid = run("desktop-file-validate", {path});
  EXPECT_EQ(valid.code, 0) << valid.output << ReadAll(path);
  EXPECT_EQ(valid.output, "");
  // The leading line feed makes "Icon=" begin a line, and the joined text also fixes the order of
  // the two keys.
  EXPECT_NE(ReadAll(path).find("\nIcon=orvel-store\nStartupWMClass=orvel-store\n"), std::string::npos) << ReadAll(path);
}

}  // namespace
}  // namespace platform
