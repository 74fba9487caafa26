// How far a long download has come, on one terminal line that rewrites
// itself: "  downloading <what>: 1.2 MB of 5.0 MB (640.0 KB/s)". Only on a
// terminal: on a file or a pipe nothing is written, so logs keep no
// carriage returns. The name shown is outside text and is made visible
// (cli/outside_text.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace cli {

// The line's text: the name and base::TransferText of the counts.
std::string downloadText(std::string_view what, int64_t received, int64_t total, double bytesPerSecond);

class progressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Shows nothing unless `show` (callers pass isTerminal(stream)). The
  // clock is the steady clock unless a test gives its own.
  progressLine(std::FILE* out, bool show, std::string what, Clock clock = {});
  ~progressLine() { finish(); }
  progressLine(const progressLine&) = delete;
  progressLine& operator=(const progressLine&) = delete;

  // Rewrites the line with the new count: after a tenth of a second, after
  // another hundredth of the total, and when the total is reached (so a
  // download that stalls shows where it stands, within a hundredth).
  void update(int64_t received, int64_t total);
  // Writes the last count with the average rate and ends the line; later
  // calls do nothing. Nothing is written when nothing arrived.
  void finish();

 private:
  std::chrono::steady_clock::time_point now() const;
  void draw(double rate);

  std::FILE* out_;
  bool show_;
  std::string what_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point drawn_{};
  bool started_ = false;
  bool finished_ = false;
  int64_t received_ = 0;
  int64_t drawnBytes_ = 0;
  int64_t total_ = -1;
};

}  // namespace cli
