/*
 * Runs CheckTrustedPath against real folders, files and links on disk and compares its verdict,
 * the entry it blames and the command it proposes with what each tree should give. check()
 * flattens a result, or the UntrustedPath inside its error, into a Said that most tests compare;
 * makeDir and makeLink build the trees with exact modes and owners. The large table names its
 * paths relative to a fresh folder and joins them to it when a case runs. Handing an entry to
 * another account takes root, so those parts are skipped for anyone else.
 */
#include "platform/trusted_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "testsupport/files_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace platform {
namespace {

// Used as user and group id alike. The cases that hand entries to it run only as root, so an id
// other than 0 is foreign to the check.
constexpr uid_t kOther = testsupport::kUnprivilegedID;

// What a check said: "ok" (the whole path exists and passes), "missing",
// or the entry that failed with whose it is.
struct Said {
  // "ok", "missing", "untrusted", or "error: " with the message after it. The table compares a
  // prefix only, so "error: lstat " matches whatever path follows.
  std::string outcome;
  // Filled only for "untrusted": absolute when it comes from check(), below `t` when a case
  // expects it.
  std::string path;
  bool foreign = false;
  bool link = false;
  // In the table this is just the start of the command, and "" demands that no command is offered.
  std::string mend;
};

Said check(const std::string& base, std::string_view inside = {}) {
  auto r = CheckTrustedPath(base, inside);
  // A missing path is a successful result holding false, not an error.
  if (r) return {*r ? "ok" : "missing"};
  const auto* u = r.error().As<UntrustedPath>();
  // Failures of the lookup itself, such as too many links, carry no UntrustedPath; their message
  // becomes the outcome so that a mismatch shows it.
  if (u == nullptr) return {"error: " + r.error().message()};
  // Asked here so that every untrusted result passing through also proves the wrapped error and
  // the message, as in "/x/h is owned by root with mode 0777".
  EXPECT_TRUE(r.error().Is(ErrUntrustedPath));
  EXPECT_EQ(r.error().message(), u->path + " is owned by " + u->owner + " with " + u->access);
  return {"untrusted", u->path, u->foreign, u->link, u->mend};
}

// Only the last folder gets `mode` and `owner`; parents that had to be made stay this account's
// with 0700 and so pass the check.
void makeDir(const std::string& path, mode_t mode, std::optional<uid_t> owner = std::nullopt) {
  ASSERT_TRUE(base::MkdirAll(path, 0700));
  // chmod ignores the umask, which would cut a 0777 given at creation to 0755 under 022, and it
  // sets the sticky bit of 01777 too.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  if (owner) {
    ASSERT_EQ(::lchown(path.c_str(), *owner, *owner), 0) << path;
  }
}

// Takes the target first, as symlink does. The target need not exist yet, which the loop case
// relies on.
void makeLink(const std::string& target, const std::string& link, std::optional<uid_t> owner = std::nullopt) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  if (owner) {
    // lchown changes the link itself; chown would follow it and hand over the target.
    ASSERT_EQ(::lchown(link.c_str(), *owner, *owner), 0) << link;
  }
}

// Each case builds a tree in a fresh folder `t` (this account's, 0700, in
// the system's temporary folder) and checks one path of it. Cases that
// give something to another account need root; run otherwise, they are
// skipped by name.
TEST(CheckTrustedPath, EveryComponentAsItResolves) {
  struct Case {
    std::string name;
    bool needs_root;
    std::function<void(const std::string& t)> build;
    std::string base;  // below t
    // Empty checks `base` alone.
    std::string inside;
    Said want;  // path below t ("" for t itself)
  };
  std::vector<Case> cases = {
      {"a folder of this account's", false, [](const std::string& t) { makeDir(t + "/h", 0700); }, "h", "", {"ok"}},
      {"readable by all is fine", false, [](const std::string& t) { makeDir(t + "/h", 0755); }, "h", "", {"ok"}},
      {"missing", false, [](const std::string&) {}, "h", "", {"missing"}},
      {"missing inside",
       false,
       [](const std::string& t) { makeDir(t + "/h", 0700); },
       "h",
       "venv/bin/python",
       {"missing"}},
      {"a file where a folder is needed",
       false,
       [](const std::string& t) { ASSERT_TRUE(base::WriteFile(t + "/f", "", 0600)); },
       "f/h",
       "",
       {"missing"}},
      {"others may write it",
       false,
       [](const std::string& t) { makeDir(t + "/h", 0777); },
       "h",
       "",
       {"untrusted", "h", false, false, "chmod go-w "}},
      {"its group may write it",
       false,
       [](const std::string& t) { makeDir(t + "/h", 0770); },
       "h",
       "",
       {"untrusted", "h", false, false, "chmod go-w "}},
      {"sticky and open to all, as itself",
       false,
       [](const std::string& t) { makeDir(t + "/h", 01777); },
       "h",
       "",
       {"untrusted", "h", false, false, ""}},
      {"a folder above open to all",
       false,
       [](const std::string& t) {
         // Without the sticky bit, 0777 fails even on the way to the base, so the walk stops at
         // `up` and never judges `h`.
         makeDir(t + "/up", 0777);
         makeDir(t + "/up/h", 0700);
       },
       "up/h",
       "",
       {"untrusted", "up", false, false, "chmod go-w "}},
      {"a sticky folder above open to all (as /tmp)",
       false,
       [](const std::string& t) {
         // The sticky exception applies here because `up` only leads to the base; `h` then meets
         // the strict rule with 0700.
         makeDir(t + "/up", 01777);
         makeDir(t + "/up/h", 0700);
       },
       "up/h",
       "",
       {"ok"}},
      {"a sticky folder above of another account's",
       true,
       [](const std::string& t) {
         // The owner is asked before the mode, so the sticky bit does not help a foreign folder.
         makeDir(t + "/up", 01777);
         makeDir(t + "/up/h", 0700);
         ASSERT_EQ(::chown((t + "/up").c_str(), kOther, kOther), 0);
       },
       "up/h",
       "",
       {"untrusted", "up", true, false, "chown "}},
      {"another account's",
       true,
       [](const std::string& t) { makeDir(t + "/h", 0700, kOther); },
       "h",
       "",
       {"untrusted", "h", true, false, "chown root "}},
      {"a sticky folder inside open to all",
       false,
       [](const std::string& t) {
         // Past the base the sticky exception is gone. `shared/x` is never made, yet the outcome
         // is not "missing": the folder fails before `x` is looked up.
         makeDir(t + "/h", 0700);
         makeDir(t + "/h/shared", 01777);
       },
       "h",
       "shared/x",
       {"untrusted", "h/shared", false, false, ""}},
      {"a link of this account's to a sound folder",
       false,
       [](const std::string& t) {
         makeDir(t + "/real", 0700);
         makeLink(t + "/real", t + "/h");
       },
       "h",
       "",
       {"ok"}},
      {"a relative link, with ..",
       false,
       [](const std::string& t) {
         // The target is resolved from the folder holding the link: `b`, then `..` back to `t`,
         // then `a/real`.
         makeDir(t + "/a/real", 0700);
         makeDir(t + "/b", 0700);
         makeLink("../a/real", t + "/b/h");
       },
       "b/h",
       "",
       {"ok"}},
      {"a link to a folder others may write in",
       false,
       [](const std::string& t) {
         makeDir(t + "/open", 0777);
         makeDir(t + "/open/real", 0700);
         makeLink(t + "/open/real", t + "/h");
       },
       "h",
       "",
       {"untrusted", "open", false, false, "chmod go-w "}},
      {"a chain of links through a folder others may write in",
       false,
       [](const std::string& t) {
         // `h` leads to `open/l2`, which leads to `real`. The sound end does not count, since
         // `open` fails before `l2` is read.
         makeDir(t + "/open", 0777);
         makeDir(t + "/real", 0700);
         makeLink(t + "/real", t + "/open/l2");
         makeLink(t + "/open/l2", t + "/h");
       },
       "h",
       "",
       {"untrusted", "open", false, false, "chmod go-w "}},
      {"another account's link in a sticky folder",
       true,
       [](const std::string& t) {
         // A link's mode is not asked but its owner is, so this fails before the target is
         // followed. The command needs -h to change the link and not `real`.
         makeDir(t + "/up", 01777);
         makeDir(t + "/real", 0700);
         makeLink(t + "/real", t + "/up/h", kOther);
       },
       "up/h",
       "",
       {"untrusted", "up/h", true, true, "chown -h root "}},
      {"a link at the end to a file others may write",
       false,
       [](const std::string& t) {
         makeDir(t + "/h/bin", 0700);
         ASSERT_TRUE(base::WriteFile(t + "/py", "", 0666));
         ASSERT_EQ(::chmod((t + "/py").c_str(), 0666), 0);
         makeLink(t + "/py", t + "/h/bin/python");
       },
       "h",
       "bin/python",
       {"untrusted", "py", false, false, "chmod go-w "}},
      {"a link at the end to the system's interpreter",
       false,
       [](const std::string& t) {
         makeDir(t + "/h/bin", 0700);
         makeLink("/bin/sh", t + "/h/bin/python");
       },
       "h",
       "bin/python",
       {"ok"}},
      {"a link inside to a file below a sticky folder",
       false,
       [](const std::string& t) {
         // An absolute target restarts from the top with the looser rule, so the sticky `up`
         // passes; the strict rule returns for `py` itself, which passes with 0755.
         makeDir(t + "/h/bin", 0700);
         makeDir(t + "/up", 01777);
         ASSERT_TRUE(base::WriteFile(t + "/up/py", "", 0755));
         makeLink(t + "/up/py", t + "/h/bin/python");
       },
       "h",
       "bin/python",
       {"ok"}},
      {"a relative link inside to a sticky folder inside",
       false,
       [](const std::string& t) {
         // A relative target keeps the strict rule, so the same kind of sticky folder fails here.
         makeDir(t + "/h/bin", 0700);
         makeDir(t + "/h/shared", 01777);
         ASSERT_TRUE(base::WriteFile(t + "/h/shared/py", "", 0755));
         makeLink("../shared/py", t + "/h/bin/python");
       },
       "h",
       "bin/python",
       {"untrusted", "h/shared", false, false, ""}},
      {"another account's file inside",
       true,
       [](const std::string& t) {
         makeDir(t + "/h", 0700);
         ASSERT_TRUE(base::WriteFile(t + "/h/ready", "", 0600));
         ASSERT_EQ(::chown((t + "/h/ready").c_str(), kOther, kOther), 0);
       },
       "h",
       "ready",
       {"untrusted", "h/ready", true, false, "chown root "}},
      {"a loop of links",
       false,
       [](const std::string& t) {
         // Each link followed is counted, and the 41st ends the walk with ELOOP.
         makeLink(t + "/b", t + "/a");
         makeLink(t + "/a", t + "/b");
       },
       "a",
       "",
       {"error: lstat "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::fprintf(stderr, "skipped without root: %s\n", c.name.c_str());
      // GTEST_SKIP would leave the whole test and drop the cases that need no root.
      continue;
    }
    testsupport::TempDir dir("trusted-path-");
    // The check reports resolved paths, so the comparison below needs this one to contain no link.
    const std::string t = dir.path();
    c.build(t);
    Said got = check(base::JoinPath(t, c.base), c.inside);
    // The failing entry is named as it resolved: below the real folder.
    std::string want_path = c.want.path.empty() ? "" : base::JoinPath(t, c.want.path);
    EXPECT_EQ(got.outcome.substr(0, c.want.outcome.size()), c.want.outcome) << got.outcome;
    EXPECT_EQ(got.path, want_path);
    EXPECT_EQ(got.foreign, c.want.foreign);
    EXPECT_EQ(got.link, c.want.link);
    // Handled apart because an empty prefix would match every command.
    if (c.want.mend.empty()) {
      EXPECT_EQ(got.mend, "");
    } else {
      // The command names the entry last.
      EXPECT_EQ(got.mend.substr(0, c.want.mend.size()), c.want.mend) << got.mend;
      EXPECT_TRUE(base::HasSuffix(got.mend, " " + want_path)) << got.mend;
    }
  }
}

// The paths a run meets every time, as the system has them: the temporary
// folder (sticky, root's) leads to a home of this account's.
TEST(CheckTrustedPath, TheSystemFoldersPass) {
  testsupport::TempDir dir("trusted-path-");
  EXPECT_EQ(check(dir.path()).outcome, "ok");
  EXPECT_EQ(check("/usr/bin").outcome, "ok");
  // "/" has no components, so only the end of the base is queued and "/" is judged by the strict
  // rule at once.
  EXPECT_EQ(check("/").outcome, "ok");
  // /tmp itself is everyone's: no home of one account's.
  Said tmp = check("/tmp");
  // The mode that passes on the way to a base fails when the folder is the base.
  EXPECT_EQ(tmp.outcome, "untrusted");
  EXPECT_EQ(tmp.path, "/tmp");
  EXPECT_EQ(tmp.mend, "");
}

// Several paths inside one base: each is asked from where the base
// resolved; all must exist, and any that fails is named.
TEST(CheckTrustedPath, SeveralPathsInsideOneBase) {
  testsupport::TempDir dir("trusted-path-");
  const std::string h = dir.file("h");
  makeDir(h + "/venv/bin", 0700);
  ASSERT_TRUE(base::WriteFile(h + "/venv/bin/python", "", 0700));
  ASSERT_TRUE(base::WriteFile(h + "/venv/ready", "", 0600));
  const std::string_view both[] = {"venv/bin/python", "venv/ready"};
  EXPECT_EQ(CheckTrustedPath(h, both).value_or(false), true);
  const std::string_view one_missing[] = {"venv/bin/python", "venv/gone"};
  auto missing = CheckTrustedPath(h, one_missing);
  ASSERT_TRUE(missing);
  // The first path exists, so the false comes from the second.
  EXPECT_FALSE(*missing);
  // `python` still passes, so the error must name the second path.
  ASSERT_EQ(::chmod((h + "/venv/ready").c_str(), 0666), 0);
  auto open = CheckTrustedPath(h, both);
  ASSERT_FALSE(open);
  ASSERT_NE(open.error().As<UntrustedPath>(), nullptr);
  EXPECT_EQ(open.error().As<UntrustedPath>()->path, h + "/venv/ready");
}

// A mending command quotes what the shell would split.
TEST(CheckTrustedPath, TheMendingCommandIsOneShellWordPerPath) {
  testsupport::TempDir dir("trusted-path-");
  // The space and the `$` force quoting.
  const std::string h = dir.file("my home $x");
  makeDir(h, 0777);
  auto r = CheckTrustedPath(h);
  ASSERT_FALSE(r);
  const auto* u = r.error().As<UntrustedPath>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->mend, "chmod go-w '" + h + "'");
  EXPECT_EQ(u->remove, "rm -rf '" + h + "'");
  EXPECT_EQ(u->access, "mode 0777");
}

// The rule is this account's and root's: checked by another account,
// root's folders pass, its own pass, and those of a third account fail.
TEST(CheckTrustedPath, OwnersAreThisAccountOrRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to other accounts";
  testsupport::TempDir dir("trusted-path-");
  // The other account needs search permission here to reach `daemons`; 0755 grants it without
  // letting others write.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Uid 1 is neither root nor the account the checks below run as.
  makeDir(dir.file("daemons"), 0755, 1);
  testsupport::RunUnprivileged([&](const std::string& mine) {
    EXPECT_EQ(check(mine).outcome, "ok");
    EXPECT_EQ(check(dir.path()).outcome, "ok");  // root's
    Said third = check(dir.file("daemons"));
    EXPECT_EQ(third.outcome, "untrusted");
    EXPECT_TRUE(third.foreign);
    // Not its own: the command asks for root.
    EXPECT_EQ(third.mend, "sudo chown nobody " + dir.file("daemons"));
    // Group write alone is enough to fail: 0775 & 022 leaves 020. The folder is the caller's own,
    // so the command carries no sudo.
    ASSERT_EQ(::chmod(mine.c_str(), 0775), 0);
    Said open = check(mine);
    EXPECT_EQ(open.mend, "chmod go-w " + mine);
  });
}

}  // namespace
}  // namespace platform
