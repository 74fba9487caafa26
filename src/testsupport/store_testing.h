// Test helpers: the local test store (tests/teststore/teststore.py) run as
// a child process on 127.0.0.1, its admin API, and a temporary QEL_HOME.
// Included by tests only.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "platform/process.h"
#include "testsupport/env_testing.h"
#include "qel/store/store_client.h"

namespace qel::testing {

// A temporary home folder named by QEL_HOME.
class TempHome {
 public:
  TempHome() {
    auto d = base::MakeTempDir("/tmp", "qel-home-");
    if (!d) throw std::runtime_error(d.error().message());
    root_ = *d;
    env_.Set("QEL_HOME", root_);
    env_.Set("QEL_API_URL", std::nullopt);
  }
  ~TempHome() { (void)base::RemoveAll(root_); }
  const std::string& path() const { return root_; }
  std::string agents() const { return base::JoinPath(root_, "agents"); }

 private:
  std::string root_;
  ScopedEnv env_;
};

// One running test store.
class TestStore {
 public:
  TestStore() {
    std::string script = std::string(ORVEL_SOURCE_DIR) + "/tests/teststore/teststore.py";
    platform::ProcessSpec spec;
    spec.program = "python3";
    spec.args = {script};
    spec.env = platform::CurrentEnviron();
    spec.pipe_stderr = false;
    auto p = platform::Process::Start(std::move(spec));
    if (!p) throw std::runtime_error(p.error().message());
    proc_ = std::move(*p);
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd pfd{proc_->stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 20000) <= 0) throw std::runtime_error("test store did not start");
      char buf[64];
      ssize_t n = ::read(proc_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("test store exited before printing its port");
      line.append(buf, static_cast<size_t>(n));
    }
    port_ = std::stoi(line);
  }
  ~TestStore() {
    proc_->Kill();
    (void)proc_->Wait();
  }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A Client of this store with the given token.
  Client client(std::string token = "") const {
    Client c;
    c.BaseURL = URL();
    c.Token = std::move(token);
    return c;
  }

  base::Json Admin(std::string_view path, const base::Json& body = base::Json::object()) {
    httpclient::Request req;
    req.method = "POST";
    req.url = URL() + std::string(path);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    req.timeout = std::chrono::seconds(10);
    auto resp = httpclient::Do(base::Context::Background(), req);
    if (!resp) throw std::runtime_error(resp.error().message());
    if (resp->status != 200) throw std::runtime_error("admin " + std::string(path) + ": " + resp->body);
    auto doc = base::Parse(resp->body);
    if (!doc) throw std::runtime_error(doc.error().message());
    return *doc;
  }

  void Reset() { Admin("/_admin/reset"); }
  void AddUser(const std::string& token, const std::string& email, const std::string& login) {
    Admin("/_admin/user", {{"token", token}, {"user", {{"user_id", "u-" + login}, {"email", email}, {"login", login}}}});
  }
  // Adds an agent; returns its public record.
  base::Json AddAgent(const base::Json& spec) { return Admin("/_admin/agent", spec); }
  void Fixture(const base::Json& spec) { Admin("/_admin/fixture", spec); }
  // Every store request received (admin calls aside), oldest first.
  std::vector<base::Json> Requests() {
    auto all = Admin("/_admin/requests");
    return std::vector<base::Json>(all.begin(), all.end());
  }
  // The requests whose raw target begins with `prefix`.
  std::vector<base::Json> RequestsTo(std::string_view prefix) {
    std::vector<base::Json> out;
    for (auto& r : Requests()) {
      if (base::HasPrefix(r["target"].get<std::string>(), prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  int port_ = 0;
};

// A test suite with one store for all its tests (emptied before each test,
// with the user "tok-alice" / alice@example.com / alice) and a fresh
// QEL_HOME per test.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { store_ = new TestStore(); }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override {
    store_->Reset();
    store_->AddUser("tok-alice", "alice@example.com", "alice");
    home_ = std::make_unique<TempHome>();
  }
  void TearDown() override { home_.reset(); }
  // Replaces the home folder with a new empty one.
  void freshHome() {
    home_.reset();
    home_ = std::make_unique<TempHome>();
  }

  TestStore& store() { return *store_; }
  Client alice() { return store_->client("tok-alice"); }
  Client anonymous() { return store_->client(""); }
  const TempHome& home() const { return *home_; }

  inline static TestStore* store_ = nullptr;
  std::unique_ptr<TempHome> home_;
};

}  // namespace qel::testing
