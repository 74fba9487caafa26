// The OAuth peer of the tests (tests/oauthpeer/server.js): a real
// authorization server with an MCP server behind it, started as a node
// process, and a browser's part of the authorization (following the
// redirects back to the redirect URI). Included by tests only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/url.h"
#include "httpclient/urlref.h"
#include "platform/process.h"

namespace adapters::mcp::testing {

using namespace std::chrono_literals;

struct PeerURLs {
  std::string issuer, base_url, mcp_url, resource_metadata, log_url;
};

// The peer's two servers, running until the test ends.
class OAuthPeer {
 public:
  // Starts the peer and waits (bounded) for the line that says where it
  // listens. Fails the test with what the peer printed when it does not
  // start.
  void Start(std::vector<std::string> args = {}) {
    const std::filesystem::path dir = std::filesystem::path(ORVEL_SOURCE_DIR) / "tests";
    ASSERT_TRUE(std::filesystem::exists(dir / "node_modules/@modelcontextprotocol/sdk/package.json"))
        << "the npm packages of the tests are missing: run scripts/setup.sh";
    auto node = platform::LookPath("node");
    ASSERT_TRUE(node) << "node is not installed: run scripts/setup.sh";
    platform::ProcessSpec spec;
    spec.program = *node;
    spec.args = {(dir / "oauthpeer/server.js").string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = platform::CurrentEnviron();
    spec.dir = dir.string();
    spec.stderr_to_stdout = true;
    auto proc = platform::Process::Start(std::move(spec));
    ASSERT_TRUE(proc) << proc.error().message();
    proc_ = std::move(*proc);

    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t nl;
      while ((nl = out.find('\n')) != std::string::npos) {
        std::string line = out.substr(0, nl);
        out.erase(0, nl + 1);
        auto doc = base::Parse(line);
        if (doc && doc->is_object() && doc->contains("issuer")) {
          urls_ = {(*doc)["issuer"], (*doc)["base_url"], (*doc)["mcp_url"], (*doc)["resource_metadata"],
                   (*doc)["log_url"]};
          return;
        }
        printed_ += line + "\n";
      }
      pollfd p{proc_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = proc_->ReadOutput(proc_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    FAIL() << "the OAuth peer did not start; it printed:\n" << printed_ << out;
  }

  const PeerURLs& urls() const { return urls_; }

  // What the provider did, as "event client ok|refused" lines.
  std::vector<std::string> Log() const {
    httpclient::Request req;
    req.url = urls_.log_url;
    req.timeout = 10s;
    auto resp = httpclient::Do(base::Context::Background(), req);
    if (!resp || resp->status != 200) return {"log unavailable"};
    std::vector<std::string> out;
    auto doc = base::Parse(resp->body);
    if (!doc || !doc->is_array()) return {"log unreadable"};
    for (const auto& e : *doc) {
      out.push_back(fmt::format("{} {}", e["event"].get<std::string>(), e["ok"].get<bool>() ? "ok" : "refused"));
    }
    return out;
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  PeerURLs urls_;
  std::string printed_;
};

// Opens the authorization URL as a browser would: follows the
// authorization server's redirects until one leads to the redirect URI,
// and returns that address.
inline std::string followToRedirectURI(const std::string& url, const std::string& redirectURI) {
  std::string at = url;
  for (int hop = 0; hop < 5; ++hop) {
    httpclient::Request req;
    req.url = at;
    req.timeout = 10s;
    req.redirects = httpclient::RedirectPolicy::None();
    auto resp = httpclient::Do(base::Context::Background(), req);
    if (!resp) return "error: " + resp.error().message();
    if (resp->status < 300 || resp->status > 399) {
      return fmt::format("error: {} answered {}: {}", at, resp->status, resp->body);
    }
    auto next = httpclient::ResolveReference(at, resp->Header("Location"));
    if (!next) return "error: " + next.error().message();
    if (base::HasPrefix(*next, redirectURI + "?")) return *next;
    at = *next;
  }
  return "error: too many redirects";
}

inline std::string queryValue(const std::string& url, std::string_view key) {
  auto ref = httpclient::ParseURLReference(url);
  if (!ref) return "";
  for (const auto& [k, v] : ref->QueryPairs()) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace adapters::mcp::testing
