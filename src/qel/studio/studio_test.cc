/*
 * Exercises the Studio functions against a real folder tree on disk: creating a project, opening
 * and forgetting folders elsewhere, listing, resolving a slug, and reading or writing the
 * opened-folders list. Tests on StudioFixture share its paths: root_ is the studio root,
 * indexPath() the list inside it, and tmp_ the place for folders outside the root. They act
 * through the public calls, then compare results, exact messages, file bytes and modes. Two groups
 * leave the single process: the killed-operation test starts a copy of this binary that enters at
 * StudioKilledChild, and the concurrent-open test forks children that write one shared list.
 */
#include "qel/studio/studio.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "qel/studio/studio_internal.h"
#include "qel/studio/studio_testing.h"

namespace qel {
namespace {

using studiotest::StudioFixture;
using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::UmaskGuard;

// Compared whole, so each refused name in the table below must give this same text, whichever rule
// it broke.
constexpr std::string_view kNameMessage =
    "qel: an agent name is lowercase letters, digits and dashes, starting with a letter (like pdf-summarizer)";

// The stem of a slug: everything before the dash and the six hex digits.
std::string slugStem(const std::string& slug) {
  std::string stem;
  // The first group is greedy, so dashes inside the stem stay in it: "agent-9-lives-" plus six
  // digits gives "agent-9-lives". A slug of another shape fails the expectation and leaves the
  // stem empty, but the calling test goes on.
  EXPECT_TRUE(RE2::FullMatch(slug, "(.*)-[0-9a-f]{6}", &stem)) << slug;
  return stem;
}

// False positive of GCC 12 at -O3: it takes the inlined insert of a short
// literal before a long std::string for a copy of more than any object
// can hold, or for one onto itself, and reports it at the test's closing
// brace, so the pragma spans the whole test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(StudioSlug, CleansTheFolderName) {
  struct Row {
    std::string folder, stem;
  };
  // Runs of other characters become one dash, and dashes at the ends go. A stem that would start
  // with a digit gets "agent-" in front, and one with nothing left becomes "agent". The prefix
  // counts towards the 50 bytes: "agent-1" takes 7, so only 43 of the 60 b's remain.
  const Row rows[] = {
      {"My Agent!", "my-agent"},
      {"123", "agent-123"},
      {"9-lives", "agent-9-lives"},
      {"!!!", "agent"},
      {"-x-", "x"},
      {"__Foo__Bar__", "foo-bar"},
      {"\xc3\xa9-caf\xc3\xa9", "caf"},
      {"pdf-summarizer", "pdf-summarizer"},
      {std::string(80, 'a'), std::string(50, 'a')},
      // The cut at 50 bytes leaves a dash at the end, which goes too.
      {std::string(49, 'a') + "-bbbb", std::string(49, 'a')},
      {"1" + std::string(60, 'b'), "agent-1" + std::string(43, 'b')},
  };
  for (const auto& row : rows) {
    std::string slug = externalSlug("/somewhere/deep/" + row.folder);
    EXPECT_EQ(slugStem(slug), row.stem) << row.folder;
    EXPECT_LE(slugStem(slug).size(), 50u);
  }
  // The root path has no last component to clean, so the fallback stem is used.
  EXPECT_EQ(slugStem(externalSlug("/")), "agent");
}
#pragma GCC diagnostic pop

TEST(StudioSlug, StableForOneFolderDistinctForNamesakes) {
  const std::string a = externalSlug("/home/u/work/My Agent");
  EXPECT_EQ(externalSlug("/home/u/work/My Agent"), a);
  EXPECT_EQ(externalSlug("/home/u/work/./My Agent/"), a);  // the cleaned path counts
  EXPECT_EQ(externalSlug("/HOME/U/Work/My Agent"), a);     // and in lower case
  // Same folder name under another parent: the stems agree, and only the six digits, taken from
  // the whole path, tell the two apart.
  const std::string b = externalSlug("/home/u/other/My Agent");
  EXPECT_EQ(slugStem(b), slugStem(a));
  EXPECT_NE(b, a);
}

// False positive of GCC 12 at -O3: it takes the inlined insert of a short
// literal before a long std::string for a copy of more than any object
// can hold, or for one onto itself, and reports it at the test's closing
// brace, so the pragma spans the whole test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
TEST_F(StudioFixture, CreateTrimsAndChecksTheName) {
  struct Row {
    std::string name;
    bool ok;
  };
  // The name is trimmed first and checked afterwards, so outer blanks are accepted while blanks
  // alone are refused. The length limit is 64 bytes: "a" with 63 more passes, with 64 more it
  // fails. A dash may end a name, though not a slug stem.
  const Row rows[] = {
      {"  pdf-summarizer \n", true},
      {"Pdf", false},
      {"1abc", false},
      {"a_b", false},
      {"", false},
      {"   ", false},
      {"a" + std::string(63, 'b'), true},
      {"a" + std::string(64, 'b'), false},
      {"x-", true},
      {"a/b", false},
      {"..", false},
  };
  for (const auto& row : rows) {
    auto p = CreateStudioProject(row.name, "");
    if (row.ok) {
      ASSERT_TRUE(p.has_value()) << row.name << ": " << p.error().message();
      std::string trimmed = base::TrimSpace(row.name);
      EXPECT_EQ(p->Slug, trimmed);
      EXPECT_EQ(p->Name, trimmed);
      EXPECT_EQ(p->Dir, root_ + "/" + trimmed);
      EXPECT_FALSE(p->External);
      EXPECT_EQ(p->Problem, "");
    } else {
      ASSERT_FALSE(p.has_value()) << row.name;
      EXPECT_EQ(p.error().message(), kNameMessage) << row.name;
    }
  }
  // Three rows are valid, so three projects means that no refused name left a folder that is
  // listed.
  auto all = ListStudioProjects();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
}
#pragma GCC diagnostic pop

TEST_F(StudioFixture, CreateWritesTheScaffoldWithStudioModes) {
  UmaskGuard mask(077);  // the modes are set, not left to the umask
  auto p = CreateStudioProject("pdf-summarizer", "  Summarises PDFs.\n");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Description, "Summarises PDFs.");
  // Compared with what the written agent.yaml says rather than with a fixed version, so the
  // scaffold's version can change without touching this test.
  EXPECT_EQ(p->Version, agentspec::Parse(ReadAll(p->Dir + "/agent.yaml"))->Version);
  // With this umask a plain mkdir of 0755 would give 0700. ensureStudioRoot corrects that with
  // chmod for the root alone; the missing folders above it are meant to be 0700.
  EXPECT_EQ(ModeOf(home_), 0700u);
  EXPECT_EQ(ModeOf(root_), 0755u);
  EXPECT_EQ(ModeOf(p->Dir), 0755u);
  auto entries = StudioFiles(p->Dir);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, (std::vector<std::string>{"agent.yaml", "inference.py", "requirements.txt"}));
  // README.md is written too, although StudioFiles does not name it above, so four modes are
  // checked against three listed files.
  for (const char* f : {"agent.yaml", "inference.py", "requirements.txt", "README.md"})
    EXPECT_EQ(ModeOf(p->Dir + "/" + f), 0644u) << f;
  EXPECT_FALSE(base::PathExists(indexPath()));  // creating opens nothing

  // The second value is the problem found; an empty one means that the folder is valid. A fresh
  // scaffold must pass without any editing.
  auto [pkg, problem] = ValidateStudioProject(p->Dir);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(pkg.AgentSpec.Name, "pdf-summarizer");
  EXPECT_EQ(pkg.EntryFile, "inference.py");

  auto blank = CreateStudioProject("plain", "   ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->Description.empty());  // the scaffold's own text
}

TEST_F(StudioFixture, CreateRefusesTakenNames) {
  auto first = CreateStudioProject("taken", "the first");
  ASSERT_TRUE(first.has_value());
  // Kept to show that the refused create changes nothing: had it written its own scaffold, "the
  // second" would appear in agent.yaml.
  const std::string before = ReadAll(first->Dir + "/agent.yaml");

  auto again = CreateStudioProject("taken", "the second");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrStudioNameTaken));
  EXPECT_EQ(again.error().message(), "qel: an agent with that name already exists in Studio");
  EXPECT_EQ(ReadAll(first->Dir + "/agent.yaml"), before);

  // A plain file, or a dangling link, at the path.
  put(root_ + "/a-file", "not a folder");
  // stat on this link reports that nothing exists, since its target is missing. The name must
  // still count as taken, because the link itself occupies the path.
  ASSERT_EQ(::symlink("/nonexistent/x", (root_ + "/a-link").c_str()), 0);
  for (const char* name : {"a-file", "a-link"}) {
    auto r = CreateStudioProject(name, "");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().Is(ErrStudioNameTaken)) << name;
  }
  EXPECT_EQ(ReadAll(root_ + "/a-file"), "not a folder");

  // An opened folder elsewhere whose agent.yaml carries the name.
  makeAgent(tmp_ + "/elsewhere/some-folder", "weather-bot");
  ASSERT_TRUE(OpenStudioFolder(tmp_ + "/elsewhere/some-folder").has_value());
  // The path root_/weather-bot is free here; the clash comes only from the name inside the opened
  // folder's agent.yaml. The check below makes sure that the refusal left no folder.
  auto clash = CreateStudioProject("weather-bot", "");
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().Is(ErrStudioNameTaken));
  EXPECT_FALSE(base::PathExists(root_ + "/weather-bot"));

  // A folder in the studio root made by hand, named differently from its agent.
  makeAgent(root_ + "/by-hand", "hand-made");
  // Again no folder has this name, so comparing folder names alone would let the create through.
  auto clash2 = CreateStudioProject("hand-made", "");
  ASSERT_FALSE(clash2.has_value());
  EXPECT_TRUE(clash2.error().Is(ErrStudioNameTaken));
}

TEST_F(StudioFixture, ConcurrentCreatesOfOneNameKeepOneFolder) {
  for (int round = 0; round < 5; round++) {
    // A new name for each round, so every round starts with the name free.
    const std::string name = "race-" + std::to_string(round);
    std::atomic<int> made{0}, taken{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; i++) {
      // The threads share the name and the counters by reference, which holds because they are
      // joined before the round's variables go out of scope.
      threads.emplace_back([&] {
        auto r = CreateStudioProject(name, "");
        if (r)
          made++;
        else if (r.error().Is(ErrStudioNameTaken))
          taken++;
        else
          other++;
      });
    }
    for (auto& t : threads) t.join();
    // Six creates of one name must split into one success and five refusals as taken. Any other
    // error, such as a failed rename reported as it is, would land in the third counter.
    EXPECT_EQ(made.load(), 1) << name;
    EXPECT_EQ(taken.load(), 5) << name;
    EXPECT_EQ(other.load(), 0) << name;
    // The winner's folder is whole: the losers removed nothing.
    auto [pkg, problem] = ValidateStudioProject(root_ + "/" + name);
    EXPECT_EQ(problem, "") << name;
  }
}

// A create killed part-way leaves its scaffold in a hidden folder beside
// the project, never under the project's name: the folder is not listed,
// the name stays free, and the next create clears it.
TEST_F(StudioFixture, AKilledCreateLeavesNothingUnderTheProjectsName) {
  ASSERT_TRUE(CreateStudioProject("first", "").has_value());
  const std::string left = root_ + "/" + std::string(kScaffoldPrefix) + "halfway-123";
  // The leftover carries a complete agent.yaml with the name "halfway". If scaffold folders were
  // counted as projects, it would be listed and would block the create below.
  makeAgent(left, "halfway");
  auto listed = ListStudioProjects();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Slug, "first");

  auto made = CreateStudioProject("halfway", "");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(ValidateStudioProject(root_ + "/halfway").second, "");
  EXPECT_FALSE(base::PathExists(left));
  for (const auto& e : std::filesystem::directory_iterator(root_))
    EXPECT_FALSE(e.path().filename().string().starts_with(kScaffoldPrefix)) << e.path();

  // A taken name leaves no scaffold behind either.
  ASSERT_TRUE(base::MkdirAll(root_ + "/late/x", 0755).has_value());
  // The folder has no agent.yaml but still takes the name. It holds x because rename can replace
  // an empty folder, while one with content stays in place.
  auto late = CreateStudioProject("late", "");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrStudioNameTaken));
  for (const auto& e : std::filesystem::directory_iterator(root_))
    EXPECT_FALSE(e.path().filename().string().starts_with(kScaffoldPrefix)) << e.path();
}

// The operation that a killed-operation test runs in a copy of this
// binary under strace (studiotest::killedAtRename); skipped otherwise.
TEST(StudioKilledChild, Run) {
  const char* op = std::getenv("STUDIO_KILLED_OP");
  if (op == nullptr) GTEST_SKIP() << "runs only in the copy that a killed-operation test starts";
  // Read only after the skip above: in an ordinary run the variable may be unset, and a
  // std::string cannot be made from a null pointer.
  const std::string arg = std::getenv("STUDIO_KILLED_ARG");
  const std::string which = op;
  if (which == "open") {
    EXPECT_TRUE(OpenStudioFolder(arg).has_value());
  } else if (which == "forget") {
    EXPECT_TRUE(ForgetStudioFolder(arg).has_value());
  } else if (which == "save") {
    // Saving is the one operation that needs a second argument, the new file content, so it is
    // read in this branch only.
    EXPECT_TRUE(WriteStudioFile(arg, "inference.py", std::getenv("STUDIO_KILLED_ARG2")).has_value());
  } else {
    // A mistyped operation must fail here, or the copy would end as passed without having done
    // anything.
    ADD_FAILURE() << "unknown operation " << which;
  }
}

// A change of the opened-folders list killed after writing its temporary
// file and before putting it in place leaves the old list whole; the next
// change of the list, which holds the same lock, clears that file.
TEST_F(StudioFixture, AListChangeKilledBeforeItsRenameIsClearedByTheNext) {
  const std::string a = tmp_ + "/work/a", b = tmp_ + "/work/b";
  makeAgent(a, "agent-a");
  makeAgent(b, "agent-b");
  ASSERT_TRUE(OpenStudioFolder(a).has_value());
  // The cases run in order on one list: it starts as [a], the repeated open makes it [a, b], and
  // the repeated forget makes it [b]. Each case therefore depends on the one before it.
  struct Case {
    std::string op, arg, after;
    std::function<base::Status()> again;
  } cases[] = {
      {"open", b, "[\n  \"" + a + "\",\n  \"" + b + "\"\n]\n",
       [&]() -> base::Status {
         // Opening yields a project record, while the case wants a bare status: an error is passed
         // on and the record is dropped.
         ORVEL_TRY(OpenStudioFolder(b));
         return {};
       }},
      {"forget", externalSlug(a), "[\n  \"" + b + "\"\n]\n", [&] { return ForgetStudioFolder(externalSlug(a)); }},
  };
  // Two dots, because the temporary name puts a dot before the list's own name, which already
  // starts with one.
  const std::string tmpPrefix = "..opened.json.tmp-";
  for (auto& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string before = ReadAll(indexPath());
    ASSERT_TRUE(studiotest::killedAtRename(c.op, c.arg));
    EXPECT_EQ(ReadAll(indexPath()), before);
    // Exactly one temporary file shows that the kill fell between the write and the rename.
    // Without this check, a kill before the write would also leave the list unchanged and prove
    // nothing.
    ASSERT_EQ(studiotest::namesStartingWith(root_, tmpPrefix).size(), 1u) << "the kill landed elsewhere";
    auto again = c.again();
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(ReadAll(indexPath()), c.after);
    // writeStudioIndex removes leftovers before it writes, and its own temporary file is renamed
    // away, so none remains.
    EXPECT_EQ(studiotest::namesStartingWith(root_, tmpPrefix), std::vector<std::string>{});
  }
}

TEST_F(StudioFixture, OpenInsideTheStudioRootIsTheOwnProject) {
  ASSERT_TRUE(CreateStudioProject("mine", "").has_value());
  makeAgent(root_ + "/Hand Made", "hand-made");
  // A project inside the root is found by its plain folder name, blanks and capitals included,
  // without the hexadecimal digits that an opened folder gets.
  auto listed = ResolveStudioProject("Hand Made");
  ASSERT_TRUE(listed.has_value());

  // Outer blanks, the "/./" and the trailing slash must be cleaned away before the path is
  // compared with the studio root, or this would be taken for a folder elsewhere.
  auto opened = OpenStudioFolder("  " + root_ + "/./Hand Made/  ");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, *listed);
  EXPECT_FALSE(opened->External);
  auto mine = OpenStudioFolder(root_ + "/mine");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->Slug, "mine");
  // Folders in the root are found by reading the root, so opening them adds nothing to the list.
  EXPECT_FALSE(base::PathExists(indexPath()));
}

TEST_F(StudioFixture, OpenTwiceThenForget) {
  const std::string dir = tmp_ + "/work/My Agent!";
  makeAgent(dir, "my-agent");
  auto first = OpenStudioFolder(dir);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->External);
  EXPECT_EQ(first->Dir, dir);
  EXPECT_EQ(slugStem(first->Slug), "my-agent");
  EXPECT_EQ(first->Slug, externalSlug(dir));
  EXPECT_EQ(first->Name, "my-agent");

  // The trailing slash is cleaned away, so this is the same folder and must not add a second line
  // to the list.
  auto second = OpenStudioFolder(dir + "/");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  const std::string listFile = "[\n  \"" + dir + "\"\n]\n";
  EXPECT_EQ(ReadAll(indexPath()), listFile);
  EXPECT_EQ(ModeOf(indexPath()), 0600u);
  EXPECT_EQ(ModeOf(root_), 0755u);

  auto all = ListStudioProjects();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], *first);

  ASSERT_TRUE(ForgetStudioFolder(first->Slug).has_value());
  // Forgetting the last folder writes an empty array; the list file is not removed.
  EXPECT_EQ(ReadAll(indexPath()), "[]\n");
  EXPECT_EQ(ModeOf(indexPath()), 0600u);
  EXPECT_TRUE(base::PathExists(dir + "/agent.yaml"));  // the folder stays
  auto gone = ResolveStudioProject(first->Slug);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrNoSuchStudioProject));
  auto again = ForgetStudioFolder(first->Slug);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrNoSuchStudioProject));
  EXPECT_EQ(again.error().message(), "qel: no such Studio agent");
}

TEST_F(StudioFixture, ForgetKeepsOtherEntriesAndRefusesOwnProjects) {
  makeAgent(tmp_ + "/a", "agent-a");
  makeAgent(tmp_ + "/b", "agent-b");
  ASSERT_TRUE(OpenStudioFolder(tmp_ + "/a").has_value());
  ASSERT_TRUE(OpenStudioFolder(tmp_ + "/b").has_value());
  ASSERT_TRUE(CreateStudioProject("own", "").has_value());

  // Only opened folders can be forgotten. A project in the root would be listed again anyway, so
  // the call refuses and leaves the folder alone.
  auto own = ForgetStudioFolder("own");
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().message(), "qel: Studio created this agent; delete its folder yourself if you want it gone");
  EXPECT_TRUE(base::IsDir(root_ + "/own"));

  ASSERT_TRUE(ForgetStudioFolder(externalSlug(tmp_ + "/a")).has_value());
  auto left = readStudioIndex(root_);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, std::vector<std::string>{tmp_ + "/b"});
}

TEST_F(StudioFixture, OpenRefusesWhatIsNotAnAgentFolder) {
  auto empty = OpenStudioFolder(" \t ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "qel: give the full path of the agent folder");

  ASSERT_TRUE(base::MkdirAll(tmp_ + "/plain/agent.yaml", 0755).has_value());  // a folder, not a file
  // Each path is given with "/." at its end, while the expected message has it without, so the
  // message must show the cleaned path.
  for (const std::string& dir : {tmp_ + "/plain", tmp_ + "/missing"}) {
    auto r = OpenStudioFolder(dir + "/.");
    ASSERT_FALSE(r.has_value()) << dir;
    EXPECT_EQ(r.error().message(), "qel: " + dir + " is not an agent folder (it has no agent.yaml)");
  }
  EXPECT_FALSE(base::PathExists(root_));  // nothing was made

  // A relative path is taken from the current folder.
  makeAgent(tmp_ + "/rel/agent", "rel-agent");
  auto cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir((tmp_ + "/rel").c_str()), 0);
  auto rel = OpenStudioFolder("agent");
  // The current folder belongs to the whole process, so it is restored before the assertions: a
  // failing ASSERT returns at once and would leave later tests in the wrong folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel.has_value()) << rel.error().message();
  EXPECT_EQ(rel->Dir, tmp_ + "/rel/agent");
}

TEST_F(StudioFixture, AnOpenedFolderWithoutAgentYamlIsHiddenUntilItReturns) {
  const std::string dir = tmp_ + "/comes-and-goes";
  makeAgent(dir, "comes-and-goes");
  auto p = OpenStudioFolder(dir);
  ASSERT_TRUE(p.has_value());
  const std::string yaml = ReadAll(dir + "/agent.yaml");
  ASSERT_EQ(::unlink((dir + "/agent.yaml").c_str()), 0);

  auto all = ListStudioProjects();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(ResolveStudioProject(p->Slug).error().Is(ErrNoSuchStudioProject));
  // Forgetting looks for the slug among the visible projects, so a hidden folder cannot be
  // forgotten and its entry stays in the list until agent.yaml is back.
  EXPECT_TRUE(ForgetStudioFolder(p->Slug).error().Is(ErrNoSuchStudioProject));
  EXPECT_EQ(*readStudioIndex(root_), std::vector<std::string>{dir});  // still remembered

  put(dir + "/agent.yaml", yaml);
  auto back = ResolveStudioProject(p->Slug);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *p);
}

TEST_F(StudioFixture, ListShowsProblemsAndSortsBySlug) {
  makeAgent(root_ + "/zeta", "zeta");
  makeAgent(root_ + "/alpha", "alpha");
  ASSERT_TRUE(base::MkdirAll(root_ + "/broken", 0755).has_value());
  put(root_ + "/broken/agent.yaml", "name: [unclosed\n");
  ASSERT_TRUE(base::MkdirAll(root_ + "/no-yaml", 0755).has_value());
  put(root_ + "/no-yaml/inference.py", "def run(inputs):\n  return {}\n");
  put(root_ + "/stray-file", "x");
  makeAgent(tmp_ + "/linked", "linked");
  ASSERT_EQ(::symlink((tmp_ + "/linked").c_str(), (root_ + "/link").c_str()), 0);  // a link does not count
  // An agent.yaml that cannot be read (a pipe) must not block the listing.
  ASSERT_TRUE(base::MkdirAll(root_ + "/piped", 0755).has_value());
  ASSERT_EQ(::mkfifo((root_ + "/piped/agent.yaml").c_str(), 0644), 0);
  makeAgent(tmp_ + "/out/Middle", "middle");
  ASSERT_TRUE(OpenStudioFolder(tmp_ + "/out/Middle").has_value());

  auto all = ListStudioProjects();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  std::vector<std::string> slugs;
  for (const auto& p : *all) slugs.push_back(p.Slug);
  // Left out are no-yaml, which has no agent.yaml, the stray file and the link. The opened folder
  // is sorted in by its slug, "middle-" and six digits, not added at the end; the indexes below
  // rely on this order.
  EXPECT_EQ(slugs, (std::vector<std::string>{"alpha", "broken", externalSlug(tmp_ + "/out/Middle"), "piped", "zeta"}));

  const auto& broken = (*all)[1];
  EXPECT_EQ(broken.Dir, root_ + "/broken");
  EXPECT_FALSE(broken.External);
  // A file that can be read but not parsed shows the parser's own message, and its other fields
  // stay empty. One that cannot be read shows a fixed text instead, as the piped folder does.
  EXPECT_EQ(broken.Problem, agentspec::Parse("name: [unclosed\n").error().message());
  EXPECT_NE(broken.Problem, "");
  EXPECT_EQ(broken.Name, "");
  EXPECT_EQ(broken.Version, "");
  EXPECT_EQ(broken.Description, "");
  EXPECT_EQ((*all)[3].Problem, "cannot read agent.yaml");
  EXPECT_EQ((*all)[2].Name, "middle");
  EXPECT_TRUE((*all)[2].External);
  EXPECT_EQ((*all)[0].Problem, "");
}

TEST_F(StudioFixture, NoStudioRootListsNothing) {
  auto all = ListStudioProjects();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  // Listing and resolving only read, so a missing root counts as having no projects and is not
  // created.
  EXPECT_TRUE(ResolveStudioProject("anything").error().Is(ErrNoSuchStudioProject));
  EXPECT_FALSE(base::PathExists(root_));
}

TEST_F(StudioFixture, MalformedListReadsAsEmpty) {
  ASSERT_TRUE(base::MkdirAll(root_, 0755).has_value());
  // Some texts do not parse and others are valid JSON but not an array. In ["/x", 1] the first
  // entry is already collected when the number is met; readStudioIndex then drops it and returns
  // an empty list, never a part of one.
  for (const char* text : {"", "garbage", "{\"a\":\"b\"}", "[\"/x\", 1]", "null", "\"/x\""}) {
    put(indexPath(), text, 0600);
    auto paths = readStudioIndex(root_);
    ASSERT_TRUE(paths.has_value()) << text;
    EXPECT_TRUE(paths->empty()) << text;
  }
  put(indexPath(), "[\"/a\",\"/b\"]", 0600);
  EXPECT_EQ(*readStudioIndex(root_), (std::vector<std::string>{"/a", "/b"}));
  ASSERT_TRUE(writeStudioIndex(root_, {}).has_value());
  EXPECT_EQ(ReadAll(indexPath()), "[]\n");
}

TEST_F(StudioFixture, AnUnreadableListFailsOpenListAndForget) {
  makeAgent(tmp_ + "/agent", "agent");
  // Unlike a missing or malformed list, this one must not read as empty: readStudioIndex forgives
  // only ErrNotExist among read errors. Otherwise an open would go on to replace a list that it
  // could not read.
  ASSERT_TRUE(base::MkdirAll(indexPath(), 0755).has_value());  // a folder where the list should be
  auto opened = OpenStudioFolder(tmp_ + "/agent");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(base::HasPrefix(opened.error().message(), "qel: read opened folders: ")) << opened.error().message();
  auto all = ListStudioProjects();
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(base::HasPrefix(all.error().message(), "qel: read opened folders: "));
  auto forgot = ForgetStudioFolder(externalSlug(tmp_ + "/agent"));
  ASSERT_FALSE(forgot.has_value());
  EXPECT_TRUE(base::HasPrefix(forgot.error().message(), "qel: read opened folders: "));
  EXPECT_TRUE(base::IsDir(indexPath()));
}

TEST_F(StudioFixture, AStudioRootThatIsAFileFails) {
  ASSERT_TRUE(base::MkdirAll(home_, 0700).has_value());
  put(root_, "not a folder");
  auto all = ListStudioProjects();
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "qel: read " + root_ + ": open " + root_ + ": not a directory");
  makeAgent(tmp_ + "/agent", "agent");
  auto opened = OpenStudioFolder(tmp_ + "/agent");
  ASSERT_FALSE(opened.has_value());
  // ensureStudioRoot finds something that is not a folder and returns ENOTDIR; its callers put
  // "qel: create" and the root before that error.
  EXPECT_TRUE(base::HasPrefix(opened.error().message(), "qel: create " + root_ + ": ")) << opened.error().message();
  auto made = CreateStudioProject("new-one", "");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(ReadAll(root_), "not a folder");
}

// Opens made at the same moment, by threads and by separate processes,
// each keep their entry: every change of the list holds the lock.
TEST_F(StudioFixture, ConcurrentOpensLoseNoEntry) {
  // 4 processes with 3 threads of 6 opens each make 72 folders. Threads of one process meet at the
  // mutex, processes at the lock file, so both parts of the lock are used.
  constexpr int kProcs = 4, kThreads = 3, kEach = 6;
  std::vector<std::string> dirs;
  for (int p = 0; p < kProcs; p++)
    for (int t = 0; t < kThreads; t++)
      for (int i = 0; i < kEach; i++) {
        dirs.push_back(tmp_ + "/many/p" + std::to_string(p) + "-t" + std::to_string(t) + "-" + std::to_string(i));
        makeAgent(dirs.back(), "many");
      }
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has its own copy of the folder names from before the fork. It reports only through
    // its exit code and leaves by _exit, so it never returns into the test runner or runs the
    // parent's cleanup.
    if (pid == 0) {
      std::atomic<bool> ok{true};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
          // The index follows the nesting in which the names were made: process 1, thread 2, open
          // 4 gives (1 * 3 + 2) * 6 + 4 = 34, the folder "p1-t2-4". No two threads open the same
          // folder.
          for (int i = 0; i < kEach; i++)
            if (!OpenStudioFolder(dirs[(p * kThreads + t) * kEach + i])) ok = false;
        });
      for (auto& th : threads) th.join();
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // All children must have ended before the list is read, or entries still being added would look
  // lost.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto paths = readStudioIndex(root_);
  ASSERT_TRUE(paths.has_value());
  // The order of the entries depends on which open got the lock first, so both sides are sorted.
  // Equality then rules out lost entries and duplicates alike.
  std::sort(paths->begin(), paths->end());
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(*paths, dirs);
  // No lock or temporary file is left where a project would be looked for.
  auto all = ListStudioProjects();
  ASSERT_TRUE(all.has_value());
  // All these agents are named "many", yet each folder is listed: opened folders may share a name,
  // since their slugs come from their paths.
  EXPECT_EQ(all->size(), dirs.size());
}

}  // namespace
}  // namespace qel
