#include "cli/progress.h"

#include <gtest/gtest.h>

#include "testsupport/stream_testing.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using qel::testing::CapturedFile;
using Time = std::chrono::steady_clock::time_point;

TEST(DownloadText, NamesTheTotalAndRateOnlyWhenKnown) {
  EXPECT_EQ(downloadText("acme/streamer", 1 << 20, 5 << 20, 512 * 1024),
            "  downloading acme/streamer: 1.0 MB of 5.0 MB (512.0 KB/s)");
  EXPECT_EQ(downloadText("acme/streamer", 10, -1, 0), "  downloading acme/streamer: 10 B");
  // A store's name cannot move the cursor or end the line.
  EXPECT_EQ(downloadText("evil\r\x1b[2Kname\n", 0, 0, 0), "  downloading evil\\r\\x1b[2Kname\\n: 0 B of 0 B");
}

// A clock that the test moves.
struct FakeClock {
  Time t{};
  progressLine::Clock fn() {
    return [this] { return t; };
  }
};

TEST(ProgressLine, RewritesOneLineAsTheCountGrowsAndEndsIt) {
  CapturedFile out;
  FakeClock clock;
  {
    progressLine line(out.get(), true, "a/b", clock.fn());
    line.update(0, 409600);
    clock.t += 50ms;
    line.update(2048, 409600);  // too soon and too little: not drawn
    clock.t += 10ms;
    line.update(4096, 409600);  // a hundredth more
    clock.t += 10ms;
    line.update(5000, 409600);  // neither
    clock.t += 100ms;
    line.update(6000, 409600);  // a tenth of a second on
    clock.t += 10ms;
    line.update(409600, 409600);  // the end is always drawn
    clock.t += 820ms;
    line.finish();
    line.finish();
  }
  EXPECT_EQ(out.text(),
            "\r  downloading a/b: 0 B of 400.0 KB\x1b[K"
            "\r  downloading a/b: 4.0 KB of 400.0 KB (66.7 KB/s)\x1b[K"
            "\r  downloading a/b: 5.9 KB of 400.0 KB (34.5 KB/s)\x1b[K"
            "\r  downloading a/b: 400.0 KB of 400.0 KB (2.2 MB/s)\x1b[K"
            "\r  downloading a/b: 400.0 KB of 400.0 KB (400.0 KB/s)\x1b[K\n");
}

TEST(ProgressLine, WritesNothingOffATerminalOrWhenNothingArrived) {
  CapturedFile off, idle;
  {
    progressLine line(off.get(), false, "a/b");
    line.update(10, 20);
    line.update(20, 20);
  }
  { progressLine line(idle.get(), true, "a/b"); }
  EXPECT_EQ(off.text(), "");
  EXPECT_EQ(idle.text(), "");
}

}  // namespace
}  // namespace cli
