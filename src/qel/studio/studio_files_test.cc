/*
 * Runs Studio's file functions on a real project folder in a temporary place and checks both the
 * exact error texts and what is left on disk. Each fixture test starts from a freshly made agent,
 * puts files, links, pipes or folders beside it, and then lists, reads, writes, deletes or
 * validates. After a refusal the tests look at the old contents, at paths outside the project and
 * at hidden files, since a refused call must change nothing. One test kills a save part-way to see
 * what it leaves and when a later save clears it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "qel/studio/studio.h"
#include "qel/studio/studio_testing.h"

namespace qel {
namespace {

using studiotest::StudioFixture;
using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::UmaskGuard;

class StudioFilesTest : public StudioFixture {
 protected:
  // Leaves a folder with agent.yaml, inference.py and requirements.txt. README.md is taken out, so
  // the refusals of that name in the read, write and delete tests rest on the name alone, with no
  // such file there. A failed assertion here keeps the test body from running.
  void SetUp() override {
    StudioFixture::SetUp();
    dir_ = tmp_ + "/project";
    makeAgent(dir_, "project");
    ASSERT_EQ(::unlink((dir_ + "/README.md").c_str()), 0);
  }

  // Names of the files left in the folder that start with a dot.
  std::vector<std::string> hidden() const {
    std::vector<std::string> out;
    // The iterator skips "." and "..", so a project without leftovers gives an empty list. Its
    // order is unspecified; sort the result before comparing more than one name.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n[0] == '.') out.push_back(n);
    }
    return out;
  }

  // The project under test. Whatever must lie outside it, such as link targets, goes straight into
  // tmp_.
  std::string dir_;
};

// Needs no fixture, because EditableFile judges the name and never looks at the disk.
TEST(StudioEditableFile, Names) {
  struct Row {
    std::string name;
    bool editable;
  };
  // The first character must be a letter or digit, which rules out "-x.py", "_x.py" and ".py"; the
  // suffix is matched by case, which rules out "x.PY". The row with a NUL gives its length, 5,
  // because a plain literal would end at the NUL and test just "a".
  const Row rows[] = {
      {"agent.yaml", true},
      {"requirements.txt", true},
      {"a.py", true},
      {"x..py", true},
      {"My_Module-2.py", true},
      {"0.py", true},
      {"x.PY", false},
      {"x.Py", false},
      {".py", false},
      {".hidden.py", false},
      {"sub/a.py", false},
      {"../a.py", false},
      {"README.md", false},
      {"notes.txt", false},
      {"agent.yml", false},
      {"requirements.txt.py", true},
      {"a b.py", false},
      {"a.py ", false},
      {"", false},
      {"-x.py", false},
      {"_x.py", false},
      {std::string(61, 'a') + ".py", true},   // 64 characters
      {std::string(62, 'a') + ".py", false},  // 65 characters
      {"\xc3\xa9.py", false},
      {std::string("a\0.py", 5), false},
  };
  // Quoted so that the empty name and the trailing space can be seen in a failure.
  for (const auto& row : rows) EXPECT_EQ(EditableFile(row.name), row.editable) << base::Quote(row.name);
}

TEST_F(StudioFilesTest, FilesInDisplayOrder) {
  for (const char* f : {"z.py", "a.py", "README.md", "notes.txt", "B.py", ".secret.py"}) put(dir_ + "/" + f, "x");
  ASSERT_TRUE(base::MkdirAll(dir_ + "/lib", 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(dir_ + "/pkg.py", 0755).has_value());  // a folder is never a file
  ASSERT_EQ(::symlink("a.py", (dir_ + "/link.py").c_str()), 0);     // a link counts as a file
  auto files = StudioFiles(dir_);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // Byte order puts capitals first, so "B.py" comes before "a.py". The two fixed names stand
  // outside the sorting: agent.yaml leads and requirements.txt closes the list.
  EXPECT_EQ(*files, (std::vector<std::string>{"agent.yaml", "B.py", "a.py", "inference.py", "link.py", "z.py",
                                              "requirements.txt"}));

  // Neither fixed name is made up when its file is absent; the list is then just the sorted
  // modules.
  ASSERT_EQ(::unlink((dir_ + "/agent.yaml").c_str()), 0);
  ASSERT_EQ(::unlink((dir_ + "/requirements.txt").c_str()), 0);
  EXPECT_EQ(*StudioFiles(dir_), (std::vector<std::string>{"B.py", "a.py", "inference.py", "link.py", "z.py"}));

  auto missing = StudioFiles(tmp_ + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "qel: read " + tmp_ + "/nope: open " + tmp_ + "/nope: no such file or directory");
  // The wrapping adds text in front but keeps the cause, so callers can still test for a missing
  // folder.
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

TEST_F(StudioFilesTest, WriteSizeLimit) {
  const std::string old = ReadAll(dir_ + "/inference.py");
  // The limit is inclusive, and reading uses the same one, so the largest file that can be saved
  // can also be opened again.
  ASSERT_TRUE(WriteStudioFile(dir_, "big.py", std::string(65536, 'x')).has_value());
  EXPECT_EQ(ReadAll(dir_ + "/big.py").size(), 65536u);
  EXPECT_EQ(*ReadStudioFile(dir_, "big.py"), std::string(65536, 'x'));

  // One byte over is refused for existing and new files alike, the two fixed names included. The
  // message says 64 KiB on both sides because 65537 / 1024 rounds down to 64.
  for (const char* name : {"inference.py", "new.py", "agent.yaml", "requirements.txt"}) {
    auto r = WriteStudioFile(dir_, name, std::string(65537, 'y'));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), fmt::format("qel: {} is 64 KiB; a module can be at most 64 KiB", name));
  }
  // Sizes are rounded down: 300 * 1024 + 1023 is 308223 bytes, one short of 301 KiB, and is
  // reported as 300.
  auto huge = WriteStudioFile(dir_, "huge.py", std::string(300 * 1024 + 1023, 'y'));
  EXPECT_EQ(huge.error().message(), "qel: huge.py is 300 KiB; a module can be at most 64 KiB");
  // The size is checked before the disk is touched, so the old text stays and neither a new file
  // nor a temporary one appears.
  EXPECT_EQ(ReadAll(dir_ + "/inference.py"), old);
  EXPECT_FALSE(base::PathExists(dir_ + "/new.py"));
  EXPECT_TRUE(hidden().empty());
}

// A file past the limit opens in no editor, so no save replaces it: the
// text sent is never the file's own.
TEST_F(StudioFilesTest, AFileTooLargeToOpenIsNeverSavedOver) {
  const std::string large(100 * 1024 + 5, 'x');
  put(dir_ + "/large.py", large);
  ASSERT_FALSE(ReadStudioFile(dir_, "large.py").has_value());
  // The new text is tiny and passes its own size check; the refusal comes from the size of the
  // file already there, 102405 bytes, shown as 100 KiB.
  auto r = WriteStudioFile(dir_, "large.py", "print('hi')\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "qel: large.py is 100 KiB, more than Studio opens, and was left as it is; a module can be at most 64 KiB");
  EXPECT_EQ(ReadAll(dir_ + "/large.py"), large);
  EXPECT_TRUE(hidden().empty());
  // It can still be deleted, and a file of its name written after that.
  ASSERT_TRUE(DeleteStudioFile(dir_, "large.py").has_value());
  // With the large file gone, the name goes through the path for new files, where only the file
  // count can stand in the way.
  ASSERT_TRUE(WriteStudioFile(dir_, "large.py", "print('hi')\n").has_value());
  EXPECT_EQ(ReadAll(dir_ + "/large.py"), "print('hi')\n");
}

TEST_F(StudioFilesTest, WriteFileCountLimit) {
  // agent.yaml, inference.py, requirements.txt and 12 more: 15 editable files.
  for (int i = 0; i < 12; i++) put(dir_ + "/m" + std::to_string(i) + ".py", "x");
  put(dir_ + "/README.md", "not counted");
  ASSERT_EQ(StudioFiles(dir_)->size(), 15u);
  // The count is taken before the write: 15 is below 16, so this one fits, and the next finds 16
  // and is refused.
  ASSERT_TRUE(WriteStudioFile(dir_, "sixteenth.py", "print(16)\n").has_value());
  ASSERT_EQ(StudioFiles(dir_)->size(), 16u);

  auto r = WriteStudioFile(dir_, "seventeenth.py", "print(17)\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "qel: an agent can have at most 16 files");
  EXPECT_FALSE(base::PathExists(dir_ + "/seventeenth.py"));

  auto sixteen = StudioFiles(dir_);
  ASSERT_TRUE(sixteen.has_value());
  // At the limit every existing file can still be saved, since only a name not yet on disk is
  // counted. Even agent.yaml takes a lone comment line, because a write does not check what the
  // text means.
  for (const auto& name : *sixteen) {
    auto w = WriteStudioFile(dir_, name, "# rewritten " + name + "\n");
    EXPECT_TRUE(w.has_value()) << name << ": " << w.error().message();
    EXPECT_EQ(ReadAll(dir_ + "/" + name), "# rewritten " + name + "\n");
  }
  // Once one is deleted, a new one fits again.
  ASSERT_TRUE(DeleteStudioFile(dir_, "m0.py").has_value());
  EXPECT_TRUE(WriteStudioFile(dir_, "seventeenth.py", "print(17)\n").has_value());
}

TEST_F(StudioFilesTest, WriteSetsModeAndNeverFollowsLinks) {
  // This umask would cut 0644 down to 0600, so the mode checks pass only if the write sets the
  // mode itself.
  UmaskGuard mask(077);
  ASSERT_TRUE(WriteStudioFile(dir_, "fresh.py", "a = 1\n").has_value());
  EXPECT_EQ(ModeOf(dir_ + "/fresh.py"), 0644u);
  // The old file's mode is not carried over: a save brings 0600 back to 0644.
  ASSERT_EQ(::chmod((dir_ + "/inference.py").c_str(), 0600), 0);
  ASSERT_TRUE(WriteStudioFile(dir_, "inference.py", "def run(inputs):\n    return {}\n").has_value());
  EXPECT_EQ(ModeOf(dir_ + "/inference.py"), 0644u);
  EXPECT_EQ(ReadAll(dir_ + "/inference.py"), "def run(inputs):\n    return {}\n");

  put(tmp_ + "/outside.txt", "keep me");
  ASSERT_EQ(::symlink((tmp_ + "/outside.txt").c_str(), (dir_ + "/x.py").c_str()), 0);
  // The dangling link shows why the write uses lstat: stat would report the target as missing, and
  // the link would pass for a new file.
  ASSERT_EQ(::symlink((tmp_ + "/nowhere").c_str(), (dir_ + "/dangling.py").c_str()), 0);
  for (const char* name : {"x.py", "dangling.py"}) {
    auto r = WriteStudioFile(dir_, name, "overwritten");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), fmt::format("qel: {} is a symbolic link; Studio will not write through it", name));
  }
  EXPECT_EQ(ReadAll(tmp_ + "/outside.txt"), "keep me");
  EXPECT_FALSE(base::PathExists(tmp_ + "/nowhere"));

  ASSERT_TRUE(base::MkdirAll(dir_ + "/folder.py", 0755).has_value());
  // Opening a pipe for writing waits until someone reads it, so a write that did not check the
  // kind first could hang the test.
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.py").c_str(), 0644), 0);
  for (const char* name : {"folder.py", "pipe.py"}) {
    auto r = WriteStudioFile(dir_, name, "x");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), fmt::format("qel: {} is not a regular file", name));
  }
  EXPECT_TRUE(hidden().empty());
}

// A save killed after writing its temporary file and before putting it in
// place leaves the old text whole, and the temporary file stays out of the
// listing and the bundle. A later save of that file clears it once it is
// older than any save under way could be; a younger one may be another
// save's and stays.
TEST_F(StudioFilesTest, ASaveKilledBeforeItsRenameIsClearedByALaterSave) {
  const std::string path = dir_ + "/inference.py";
  const std::string old = ReadAll(path);
  const std::string text = "def run(inputs):\n    return {\"saved\": 1}\n";
  ASSERT_TRUE(studiotest::killedAtRename("save", dir_, text));
  EXPECT_EQ(ReadAll(path), old);
  // Exactly one temporary file shows that the kill came after it was written and before the
  // rename. Without this check the rest could pass with nothing left to clear.
  const auto left = studiotest::namesStartingWith(dir_, ".inference.py.tmp-");
  ASSERT_EQ(left.size(), 1u) << "the kill landed elsewhere";
  auto files = StudioFiles(dir_);
  ASSERT_TRUE(files.has_value());
  // The leading dot keeps the temporary file out, as EditableFile wants a letter or digit first.
  EXPECT_EQ(*files, (std::vector<std::string>{"agent.yaml", "inference.py", "requirements.txt"}));
  auto [pkg, problem] = ValidateStudioProject(dir_);
  ASSERT_EQ(problem, "");
  EXPECT_FALSE(pkg.SourceFiles.contains(left[0]));

  ASSERT_TRUE(WriteStudioFile(dir_, "inference.py", text).has_value());
  // The leftover is only moments old, well under the 60 seconds a save waits before clearing one.
  // Equality with the earlier list also shows that this save left no temporary file of its own.
  EXPECT_EQ(studiotest::namesStartingWith(dir_, ".inference.py.tmp-"), left);
  // Sets both the access and the modification time back 120 seconds, past the 60 second limit, so
  // the test need not wait.
  const struct timespec twoMinutesAgo[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + left[0]).c_str(), twoMinutesAgo, 0), 0);
  ASSERT_TRUE(WriteStudioFile(dir_, "inference.py", text).has_value());
  EXPECT_EQ(ReadAll(path), text);
  EXPECT_EQ(hidden(), std::vector<std::string>{});
}

TEST_F(StudioFilesTest, WriteRefusesNamesStudioDoesNotEdit) {
  for (const char* name : {"README.md", "../escape.py", ".env", "sub/a.py", "x.PY"}) {
    auto r = WriteStudioFile(dir_, name, "x");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(
        r.error().message(),
        "qel: " + base::Quote(name) +
            " is not a file Studio edits: use agent.yaml, requirements.txt or a flat .py module with a plain name");
  }
  // Seen from the project folder, "../escape.py" would have landed here.
  EXPECT_FALSE(base::PathExists(tmp_ + "/escape.py"));
  // The file and its folder are both missing, so lstat reports ENOENT and the name counts as new;
  // the error then comes from listing the folder for the file count, hence "read".
  auto missing = WriteStudioFile(tmp_ + "/no-such-folder", "a.py", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::HasPrefix(missing.error().message(), "qel: read " + tmp_ + "/no-such-folder: "));
  put(tmp_ + "/a-file", "x");
  // Here the parent is a file, so lstat fails with ENOTDIR. That is neither an existing file nor a
  // new one, and the error says "stat".
  auto notDir = WriteStudioFile(tmp_ + "/a-file", "a.py", "x");
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().message(), "qel: stat a.py: lstat " + tmp_ + "/a-file/a.py: not a directory");
}

TEST_F(StudioFilesTest, ReadOnlyRegularFilesWithinTheLimit) {
  EXPECT_EQ(*ReadStudioFile(dir_, "agent.yaml"), ReadAll(dir_ + "/agent.yaml"));
  put(dir_ + "/empty.py", "");
  // An empty file is a success with empty text, not an error.
  EXPECT_EQ(*ReadStudioFile(dir_, "empty.py"), "");

  auto notEditable = ReadStudioFile(dir_, "README.md");
  ASSERT_FALSE(notEditable.has_value());
  EXPECT_EQ(notEditable.error().message(), "qel: \"README.md\" is not a file Studio edits");

  auto missing = ReadStudioFile(dir_, "gone.py");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "qel: read gone.py: open " + dir_ + "/gone.py: no such file or directory");
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));

  // A link (to a secret outside the project, say), a pipe that would block
  // and a folder are refused without being read.
  put(tmp_ + "/secret", "private");
  ASSERT_EQ(::symlink((tmp_ + "/secret").c_str(), (dir_ + "/link.py").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.py").c_str(), 0644), 0);
  ASSERT_TRUE(base::MkdirAll(dir_ + "/folder.py", 0755).has_value());
  for (const char* name : {"link.py", "pipe.py", "folder.py"}) {
    auto r = ReadStudioFile(dir_, name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), fmt::format("qel: read {}: {}/{} is not a regular file", name, dir_, name));
  }

  // One byte past the limit. The cause stays testable through the wrapping, so a caller can tell a
  // file that is too large from one that is missing.
  put(dir_ + "/large.py", std::string(65537, 'x'));
  auto large = ReadStudioFile(dir_, "large.py");
  ASSERT_FALSE(large.has_value());
  EXPECT_TRUE(large.error().Is(base::ErrTooLarge));
  EXPECT_TRUE(base::HasPrefix(large.error().message(), "qel: read large.py: "));
}

TEST_F(StudioFilesTest, Delete) {
  ASSERT_TRUE(DeleteStudioFile(dir_, "requirements.txt").has_value());
  EXPECT_FALSE(base::PathExists(dir_ + "/requirements.txt"));

  auto spec = DeleteStudioFile(dir_, "agent.yaml");
  ASSERT_FALSE(spec.has_value());
  EXPECT_EQ(spec.error().message(), "qel: agent.yaml cannot be deleted; it is what makes this folder an agent");
  EXPECT_TRUE(base::IsRegularFile(dir_ + "/agent.yaml"));

  put(tmp_ + "/target.py", "x");
  ASSERT_EQ(::symlink((tmp_ + "/target.py").c_str(), (dir_ + "/x.py").c_str()), 0);
  // Unlinking would remove just the link, yet it is refused like anything else that is not a
  // regular file; both the link and its target must still be there.
  auto link = DeleteStudioFile(dir_, "x.py");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message(), "qel: x.py is not a regular file");
  EXPECT_TRUE(base::PathExists(dir_ + "/x.py"));
  EXPECT_TRUE(base::PathExists(tmp_ + "/target.py"));

  auto other = DeleteStudioFile(dir_, "README.md");
  EXPECT_EQ(other.error().message(), "qel: \"README.md\" is not a file Studio edits");
  // An editable name passes the name checks, so this error comes from lstat and names the full
  // path.
  auto missing = DeleteStudioFile(dir_, "gone.py");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "qel: gone.py: lstat " + dir_ + "/gone.py: no such file or directory");
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

TEST_F(StudioFilesTest, ValidateReportsTheLoadProblem) {
  auto [pkg, problem] = ValidateStudioProject(dir_);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(pkg.AgentSpec.Name, "project");
  EXPECT_FALSE(pkg.Bundle.empty());

  // The write succeeds because it looks at name, size and kind but not at the code; the problem
  // shows only when the folder is loaded.
  ASSERT_TRUE(WriteStudioFile(dir_, "inference.py", "print('no run here')\n").has_value());
  auto [bad, why] = ValidateStudioProject(dir_);
  // Compared with the loader's own message, so a change of its wording does not break the test.
  // The next check rules out that both are empty.
  EXPECT_EQ(why, agentspec::LoadDir(dir_).error().message());
  EXPECT_NE(why, "");
  // The package is an empty one when loading fails, so nothing half-loaded reaches the caller.
  EXPECT_EQ(bad.AgentSpec.Name, "");
  EXPECT_TRUE(bad.SourceFiles.empty());
}

}  // namespace
}  // namespace qel
