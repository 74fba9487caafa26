// A fixture for the Studio tests: a fresh home folder per test (QEL_HOME,
// "home" in a temporary folder) and helpers that make agent folders; with
// the Studio's own pieces (studio_internal.h) for tests that set up its
// files by hand.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agentspec/agentspec.h"
#include "base/files.h"
#include "qel/studio/studio.h"
#include "qel/studio/studio_internal.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/killed_testing.h"

namespace qel::studiotest {

class StudioFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = StudioRoot();
    ASSERT_TRUE(root.has_value());
    root_ = *root;
  }

  // Writes the scaffold of agent `name` into `dir` (made with parents).
  static void makeAgent(const std::string& dir, const std::string& name) {
    ASSERT_TRUE(base::MkdirAll(dir, 0755).has_value()) << dir;
    for (const auto& [file, text] : agentspec::Scaffold(name, "3.12", "", ""))
      ASSERT_TRUE(base::WriteFile(dir + "/" + file, text, 0644).has_value()) << file;
  }

  static void put(const std::string& path, std::string_view text, mode_t mode = 0644) {
    ASSERT_TRUE(base::WriteFile(path, text, mode).has_value()) << path;
  }

  std::string indexPath() const { return root_ + "/.opened.json"; }

  testsupport::TempHome tempHome_{"home"};
  std::string tmp_ = tempHome_.root(), home_ = tempHome_.path(), root_;
};

// The names in `dir` that begin with `prefix`.
inline std::vector<std::string> namesStartingWith(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

// Runs one Studio operation in a copy of this test binary under strace,
// killed on entering its first rename: where a write has made its
// temporary file and not yet put it in place. The copy runs the test
// StudioKilledChild.Run with the operation and its arguments in
// STUDIO_KILLED_OP, STUDIO_KILLED_ARG and STUDIO_KILLED_ARG2, and the
// environment (QEL_HOME among it) of this process. Fails when strace is
// missing, when the copy ends in any other way (it made no rename), or when
// it is still running after a minute.
inline ::testing::AssertionResult killedAtRename(const std::string& op, const std::string& arg,
                                                 const std::string& arg2 = "") {
  auto copy = testsupport::RunThisTestKilledAt(
      "StudioKilledChild.Run", "rename,renameat,renameat2",
      {"STUDIO_KILLED_OP=" + op, "STUDIO_KILLED_ARG=" + arg, "STUDIO_KILLED_ARG2=" + arg2});
  if (!copy.failure.empty()) return ::testing::AssertionFailure() << op << ": " << copy.failure;
  if (!copy.killed)
    return ::testing::AssertionFailure() << op << " was not killed at a rename (exit " << copy.exit_code << ")";
  return ::testing::AssertionSuccess();
}

}  // namespace qel::studiotest
