/*
 * Builds small agent folders on disk, runs LoadDir on them and compares either the exact error
 * text or the loaded package. The fixture provides a temporary root with an agent folder inside
 * it: sources go in the folder, and things that must lie outside it, such as link targets, go in
 * the root. Table-driven tests empty the folder before each case, so a case sees just its own
 * files. Load failures from the ordered table and from the total size limit are repeated with
 * Bundling::kCheckOnly, which has to refuse with the same words as packing.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "agentspec/agentspec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "bundlestore/bundlestore.h"
#include "testsupport/files_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace agentspec {
namespace {

// With no entry key, the entry falls to the default choice: inference.py first, then main.py.
constexpr const char* kPlainYaml = "name: demo\n";
// The part of adapter_target before the colon is a module, so a folder with this spec must also
// hold chain.py.
constexpr const char* kAdapterYaml = "name: demo\nadapter: langchain\nadapter_target: chain:agent_chain\n";
// Meets the entry contract because "def run(" starts at column zero; the same text indented would
// be refused.
constexpr const char* kRun = "def run(inputs):\n    return {}\n";

// GoogleTest builds a new fixture object for each test, so tests share no folder and can run in
// any order.
class LoadDirTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a folder that does not exist.
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(dir_, 0700)); }

  // An empty `in` means the agent folder. ASSERT_TRUE returns from this helper only: after a
  // failed write the calling test is marked failed but carries on.
  void write(const std::string& name, const std::string& data, const std::string& in = "") {
    auto st = base::WriteFile(base::JoinPath(in.empty() ? dir_ : in, name), data, 0600);
    ASSERT_TRUE(st) << st.error().message();
  }
  void writeAll(const std::map<std::string, std::string>& files) {
    for (const auto& [name, data] : files) write(name, data);
  }
  // A successful load becomes the text "(loaded)", so an unexpected success shows up as an
  // ordinary mismatch in the caller's comparison instead of an error being read from a result that
  // has none.
  std::string loadError(Bundling bundling = Bundling::kPack) {
    auto p = LoadDir(dir_, bundling);
    if (p) return "(loaded)";
    return p.error().message();
  }

  // Members are initialised in the order they are declared: root_ reads tmp_ and dir_ reads root_,
  // so these three lines must keep their order.
  testsupport::TempDir tmp_{"agentspec-"};
  std::string root_ = tmp_.path();
  std::string dir_ = base::JoinPath(root_, "agent");
};

// Each folder fails at exactly one step; later faults in the same folder
// show that the steps run in order.
TEST_F(LoadDirTest, ChecksInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string want;  // "{dir}" stands for the folder
  };
  // The method is indented inside a class, so the module has a `run` but no top-level one.
  const std::string noRun = "class A:\n    def run(self, inputs):\n        return {}\n";
  // Together with the loop below this gives 65 modules: m0.py to m63.py plus inference.py, one
  // more than the bundle's limit of 64. The agent.yaml is not counted.
  std::map<std::string, std::string> many{{"agent.yaml", kPlainYaml}, {"inference.py", kRun}};
  for (int i = 0; i < 64; i++) many[fmt::format("m{}.py", i)] = "x = 1\n";
  // The same 65 modules with an entry that breaks the contract. The folder has two faults, and the
  // contract error must win because it is checked before packing.
  std::map<std::string, std::string> manyNoRun = many;
  manyNoRun["inference.py"] = noRun;

  // The rows follow the order of the steps: find agent.yaml, parse it, check its keys, validate
  // its values, collect sources, choose the entry, check the entry's contract, pack. For example,
  // "name: Demo" with "extra: 1" is wrong twice, and the unknown key is reported because strict
  // reading comes before the slug rule.
  const Case cases[] = {
      {"no agent.yaml",
       {{"inference.py", kRun}},
       "agentspec: agent.yaml not found in {dir} — every pushable agent needs one"},
      {"syntax error before anything else",
       {{"agent.yaml", "name: [\n"}},
       "agent.yaml: line 2: did not find expected node content (while parsing a flow node at line 2)"},
      {"strict reading before validation",
       {{"agent.yaml", "name: Demo\nextra: 1\n"}},
       "agent.yaml: line 2: unknown key \"extra\" (known keys: name, description, version, entry, runtime, "
       "adapter, adapter_target, memory, inputs, mcp, pricing, category, io, llm)"},
      {"validation before collection",
       {{"agent.yaml", "name: Demo\n"}, {"README.md", "# x\n"}},
       "agent.yaml: name \"Demo\" must be a lowercase slug [a-z][a-z0-9-]{1,63} (e.g. pdf-summarizer)"},
      {"agent.yaml and README.md only",
       {{"agent.yaml", kPlainYaml}, {"README.md", "# demo\n"}},
       "agentspec: no .py files found in the agent folder"},
      {"upper-case PY is not collected",
       {{"agent.yaml", kPlainYaml}, {"INFERENCE.PY", kRun}},
       "agentspec: no .py files found in the agent folder"},
      {"requirements.txt only",
       {{"agent.yaml", kPlainYaml}, {"requirements.txt", "requests\n"}},
       "agentspec: no entry — add inference.py (or set entry: in agent.yaml)"},
      {"an empty inference.py counts as absent",
       {{"agent.yaml", kPlainYaml}, {"inference.py", ""}},
       "agentspec: no entry — add inference.py (or set entry: in agent.yaml)"},
      {"other module names are no default",
       {{"agent.yaml", kPlainYaml}, {"app.py", kRun}},
       "agentspec: no entry — add inference.py (or set entry: in agent.yaml)"},
      {"named entry missing",
       {{"agent.yaml", "name: demo\nentry: app.py\n"}, {"inference.py", kRun}},
       "agentspec: entry \"app.py\" is not a .py file in {dir}"},
      {"run indented in a class",
       {{"agent.yaml", kPlainYaml}, {"inference.py", noRun}},
       "agentspec: inference.py must define a top-level `def run(inputs):` — that is the agent contract"},
      {"run only in a comment line",
       {{"agent.yaml", kPlainYaml}, {"main.py", "# def run(inputs):\n"}},
       "agentspec: main.py must define a top-level `def run(inputs):` — that is the agent contract"},
      {"adapter module missing",
       {{"agent.yaml", kAdapterYaml}, {"agent.py", "x = 1\n"}},
       "agentspec: adapter_target names module \"chain\" but there is no chain.py in {dir}"},
      {"contract before packing", manyNoRun,
       "agentspec: inference.py must define a top-level `def run(inputs):` — that is the agent contract"},
      {"65 modules fail when packed", many, "agentspec: pack bundle: bundlestore: bundle has 65 files, max 64"},
  };
  for (const Case& c : cases) {
    // Without the removal, an inference.py left by an earlier row would give "requirements.txt
    // only" an entry and let it load.
    ASSERT_TRUE(base::RemoveAll(dir_));
    ASSERT_TRUE(base::MkdirAll(dir_, 0700));
    writeAll(c.files);
    std::string want = c.want;
    // The folder's path is known only at run time. The 5 is the length of "{dir}", and one
    // replacement is enough because no row uses the mark twice.
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir_);
    EXPECT_EQ(loadError(), want) << c.name;
    // Checking the files without packing them refuses them alike.
    EXPECT_EQ(loadError(Bundling::kCheckOnly), want) << c.name << " (check only)";
  }
}

// Loads one folder in both modes and compares the packages field by field, so the two modes can
// differ only in the bundle and its digest.
TEST_F(LoadDirTest, CheckOnlyLoadsTheSamePackageWithoutTheBundle) {
  writeAll({{"agent.yaml", "name: demo\ndescription: d\n"}, {"inference.py", kRun}, {"requirements.txt", "x\n"}});
  auto packed = LoadDir(dir_);
  auto checked = LoadDir(dir_, Bundling::kCheckOnly);
  ASSERT_TRUE(packed) << packed.error().message();
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_FALSE(packed->Bundle.empty());
  // Both fields stay empty in this mode; a caller that needs the archive has to load with packing.
  EXPECT_EQ(checked->Bundle, "");
  EXPECT_EQ(checked->BundleDigest, "");
  EXPECT_EQ(checked->AgentSpec, packed->AgentSpec);
  EXPECT_EQ(checked->EntryFile, packed->EntryFile);
  EXPECT_EQ(checked->SourceFiles, packed->SourceFiles);
  EXPECT_EQ(checked->Requirements, packed->Requirements);
}

// Here the whole folder is absent, not just the file. The error must still match ErrNotExist, so
// callers can recognise this case without comparing message text.
TEST_F(LoadDirTest, MissingAgentYamlKeepsNotExist) {
  auto p = LoadDir(base::JoinPath(root_, "nowhere"));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(base::ErrNotExist));
}

// Tries a directory and then a pipe under the name agent.yaml. A plain blocking open of a pipe
// that has no writer would hang, so the kind of file has to be settled without waiting on it.
TEST_F(LoadDirTest, AgentYamlMustBeAFile) {
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(dir_, "agent.yaml"), 0700));
  EXPECT_EQ(loadError(), "agentspec: read agent.yaml: " + dir_ + "/agent.yaml is not a regular file");
  // The directory must go first, because mkfifo fails when the path already exists.
  ASSERT_TRUE(base::RemoveAll(base::JoinPath(dir_, "agent.yaml")));
  ASSERT_EQ(::mkfifo(base::JoinPath(dir_, "agent.yaml").c_str(), 0600), 0);
  EXPECT_EQ(loadError(), "agentspec: read agent.yaml: " + dir_ + "/agent.yaml is not a regular file");
}

// The spec file may be a link, even to a target outside the folder. Sources are treated
// differently: a linked .py file is left out of the collection.
TEST_F(LoadDirTest, AgentYamlThroughALinkIsRead) {
  write("real.yaml", kPlainYaml, root_);
  ASSERT_EQ(::symlink(base::JoinPath(root_, "real.yaml").c_str(), base::JoinPath(dir_, "agent.yaml").c_str()), 0);
  write("inference.py", kRun);
  auto p = LoadDir(dir_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->AgentSpec.Name, "demo");
}

// The successful counterpart of the ordered table: which file becomes the entry, and when it may
// stay empty.
TEST_F(LoadDirTest, EntryChoice) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string want;
  };
  // A named entry beats the defaults, and an empty inference.py gives way to main.py. Adapter
  // agents need no run function and may have no entry at all; a dotted module such as pkg.chain is
  // not looked up as a file in the folder. The adapter "python" counts as no adapter, so its
  // target "nope" is ignored although it has no colon.
  const Case cases[] = {
      {"inference.py wins over main.py",
       {{"agent.yaml", kPlainYaml}, {"inference.py", kRun}, {"main.py", kRun}},
       "inference.py"},
      {"main.py when inference.py is empty",
       {{"agent.yaml", kPlainYaml}, {"inference.py", ""}, {"main.py", kRun}},
       "main.py"},
      {"named entry",
       {{"agent.yaml", "name: demo\nentry: app.py\n"}, {"app.py", kRun}, {"inference.py", "x"}},
       "app.py"},
      {"blank before the parenthesis",
       {{"agent.yaml", kPlainYaml}, {"inference.py", "import os\ndef  run\t (x):\n  pass\n"}},
       "inference.py"},
      {"adapter agent names no entry", {{"agent.yaml", kAdapterYaml}, {"chain.py", "agent_chain = None\n"}}, ""},
      {"adapter agent with a dotted module is exempt",
       {{"agent.yaml", "name: demo\nadapter: langchain\nadapter_target: pkg.chain:agent_chain\n"}, {"x.py", ""}},
       ""},
      {"adapter agent with a named entry needs no run",
       {{"agent.yaml", "name: demo\nentry: app.py\nadapter: LangChain\nadapter_target: chain:c\n"},
        {"app.py", "x = 1\n"},
        {"chain.py", "c = 1\n"}},
       "app.py"},
      {"python adapter is a plain agent",
       {{"agent.yaml", "name: demo\nadapter: python\nadapter_target: nope\n"}, {"main.py", kRun}},
       "main.py"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::RemoveAll(dir_));
    ASSERT_TRUE(base::MkdirAll(dir_, 0700));
    writeAll(c.files);
    auto p = LoadDir(dir_);
    // A failed load ends the whole test here, because the next line reads the package; the row's
    // name tells which case stopped it.
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->EntryFile, c.want) << c.name;
  }
}

// Fills the folder with near misses beside three files that qualify, then checks that exactly
// those three are taken.
TEST_F(LoadDirTest, CollectsOnlyTopLevelRegularSources) {
  write("agent.yaml", kPlainYaml);
  write("inference.py", kRun);
  write("helper.py", "X = 1\n");
  write("requirements.txt", "requests==2.0\n");
  write("README.md", "# demo\n");
  write("notes.txt", "n\n");
  // The extension is matched with its case, so ".PY" does not qualify.
  write("upper.PY", "x\n");
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(dir_, "sub"), 0700));
  // This file would be a valid entry by content; only its place in a subfolder keeps it out.
  write("deep.py", kRun, base::JoinPath(dir_, "sub"));
  // A folder whose name ends ".py" is not a source either.
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(dir_, "pkg.py"), 0700));
  // Links are never followed into the bundle: not to a file outside the
  // folder, not to a file inside it, not to a folder.
  write("secret.txt", "TOKEN=hunter2\n", root_);
  ASSERT_EQ(::symlink(base::JoinPath(root_, "secret.txt").c_str(), base::JoinPath(dir_, "leak.py").c_str()), 0);
  // A relative link target is resolved from the link's own folder, so alias.py points at the
  // helper.py beside it.
  ASSERT_EQ(::symlink("helper.py", base::JoinPath(dir_, "alias.py").c_str()), 0);
  ASSERT_EQ(::symlink("sub", base::JoinPath(dir_, "subdir.py").c_str()), 0);
  // A pipe is skipped rather than read (which would block).
  ASSERT_EQ(::mkfifo(base::JoinPath(dir_, "pipe.py").c_str(), 0600), 0);

  auto p = LoadDir(dir_);
  ASSERT_TRUE(p) << p.error().message();
  // The collection includes requirements.txt as well as the modules, while agent.yaml, README.md
  // and notes.txt stay out.
  EXPECT_EQ(SortedFileNames(*p), (std::vector<std::string>{"helper.py", "inference.py", "requirements.txt"}));
  EXPECT_EQ(p->SourceFiles.at("helper.py"), "X = 1\n");
  EXPECT_EQ(p->Requirements, "requests==2.0\n");
  EXPECT_EQ(p->EntryFile, "inference.py");
  EXPECT_EQ(p->AgentSpec.Name, "demo");

  // The bundle holds exactly the collected files, and the digest is its
  // SHA-256 in lower-case hexadecimal.
  auto unpacked = bundlestore::UnpackFiles(p->Bundle);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_EQ(*unpacked, p->SourceFiles);
  EXPECT_EQ(p->BundleDigest, base::Sha256Hex(p->Bundle));
  // SHA-256 gives 32 bytes, each written as two hexadecimal digits, hence 64 characters.
  ASSERT_EQ(p->BundleDigest.size(), 64u);
  EXPECT_EQ(p->BundleDigest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The link is dropped during collection, before an entry is chosen. No module is left, so the
// message is about missing .py files and not about a missing entry.
TEST_F(LoadDirTest, SymlinkedEntryIsNotCollected) {
  write("agent.yaml", kPlainYaml);
  write("real_inference.py", kRun, root_);
  ASSERT_EQ(::symlink(base::JoinPath(root_, "real_inference.py").c_str(), base::JoinPath(dir_, "inference.py").c_str()),
            0);
  EXPECT_EQ(loadError(), "agentspec: no .py files found in the agent folder");
}

// A missing requirements.txt is no error: the text is empty and the file does not appear among the
// sources.
TEST_F(LoadDirTest, NoRequirementsGivesEmptyText) {
  writeAll({{"agent.yaml", kPlainYaml}, {"main.py", kRun}});
  auto p = LoadDir(dir_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Requirements, "");
  EXPECT_EQ(SortedFileNames(*p), (std::vector<std::string>{"main.py"}));
}

// One byte over the limit, 1048577 against 1048576. A single file this large is refused while it
// is read, so the message can name it, and the error still matches ErrTooLarge.
TEST_F(LoadDirTest, OversizeFileIsRefused) {
  writeAll({{"agent.yaml", kPlainYaml}, {"inference.py", kRun}});
  write("big.py", std::string(bundlestore::MaxUncompressedBytes + 1, '#'));
  auto p = LoadDir(dir_);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(base::ErrTooLarge));
  EXPECT_EQ(p.error().message(),
            "agentspec: read big.py: " + dir_ + "/big.py is 1048577 bytes, over the limit of " + "1048576");
}

// Each file of 600000 bytes is under the limit of 1048576, so reading accepts both. Their sum of
// 1200000 is over it, which shows only when the bundle is put together.
TEST_F(LoadDirTest, TotalOverTheBundleLimitFailsWhenPacked) {
  writeAll({{"agent.yaml", kPlainYaml}, {"inference.py", kRun}});
  write("a.py", std::string(600000, '#'));
  write("b.py", std::string(600000, '#'));
  std::string err = loadError();
  EXPECT_EQ(err, "agentspec: pack bundle: bundlestore: bundle exceeds 1048576 uncompressed bytes");
  EXPECT_EQ(loadError(Bundling::kCheckOnly), err);
}

// The description alone fills MaxSpecBytes, so the text around it pushes the file over. The prefix
// "agentspec: read agent.yaml: " shows that the refusal comes from reading the file; Parse would
// begin its own size error with "agent.yaml: ".
TEST_F(LoadDirTest, OversizeAgentYamlIsRefused) {
  write("agent.yaml", "name: demo\ndescription: \"" + std::string(MaxSpecBytes, 'x') + "\"\n");
  write("inference.py", kRun);
  auto p = LoadDir(dir_);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(base::ErrTooLarge));
  EXPECT_TRUE(p.error().message().starts_with("agentspec: read agent.yaml: ")) << p.error().message();
}

TEST_F(LoadDirTest, UnreadableSourceNamesTheFile) {
  // Root reads every file: a user without it meets the refusal.
  testsupport::RunUnprivileged([](const std::string& dir) {
    for (const auto& [name, data] :
         std::map<std::string, std::string>{{"agent.yaml", kPlainYaml}, {"inference.py", kRun}, {"locked.py", "x"}}) {
      ASSERT_TRUE(base::WriteFile(base::JoinPath(dir, name), data, 0600));
    }
    // Mode 0 takes the read permission even from the owner, while the folder can still be listed,
    // so the file is found and then fails to open.
    ASSERT_EQ(::chmod(base::JoinPath(dir, "locked.py").c_str(), 0), 0);
    auto p = LoadDir(dir);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "agentspec: read locked.py: open " + dir + "/locked.py: permission denied");
  });
}

// Blanks around the path are trimmed, so "   " is treated like an empty path, and a folder named
// agent.yaml does not count.
TEST_F(LoadDirTest, IsAgentFolderNeedsAnAgentYamlThatIsNotAFolder) {
  EXPECT_FALSE(IsAgentFolder(dir_));
  EXPECT_FALSE(IsAgentFolder("   "));
  EXPECT_FALSE(IsAgentFolder(""));
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(root_, "a/agent.yaml"), 0700));
  EXPECT_FALSE(IsAgentFolder(base::JoinPath(root_, "a")));
  write("agent.yaml", "name: x\n");
  // Only the presence of the file is tested: "x" is a single character, too short for the slug
  // pattern that loading enforces, and the answer is still true.
  EXPECT_TRUE(IsAgentFolder(" " + dir_ + " "));
}

}  // namespace
}  // namespace agentspec
