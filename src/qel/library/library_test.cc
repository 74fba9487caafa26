#include "qel/library/library.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "qel/library/library_internal.h"
#include "qel/library/library_testing.h"
#include "testsupport/context_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/store_testing.h"

namespace qel {
namespace {

using base::Json;
using testsupport::Entries;
using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::StoreTest;

using testsupport::bg;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const Json kInputs = {{"type", "object"},
                      {"properties", {{"text", {{"type", "string"}, {"description", "what to echo"}}}}},
                      {"required", {"text"}}};

class LibraryTest : public StoreTest {
 protected:
  Json addEcho(const std::string& version = "1.0.0") {
    return store().AddAgent(
        {{"agent_id", "ag1"},
         {"owner", "bob"},
         {"slug", "echo"},
         {"version", version},
         {"description", "Echoes"},
         {"category", "tools"},
         {"inputs_schema", kInputs},
         {"files",
          {{"main.py", "def run(inputs):\n    return {'text': inputs['text']}\n"}, {"requirements.txt", "six\n"}}}});
  }
};

TEST_F(LibraryTest, InstallUpgradeListRemove) {
  addEcho();
  auto res = Install(bg, alice(), "bob/echo");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  std::string dir = base::JoinPath(home().agents(), "ag1");
  EXPECT_EQ(res->Dir, dir);
  EXPECT_FALSE(res->Upgraded);
  EXPECT_TRUE(res->SpecStaged);
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"agent_manifest.json", "bundle.tar.gz", "install.json"}));
  EXPECT_EQ(ModeOf(dir), 0700u);
  for (auto f : {"agent_manifest.json", "bundle.tar.gz", "install.json"})
    EXPECT_EQ(ModeOf(base::JoinPath(dir, f)), 0600u) << f;

  // The bundle is kept exactly as the store sent it, and the record names
  // its digest.
  auto download = alice().DownloadBundle(bg, "ag1");
  ASSERT_TRUE(download.has_value());
  EXPECT_EQ(ReadAll(base::JoinPath(dir, "bundle.tar.gz")), download->Data);
  const InstallManifest& m = res->Manifest;
  EXPECT_LE(std::abs(m.InstalledAt - nowUnix()), 5);
  std::string want =
      "{\n"
      "  \"agent_id\": \"ag1\",\n"
      "  \"ref\": \"bob/echo\",\n"
      "  \"version\": \"1.0.0\",\n"
      "  \"description\": \"Echoes\",\n"
      "  \"category\": \"tools\",\n"
      "  \"bundle_sha256\": \"" +
      download->SHA256 +
      "\",\n"
      "  \"file_count\": 2,\n"
      "  \"has_requirements\": true,\n"
      "  \"installed_at\": " +
      std::to_string(m.InstalledAt) +
      "\n"
      "}\n";
  EXPECT_EQ(ReadAll(base::JoinPath(dir, "install.json")), want);
  EXPECT_EQ(ReadAll(base::JoinPath(dir, "agent_manifest.json")),
            "{\"inputs\":" + base::Marshal(base::ParseOrdered(kInputs.dump()).value()) + ",\"outputs\":{}}\n");

  // Installing again is an upgrade that keeps the virtual environment.
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(dir, "venv/bin"), 0700).has_value());
  ASSERT_TRUE(base::WriteFile(base::JoinPath(dir, "venv/bin/python"), "#!", 0700).has_value());
  addEcho("1.1.0");
  auto again = Install(bg, alice(), "ag1");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->Upgraded);
  EXPECT_EQ(again->Manifest.Version, "1.1.0");
  EXPECT_EQ(ReadAll(base::JoinPath(dir, "venv/bin/python")), "#!");
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"agent_manifest.json", "bundle.tar.gz", "install.json", "venv"}));

  auto list = ListInstalled();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Manifest, again->Manifest);
  EXPECT_EQ((*list)[0].Dir, dir);
  ASSERT_TRUE((*list)[0].Spec.has_value());
  EXPECT_EQ((*list)[0].Spec->SortedInputs(), std::vector<std::string>{"text"});

  auto removed = Remove("BOB/Echo");
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(removed->Manifest.AgentID, "ag1");
  EXPECT_FALSE(base::PathExists(dir));
  EXPECT_TRUE(ListInstalled()->empty());
  EXPECT_FALSE(Remove("bob/echo").has_value());
}

// A failed install writes nothing: not on a first install, and an upgrade
// leaves the earlier install exactly as it was.
TEST_F(LibraryTest, RefusedInstallsWriteNothing) {
  std::string hostileTail = "bundlestore: ";
  struct Case {
    std::string name;
    Json agent;    // added to the store as agent "ag1", bob/echo
    Json fixture;  // optional
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"declared digest differs",
       {{"declared_sha256", std::string(64, 'a')}},
       nullptr,
       "qel: bundle integrity check failed (server declared " + std::string(64, 'a') + ", received "},
      {"not gzip",
       {{"bundle_b64", base::Base64Encode("plain bytes")}},
       nullptr,
       "qel: downloaded bundle is not a valid archive: bundlestore: "},
      {"entry leaves the folder",
       {{"tar_entries", {{{"name", "../evil.py"}, {"data", "x"}}}}},
       nullptr,
       "qel: downloaded bundle is not a valid archive: bundlestore: "},
      {"symbolic link",
       {{"tar_entries", {{{"name", "link"}, {"type", "symlink"}, {"linkname", "/etc/passwd"}}}}},
       nullptr,
       "qel: downloaded bundle is not a valid archive: bundlestore: "},
      {"over 8 MiB",
       Json::object(),
       {{"path", "/v1/store/agents/ag1/bundle"}, {"body_fill", {{"byte", "z"}, {"size", MaxBundleBytes + 1}}}},
       "qel: bundle exceeds 8388608 bytes"},
      {"no release", {{"no_bundle", true}}, nullptr, "qel: agent ag1 has no downloadable release"},
      {"resolve reply malformed",
       Json::object(),
       {{"path", "/v1/store/resolve?ref=bob%2Fecho"}, {"body", "{\"agent_id\": 7}"}},
       "qel: decode /v1/store/resolve?ref=bob%2Fecho response: "},
  };
  for (bool upgrade : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (upgrade ? " (upgrade)" : " (first install)"));
      store().Reset();
      freshHome();
      if (upgrade) {
        store().AddAgent({{"agent_id", "ag1"}, {"owner", "bob"}, {"slug", "echo"}, {"inputs_schema", kInputs}});
        ASSERT_TRUE(Install(bg, anonymous(), "bob/echo").has_value());
      }
      auto before = testsupport::Snapshot(home().path(), {".lock"});
      Json spec = c.agent;
      spec.update(Json{{"agent_id", "ag1"}, {"owner", "bob"}, {"slug", "echo"}, {"version", "2.0.0"}});
      store().AddAgent(spec);
      if (!c.fixture.is_null()) store().Fixture(c.fixture);
      auto res = Install(bg, anonymous(), "bob/echo");
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(base::HasPrefix(res.error().message(), c.wantError)) << res.error().message();
      EXPECT_EQ(testsupport::Snapshot(home().path(), {".lock"}), before);
      if (!upgrade) {
        EXPECT_FALSE(base::PathExists(home().agents()));
      }
    }
  }
}

TEST_F(LibraryTest, AgentIDsFromTheStore) {
  struct Case {
    std::string id;
    std::string wantFolder;  // empty: refused
  };
  std::vector<Case> cases = {
      {"a/b", ""},         {"a\\b", ""}, {".", ""},
      {"..", ""},          {"", ""},     {"  ", ""},
      {"caf\xC3\xA9", ""}, {"ab.c", ""}, {"  Ag_7-x \t", "Ag_7-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.id));
    store().Reset();
    freshHome();
    // The store resolves to a record with this id; its bundle lives under
    // the trimmed id.
    store().AddAgent({{"agent_id", base::TrimSpace(c.id).empty() ? "x" : base::TrimSpace(c.id)},
                      {"owner", "bob"},
                      {"slug", "echo"}});
    store().Fixture({{"path", "/v1/store/resolve?ref=bob%2Fecho"},
                     {"body", {{"agent_id", c.id}, {"ref", "bob/echo"}, {"version", "1"}}}});
    auto res = Install(bg, anonymous(), "bob/echo");
    if (c.wantFolder.empty()) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), "qel: invalid agent id " + base::Quote(c.id));
      EXPECT_FALSE(base::PathExists(home().agents()));
      EXPECT_TRUE(store().RequestsTo("/v1/store/agents/").empty());  // nothing downloaded
      EXPECT_FALSE(AgentDir(c.id).has_value());
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->Dir, base::JoinPath(home().agents(), c.wantFolder));
      EXPECT_EQ(res->Manifest.AgentID, c.wantFolder);
      EXPECT_EQ(AgentDir(c.id).value(), res->Dir);
      // Record and folder agree, so the agent resolves by its id.
      EXPECT_EQ(ResolveInstalled(c.wantFolder).value().Dir, res->Dir);
    }
  }
}

TEST_F(LibraryTest, StagingTheManifest) {
  const std::string earlier = "{\"inputs\":{\"properties\":{\"old\":{}}},\"outputs\":{}}\n";
  struct Case {
    std::string name;
    std::string inputs, outputs;
    bool wantStaged;
    std::string wantFile;  // empty: no file afterwards
  };
  std::vector<Case> cases = {
      {"both absent", "", "", false, ""},
      {"null and {}", " null ", "{ }", false, ""},
      {"inputs only", R"({"properties":{"q":{"type":"string"}}})", "null", true,
       "{\"inputs\":{\"properties\":{\"q\":{\"type\":\"string\"}}},\"outputs\":{}}\n"},
      {"output medium only", "", R"({"media":{"modality":"image","format":"png"}})", true,
       "{\"inputs\":{},\"outputs\":{\"media\":{\"modality\":\"image\",\"format\":\"png\"}}}\n"},
      // A manifest that cannot be staged takes the earlier one with it.
      {"invalid manifest", R"({"properties":{"n":{"type":"number"}}})", "", false, ""},
      {"side not JSON", "{nope", "{}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = base::MakeTempDir(home().path(), "stage-");
    ASSERT_TRUE(dir.has_value());
    std::string file = base::JoinPath(*dir, "agent_manifest.json");
    ASSERT_TRUE(base::WriteFile(file, earlier, 0600).has_value());
    Agent a;
    a.InputsSchema = c.inputs;
    a.OutputsSchema = c.outputs;
    // Staged beside the earlier manifest, the new one is what its own
    // release reads and the earlier one what any other reads, until the
    // move makes it the resting one.
    const std::string sha(64, 'a');
    auto staged = stageAgentSpec(stagedSpecPath(*dir, sha), a);
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    EXPECT_EQ(*staged, c.wantStaged);
    EXPECT_EQ(loadAgentSpec(*dir, sha).has_value(), !c.wantFile.empty());
    EXPECT_TRUE(loadAgentSpec(*dir, std::string(64, 'b')).has_value());
    ASSERT_TRUE(finishRelease(*dir, sha).has_value());
    if (c.wantFile.empty()) {
      EXPECT_FALSE(base::PathExists(file));
    } else {
      EXPECT_EQ(ReadAll(file), c.wantFile);
      EXPECT_EQ(ModeOf(file), 0600u);
      EXPECT_TRUE(loadAgentSpec(*dir).has_value());  // an output medium alone still counts
    }
    EXPECT_EQ(Entries(*dir).size(), c.wantFile.empty() ? 0u : 1u);  // no temporary files left
  }

  // End to end: an upgrade whose schemas fail validation loses the old
  // manifest instead of pairing it with the new bundle.
  store().AddAgent({{"agent_id", "ag1"}, {"owner", "bob"}, {"slug", "echo"}, {"inputs_schema", kInputs}});
  ASSERT_TRUE(Install(bg, anonymous(), "bob/echo").value().SpecStaged);
  store().AddAgent({{"agent_id", "ag1"},
                    {"owner", "bob"},
                    {"slug", "echo"},
                    {"inputs_schema", {{"properties", {{"n", {{"x-qel-resource", "no-such-kind"}}}}}}}});
  auto up = Install(bg, anonymous(), "bob/echo");
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_FALSE(up->SpecStaged);
  EXPECT_FALSE(base::PathExists(base::JoinPath(up->Dir, "agent_manifest.json")));
  EXPECT_FALSE(ResolveInstalled("bob/echo").value().Spec.has_value());
}

// When the new record cannot be written, the earlier bundle stays and
// the staged release goes.
TEST_F(LibraryTest, RecordWriteFailureKeepsTheEarlierBundle) {
  store().AddAgent({{"agent_id", "ag1"}, {"owner", "bob"}, {"slug", "echo"}});
  auto first = Install(bg, anonymous(), "bob/echo");
  ASSERT_TRUE(first.has_value());
  std::string dir = first->Dir;
  std::string oldBundle = ReadAll(base::JoinPath(dir, "bundle.tar.gz"));
  // install.json replaced by a non-empty folder: the rename over it fails.
  ASSERT_TRUE(base::RemoveAll(base::JoinPath(dir, "install.json")).has_value());
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(dir, "install.json/x"), 0700).has_value());
  store().AddAgent({{"agent_id", "ag1"}, {"owner", "bob"}, {"slug", "echo"}, {"files", {{"main.py", "# v2\n"}}}});
  auto res = Install(bg, anonymous(), "bob/echo");
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::HasPrefix(res.error().message(), "qel: write manifest: ")) << res.error().message();
  EXPECT_EQ(ReadAll(base::JoinPath(dir, "bundle.tar.gz")), oldBundle);
  for (auto& name : Entries(dir)) EXPECT_FALSE(base::HasPrefix(name, ".")) << name;
}

// What killed installs and removals leave is listed nowhere, and the next
// holder of the library lock clears it, leaving every other file alone.
TEST_F(LibraryTest, TheLockHolderClearsWhatKilledChangesLeft) {
  addEcho();
  auto res = Install(bg, anonymous(), "bob/echo");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  const std::string dir = res->Dir, agents = home().agents();
  const std::string record = ReadAll(base::JoinPath(dir, "install.json"));
  auto put = [](const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0700).has_value());
    ASSERT_TRUE(base::WriteFile(path, text, 0600).has_value());
  };
  const std::string other(64, 'c');
  put(base::JoinPath(dir, ".install.json.tmp-12ab"), "{");
  put(base::JoinPath(dir, ".bundle-" + other + ".tar.gz.tmp-34cd"), "partial");
  put(base::JoinPath(dir, "bundle-" + other + ".tar.gz"), "a release never committed");
  put(base::JoinPath(dir, "agent_manifest-" + other + ".json"), "{}\n");
  put(base::JoinPath(dir, "venv/.keep.tmp-1"), "the environment is the runner's");
  put(base::JoinPath(agents, ".index/.refs.tmp-56ef"), "half an index");
  // A removal killed after its rename: a whole agent, record and all.
  put(base::JoinPath(agents, ".removed-ag1-0011/install.json"), record);
  put(base::JoinPath(agents, ".removed-ag1-0011/venv/bin/python"), "");
  // Installs and removals killed before the record or after it went.
  put(base::JoinPath(agents, "ag2/bundle.tar.gz"), "no record");
  put(base::JoinPath(agents, "ag3/venv/lib/site.py"), "no record");
  // A record that cannot be read is not this code's to judge.
  put(base::JoinPath(agents, "ag4/install.json"), "{not json");
  put(base::JoinPath(agents, "ag4/bundle-" + other + ".tar.gz"), "kept");

  auto list = ListInstalled();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Dir, dir);
  auto byName = ResolveInstalled("echo");  // the copy set aside is no second candidate
  ASSERT_TRUE(byName.has_value()) << byName.error().message();
  EXPECT_EQ(byName->Dir, dir);
  auto records = ListInstallRecords();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->size(), 1u);

  ASSERT_TRUE(libraryLock::Acquire(false).has_value());
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"agent_manifest.json", "bundle.tar.gz", "install.json", "venv"}));
  EXPECT_TRUE(base::PathExists(base::JoinPath(dir, "venv/.keep.tmp-1")));
  EXPECT_EQ(Entries(agents), (std::vector<std::string>{".index", ".lock", "ag1", "ag4"}));
  for (const auto& name : Entries(base::JoinPath(agents, ".index"))) EXPECT_EQ(name.find(".tmp-"), std::string::npos);
  EXPECT_EQ(Entries(base::JoinPath(agents, "ag4")),
            (std::vector<std::string>{"bundle-" + other + ".tar.gz", "install.json"}));
  EXPECT_EQ(ListInstalled().value().size(), 1u);
}

// A run reads the bundle its record names: the staged one while a move is
// unfinished, the resting one otherwise, and refuses any other bytes.
TEST_F(LibraryTest, TheInstalledBundleIsTheOneTheRecordNames) {
  addEcho();
  auto res = Install(bg, anonymous(), "bob/echo");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  auto agent = ResolveInstalled("bob/echo");
  ASSERT_TRUE(agent.has_value());
  const std::string resting = base::JoinPath(res->Dir, "bundle.tar.gz");
  const std::string v1 = ReadAll(resting);
  EXPECT_EQ(ReadInstalledBundle(*agent).value(), v1);

  // An upgrade killed between its record and its move: the record names
  // the staged bundle, which is read, though the resting one is older.
  store().AddAgent({{"agent_id", "ag1"}, {"owner", "bob"}, {"slug", "echo"}, {"files", {{"main.py", "# v2\n"}}}});
  auto v2 = anonymous().DownloadBundle(bg, "ag1");
  ASSERT_TRUE(v2.has_value());
  ASSERT_TRUE(base::WriteFile(stagedBundlePath(res->Dir, v2->SHA256), v2->Data, 0600).has_value());
  InstallManifest m = agent->Manifest;
  m.BundleSHA256 = v2->SHA256;
  ASSERT_TRUE(writeManifest(res->Dir, m).has_value());
  auto upgraded = ResolveInstalled("bob/echo");
  ASSERT_TRUE(upgraded.has_value());
  EXPECT_EQ(ReadInstalledBundle(*upgraded).value(), v2->Data);
  ASSERT_TRUE(libraryLock::Acquire(false).has_value());  // finishes the move
  EXPECT_EQ(ReadAll(resting), v2->Data);
  EXPECT_EQ(ReadInstalledBundle(*upgraded).value(), v2->Data);

  // Other bytes under the same record are refused, with what to do.
  ASSERT_TRUE(base::WriteFile(resting, v1, 0600).has_value());
  auto swapped = ReadInstalledBundle(*upgraded);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_TRUE(swapped.error().Is(ErrBundleMismatch));
  EXPECT_EQ(swapped.error().message(),
            "qel: the installed bundle of bob/echo is not the one its install record names; reinstall it with: orvel "
            "install bob/echo");
  ASSERT_TRUE(base::RemoveAll(resting).has_value());
  auto missing = ReadInstalledBundle(*upgraded);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = std::make_unique<testsupport::TempHome>(); }

  void install(const std::string& folder, const std::string& id, const std::string& ref,
               const std::string& version = "1.0") {
    std::string dir = base::JoinPath(home_->agents(), folder);
    ASSERT_TRUE(base::MkdirAll(dir, 0700).has_value());
    InstallManifest m;
    m.AgentID = id;
    m.Ref = ref;
    m.Version = version;
    ASSERT_TRUE(writeManifest(dir, m).has_value());
  }

  std::unique_ptr<testsupport::TempHome> home_;
};

TEST_F(ResolveTest, NothingInstalled) {
  auto list = ListInstalled();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  auto r = ResolveInstalled("bob/echo");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "qel: no installed agent matches \"bob/echo\".\nInstalled:\n"
            "  (none — find one with `orvel search`, then `orvel install <owner>/<name>`)");
}

TEST_F(ResolveTest, Table) {
  install("a1", "a1", "alice/echo", "1.0");
  install("a2", "a2", "amy/summarize", "0.3");
  install("b2", "b2", "bob/echo", "2.1");
  install("c3", "c3", "carol/tool", "0.1");
  install("d4", "d4", "josé/ünï", "1.2");
  install("z9", "summarize", "zed/other", "9");
  // Damaged folders and stray files are not agents.
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(home_->agents(), "zz-broken"), 0700).has_value());
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home_->agents(), "zz-broken/install.json"), "{not json", 0600));
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(home_->agents(), "zz-empty"), 0700).has_value());
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(home_->agents(), "zz-wrongtype"), 0700).has_value());
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home_->agents(), "zz-wrongtype/install.json"), "{\"agent_id\": 5}", 0600));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home_->agents(), "stray.json"), "{}", 0600).has_value());

  auto list = ListInstalled();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> refs;
  for (auto& a : *list) refs.push_back(a.Manifest.Ref);
  EXPECT_EQ(refs, (std::vector<std::string>{"alice/echo", "amy/summarize", "bob/echo", "carol/tool", "josé/ünï",
                                            "zed/other"}));

  const std::string summary =
      "  alice/echo  1.0\n  amy/summarize  0.3\n  bob/echo  2.1\n  carol/tool  0.1\n  josé/ünï  1.2\n  zed/other  9";
  struct Case {
    std::string ref;
    std::string wantID;     // empty: an error
    std::string wantError;  // exact text
  };
  std::vector<Case> cases = {
      {"a1", "a1", ""},
      {"ALICE/Echo", "a1", ""},
      {"  bob/ECHO ", "b2", ""},
      {"agent:BOB/echo", "b2", ""},
      {" agent:  alice/echo ", "a1", ""},
      {"Tool", "c3", ""},
      {"agent:tool", "c3", ""},
      // Letter case beyond ASCII, by reference and by name.
      {"JOSÉ/ÜNÏ", "d4", ""},
      {"José/Ünï", "d4", ""},
      {"ÜNÏ", "d4", ""},
      {"jose/uni", "", "qel: no installed agent matches \"jose/uni\".\nInstalled:\n" + summary},
      // An exact id beats a name match that comes earlier in the list.
      {"summarize", "summarize", ""},
      {"echo", "", "qel: \"echo\" is ambiguous (alice/echo, bob/echo); use the full owner/name"},
      {"x/echo", "", "qel: no installed agent matches \"x/echo\".\nInstalled:\n" + summary},
      {"/echo", "", "qel: no installed agent matches \"/echo\".\nInstalled:\n" + summary},
      {"agent:", "", "qel: no installed agent matches \"agent:\".\nInstalled:\n" + summary},
      {"agent:   ", "", "qel: no installed agent matches \"agent:\".\nInstalled:\n" + summary},
      {"zz-broken", "", "qel: no installed agent matches \"zz-broken\".\nInstalled:\n" + summary},
      {"", "", "qel: an agent reference (owner/name) is required"},
      {" \t ", "", "qel: an agent reference (owner/name) is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.ref));
    auto r = ResolveInstalled(c.ref);
    if (c.wantID.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.wantError);
      // No match, and only no match, is told by its sentinel.
      EXPECT_EQ(r.error().Is(ErrNotInstalled), base::HasPrefix(c.wantError, "qel: no installed agent matches"));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->Manifest.AgentID, c.wantID);
    }
  }
  EXPECT_TRUE(ResolveInstalled("").error().Is(ErrAgentRefRequired));

  // Removal goes through the same lookup: an ambiguous name removes no
  // agent. Taking the library lock clears the folder without a record (a
  // leftover of a killed install) and nothing else: folders whose record
  // cannot be read stay.
  auto before = testsupport::Snapshot(home_->agents(), {".lock", ".index"});
  EXPECT_FALSE(Remove("echo").has_value());
  ASSERT_EQ(before.erase("zz-empty"), 1u);
  EXPECT_EQ(testsupport::Snapshot(home_->agents(), {".lock", ".index"}), before);
  ASSERT_TRUE(Remove("agent:zed/other").has_value());
  EXPECT_FALSE(base::PathExists(base::JoinPath(home_->agents(), "z9")));
}

std::vector<std::string> listed() {
  std::vector<std::string> out;
  std::vector<InstalledAgent> list = ListInstalled().value();
  for (const auto& a : list) {
    out.push_back(a.Manifest.Ref + "@" + a.Manifest.Version + (a.Spec ? "+spec" : ""));
  }
  return out;
}

// Runs `change` in a forked child, as another orvel process would, and
// tells whether it succeeded there.
bool inAnotherProcess(const std::function<bool()>& change) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(change() ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lists until `want` is listed; false once more than `samples` samples of
// the agent folders were taken without it (or after 10 s).
bool listedWithinSamples(const std::function<bool()>& want, uint64_t samples) {
  uint64_t first = folderSamples();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (want()) return true;
    if (folderSamples() > first + samples) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(ResolveTest, TheKeptListFollowsEveryChange) {
  install("a1", "a1", "alice/echo", "1.0");
  install("a2", "a2", "amy/summarize", "0.3");
  ASSERT_TRUE(listIsKept());
  EXPECT_EQ(listed(), (std::vector<std::string>{"alice/echo@1.0", "amy/summarize@0.3"}));
  // A folder without a record (an install under way) is listed nowhere.
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(home_->agents(), "c1"), 0700));
  ASSERT_TRUE(listIsKept());
  EXPECT_EQ(listed(), (std::vector<std::string>{"alice/echo@1.0", "amy/summarize@0.3"}));

  // Changes another process makes under the library lock, each seen at
  // once by the next list.
  struct Change {
    std::string what;
    std::function<void()> make;
    std::vector<std::string> want;
  };
  std::string a2 = base::JoinPath(home_->agents(), "a2");
  auto stageManifest = [&] {
    ASSERT_TRUE(writeFileAtomic(base::JoinPath(a2, "agent_manifest.json"),
                                "{\"inputs\":{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}}},"
                                "\"outputs\":{}}\n",
                                0600));
  };
  std::vector<Change> changes = {
      {"a record rewritten",
       [&] { install("a1", "a1", "alice/echo", "2.0"); },
       {"alice/echo@2.0", "amy/summarize@0.3"}},
      {"an agent added",
       [&] { install("b1", "b1", "bob/echo", "1.1"); },
       {"alice/echo@2.0", "amy/summarize@0.3", "bob/echo@1.1"}},
      {"a manifest staged", stageManifest, {"alice/echo@2.0", "amy/summarize@0.3+spec", "bob/echo@1.1"}},
      {"an agent removed", [&] { ASSERT_TRUE(base::RemoveAll(a2)); }, {"alice/echo@2.0", "bob/echo@1.1"}},
      {"a half-finished install completed",
       [&] { install("c1", "c1", "cy/late", "0.1"); },
       {"alice/echo@2.0", "bob/echo@1.1", "cy/late@0.1"}},
  };
  for (const auto& c : changes) {
    ASSERT_TRUE(listIsKept()) << c.what;
    ASSERT_TRUE(inAnotherProcess([&] {
      auto lock = libraryLock::Acquire(false);
      if (!lock) return false;
      c.make();
      return !::testing::Test::HasFailure();
    })) << c.what;
    EXPECT_EQ(listed(), c.want) << c.what;
  }

  // The same changes made by hand, without the lock: a folder added or
  // removed moves the agents folder's stamp and is seen at once; a file
  // changed inside a folder is seen once the folders looked at in turn
  // reach it (two agents: the first sample).
  for (const auto& c : std::vector<Change>{
           {"a record rewritten by hand",
            [&] { install("a1", "a1", "alice/echo", "3.0"); },
            {"alice/echo@3.0", "bob/echo@1.1", "cy/late@0.1"}},
           {"an agent added by hand",
            [&] { install("a2", "a2", "amy/summarize", "0.4"); },
            {"alice/echo@3.0", "amy/summarize@0.4", "bob/echo@1.1", "cy/late@0.1"}},
           {"a manifest staged by hand",
            stageManifest,
            {"alice/echo@3.0", "amy/summarize@0.4+spec", "bob/echo@1.1", "cy/late@0.1"}},
       }) {
    ASSERT_TRUE(listIsKept()) << c.what;
    c.make();
    EXPECT_TRUE(listedWithinSamples([&] { return listed() == c.want; }, 1)) << c.what;
  }
  ASSERT_TRUE(listIsKept());
  ASSERT_TRUE(base::RemoveAll(a2));
  EXPECT_EQ(listed(), (std::vector<std::string>{"alice/echo@3.0", "bob/echo@1.1", "cy/late@0.1"}));

  // A change in this process under the library lock: once the lock is
  // released, the folder is read again.
  ASSERT_TRUE(listIsKept());
  uint64_t takes = snapshotTakes();
  {
    auto lock = libraryLock::Acquire(false);
    ASSERT_TRUE(lock.has_value());
  }
  (void)ListInstalled();
  EXPECT_EQ(snapshotTakes(), takes + 1);

  // Another home is another library.
  testsupport::TempHome other;
  EXPECT_TRUE(ListInstalled().value().empty());
}

std::string versionOf(const InstalledList& list, const std::string& id) {
  for (const auto& a : list) {
    if (a.Manifest.AgentID == id) return a.Manifest.Version;
  }
  return "";
}

TEST_F(ResolveTest, ALargeKeptListIsSharedAndFollowsOtherProcesses) {
  constexpr int kAgents = 100;
  auto idOf = [](int i) { return fmt::format("ag{:03}", i); };
  for (int i = 0; i < kAgents; i++) install(idOf(i), idOf(i), "acme/agent-" + std::to_string(i), "1.0");
  ASSERT_TRUE(listIsKept());

  // Every caller shares the one list; a copy is the caller's own.
  auto a = ListInstalledShared().value();
  auto b = ListInstalledShared().value();
  EXPECT_EQ(a.serial(), b.serial());
  EXPECT_EQ(&a.agents(), &b.agents());
  ASSERT_EQ(a.size(), static_cast<size_t>(kAgents));
  std::vector<InstalledAgent> copy = ListInstalled().value();
  ASSERT_EQ(copy.size(), a.size());
  EXPECT_NE(&copy.front(), &a.agents().front());
  EXPECT_EQ(copy.back().Manifest, a.agents().back().Manifest);

  // What other processes change under the library lock is seen by the very
  // next list, wherever the agent is: releasing the lock touches its file.
  struct Change {
    std::string what;
    std::function<bool()> make;
    std::function<void(const InstalledList&)> check;
  };
  auto upgrade = [&](int i, const std::string& version) {
    return [=, this] {
      auto lock = libraryLock::Acquire(false);
      if (!lock) return false;
      InstallManifest m;
      m.AgentID = idOf(i);
      m.Ref = "acme/agent-" + std::to_string(i);
      m.Version = version;
      return writeManifest(base::JoinPath(home_->agents(), idOf(i)), m).has_value();
    };
  };
  std::vector<Change> changes = {
      {"an upgrade near the end", upgrade(97, "2.0"),
       [&](const InstalledList& l) { EXPECT_EQ(versionOf(l, idOf(97)), "2.0"); }},
      {"an upgrade in the middle", upgrade(51, "3.1"),
       [&](const InstalledList& l) { EXPECT_EQ(versionOf(l, idOf(51)), "3.1"); }},
      {"an upgrade near the start", upgrade(3, "1.5"),
       [&](const InstalledList& l) { EXPECT_EQ(versionOf(l, idOf(3)), "1.5"); }},
      {"a removal",
       [&] {
         auto lock = libraryLock::Acquire(false);
         return lock.has_value() && base::RemoveAll(base::JoinPath(home_->agents(), idOf(60))).has_value();
       },
       [&](const InstalledList& l) {
         EXPECT_EQ(l.size(), static_cast<size_t>(kAgents - 1));
         EXPECT_EQ(versionOf(l, idOf(60)), "");
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(listIsKept());
    uint64_t serial = ListInstalledShared().value().serial();
    ASSERT_TRUE(inAnotherProcess(c.make));
    auto after = ListInstalledShared().value();
    EXPECT_NE(after.serial(), serial);
    c.check(after);
  }

  // A record changed by hand, without the lock and in place (no folder's
  // stamp moves), is seen once the folders looked at in turn reach it:
  // within as many samples as it takes to look at each folder once, and
  // the lists between samples take no snapshot.
  ASSERT_TRUE(listIsKept());
  std::string dir = base::JoinPath(home_->agents(), idOf(42));
  InstallManifest edited = readInstallRecord(dir).value();
  edited.Version = "9.9";
  ASSERT_TRUE(base::WriteFile(base::JoinPath(dir, "install.json"), encodeInstallManifest(edited), 0600));
  EXPECT_TRUE(listedWithinSamples([&] { return versionOf(ListInstalledShared().value(), idOf(42)) == "9.9"; },
                                  (kAgents + 15) / 16));
  ASSERT_TRUE(listIsKept());
  uint64_t takes = snapshotTakes(), samples = folderSamples();
  for (int i = 0; i < 1000 && folderSamples() == samples; i++) (void)ListInstalledShared();
  EXPECT_EQ(snapshotTakes(), takes);
}

TEST_F(ResolveTest, CallersOnManyThreadsEachSeeAChangeMadeBeforeTheirCall) {
  constexpr int kAgents = 40;
  constexpr int kThreads = 8;
  auto idOf = [](int i) { return fmt::format("ag{:03}", i); };
  for (int i = 0; i < kAgents; i++) install(idOf(i), idOf(i), "acme/agent-" + std::to_string(i), "1");
  ASSERT_TRUE(listIsKept());

  // The threads list over and over; each change made by another process
  // bumps `made` once it has returned, and every list begun after that
  // must show it: agent 7's version is the number of changes made.
  std::atomic<int> made{0};
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0}, lists{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; t++) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        int want = made.load();
        auto list = ListInstalledShared();
        if (!list || std::stoi("0" + versionOf(*list, idOf(7))) < want) stale++;
        lists++;
      }
    });
  }
  for (int k = 2; k <= 6; k++) {
    // Let the threads settle on a kept list, then change it from outside.
    int before = lists.load();
    while (lists.load() < before + 200) std::this_thread::yield();
    ASSERT_TRUE(inAnotherProcess([&, k] {
      auto lock = libraryLock::Acquire(false);
      if (!lock) return false;
      InstallManifest m;
      m.AgentID = idOf(7);
      m.Ref = "acme/agent-7";
      m.Version = std::to_string(k);
      return writeManifest(base::JoinPath(home_->agents(), idOf(7)), m).has_value();
    }));
    made = k;
  }
  int before = lists.load();
  while (lists.load() < before + 200) std::this_thread::yield();
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(versionOf(ListInstalledShared().value(), idOf(7)), "6");
}

// Resolves `ref` until a lookup reads only the answer's record and trusts
// the index without checking every record: the index is written and old
// enough to vouch for the library (bounded).
bool indexSettled(const std::string& ref) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    uint64_t reads = recordReads(), takes = snapshotTakes();
    if (ResolveInstalled(ref).has_value() && recordReads() == reads + 1 && snapshotTakes() == takes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(ResolveTest, OneReferenceReadsOneRecordAndFollowsTheDisk) {
  constexpr int kAgents = 40;
  auto idOf = [](int i) { return fmt::format("ag{:03}", i); };
  for (int i = 0; i < kAgents; i++) install(idOf(i), idOf(i), "acme/agent-" + std::to_string(i), "1.0");
  install("b1", "b1", "bob/echo", "1.0");
  install("b2", "b2", "bea/echo", "1.0");
  ASSERT_TRUE(indexSettled("acme/agent-0"));
  // A process just started answers from the index: the answer's record
  // read, no snapshot taken.
  EXPECT_TRUE(inAnotherProcess([] {
    forgetProcessSnapshot();
    uint64_t reads = recordReads(), takes = snapshotTakes();
    auto r = ResolveInstalled("acme/agent-17");
    return r && r->Manifest.AgentID == "ag017" && recordReads() == reads + 1 && snapshotTakes() == takes;
  }));

  // Each of the forms a reference takes is one record read (the answer's);
  // an ambiguous name is worded by the full walk.
  struct Case {
    std::string ref, wantID;
  } cases[] = {
      {"ag017", "ag017"},
      {"ACME/Agent-39", "ag039"},
      {"agent-5", "ag005"},
      {"agent:bob/echo", "b1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    uint64_t before = recordReads();
    auto r = ResolveInstalled(c.ref);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Manifest.AgentID, c.wantID);
    EXPECT_EQ(r->Dir, base::JoinPath(home_->agents(), c.wantID));
    EXPECT_EQ(recordReads(), before + 1);
  }
  auto ambiguous = ResolveInstalled("echo");
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().message(), "qel: \"echo\" is ambiguous (bob/echo, bea/echo); use the full owner/name");

  // Changes made by other orvel processes (each under the library lock),
  // each seen by the very next lookup, with no wait in between.
  auto record = [&](const std::string& id) { return base::JoinPath(home_->agents(), id + "/install.json"); };
  auto locked = [](std::function<bool()> change) {
    return [change] {
      auto lock = libraryLock::Acquire(true);
      return lock.has_value() && change();
    };
  };
  auto rewrite = [&](int i, const std::string& id, const std::string& ref) {
    return locked([=, this] {
      InstallManifest m;
      m.AgentID = id;
      m.Ref = ref;
      m.Version = "2.0";
      return writeManifest(base::JoinPath(home_->agents(), idOf(i)), m).has_value();
    });
  };
  struct Change {
    std::string what;
    std::function<bool()> make;
    std::vector<std::pair<std::string, std::string>> want;  // reference, folder ("" = not found)
  };
  std::vector<Change> changes = {
      {"an upgrade", rewrite(20, idOf(20), "acme/agent-20"), {{"acme/agent-20", "ag020"}}},
      {"an upgrade that renames",
       rewrite(21, idOf(21), "acme/renamed"),
       {{"acme/renamed", "ag021"}, {"acme/agent-21", ""}, {"renamed", "ag021"}}},
      {"an install",
       locked([&] {
         InstallManifest m;
         m.AgentID = "c1";
         m.Ref = "cy/new";
         m.Version = "0.1";
         std::string dir = base::JoinPath(home_->agents(), "c1");
         return base::MkdirAll(dir, 0700).has_value() && writeManifest(dir, m).has_value();
       }),
       {{"cy/new", "c1"}, {"new", "c1"}}},
      {"a removal",
       locked([&] { return base::RemoveAll(base::JoinPath(home_->agents(), idOf(30))).has_value(); }),
       {{"acme/agent-30", ""}, {"ag030", ""}}},
      {"an id that another folder's name matches", rewrite(32, "agent-1", "zed/other"), {{"agent-1", "ag032"}}},
      // Without the lock: a folder added or removed moves the agents
      // folder's stamp.
      {"a folder copied in by hand",
       [&] {
         InstallManifest m;
         m.AgentID = "h1";
         m.Ref = "hand/made";
         m.Version = "1";
         std::string dir = base::JoinPath(home_->agents(), "h1");
         return base::MkdirAll(dir, 0700).has_value() && writeManifest(dir, m).has_value();
       },
       {{"hand/made", "h1"}}},
      {"a folder deleted by hand",
       [&] { return base::RemoveAll(base::JoinPath(home_->agents(), idOf(33))).has_value(); },
       {{"acme/agent-33", ""}}},
      {"the index itself damaged",
       [&] { return base::WriteFile(base::JoinPath(home_->agents(), ".index/refs"), "nonsense", 0600).has_value(); },
       {{"acme/agent-7", "ag007"}, {"bob/echo", "b1"}}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(indexSettled("acme/agent-0"));
    ASSERT_TRUE(inAnotherProcess(c.make));
    uint64_t takes = snapshotTakes();
    for (const auto& [ref, id] : c.want) {
      SCOPED_TRACE(ref);
      auto r = ResolveInstalled(ref);
      if (id.empty()) {
        EXPECT_FALSE(r.has_value()) << r->Manifest.AgentID;
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->Dir, base::JoinPath(home_->agents(), id));
      }
    }
    if (c.what != "the index itself damaged") {
      EXPECT_GT(snapshotTakes(), takes) << "the change went unnoticed";
    }
    // A process just started, starting from the index, sees it too.
    EXPECT_TRUE(inAnotherProcess([&] {
      forgetProcessSnapshot();
      for (const auto& [ref, id] : c.want) {
        auto r = ResolveInstalled(ref);
        if (r.has_value() == id.empty() || (r && r->Dir != base::JoinPath(home_->agents(), id))) return false;
      }
      return true;
    }));
  }

  // A record edited by hand, in place, its size and time kept, and no
  // lock taken: the answer's own record is always read, so the old
  // reference no longer answers at once, and the new one does once the
  // records that each lookup looks at reach it.
  ASSERT_TRUE(indexSettled("acme/agent-0"));
  ASSERT_TRUE(inAnotherProcess([&] {
    struct stat st {};
    if (::stat(record(idOf(22)).c_str(), &st) != 0) return false;
    auto text = base::ReadFile(record(idOf(22)));
    if (!text) return false;
    std::string edited = *text;
    size_t at = edited.find("acme/agent-22");
    if (at == std::string::npos) return false;
    edited.replace(at, 13, "acme/agent-XY");
    if (!base::WriteFile(record(idOf(22)), edited, 0600)) return false;
    timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, record(idOf(22)).c_str(), times, 0) == 0;
  }));
  EXPECT_FALSE(ResolveInstalled("acme/agent-22").has_value());
  int lookups = 1;
  while (lookups < 200 && !ResolveInstalled("acme/agent-XY").has_value()) {
    lookups++;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LT(lookups, 200);
  auto r = ResolveInstalled("acme/agent-XY");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Dir, base::JoinPath(home_->agents(), idOf(22)));

  // An index whose stamps still hold but whose references were swapped
  // (planted, or damaged in place) answers no lookup wrongly: the
  // answer's record gives it away, and it is written again.
  std::string index = base::JoinPath(home_->agents(), ".index/refs");
  ASSERT_TRUE(indexSettled("acme/agent-0"));
  std::string text = ReadAll(index);
  std::string swapped = text;
  for (auto [from, to] : {std::pair{"\tacme/agent-3\t", "\tacme/agent-X\t"},
                          {"\tacme/agent-4\t", "\tacme/agent-3\t"},
                          {"\tacme/agent-X\t", "\tacme/agent-4\t"}}) {
    size_t at = swapped.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    swapped.replace(at, std::string_view(from).size(), to);
  }
  ASSERT_TRUE(base::WriteFile(index, swapped, 0600).has_value());
  auto freshLookup = [&](const std::string& ref, const std::string& id) {
    return inAnotherProcess([=, this] {
      forgetProcessSnapshot();
      auto r = ResolveInstalled(ref);
      return r && r->Dir == base::JoinPath(home_->agents(), id);
    });
  };
  EXPECT_TRUE(freshLookup("acme/agent-3", "ag003"));
  EXPECT_TRUE(freshLookup("acme/agent-4", "ag004"));
  EXPECT_NE(ReadAll(index), swapped);

  // The listing of records alone agrees with the full list.
  auto records = ListInstallRecords().value();
  auto full = ListInstalled().value();
  ASSERT_EQ(records.size(), full.size());
  for (size_t i = 0; i < full.size(); i++) {
    EXPECT_EQ(records[i].Manifest, full[i].Manifest);
    EXPECT_EQ(records[i].Dir, full[i].Dir);
  }
}

// Installs, upgrades and removals made through the library by another
// process are seen by this one's very next list and lookup, with no wait.
TEST_F(LibraryTest, ChangesByAnotherProcessAreSeenByTheNextListAndLookup) {
  addEcho("1.0.0");
  ASSERT_TRUE(Install(bg, anonymous(), "bob/echo").has_value());
  auto version = [](std::string_view ref) {
    auto a = ResolveInstalled(ref);
    return a ? a->Manifest.Version : a.error().message();
  };
  auto refs = [] {
    std::string out;
    InstalledList list = ListInstalledShared().value();
    for (const auto& a : list) out += a.Manifest.Ref + "@" + a.Manifest.Version + ";";
    return out;
  };
  struct Step {
    std::string what;
    std::function<void()> publish;
    std::function<bool()> change;  // in the other process
    std::string list, echo;        // what this one lists, and resolves "bob/echo" to
  } steps[] = {
      {"an upgrade", [&] { addEcho("1.1.0"); }, [&] { return Install(bg, anonymous(), "bob/echo").has_value(); },
       "bob/echo@1.1.0;", "1.1.0"},
      {"an install",
       [&] {
         store().AddAgent({{"agent_id", "ag2"},
                           {"owner", "amy"},
                           {"slug", "sum"},
                           {"version", "0.1"},
                           {"files", {{"main.py", "# sum\n"}}}});
       },
       [&] { return Install(bg, anonymous(), "amy/sum").has_value(); }, "bob/echo@1.1.0;amy/sum@0.1;", "1.1.0"},
      {"a removal", [] {}, [] { return Remove("bob/echo").has_value(); }, "amy/sum@0.1;",
       "qel: no installed agent matches \"bob/echo\".\nInstalled:\n  amy/sum  0.1"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.publish();
    ASSERT_TRUE(listIsKept());
    (void)version("bob/echo");
    uint64_t takes = snapshotTakes();
    ASSERT_TRUE(inAnotherProcess(step.change));
    EXPECT_EQ(refs(), step.list);
    EXPECT_EQ(version("bob/echo"), step.echo);
    EXPECT_GT(snapshotTakes(), takes);
  }
}

// A change killed between its commit and its release leaves the lock
// file marked: no snapshot answers until the next holder of the lock has
// been, so the committed change is seen at once and stays seen.
TEST_F(LibraryTest, AChangeKilledUnderTheLockIsSeenAtOnce) {
  addEcho("1.0.0");
  auto res = Install(bg, anonymous(), "bob/echo");
  ASSERT_TRUE(res.has_value());
  ASSERT_TRUE(listIsKept());
  ASSERT_EQ(ListInstalled().value().front().Manifest.Version, "1.0.0");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = libraryLock::Acquire(false);
    InstallManifest m = res->Manifest;
    m.Version = "1.0.1";
    bool ok = lock.has_value() && writeManifest(res->Dir, m).has_value();
    ::_exit(ok ? 0 : 1);  // killed: the lock is never released as it should be
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ListInstalled().value().front().Manifest.Version, "1.0.1");
  EXPECT_EQ(ResolveInstalled("bob/echo").value().Manifest.Version, "1.0.1");
  struct stat st {};
  ASSERT_EQ(::stat(base::JoinPath(home().agents(), ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);
  // While marked, every list looks again, also once the lock file's stamp
  // has long settled.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kStampTick / 1'000'000);
  int lists = 0;
  while (std::chrono::steady_clock::now() < until || lists < 2) {
    uint64_t takes = snapshotTakes();
    (void)ListInstalled();
    ASSERT_EQ(snapshotTakes(), takes + 1) << "list " << lists;
    lists++;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The next holder clears the mark, and lists are kept again.
  ASSERT_TRUE(libraryLock::Acquire(false).has_value());
  ASSERT_EQ(::stat(base::JoinPath(home().agents(), ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(listIsKept());
}

// A link in place of an agent's record is no record: the folder is
// neither listed nor resolved (by the list, a lookup or the records alone),
// and the lock holder leaves it be.
TEST_F(ResolveTest, ALinkedRecordIsNoRecord) {
  install("a1", "a1", "alice/echo");
  std::string linked = base::JoinPath(home_->agents(), "b1");
  ASSERT_TRUE(base::MkdirAll(linked, 0700).has_value());
  ASSERT_EQ(::symlink(base::JoinPath(home_->agents(), "a1/install.json").c_str(),
                      base::JoinPath(linked, "install.json").c_str()),
            0);
  // A copy of a1's record elsewhere, which b1's link names instead.
  testsupport::TempDir outside("qel-outside-");
  InstallManifest m;
  m.AgentID = "b1";
  m.Ref = "bob/linked";
  m.Version = "1";
  ASSERT_TRUE(writeManifest(outside.path(), m).has_value());
  std::string linked2 = base::JoinPath(home_->agents(), "b2");
  ASSERT_TRUE(base::MkdirAll(linked2, 0700).has_value());
  ASSERT_EQ(::symlink(base::JoinPath(outside.path(), "install.json").c_str(),
                      base::JoinPath(linked2, "install.json").c_str()),
            0);
  for (int round = 0; round < 2; round++) {  // read afresh, then from the kept snapshot
    SCOPED_TRACE(round);
    EXPECT_EQ(listed(), std::vector<std::string>{"alice/echo@1.0"});
    EXPECT_EQ(ListInstallRecords().value().size(), 1u);
    EXPECT_EQ(ResolveInstalled("alice/echo").value().Dir, base::JoinPath(home_->agents(), "a1"));
    EXPECT_FALSE(ResolveInstalled("bob/linked").has_value());
    EXPECT_FALSE(ResolveInstalled("b1").has_value());
    ASSERT_TRUE(listIsKept());
  }
  EXPECT_TRUE(inAnotherProcess([] {
    forgetProcessSnapshot();
    return ResolveInstalled("alice/echo").has_value() && !ResolveInstalled("bob/linked").has_value();
  }));
  ASSERT_TRUE(libraryLock::Acquire(false).has_value());
  EXPECT_TRUE(base::PathExists(base::JoinPath(linked2, "install.json")));
  EXPECT_TRUE(base::PathExists(base::JoinPath(linked, "install.json")));
}

// Until the library's files are older than its stamps' tick, so that a
// snapshot taken now answers for as long as nothing moves (bounded).
void waitSettled() {
  int64_t until = realNow() + 2 * kStampTick;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (realNow() <= until && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(ResolveTest, ARecordThatCouldNotBeReadForAMomentIsReadAgain) {
  install("a1", "a1", "alice/echo");
  install("b1", "b1", "bob/echo");
  waitSettled();
  // Another process holds a lease on b1's record: an open that would
  // wait for it fails at once, as one past the open-file limit does.
  const std::string record = base::JoinPath(home_->agents(), "b1/install.json");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::signal(SIGIO, SIG_IGN);  // told of the reader's open
    ::close(ready[0]);
    ::close(release[1]);
    int fd = ::open(record.c_str(), O_RDWR | O_CLOEXEC);
    char ok = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // Until the test lets go (its end of the pipe closes), at most 30 s.
    pollfd p{release[0], POLLIN, 0};
    (void)::poll(&p, 1, 30'000);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');
  struct stat before {};
  ASSERT_EQ(::stat(record.c_str(), &before), 0);
  forgetProcessSnapshot();
  EXPECT_TRUE(ResolveInstalled("alice/echo").has_value());  // b1's record unread
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  struct stat after {};
  ASSERT_EQ(::stat(record.c_str(), &after), 0);
  ASSERT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);  // nothing moved

  // Once it can be read, b1 is there for this process, for its kept list
  // and for another process, which finds no index that leaves it out.
  auto here = ResolveInstalled("bob/echo");
  EXPECT_TRUE(here.has_value()) << here.error().message();
  EXPECT_EQ(listed(), (std::vector<std::string>{"alice/echo@1.0", "bob/echo@1.0"}));
  EXPECT_TRUE(inAnotherProcess([] {
    forgetProcessSnapshot();
    return ResolveInstalled("bob/echo").has_value() && ResolveInstalled("b1").has_value();
  }));
}

TEST_F(ResolveTest, AnIndexWhoseNewestTimeIsAtItsLimitVouchesForNothing) {
  install("a1", "a1", "alice/echo");
  ASSERT_TRUE(indexSettled("alice/echo"));
  const std::string index = base::JoinPath(home_->agents(), ".index/refs");
  const std::string text = ReadAll(index);
  // The header's taken-at and newest fields, the second and third.
  size_t first = text.find('\t'), second = text.find('\t', first + 1), third = text.find('\t', second + 1);
  ASSERT_NE(third, std::string::npos) << text;
  const std::string takenAt = text.substr(first + 1, second - first - 1);
  for (const char* newest : {"9223372036854775807", "9223372036854775700"}) {
    SCOPED_TRACE(newest);
    std::string planted = text.substr(0, first + 1) + takenAt + "\t" + newest + text.substr(third);
    ASSERT_TRUE(base::WriteFile(index, planted, 0600).has_value());
    // A folder changed after the index was taken would be as new as this:
    // the index is read again from the disk rather than trusted.
    EXPECT_TRUE(inAnotherProcess([] {
      forgetProcessSnapshot();
      uint64_t takes = snapshotTakes();
      return ResolveInstalled("alice/echo").has_value() && snapshotTakes() == takes + 1;
    }));
  }
}

TEST_F(ResolveTest, AnIndexOfEmptyLinesCostsNoMemoryOutOfProportion) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  install("a1", "a1", "alice/echo");
  ASSERT_TRUE(indexSettled("alice/echo"));
  // A valid header, then line ends up to the index's size limit.
  const std::string index = base::JoinPath(home_->agents(), ".index/refs");
  std::string text = "orvel-library-index 3\t1\t0\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\n";
  text.append((16 << 20) - text.size(), '\n');
  ASSERT_TRUE(base::WriteFile(index, text, 0600).has_value());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The process as it is, and 256 MiB more: 16 times the file.
    long pages = 0;
    if (FILE* f = ::fopen("/proc/self/statm", "r")) {
      if (::fscanf(f, "%ld", &pages) != 1) pages = 0;
      ::fclose(f);
    }
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (256u << 20);
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(2);
    forgetProcessSnapshot();
    try {
      ::_exit(ResolveInstalled("alice/echo").has_value() ? 0 : 1);
    } catch (const std::bad_alloc&) {
      ::_exit(3);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not found, 2: no limit set, 3: out of memory";
}

TEST_F(ResolveTest, AnIndexWriteKilledBeforeItsRenameIsCleanedByALaterIndexWrite) {
  install("a1", "a1", "alice/echo");
  ASSERT_TRUE(indexSettled("alice/echo"));
  // What a process killed between its index write and its rename leaves,
  // and a write of another process that is still in progress.
  const std::string dir = base::JoinPath(home_->agents(), ".index");
  const std::string dead = base::JoinPath(dir, ".refs.tmp-0dead"), live = base::JoinPath(dir, ".refs.tmp-11ve");
  ASSERT_TRUE(base::WriteFile(dead, "orvel-library-index 3\thalf", 0600).has_value());
  ASSERT_TRUE(base::WriteFile(live, "orvel-library-index 3\thalf", 0600).has_value());
  timespec aged[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dead.c_str(), aged, 0), 0);

  // A change to the library, then a lookup that writes the index again,
  // with no install or removal (and so no holder of the library's lock).
  install("b1", "b1", "bob/echo");
  EXPECT_TRUE(inAnotherProcess([] {
    forgetProcessSnapshot();
    return ResolveInstalled("bob/echo").has_value();
  }));
  EXPECT_NE(ReadAll(base::JoinPath(dir, "refs")).find("\tbob/echo\t"), std::string::npos);
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{".refs.tmp-11ve", "refs"}));
}

TEST(InstallManifestTest, NamesAndRecord) {
  struct Case {
    std::string ref, owner, name;
  };
  for (const auto& c : std::vector<Case>{
           {"bob/echo", "bob", "echo"}, {"echo", "", "echo"}, {"a/b/c", "a", "c"}, {"/x", "", "x"}, {"x/", "x", ""}}) {
    InstallManifest m;
    m.Ref = c.ref;
    EXPECT_EQ(m.Owner(), c.owner) << c.ref;
    EXPECT_EQ(m.Name(), c.name) << c.ref;
  }

  // Every field round-trips, and the shared fields appear only when set.
  InstallManifest full{"id", "o/n", "1", "d", "c", "ff", 3, true, 42, "shared", "a@b.c", "al", true, true};
  auto back = decodeInstallManifest(encodeInstallManifest(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
  InstallManifest plain{.AgentID = "id", .Ref = "o/n"};
  EXPECT_EQ(encodeInstallManifest(plain),
            "{\n  \"agent_id\": \"id\",\n  \"ref\": \"o/n\",\n  \"version\": \"\",\n  \"bundle_sha256\": \"\",\n"
            "  \"file_count\": 0,\n  \"has_requirements\": false,\n  \"installed_at\": 0\n}\n");
  EXPECT_FALSE(decodeInstallManifest("[]").has_value());
  EXPECT_FALSE(decodeInstallManifest("{\"trust_ack\": \"yes\"}").has_value());
}

TEST(WriteFileAtomicTest, FailureKeepsTheTarget) {
  testsupport::TempDir dir("qel-atomic-");
  std::string target = dir.file("file");
  ASSERT_TRUE(writeFileAtomic(target, "one", 0644).has_value());
  ASSERT_TRUE(writeFileAtomic(target, "two", 0600).has_value());
  EXPECT_EQ(ReadAll(target), "two");
  EXPECT_EQ(ModeOf(target), 0600u);
  // A folder in the way: the rename fails, the folder and its content stay,
  // and no temporary file is left.
  std::string blocked = dir.file("blocked");
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(blocked, "inner"), 0700).has_value());
  EXPECT_FALSE(writeFileAtomic(blocked, "x", 0600).has_value());
  EXPECT_TRUE(base::IsDir(base::JoinPath(blocked, "inner")));
  // The folder must exist.
  EXPECT_FALSE(writeFileAtomic(dir.file("missing/file"), "x", 0600).has_value());
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"blocked", "file"}));
}

}  // namespace
}  // namespace qel
