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

TEST(ProgressLine, RewritesOneLineAtMostTenTimesASecondAndEndsIt) {
  CapturedFile out;
  FakeClock clock;
  {
    progressLine line(out.get(), true, "a/b", clock.fn());
    line.update(0, 4096);
    clock.t += 50ms;
    line.update(1024, 4096);  // too soon: not drawn
    clock.t += 50ms;
    line.update(2048, 4096);
    clock.t += 10ms;
    line.update(4096, 4096);  // the end is always drawn
    clock.t += 890ms;
    line.finish();
    line.finish();
  }
  EXPECT_EQ(out.text(),
            "\r  downloading a/b: 0 B of 4.0 KB\x1b[K"
            "\r  downloading a/b: 2.0 KB of 4.0 KB (20.0 KB/s)\x1b[K"
            "\r  downloading a/b: 4.0 KB of 4.0 KB (36.4 KB/s)\x1b[K"
            "\r  downloading a/b: 4.0 KB of 4.0 KB (4.0 KB/s)\x1b[K\n");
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
