// A fixture for the Studio tests: a fresh home folder per test (QEL_HOME,
// "home" in a temporary folder) and helpers that make agent folders; with
// the Studio's own pieces (studio_internal.h) for tests that set up its
// files by hand.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "agentspec/agentspec.h"
#include "base/files.h"
#include "qel/studio/studio.h"
#include "qel/studio/studio_internal.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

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

}  // namespace qel::studiotest
