#include "qel/update/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/filelock.h"
#include "base/files.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/testserver.h"
#include "platform/process.h"
#include "platform/release_target.h"
#include "qel/update/update_internal.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qel {
namespace {

using httpclient::testing::RawServer;
using httpclient::testing::TestServer;
using testsupport::ModeOf;
using testsupport::ReadAll;

// A local store that serves whatever reply each path was given and counts
// the requests per path.
class ReleaseServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;
  };

  ReleaseServer() {
    srv_->Get("[\\s\\S]*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      hits_[req.path]++;
      last_headers_ = req.headers;
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain");
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      res.set_content(it->second.body, "application/octet-stream");
    });
    srv_.Start();
  }

  void Set(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(r);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  int TotalHits() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [k, v] : hits_) n += v;
    return n;
  }
  std::string LastHeader(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = last_headers_.find(name);
    return it == last_headers_.end() ? "<absent>" : it->second;
  }
  std::string URL(std::string_view path = "") const { return srv_.URL(path); }

 private:
  TestServer srv_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  httplib::Headers last_headers_;
};

std::string manifestJSON(std::string_view baseURL = "") {
  std::string base = baseURL.empty() ? "" : fmt::format(R"("base_url": "{}",)", baseURL);
  return fmt::format(R"({{"schema": 1, "generated_at": "2025-05-01T00:00:00Z", {}
    "releases": [{{"version": "1.4.0", "channel": "stable", "published_at": "2025-05-01T00:00:00Z",
                   "assets": [{{"os": "{}", "arch": "{}", "file": "orvel", "path": "builds/orvel", "sha256": "00"}}]}}]}})",
                     base, platform::ReleaseOS(), platform::ReleaseArch());
}

TEST(FetchReleaseManifest, BlankAddressSendsNothing) {
  for (const char* addr : {"", "   ", "///", " \t/ ", "\n"}) {
    auto got = FetchReleaseManifest(base::Context::Background(), addr);
    ASSERT_FALSE(got) << base::Quote(addr);
    EXPECT_EQ(got.error().message(), "qel: no API base URL configured (run `orvel login --url ...`)");
  }
}

TEST(FetchReleaseManifest, DownloadBaseFromTheStoreAddressOrBaseURL) {
  ReleaseServer srv;
  srv.Set("/download/manifest.json", {200, manifestJSON()});
  auto got = FetchReleaseManifest(base::Context::Background(), "  " + srv.URL("//") + " ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->DownloadBase, srv.URL("/download"));
  ASSERT_EQ(got->Manifest.Releases.size(), 1u);
  EXPECT_EQ(got->Manifest.Releases[0].Version, "1.4.0");
  EXPECT_EQ(srv.LastHeader("Accept"), "application/json");
  EXPECT_EQ(srv.LastHeader("Authorization"), "<absent>");

  srv.Set("/download/manifest.json", {200, manifestJSON(" https://cdn.example.test/orvel// ")});
  got = FetchReleaseManifest(base::Context::Background(), srv.URL());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->DownloadBase, "https://cdn.example.test/orvel");
}

TEST(FetchReleaseManifest, DownloadBaseFollowsARedirect) {
  ReleaseServer srv;
  srv.Set("/old/download/manifest.json", {302, "", "/new/download/manifest.json"});
  srv.Set("/new/download/manifest.json", {200, manifestJSON()});
  auto got = FetchReleaseManifest(base::Context::Background(), srv.URL("/old"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->DownloadBase, srv.URL("/new/download"));
  EXPECT_EQ(srv.Hits("/old/download/manifest.json"), 1);
  EXPECT_EQ(srv.Hits("/new/download/manifest.json"), 1);
}

TEST(FetchReleaseManifest, ReadsAtMostOneMiB) {
  ReleaseServer srv;
  std::string doc = manifestJSON();
  // Padded with trailing white space to exactly the limit: still read whole.
  std::string exact = doc + std::string(static_cast<size_t>(MaxReleaseManifestBytes) - doc.size(), ' ');
  srv.Set("/download/manifest.json", {200, exact});
  auto got = FetchReleaseManifest(base::Context::Background(), srv.URL());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Manifest.Releases.size(), 1u);

  // One byte more of real content: the cut text fails to decode.
  std::string padded =
      R"({"pad": ")" + std::string(static_cast<size_t>(MaxReleaseManifestBytes), 'x') + R"(", "releases": []})";
  srv.Set("/download/manifest.json", {200, padded});
  got = FetchReleaseManifest(base::Context::Background(), srv.URL());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "qel: decode release manifest: ")) << got.error().message();
}

TEST(FetchReleaseManifest, StatusesAndBrokenReplies) {
  ReleaseServer srv;
  struct Case {
    int status;
    std::string body;
    std::string want;  // the whole message, or its beginning when it ends with ": "
  } cases[] = {
      {404, "", "qel: no releases published yet (the control plane has no download manifest)"},
      {500, "oops", "qel: release manifest returned 500"},
      {204, "", "qel: decode release manifest: "},
      {200, "<html>", "qel: decode release manifest: "},
      {200, R"({"releases": {"version": "1.0.0"}})", "qel: decode release manifest: "},
  };
  for (const auto& c : cases) {
    srv.Set("/download/manifest.json", {c.status, c.body});
    auto got = FetchReleaseManifest(base::Context::Background(), srv.URL());
    ASSERT_FALSE(got) << c.status << " " << c.body;
    if (base::HasSuffix(c.want, ": ")) {
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.want)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // No manifest route at all: the server's own 404.
  auto got = FetchReleaseManifest(base::Context::Background(), srv.URL("/elsewhere"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "qel: no releases published yet (the control plane has no download manifest)");
}

TEST(FetchReleaseManifest, TransportFailures) {
  // A reply cut short inside its body.
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"releases\": [");
  auto got = FetchReleaseManifest(base::Context::Background(), cut.URL(""));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "qel: read release manifest: ")) << got.error().message();

  got = FetchReleaseManifest(base::Context::Background(), "ftp://127.0.0.1:1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "qel: fetch release manifest: ")) << got.error().message();

  got = FetchReleaseManifest(base::Context::Background(), "http://127.0.0.1:99999");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "qel: build manifest request: ")) << got.error().message();
}

// The note of a folder where an update staged a copy: its lines, or
// nullopt when there is none.
std::optional<std::string> stagingNoteOf(const std::string& home) {
  auto text =
      base::ReadFileLimit(base::JoinPath(home, std::string(kStagingNoteName)), 1 << 20, base::FileKind::kRegular);
  if (!text) return std::nullopt;
  return *text;
}

// A folder holding a small shell script that stands in for the running
// executable, and a store serving one release of a replacement script.
class ApplyUpdateTest : public ::testing::Test {
 protected:
  static constexpr std::string_view oldScript = "#!/bin/sh\necho old build\n";
  static constexpr std::string_view newScript = "#!/bin/sh\necho new build \"$@\"\n";

  void SetUp() override {
    ASSERT_TRUE(base::WriteFile(exe_, oldScript, 0751));
    srv_.Set("/download/builds/orvel-new", {200, std::string(newScript)});
    srv_.Set("/download/builds/orvel-windows.exe", {200, "MZ not for this platform"});
  }

  // A release with a build for another platform first and then ours.
  releases::Release release(std::string sha, int64_t size = 0, std::string path = "builds/orvel-new") {
    releases::Release r;
    r.Version = "1.4.0";
    r.Assets.push_back(
        {"windows", "amd64", "orvel.exe", "builds/orvel-windows.exe", base::Sha256Hex("MZ not for this platform"), 0});
    r.Assets.push_back(
        {platform::ReleaseOS(), platform::ReleaseArch(), "orvel", std::move(path), std::move(sha), size});
    return r;
  }
  std::string goodSHA() const { return base::Sha256Hex(newScript); }
  std::string base() const { return srv_.URL("/download/"); }

  // Names in the folder, sorted.
  std::vector<std::string> entries() const { return testsupport::Entries(dir_); }
  // The executable left exactly as it was, nothing staged beside it.
  void expectUntouched() {
    EXPECT_EQ(ReadAll(exe_), oldScript);
    EXPECT_EQ(ModeOf(exe_), 0751u);
    EXPECT_EQ(entries(), std::vector<std::string>{"orvel"});
  }
  // Runs a program and returns its standard output.
  static std::string run(const std::string& program) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = {"--version"};
    spec.env = platform::CurrentEnviron();
    spec.pipe_stderr = false;
    auto p = platform::Process::Start(std::move(spec));
    if (!p) return "<start: " + p.error().message() + ">";
    std::string out = testsupport::ReadStream((*p)->stdout_fd());
    if (auto s = (*p)->Wait(); !s) return "<wait: " + s.error().message() + ">";
    return out;
  }

  ReleaseServer srv_;
  // Where updates note the folders they stage copies in.
  testsupport::TempHome home_;
  testsupport::TempDir tmp_{"qel-update-test-"};
  std::string dir_ = tmp_.path();
  std::string exe_ = base::JoinPath(dir_, "orvel");
};

TEST_F(ApplyUpdateTest, SwapsInTheBuildForThisPlatform) {
  ASSERT_EQ(run(exe_), "old build\n");
  auto st = ApplyUpdate(base::Context::Background(), base(), exe_, release(goodSHA()));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadAll(exe_), newScript);
  EXPECT_EQ(ModeOf(exe_), 0751u);  // the replaced executable's mode, not a temporary file's 0600
  EXPECT_EQ(run(exe_), "new build --version\n");
  EXPECT_EQ(ReadAll(exe_ + ".old"), oldScript);
  EXPECT_EQ(entries(), (std::vector<std::string>{"orvel", "orvel.old"}));
  EXPECT_EQ(srv_.Hits("/download/builds/orvel-new"), 1);
  EXPECT_EQ(srv_.Hits("/download/builds/orvel-windows.exe"), 0);
}

// The folder is noted in the home before anything is staged in it, and the
// next start's sweep removes the note once the update is done with it; a
// note that cannot be made stops the update before anything is staged.
TEST_F(ApplyUpdateTest, NotesTheFolderForTheNextStart) {
  {
    testsupport::ScopedEnv env;
    env.Set("QEL_HOME", base::JoinPath(dir_, "orvel/home"));
    auto st = ApplyUpdate(base::Context::Background(), base(), exe_, release(goodSHA()));
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::HasPrefix(st.error().message(), "qel: stage update: mkdir " + dir_ + "/orvel"))
        << st.error().message();
    expectUntouched();
  }
  auto st = ApplyUpdate(base::Context::Background(), base(), exe_, release(goodSHA()));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(stagingNoteOf(home_.path()), dir_ + "\n");
  sweepNotedFolders(home_.path());
  EXPECT_FALSE(stagingNoteOf(home_.path()));
  EXPECT_EQ(entries(), (std::vector<std::string>{"orvel", "orvel.old"}));
}

// The caller follows the download against the size the manifest
// declares, else the reply's own length.
TEST_F(ApplyUpdateTest, ReportsHowFarTheDownloadCame) {
  const int64_t size = static_cast<int64_t>(newScript.size());
  for (int64_t declared : {int64_t{0}, size}) {
    SCOPED_TRACE(declared);
    std::vector<std::pair<int64_t, int64_t>> seen;
    auto st = ApplyUpdate(base::Context::Background(), base(), exe_, release(goodSHA(), declared),
                          [&](int64_t got, int64_t total) { seen.emplace_back(got, total); });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::make_pair(size, size));
  }
}

TEST_F(ApplyUpdateTest, DigestComparisonIgnoresLetterCaseOnly) {
  // Upper-case hexadecimal in the manifest still matches.
  auto st = ApplyUpdate(base::Context::Background(), base(), exe_, release(base::AsciiUpper(goodSHA())));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadAll(exe_), newScript);
}

TEST_F(ApplyUpdateTest, WrongDigestChangesNothing) {
  const std::string wrong = base::Sha256Hex("something else");
  for (const std::string& sha : {wrong, " " + goodSHA() + " ", goodSHA().substr(1)}) {
    auto st = ApplyUpdate(base::Context::Background(), base(), exe_, release(sha));
    ASSERT_FALSE(st) << sha;
    EXPECT_EQ(st.error().message(),
              fmt::format("qel: update integrity check failed for orvel (manifest {}, got {}) — nothing was changed",
                          sha, goodSHA()));
    expectUntouched();
  }
}

TEST_F(ApplyUpdateTest, ReplacesALeftoverOldFile) {
  ASSERT_TRUE(base::WriteFile(exe_ + ".old", "stale build from an earlier update", 0755));
  auto st = ApplyUpdate(base::Context::Background(), base(), exe_, release(goodSHA()));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadAll(exe_), newScript);
  EXPECT_EQ(ReadAll(exe_ + ".old"), oldScript);
}

TEST_F(ApplyUpdateTest, BlankChecksumOrNoBuildMakesNoRequest) {
  for (const char* sha : {"", "  ", "\t\n"}) {
    auto st = ApplyUpdate(base::Context::Background(), base(), exe_, release(sha));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "qel: release 1.4.0 asset orvel carries no checksum — refusing to install");
  }
  releases::Release other = release(goodSHA());
  other.Assets.pop_back();  // only the windows build is left
  auto st = ApplyUpdate(base::Context::Background(), base(), exe_, other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("qel: release 1.4.0 has no build for {}/{}", platform::ReleaseOS(), platform::ReleaseArch()));
  EXPECT_EQ(srv_.TotalHits(), 0);
  expectUntouched();
}

TEST_F(ApplyUpdateTest, DownloadIsCappedAtTheDeclaredSize) {
  const int64_t size = static_cast<int64_t>(newScript.size());
  auto st = ApplyUpdate(base::Context::Background(), base(), exe_, release(goodSHA(), size - 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("qel: download orvel is larger than its declared {} bytes — nothing was changed", size - 1));
  EXPECT_TRUE(st.error().Is(httpclient::ErrBodyTooLarge));
  expectUntouched();

  st = ApplyUpdate(base::Context::Background(), base(), exe_, release(goodSHA(), size));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadAll(exe_), newScript);
}

TEST_F(ApplyUpdateTest, FailedDownloadsLeaveNoStagedFile) {
  // Not published.
  auto st = ApplyUpdate(base::Context::Background(), base(), exe_, release(goodSHA(), 0, "builds/missing"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "qel: download orvel returned 404");
  expectUntouched();

  // A body that ends before its declared length, after the staged file
  // was started.
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n#!/bin/sh\necho half");
  st = ApplyUpdate(base::Context::Background(), cut.URL(""), exe_, release(goodSHA()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "qel: write update: ")) << st.error().message();
  expectUntouched();

  // Nothing listening.
  st = ApplyUpdate(base::Context::Background(), "http://127.0.0.1:1", exe_, release(goodSHA()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "qel: download orvel: Get ")) << st.error().message();
  expectUntouched();

  // An executable that is not there cannot be given a staged successor.
  const std::string gone = base::JoinPath(dir_, "missing");
  st = ApplyUpdate(base::Context::Background(), base(), gone, release(goodSHA()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("qel: stage update: stat {}: no such file or directory", gone));
  expectUntouched();
}

// The body of a refused download is never used: it is not taken in, so a
// server that answers an error with an endless page fills neither memory
// nor the time-out, whatever size the manifest declares for the build.
TEST_F(ApplyUpdateTest, AnErrorReplyIsNotReadWhole) {
  constexpr size_t kPage = 128 << 20;
  std::mutex mu;
  std::condition_variable cv;
  size_t sent = 0;
  bool ended = false;
  TestServer errors;
  errors->Get("[\\s\\S]*", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      sent = 0;
      ended = false;
    }
    res.status = 503;
    res.set_content_provider(
        kPage, "text/html",
        [&](size_t offset, size_t, httplib::DataSink& sink) {
          static const std::string chunk(64 << 10, 'x');
          bool ok = sink.write(chunk.data(), std::min(chunk.size(), kPage - offset));
          std::lock_guard lock(mu);
          if (ok) sent = offset + std::min(chunk.size(), kPage - offset);
          return ok;
        },
        [&](bool) {
          std::lock_guard lock(mu);
          ended = true;
          cv.notify_all();
        });
  });
  errors.Start();
  for (int64_t declared : {int64_t{0}, int64_t{1} << 40}) {
    SCOPED_TRACE(declared);
    auto st = ApplyUpdate(base::Context::Background(), errors.URL("/download"), exe_, release(goodSHA(), declared));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "qel: download orvel returned 503");
    expectUntouched();
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended; }));
    // What the system's socket buffers held at most, not the page.
    EXPECT_LT(sent, size_t{32} << 20);
  }
}

// Replaced file operations of the swap: the first `*_fails` calls of each
// fail with its errno, the rest do what the system does.
struct FailingSteps {
  int link_errno = 0, rename_errno = 0;
  int link_fails = 0, rename_fails = 0;
  int links = 0, renames = 0;
  platform::SwapSteps steps() {
    return {[this](const std::string& from, const std::string& to) {
              if (++links <= link_fails) return errno = link_errno, -1;
              return ::link(from.c_str(), to.c_str());
            },
            [this](const std::string& from, const std::string& to) {
              if (++renames <= rename_fails) return errno = rename_errno, -1;
              return ::rename(from.c_str(), to.c_str());
            }};
  }
};

TEST_F(ApplyUpdateTest, FailedInstallRollsBack) {
  // The staged build cannot be renamed in: the executable never changed,
  // and the kept copy goes.
  FailingSteps install{.rename_errno = EACCES, .rename_fails = 1};
  auto st = applyUpdate(base::Context::Background(), base(), exe_, release(goodSHA()), install.steps());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "qel: install update: rename " + dir_ + "/.qel-update-"))
      << st.error().message();
  EXPECT_TRUE(base::HasSuffix(st.error().message(), " " + exe_ + ": permission denied (rolled back)"))
      << st.error().message();
  expectUntouched();
  EXPECT_EQ(run(exe_), "old build\n");

  // Putting the kept copy back fails too: the executable is still the
  // previous build, and the copy stays beside it.
  FailingSteps both{.rename_errno = EACCES, .rename_fails = 2};
  st = applyUpdate(base::Context::Background(), base(), exe_, release(goodSHA()), both.steps());
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  EXPECT_TRUE(base::HasPrefix(msg, "qel: install update failed (rename " + dir_ + "/.qel-update-")) << msg;
  EXPECT_TRUE(base::HasSuffix(msg, fmt::format(": permission denied) AND rollback failed (rename {}.old {}: permission "
                                               "denied) — reinstall from the download page",
                                               exe_, exe_)))
      << msg;
  EXPECT_EQ(ReadAll(exe_), oldScript);
  EXPECT_EQ(run(exe_), "old build\n");
  EXPECT_EQ(ReadAll(exe_ + ".old"), oldScript);
  EXPECT_EQ(entries(), (std::vector<std::string>{"orvel", "orvel.old"}));
  ASSERT_EQ(::unlink((exe_ + ".old").c_str()), 0);

  // The previous build cannot be kept: nothing else happens.
  FailingSteps keep{.link_errno = EACCES, .link_fails = 1};
  st = applyUpdate(base::Context::Background(), base(), exe_, release(goodSHA()), keep.steps());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("qel: move current binary aside: link {} {}.old: permission denied", exe_, exe_));
  EXPECT_EQ(keep.renames, 0);
  expectUntouched();
}

TEST_F(ApplyUpdateTest, TheOldBuildIsKeptByALinkOrElseByACopy) {
  struct stat before;
  ASSERT_EQ(::stat(exe_.c_str(), &before), 0);
  auto st = ApplyUpdate(base::Context::Background(), base(), exe_, release(goodSHA()));
  ASSERT_TRUE(st) << st.error().message();
  // The very file that ran (and may still run) is the one kept.
  struct stat kept;
  ASSERT_EQ(::stat((exe_ + ".old").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, before.st_ino);

  // A file system without hard links: a copy of the same bytes and mode.
  for (int no_links : {EPERM, EXDEV, EOPNOTSUPP}) {
    SCOPED_TRACE(base::ErrnoText(no_links));
    ASSERT_TRUE(base::WriteFile(exe_, oldScript, 0751));
    FailingSteps steps{.link_errno = no_links, .link_fails = 1};
    st = applyUpdate(base::Context::Background(), base(), exe_, release(goodSHA()), steps.steps());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(run(exe_), "new build --version\n");
    EXPECT_EQ(ReadAll(exe_ + ".old"), oldScript);
    EXPECT_EQ(ModeOf(exe_ + ".old"), 0751u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"orvel", "orvel.old"}));
  }
}

TEST_F(ApplyUpdateTest, FetchThenApply) {
  srv_.Set("/download/manifest.json",
           {200, fmt::format(R"({{"releases": [{{"version": "1.4.0", "assets": [
               {{"os": "windows", "arch": "amd64", "file": "orvel.exe", "path": "builds/orvel-windows.exe", "sha256": "{}"}},
               {{"os": "{}", "arch": "{}", "file": "orvel", "path": "builds/orvel-new", "sha256": "{}", "size": {}}}]}}]}})",
                             base::Sha256Hex("MZ not for this platform"), platform::ReleaseOS(),
                             platform::ReleaseArch(), goodSHA(), newScript.size())});
  auto fetched = FetchReleaseManifest(base::Context::Background(), srv_.URL());
  ASSERT_TRUE(fetched) << fetched.error().message();
  auto rel = fetched->Manifest.FindRelease("1.4.0");
  ASSERT_TRUE(rel);
  auto st = ApplyUpdate(base::Context::Background(), fetched->DownloadBase, exe_, *rel);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(run(exe_), "new build --version\n");
}

TEST(CleanupOldBinary, RemovesTheOldCopyAndStagedFilesNoUpdateHolds) {
  testsupport::TempHome home;
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(base::BaseName(*exe), "qel_update_test");
  const std::string dir = base::DirName(*exe);
  ASSERT_TRUE(base::WriteFile(*exe + ".old", "previous build", 0755));
  // One left by an update that was killed, and one an update in another
  // process is writing now; each update noted the folder first, and the
  // one still at work holds its note.
  const std::string left = base::JoinPath(dir, std::string(StagedUpdatePrefix) + "left1");
  const std::string busy = base::JoinPath(dir, std::string(StagedUpdatePrefix) + "busy1");
  {
    auto killed = stagingNote::Take(home.path(), dir);
    ASSERT_TRUE(killed) << killed.error().message();
    ASSERT_TRUE(base::WriteFile(left, "half a build", 0600));
  }
  std::optional<stagingNote> working;
  {
    auto taken = stagingNote::Take(home.path(), dir);
    ASSERT_TRUE(taken) << taken.error().message();
    working.emplace(std::move(*taken));
  }
  ASSERT_TRUE(base::WriteFile(busy, "a build coming in", 0600));
  int busy_fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(base::HoldNew(busy_fd, busy).value_or(false));
  EXPECT_EQ(stagingNoteOf(home.path()), dir + "\n" + dir + "\n");
  CleanupOldBinary();
  EXPECT_FALSE(base::PathExists(*exe + ".old"));
  EXPECT_FALSE(base::PathExists(left));
  EXPECT_TRUE(base::IsRegularFile(busy));
  // The update at work may still leave its copy: the note stays.
  EXPECT_TRUE(stagingNoteOf(home.path()));
  ::close(busy_fd);
  working.reset();
  CleanupOldBinary();
  EXPECT_FALSE(base::PathExists(busy));
  EXPECT_FALSE(stagingNoteOf(home.path()));
  CleanupOldBinary();  // nothing to remove: nothing happens
  EXPECT_TRUE(base::IsRegularFile(*exe));
}

// Without a note no folder is looked at: a file under the staged prefix
// that no update noted stays where it is.
TEST(CleanupOldBinary, LooksOnlyInFoldersAnUpdateNoted) {
  testsupport::TempHome home;
  testsupport::TempDir other{"qel-noted-"};
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  const std::string here = base::JoinPath(base::DirName(*exe), std::string(StagedUpdatePrefix) + "unnoted1");
  const std::string there = base::JoinPath(other.path(), std::string(StagedUpdatePrefix) + "left1");
  ASSERT_TRUE(base::WriteFile(here, "not noted", 0600));
  ASSERT_TRUE(base::WriteFile(there, "half a build", 0600));
  CleanupOldBinary();
  EXPECT_TRUE(base::IsRegularFile(here));
  EXPECT_TRUE(base::IsRegularFile(there));
  // A noted folder is swept whichever executable runs the start, and a
  // line that is no absolute path is passed over.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home.path(), std::string(kStagingNoteName)),
                              "relative/folder\n\n" + other.path() + "\n" + other.path() + "\n" + "/cut-of", 0600));
  CleanupOldBinary();
  EXPECT_FALSE(base::PathExists(there));
  EXPECT_FALSE(stagingNoteOf(home.path()));
  EXPECT_TRUE(base::IsRegularFile(here));
  (void)::unlink(here.c_str());
}

}  // namespace
}  // namespace qel
