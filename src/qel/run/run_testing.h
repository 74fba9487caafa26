// What the tests of real runs share: a home folder of their own, whose
// "tmp" folder is the runs' temporary folder (TMPDIR), and run options
// for the base interpreter without dependencies.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "qel/run/runner.h"
#include "testsupport/env_testing.h"
#include "testsupport/home_testing.h"

namespace qel {

class LocalRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(tmp_, 0700));
    env_.Set("TMPDIR", tmp_);
    opts_.SkipDeps = true;
    opts_.Python = "python3";
  }

  testsupport::TempHome home_{"home"};
  testsupport::ScopedEnv env_;
  std::string tmp_ = home_.root() + "/tmp";
  RunOptions opts_;
};

}  // namespace qel
