// A fixture for the Studio tests: a fresh home folder per test (QEL_HOME)
// and helpers that make agent folders.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agentspec/agentspec.h"
#include "base/files.h"
#include "qel/studio/studio.h"

namespace qel::studiotest {

class StudioFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("/tmp", "studio-test-");
    ASSERT_TRUE(dir.has_value());
    tmp_ = *dir;
    home_ = tmp_ + "/home";
    const char* old = std::getenv("QEL_HOME");
    if (old) savedHome_ = old;
    ::setenv("QEL_HOME", home_.c_str(), 1);
    auto root = StudioRoot();
    ASSERT_TRUE(root.has_value());
    root_ = *root;
  }

  void TearDown() override {
    if (savedHome_) {
      ::setenv("QEL_HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("QEL_HOME");
    }
    (void)base::RemoveAll(tmp_);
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

  static std::string read(const std::string& path) {
    auto r = base::ReadFile(path);
    EXPECT_TRUE(r.has_value()) << path;
    return r ? *r : std::string();
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string indexPath() const { return root_ + "/.opened.json"; }

  std::string tmp_, home_, root_;
  std::optional<std::string> savedHome_;
};

// Sets the process umask for one scope.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace qel::studiotest
