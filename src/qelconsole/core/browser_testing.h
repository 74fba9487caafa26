// Test helper for the browser tests: a browser driver, a node script of
// tests/browser that drives Debian's chromium through playwright-core and
// reports each step as a line on its standard output. Included by tests
// only (it reads ORVEL_SOURCE_DIR and ORVEL_BINARY_DIR of the test
// targets).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/process.h"

namespace qelconsole {

// One run of a driver script. Its screenshots land in
// <build>/test-output/<outDir>/; every wait for its output is bounded.
//
//   BrowserDriver driver("console_run.mjs", "console-browser");
//   ASSERT_NO_FATAL_FAILURE(driver.start(url, {extra, args}));
//   ASSERT_EQ(driver.next(90s), "signed-in");
//   EXPECT_TRUE(driver.wait());
//   driver.expectScreenshots({"run-done.png"});
class BrowserDriver {
 public:
  BrowserDriver(std::string_view script, std::string_view outDir)
      : script_(fmt::format("{}/tests/browser/{}", ORVEL_SOURCE_DIR, script)),
        out_(fmt::format("{}/test-output/{}", ORVEL_BINARY_DIR, outDir)) {}

  // Checks that chromium and playwright-core are installed, makes the
  // screenshot folder and starts `node <script> <url> <out> <args...>` with
  // this process's environment (its standard error goes to the test's).
  // Fails the test when any of it fails: call it under
  // ASSERT_NO_FATAL_FAILURE.
  void start(const std::string& url, std::vector<std::string> args = {}) {
    ASSERT_TRUE(base::PathExists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/setup.sh";
    ASSERT_TRUE(base::PathExists(fmt::format("{}/node_modules/playwright-core", ORVEL_SOURCE_DIR)))
        << "playwright-core is missing: run scripts/setup.sh";
    ASSERT_TRUE(base::MkdirAll(out_, 0755));
    platform::ProcessSpec spec;
    spec.program = "node";
    spec.args = {script_, url, out_};
    spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    spec.env = platform::CurrentEnviron();
    spec.pipe_stderr = false;
    auto proc = platform::Process::Start(std::move(spec));
    ASSERT_TRUE(proc) << proc.error().message();
    proc_ = std::move(*proc);
  }

  // The driver's next line, or an "error: ..." line when it says nothing
  // within `limit` or has ended.
  std::string next(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!readMore(end)) return ended_ ? "error: the driver ended" : "error: the driver said nothing in time";
    }
  }

  // Everything the driver writes from here to its end, or up to `limit`.
  std::string rest(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (readMore(end)) {
    }
    return std::exchange(buf_, std::string());
  }

  // Waits for the driver to end; success when it exits with status 0.
  base::Status wait() { return proc_->Wait(); }

  // The screenshot folder.
  const std::string& out() const { return out_; }

  // Expects each of `names` in the screenshot folder.
  void expectScreenshots(std::initializer_list<std::string_view> names) const {
    for (std::string_view name : names) {
      EXPECT_TRUE(base::PathExists(out_ + "/" + std::string(name))) << name;
    }
  }

  // Writes `text` to `path` in one step (a ".tmp" file renamed over it):
  // a driver that waits for the file to appear reads it whole.
  static void tell(const std::string& path, std::string_view text) {
    ASSERT_TRUE(base::WriteFile(path + ".tmp", text, 0600));
    ASSERT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
  }

 private:
  // Appends what the driver wrote next to buf_; false when nothing came
  // before `end` or the output has ended (then ended_ is set).
  bool readMore(std::chrono::steady_clock::time_point end) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{proc_->stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = proc_->ReadOutput(proc_->stdout_fd(), b, sizeof b);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      buf_.append(b, static_cast<size_t>(n));
      return true;
    }
  }

  std::string script_;
  std::string out_;
  std::unique_ptr<platform::Process> proc_;
  std::string buf_;
  bool ended_ = false;
};

// The JSON after "<word> " on a driver line ("done {...}"); nothing when
// the line is another or its JSON does not parse.
inline std::optional<base::Json> lineJSON(std::string_view line, std::string_view word) {
  if (!line.starts_with(word) || line.substr(word.size(), 1) != " ") return std::nullopt;
  auto v = base::Parse(line.substr(word.size() + 1));
  if (!v) return std::nullopt;
  return *v;
}

// The text of `key` in a driver's report; "" when it has none.
inline std::string reportText(const base::Json& report, const char* key) {
  if (!report.contains(key) || !report[key].is_string()) return "";
  return report[key].get<std::string>();
}

// Expects each of `keys` in the report as a text (a page's source) that
// does not hold `secret`.
inline void expectTextsWithout(const base::Json& report, std::initializer_list<const char*> keys,
                               std::string_view secret) {
  for (const char* key : keys) {
    EXPECT_FALSE(reportText(report, key).empty()) << key;
    EXPECT_EQ(reportText(report, key).find(secret), std::string::npos) << key;
  }
}

// Lays out the agent folder `dir` of the browser tests: the agent
// "streamer", whose run(inputs) runs `start`, then waits, 60 seconds at
// most, while `holdWhile` (a Python condition) holds and the file `goAhead`
// does not exist, then runs `finish`. `start` and `finish` are lines of
// Python indented by four spaces; os, time and qel_stream are imported.
// Fails the test when a file cannot be written: call it under
// ASSERT_NO_FATAL_FAILURE.
inline void writeStreamer(const std::string& dir, const std::string& goAhead, std::string_view start,
                          std::string_view holdWhile, std::string_view finish) {
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(dir, "agent.yaml"),
                              "name: \"streamer\"\ndescription: \"streams\"\nversion: \"0.1.0\"\n", 0600));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(dir, "main.py"),
                              fmt::format("import os, time, qel_stream\n"
                                          "def run(inputs):\n"
                                          "{}"
                                          "    end = time.time() + 60\n"
                                          "    while {} and not os.path.exists({}) and time.time() < end:\n"
                                          "        time.sleep(0.02)\n"
                                          "{}",
                                          start, holdWhile, base::Quote(goAhead), finish),
                              0600));
}

}  // namespace qelconsole
