/*
 * Draws a download's count over itself on one terminal line: a carriage return goes back to the
 * start and an erase sequence clears any leftover. An update redraws only when enough has changed;
 * finish, also run by the destructor, draws the last counts and ends the line.
 */
#include "cli/progress.h"

#include <fmt/format.h>

#include "base/transfer_text.h"
#include "cli/outside_text.h"

namespace cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kRedrawEvery = 100ms;
// Erases what an earlier, longer text left on the line.
constexpr std::string_view kEraseToEnd = "\x1b[K";

}  // namespace

std::string downloadText(std::string_view what, int64_t received, int64_t total, double bytesPerSecond) {
  return fmt::format("  downloading {}: {}", visibleLine(what), base::TransferText(received, total, bytesPerSecond));
}

progressLine::progressLine(std::FILE* out, bool show, std::string what, Clock clock)
    : out_(out), show_(show && out != nullptr), what_(std::move(what)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point progressLine::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void progressLine::update(int64_t received, int64_t total) {
  if (!show_ || finished_) return;
  auto t = now();
  // Stored before the early return below, so finish shows the latest counts even when their redraw
  // was skipped.
  received_ = received;
  total_ = total;
  // The first call always draws, at rate 0. With a total of 5000, 50 more bytes redraw at once (50
  // * 100 >= 5000); a total of -1 leaves only the time rule.
  if (!started_) {
    started_ = true;
    start_ = t;
  } else if (t - drawn_ < kRedrawEvery && !(total > 0 && (received - drawnBytes_) * 100 >= total) &&
             !(total >= 0 && received >= total)) {
    return;
  }
  double secs = std::chrono::duration<double>(t - start_).count();
  draw(secs > 0 ? static_cast<double>(received) / secs : 0);
  drawn_ = t;
  drawnBytes_ = received;
}

void progressLine::finish() {
  if (finished_) return;
  finished_ = true;
  if (!show_ || !started_) return;
  double secs = std::chrono::duration<double>(now() - start_).count();
  draw(secs > 0 ? static_cast<double>(received_) / secs : 0);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void progressLine::draw(double rate) {
  std::string line = "\r" + downloadText(what_, received_, total_, rate);
  line += kEraseToEnd;
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace cli
