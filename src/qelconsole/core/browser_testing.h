// Test helper for the browser tests: the lines a browser driver (a node
// script) writes on its standard output. Included by tests only.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/process.h"

namespace qelconsole {

// Lines from the driver's standard output, each wait bounded.
class LineReader {
 public:
  explicit LineReader(platform::Process& p) : p_(p) {}
  std::string next(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "error: the driver said nothing in time";
      pollfd pfd{p_.stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = p_.ReadOutput(p_.stdout_fd(), b, sizeof b);
      if (n <= 0) return "error: the driver ended";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  platform::Process& p_;
  std::string buf_;
};

}  // namespace qelconsole
