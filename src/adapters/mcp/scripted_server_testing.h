// A local HTTP server for the discovery and OAuth tests: answers each path
// with a reply set by the test and records every request in order.
// Listens on a loopback address (127.0.0.1 unless given). Tests only.
#pragma once

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "httpclient/testserver.h"

namespace adapters::mcp::testing {

struct Scripted {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  httplib::Headers headers;
  // The reply is held this long (less when the server shuts down).
  std::chrono::milliseconds delay{0};
};

struct Received {
  std::string method, path, body;
  httplib::Headers headers;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Scripted reply{404, "404 page not found\n", "text/plain", {}, {}};
      {
        std::lock_guard lock(mu_);
        received_.push_back({req.method, req.path, req.body, req.headers});
        if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
      }
      if (reply.delay.count() > 0 && !srv_.Nap(reply.delay)) return;
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      res.set_content(reply.body, reply.content_type);
    };
    srv_->Get(".*", handle);
    srv_->Post(".*", handle);
    if (host_ == "127.0.0.1") {
      srv_.Start();
      port_ = srv_.port();
    } else {
      port_ = srv_->bind_to_any_port(host_);
      thread_ = std::thread([this] { srv_->listen_after_bind(); });
      while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ScriptedServer() {
    if (thread_.joinable()) {
      srv_->stop();
      thread_.join();
    }
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void On(std::string path, Scripted reply) {
    std::lock_guard lock(mu_);
    replies_[std::move(path)] = std::move(reply);
  }
  std::string URL(std::string_view path = "") const { return fmt::format("http://{}:{}{}", host_, port_, path); }
  std::string HostPort() const { return fmt::format("{}:{}", host_, port_); }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // "METHOD /path" of every request, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

 private:
  std::string host_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Scripted> replies_;
  std::vector<Received> received_;
  std::thread thread_;
  httpclient::testing::TestServer srv_;  // destroyed first, so no handler outlives the rest
};

// A port on 127.0.0.1 on which connections are refused: bound, never
// listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::string HostPort() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string URL(std::string_view path = "") const { return fmt::format("http://{}{}", HostPort(), path); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace adapters::mcp::testing
