#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/testserver.h"
#include "qel/vault/endpoints.h"
#include "qel/vault/endpoints_internal.h"

namespace qel {
namespace {

using Ids = std::vector<std::string>;

// A model server of ours: GET <prefix>/models in a few shapes, keeping
// every request it saw.
class PingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto models = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(R"({"object":"list","data":[{"id":"  llama3 "},{"id":""},{"id":"qwen2.5"},)"
                      R"({"id":" \t"},{"object":"model"},{"id":"phi"}]})",
                      "application/json");
    };
    srv_->Get("/v1/models", models);
    srv_->Get("/html/models", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("<html><body>It works!</body></html>", "text/html");
    });
    srv_->Get("/denied/models", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 401;
      res.set_content(R"({"error":"bad key"})", "application/json");
    });
    srv_->Get("/big/models", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(R"({"data":[{"id":"hidden"}],"pad":")" + std::string(kPingMaxBody, 'x') + "\"}",
                      "application/json");
    });
    srv_->Get("/slow/models", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
      res.set_content(R"({"data":[{"id":"late"}]})", "application/json");
    });
    srv_.Start();
  }
  void TearDown() override { release(); }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back(req.path + " " + (req.has_header("Authorization") ? req.get_header_value("Authorization") : "-"));
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string url(std::string_view path) const { return srv_.URL(path); }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> seen_;
  httpclient::testing::TestServer srv_;
};

TEST_F(PingTest, ListsTrimmedIdsWhateverTheTrailingSlashes) {
  auto ctx = base::Context::Background();
  for (std::string base : {url("/v1"), url("/v1/"), "  " + url("/v1///") + "\n"}) {
    auto ids = PingLocalModel(ctx, base, "");
    ASSERT_TRUE(ids.has_value()) << base << ": " << ids.error().message();
    EXPECT_EQ(*ids, (Ids{"llama3", "qwen2.5", "phi"})) << base;
  }
  auto keyed = PingLocalModel(ctx, url("/v1"), "  sk-local \n");
  ASSERT_TRUE(keyed.has_value());
  auto blank = PingLocalModel(ctx, url("/v1"), " \t ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(seen(), (std::vector<std::string>{"/v1/models -", "/v1/models -", "/v1/models -",
                                              "/v1/models Bearer sk-local", "/v1/models -"}));
}

TEST_F(PingTest, ReachableWithoutTheExpectedJson) {
  auto ctx = base::Context::Background();
  // An HTML page, or a reply past 1 MiB (cut there, so it no longer
  // decodes): reachable, no models named.
  for (std::string path : {"/html", "/big"}) {
    auto ids = PingLocalModel(ctx, url(path), "");
    ASSERT_TRUE(ids.has_value()) << path << ": " << ids.error().message();
    EXPECT_TRUE(ids->empty()) << path;
  }
}

TEST_F(PingTest, StatusesFromFourHundred) {
  auto ctx = base::Context::Background();
  auto missing = PingLocalModel(ctx, url("/nothing/v1/"), "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "qel: " + url("/nothing/v1/models") + " returned 404 Not Found");
  auto denied = PingLocalModel(ctx, url("/denied"), "sk-wrong");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "qel: " + url("/denied/models") + " returned 401 Unauthorized");
  EXPECT_EQ(denied.error().message().find("sk-wrong"), std::string::npos);
}

TEST_F(PingTest, TheUrlCheckComesFirst) {
  auto ctx = base::Context::Background();
  auto no_scheme = PingLocalModel(ctx, "localhost:11434/v1", "");
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_EQ(no_scheme.error().message(), "qel: the base URL must start with http:// or https://");
  auto empty = PingLocalModel(ctx, "   ", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "qel: a base URL is required (e.g. http://localhost:11434/v1 for Ollama)");
  EXPECT_TRUE(seen().empty());
}

TEST_F(PingTest, UnreachableAndSlowServers) {
  auto ctx = base::Context::Background();
  // A port that nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  std::string closed = fmt::format("http://127.0.0.1:{}/v1/", ntohs(addr.sin_port));
  auto down = PingLocalModel(ctx, " " + closed + " ", "");
  ASSERT_FALSE(down.has_value());
  std::string msg = down.error().message();
  EXPECT_TRUE(base::HasPrefix(
      msg, "qel: couldn't reach " + closed + " — is your local model server running? (Get \"" + closed + "models\": "))
      << msg;
  EXPECT_TRUE(base::HasSuffix(msg, ")")) << msg;

  // A server that does not answer within the limit: the same message,
  // and the request's own time-out in the chain.
  auto slow = pingLocalModel(ctx, url("/slow/"), "", std::chrono::milliseconds(300));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Is(httpclient::ErrTimeout)) << slow.error().message();
  EXPECT_TRUE(base::HasPrefix(slow.error().message(),
                              "qel: couldn't reach " + url("/slow/") + " — is your local model server running? ("))
      << slow.error().message();
  EXPECT_EQ(seen(), std::vector<std::string>{"/slow/models -"});
  // The same server within the limit.
  release();
  auto answered = pingLocalModel(ctx, url("/slow"), "", std::chrono::milliseconds(kPingTimeout));
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(*answered, Ids{"late"});
}

}  // namespace
}  // namespace qel
