// Test helpers: the local test store (tests/teststore/teststore.py) run as
// a child process on 127.0.0.1, its admin API, and a fixture that gives
// each test an emptied store and a fresh home folder. Included by tests
// only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "qel/store/store_client.h"
#include "testsupport/home_testing.h"

namespace testsupport {

// One running test store. The constructor and the admin calls throw when
// the store cannot be reached or refuses.
class TestStore {
 public:
  TestStore();
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A Client of this store with the given token.
  qel::Client client(std::string token = "") const;

  // POSTs `body` to an admin route and returns the decoded answer.
  base::Json Admin(std::string_view path, const base::Json& body = base::Json::object());

  void Reset() { Admin("/_admin/reset"); }
  void AddUser(const std::string& token, const std::string& email, const std::string& login);
  // Adds an agent; returns its public record.
  base::Json AddAgent(const base::Json& spec) { return Admin("/_admin/agent", spec); }
  void Fixture(const base::Json& spec) { Admin("/_admin/fixture", spec); }
  // Every store request received (admin calls aside), oldest first.
  std::vector<base::Json> Requests();
  // The requests whose raw target begins with `prefix`.
  std::vector<base::Json> RequestsTo(std::string_view prefix);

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
  qel::Client alice() { return store_->client("tok-alice"); }
  // alice's sign-in as config.json saves it.
  qel::Config aliceSignIn() { return qel::Config{store_->URL(), "tok-alice", "alice@example.com"}; }
  qel::Client anonymous() { return store_->client(""); }
  const TempHome& home() const { return *home_; }

  inline static TestStore* store_ = nullptr;
  std::unique_ptr<TempHome> home_;
};

}  // namespace testsupport
