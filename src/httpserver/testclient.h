// A raw HTTP/1.1 client for the server's tests: sends the request target
// exactly as written (no cleaning or escaping, as a hostile client may)
// over 127.0.0.1 and reads the answer, chunked or not. Included by tests
// only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/net.h"
#include "base/text.h"

namespace httpserver::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::AsciiEqualFold(k, name)) return v;
    }
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::AsciiEqualFold(k, name)) return true;
    }
    return false;
  }
};

// One connection to 127.0.0.1:port, or to another address of this
// machine. Reads wait at most `timeout` each.
class Conn {
 public:
  explicit Conn(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
      : Conn("127.0.0.1", port, timeout) {}
  // `address`: IPv4 or IPv6 text.
  Conn(const std::string& address, int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
      : timeout_(timeout) {
    auto ip = base::ParseIP(address);
    if (!ip) throw std::runtime_error("not an address: " + address);
    sockaddr_storage ss{};
    socklen_t len;
    // An address written with colons is reached over IPv6.
    if (address.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      std::memcpy(&a->sin_addr, ip->bytes.data() + 12, 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(port));
      std::memcpy(&a6->sin6_addr, ip->bytes.data(), 16);
      len = sizeof(sockaddr_in6);
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~Conn() { Close(); }
  int fd() const { return fd_; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Sends a request; `headers` are whole lines without the line break. A
  // server may answer and close before the whole request is sent (a body
  // that is too large, a refusal): the rest is dropped then, and the
  // answer is read as usual.
  void SendRequest(std::string_view method, std::string_view target, const std::vector<std::string>& headers = {},
                   std::string_view body = "", std::string_view host = "127.0.0.1") {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (!host.empty()) req += "Host: " + std::string(host) + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    try {
      Send(req);
    } catch (const std::runtime_error&) {
    }
  }

  // Reads the status line and headers of the next answer.
  RawResponse ReadHead() {
    std::string head = readUntil("\r\n\r\n");
    RawResponse r;
    size_t eol = head.find("\r\n");
    std::string status_line = head.substr(0, eol);
    r.status = std::stoi(status_line.substr(9, 3));
    size_t pos = eol + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos || e == pos) break;
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      r.headers.emplace_back(line.substr(0, colon), base::TrimSpace(line.substr(colon + 1)));
      pos = e + 2;
    }
    return r;
  }

  // Reads the next chunk of a chunked body; "" at its end.
  std::string ReadChunk() {
    std::string size_line = readUntil("\r\n");
    size_t n = std::stoul(size_line, nullptr, 16);
    std::string data = readExactly(n + 2);
    return data.substr(0, n);
  }

  // A whole answer to a request already sent. `head_only` for HEAD.
  RawResponse ReadResponse(bool head_only = false) {
    RawResponse r = ReadHead();
    if (head_only) return r;
    if (base::AsciiEqualFold(r.header("Transfer-Encoding"), "chunked")) {
      for (std::string c = ReadChunk(); !c.empty(); c = ReadChunk()) r.body += c;
    } else if (r.has("Content-Length")) {
      r.body = readExactly(std::stoul(r.header("Content-Length")));
    }
    return r;
  }

  // What the next read from the socket brings (after anything already
  // buffered), with one recv.
  std::string ReadOnce() {
    if (buf_.empty()) fill();
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

  // True when the server closed the connection within the timeout.
  bool ClosedByPeer() {
    char c;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

 private:
  std::string readUntil(std::string_view marker) {
    for (;;) {
      size_t at = buf_.find(marker);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + marker.size());
        buf_.erase(0, at + marker.size());
        return out;
      }
      fill();
    }
  }
  std::string readExactly(size_t n) {
    while (buf_.size() < n) fill();
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  void fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) throw std::runtime_error("read timed out");
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buf_.append(tmp, static_cast<size_t>(n));
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buf_;
};

// A one-shot signal between a handler and the test, with bounded waits.
class Signal {
 public:
  void Fire() {
    std::lock_guard<std::mutex> l(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// One request on a connection of its own.
inline RawResponse Fetch(int port, std::string_view method, std::string_view target,
                         const std::vector<std::string>& headers = {}, std::string_view body = "",
                         std::string_view host = "127.0.0.1") {
  Conn c(port);
  std::vector<std::string> h = headers;
  h.push_back("Connection: close");
  c.SendRequest(method, target, h, body, host);
  return c.ReadResponse(method == "HEAD");
}

}  // namespace httpserver::testing
