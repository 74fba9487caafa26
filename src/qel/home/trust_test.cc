#include "qel/home/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/files.h"
#include "platform/trusted_path.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qel {
namespace {

constexpr uid_t kOther = 65534;

// The one message of a refusal, for each way a home can fail: what it
// names, whose it is, and the command that mends it (a folder above the
// home or the home itself is made this account's; another account's entry
// inside the home is taken away).
TEST(TrustedHome, ARefusalNamesTheEntryItsOwnerAndTheMending) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another account";
  testsupport::TempHome home("home");
  const std::string h = home.path(), up = home.root();
  ASSERT_TRUE(base::MkdirAll(h, 0700));
  const std::string venv = "venv/bin/python";
  const std::string work = base::JoinPath(h, "dev/0123456789abcdef");
  ASSERT_TRUE(base::MkdirAll(work, 0700));
  struct Case {
    std::string name;
    std::function<void()> damage, mend;
    std::string base, inside, what;
    std::string says;
  } cases[] = {
      {"the home open to others", [&] { ASSERT_EQ(::chmod(h.c_str(), 0777), 0); },
       [&] { ASSERT_EQ(::chmod(h.c_str(), 0700), 0); }, h, "", "the home folder",
       "qel: the home folder " + h + " is not safe to use: " + h +
           " is owned by root with mode 0777, so other accounts can change what orvel runs and reads — make it "
           "yours alone: run `chmod go-w " +
           h + "`"},
      {"a folder above open to its group", [&] { ASSERT_EQ(::chmod(up.c_str(), 0770), 0); },
       [&] { ASSERT_EQ(::chmod(up.c_str(), 0700), 0); }, h, "", "the home folder",
       "qel: the home folder " + h + " is not safe to use: " + up +
           " is owned by root with mode 0770, so other accounts can change what orvel runs and reads — make it "
           "yours alone: run `chmod go-w " +
           up + "`"},
      {"the home another account's", [&] { ASSERT_EQ(::chown(h.c_str(), kOther, kOther), 0); },
       [&] { ASSERT_EQ(::chown(h.c_str(), 0, 0), 0); }, h, "", "the home folder",
       "qel: the home folder " + h + " is not safe to use: " + h +
           " is owned by nobody (uid 65534) with mode 0700, so that account can change what orvel runs and reads — "
           "it must be yours or root's: run `chown root " +
           h + "`, or set QEL_HOME to a folder of your own"},
      {"another account's folder inside the home", [&] { ASSERT_EQ(::chown((h + "/dev").c_str(), kOther, kOther), 0); },
       [&] { ASSERT_EQ(::chown((h + "/dev").c_str(), 0, 0), 0); }, work, venv, "the agent's environment",
       "qel: the agent's environment " + work + "/" + venv + " is not safe to use: " + h +
           "/dev is owned by nobody (uid 65534) with mode 0700, so that account can change what orvel runs and "
           "reads — remove it: run `rm -rf " +
           h + "/dev`"},
      {"a shared folder as the home itself", [&] { ASSERT_EQ(::chmod(h.c_str(), 01777), 0); },
       [&] { ASSERT_EQ(::chmod(h.c_str(), 0700), 0); }, h, "", "the home folder",
       "qel: the home folder " + h + " is not safe to use: " + h +
           " is owned by root with mode 1777, so other accounts can change what orvel runs and reads — it is a "
           "folder every account shares: set QEL_HOME to a folder of your own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto refused = CheckTrusted(c.what, c.base, c.inside);
    c.mend();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.says);
    EXPECT_TRUE(refused.error().Is(platform::ErrUntrustedPath));
    auto mended = CheckTrusted(c.what, c.base, c.inside);
    ASSERT_TRUE(mended) << mended.error().message();
    EXPECT_EQ(*mended, c.inside.empty());  // the environment is not made here
  }
}

// A home that is a link names the link when the link is another
// account's (in a shared folder, that account could point it elsewhere at
// any time), and is followed when it is this account's.
TEST(TrustedHome, AHomeReachedThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another account";
  testsupport::TempDir dir("trusted-home-");
  const std::string shared = dir.file("shared"), real = dir.file("real"), link = shared + "/home";
  ASSERT_TRUE(base::MkdirAll(real, 0700));
  ASSERT_TRUE(base::MkdirAll(shared, 0700));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  testsupport::ScopedEnv env;
  env.Set("QEL_HOME", link);
  auto mine = TrustedHome();
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(*mine, link);
  ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
  auto refused = TrustedHome();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "qel: the home folder " + link + " is not safe to use: the link " + link +
                                           " is owned by nobody (uid 65534), so that account can change what orvel "
                                           "runs and reads — it must be yours or root's: run `chown -h root " +
                                           link + "`, or set QEL_HOME to a folder of your own");
}

// A missing home is made (0700) and then asked: in a shared folder such as
// /tmp, one that another account made first under the name is caught.
TEST(TrustedHome, AMissingHomeIsMadeInAStickyFolderAndAskedAgain) {
  testsupport::TempDir dir("trusted-home-");
  const std::string shared = dir.file("shared");
  ASSERT_TRUE(base::MkdirAll(shared, 0700));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  testsupport::ScopedEnv env;
  env.Set("QEL_HOME", shared + "/a/home");
  auto made = TrustedHome();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(testsupport::ModeOf(*made), 0700u);
  EXPECT_EQ(testsupport::ModeOf(shared + "/a"), 0700u);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder as another account";
  // Made by another account before this one came.
  const std::string taken = shared + "/taken";
  ASSERT_TRUE(base::MkdirAll(taken, 0700));
  ASSERT_EQ(::chown(taken.c_str(), kOther, kOther), 0);
  env.Set("QEL_HOME", taken);
  auto refused = TrustedHome();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(platform::ErrUntrustedPath));
}

}  // namespace
}  // namespace qel
