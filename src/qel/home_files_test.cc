// The files kept under the home folder, each replaced by something hostile
// (a FIFO with no writer, a link to an endless device, a file past its
// limit): every read that meets one ends at once with a clear outcome and
// changes nothing in the home folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>

#include "base/crypto.h"
#include "base/files.h"
#include "bundlestore/bundlestore.h"
#include "qel/home/config.h"
#include "qel/library/library.h"
#include "qel/library/library_testing.h"
#include "qel/qel.h"
#include "qel/store/store_client.h"
#include "qel/studio/studio.h"
#include "qel/studio/studio_testing.h"
#include "testsupport/home_testing.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// Every entry under a folder, links and FIFOs included, without following
// links: what a "nothing changed" check compares.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto& e = *it;
    // The library's reference index is its own bookkeeping, which lookups
    // bring up to date.
    if (e.path().filename() == ".index" && e.path().parent_path().filename() == "agents") {
      it.disable_recursion_pending();
      continue;
    }
    std::string p = e.path().string();
    auto st = e.symlink_status();
    if (fs::is_symlink(st)) {
      out[p] = "link to " + fs::read_symlink(e.path()).string();
    } else if (fs::is_regular_file(st)) {
      auto text = base::ReadFileLimit(p, 16 << 20, base::FileKind::kRegularNoLink);
      out[p] = text ? "file " + base::Sha256Hex(*text) : "unreadable";
    } else {
      out[p] = fs::is_directory(st) ? "folder" : "other";
    }
  }
  return out;
}

enum class Hostile { kFifo, kLinkToZero, kOversize };

class HomeFilesTest : public ::testing::Test {
 protected:
  // A signed-in home with one installed agent and an empty Studio list.
  void makeHome() {
    home_.reset();  // puts QEL_HOME back before the next one is set
    home_ = std::make_unique<testsupport::TempHome>();
    Config cfg;
    cfg.APIBaseURL = "http://127.0.0.1:9";
    cfg.Token = "tok";
    ASSERT_TRUE(cfg.Save());
    std::string dir = base::JoinPath(home_->agents(), "ag1");
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    auto bundle = bundlestore::PackFiles({{"main.py", "def run(inputs):\n    return {'echo': inputs}\n"}});
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(base::WriteFile(base::JoinPath(dir, "bundle.tar.gz"), *bundle, 0600));
    InstallManifest m;
    m.AgentID = "ag1";
    m.Ref = "bob/echo";
    m.Version = "1.0";
    m.BundleSHA256 = base::Sha256Hex(*bundle);  // a run checks the bundle against it
    ASSERT_TRUE(writeManifest(dir, m));
    auto spec = combineSpec(R"({"type":"object","properties":{"text":{"type":"string"}}})", "");
    ASSERT_TRUE(spec);
    ASSERT_TRUE(base::WriteFile(base::JoinPath(dir, "agent_manifest.json"), *spec + "\n", 0600));
    auto studio = StudioRoot();
    ASSERT_TRUE(studio);
    ASSERT_TRUE(writeStudioIndex(*studio, {}));
  }

  void makeHostile(const std::string& path, Hostile kind, int64_t limit) {
    ASSERT_EQ(::unlink(path.c_str()), 0) << path;
    switch (kind) {
      case Hostile::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Hostile::kLinkToZero:
        ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
        break;
      case Hostile::kOversize: {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, limit + 1), 0);  // sparse: cheap at any size
        ::close(fd);
        break;
      }
    }
  }

  std::unique_ptr<testsupport::TempHome> home_;
};

// Runs `outcome` on its own thread, so that a read blocked on the FIFO
// fails the test instead of hanging it.
std::string bounded(const std::string& fifo, const std::function<std::string()>& outcome) {
  auto f = std::async(std::launch::async, outcome);
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << fifo;
    // A writer that comes and goes lets a blocked open return; the read
    // then sees the end of the data.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    f.wait();
  }
  return f.get();
}

TEST_F(HomeFilesTest, HostileFilesGiveAClearOutcomeAndChangeNothing) {
  const base::Context bg = base::Context::Background();
  auto listed = [] {
    auto list = ListInstalled();
    if (!list) return list.error().message();
    std::string out;
    for (const auto& a : *list) out += a.Manifest.Ref + (a.Spec ? " with spec" : " without spec") + ";";
    return out;
  };
  struct Case {
    std::string file;  // under the home folder
    int64_t limit;
    std::function<std::string()> outcome;
    std::string normal;
    // The outcome with the hostile file; "{why}" stands for the reason the
    // read gave ("<path> is not a regular file", or its size and limit).
    std::string hostile;
  } cases[] = {
      {"config.json", 1 << 20,
       [] {
         auto c = Load();
         return c ? "token " + c->Token : c.error().message();
       },
       "token tok", "qel: read config: {why}"},
      {"config.json", 1 << 20, [] { return "token " + LoadOrDefault().Token; }, "token tok", "token "},
      {"agents/ag1/install.json", 1 << 20, listed, "bob/echo with spec;", ""},
      {"agents/ag1/agent_manifest.json", 1 << 20, listed, "bob/echo with spec;", "bob/echo without spec;"},
      {"agents/ag1/bundle.tar.gz", MaxBundleBytes,
       [&] {
         RunOptions opts;
         opts.SkipDeps = true;
         opts.Python = "python3";
         auto r = qel::Run(bg, "bob/echo", opts);
         return r ? std::string(r->OK ? "ran" : "agent failed") : r.error().message();
       },
       "ran", "qel: read installed bundle: {why}"},
      {"studio/.opened.json", 1 << 20,
       [] {
         auto projects = ListStudioProjects();
         return projects ? std::to_string(projects->size()) + " projects" : projects.error().message();
       },
       "0 projects", "qel: read opened folders: {why}"},
  };
  for (const auto& c : cases) {
    for (Hostile kind : {Hostile::kFifo, Hostile::kLinkToZero, Hostile::kOversize}) {
      SCOPED_TRACE(c.file + " as hostile kind " + std::to_string(static_cast<int>(kind)));
      makeHome();
      std::string path = base::JoinPath(home_->path(), c.file);
      ASSERT_EQ(c.outcome(), c.normal);
      makeHostile(path, kind, c.limit);
      auto before = snapshot(home_->path());
      std::string why = kind == Hostile::kOversize
                            ? fmt::format("{} is {} bytes, over the limit of {}", path, c.limit + 1, c.limit)
                            : path + " is not a regular file";
      std::string want = c.hostile;
      if (auto at = want.find("{why}"); at != std::string::npos) want.replace(at, 5, why);
      EXPECT_EQ(bounded(path, c.outcome), want);
      EXPECT_EQ(snapshot(home_->path()), before);
    }
  }
}

}  // namespace
}  // namespace qel
