/*
 * Feeds lineReader and ask() from real pipes and checks which line, or which error, each read
 * gives. A test writes its input up front, closes the write end when the reader is to meet the end
 * of input, and then reads on the same thread. The last test keeps the write end open, so that its
 * waiting read can be ended by the cancelled context alone.
 */
#include "cli/prompt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/text.h"

namespace cli {
namespace {

// A pipe whose read end feeds a lineReader.
struct pipeInput {
  int fds[2];
  pipeInput() { EXPECT_EQ(::pipe(fds), 0); }
  ~pipeInput() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  // The whole text must go in with one call: the pipe blocks and nobody reads yet, so text beyond
  // its capacity (64 KiB by default on Linux) would hang the test.
  void write(const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close() {
    ::close(fds[1]);
    // Tells the destructor that this end is gone; a second close could hit a descriptor that has
    // since got the same number.
    fds[1] = -1;
  }
};

TEST(LineReader, KeepsTypedAheadLinesForLaterQuestions) {
  pipeInput p;
  p.write("  me@example.com \r\n123456\nlast");
  p.close();
  lineReader in(p.fds[0]);
  ::testing::internal::CaptureStderr();
  auto email = ask("Email: ", in);
  auto code = ask("Code: ", in);
  std::string shown = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(email);
  ASSERT_TRUE(code);
  EXPECT_EQ(*email, "me@example.com");
  EXPECT_EQ(*code, "123456");
  EXPECT_EQ(shown, "Email: Code: ");
  auto last = in.ReadLine();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "last");
  auto end = in.ReadLine();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEOF));
}

TEST(LineReader, LinesLongerThanTheBufferArriveWhole) {
  pipeInput p;
  // More than two full buffers of 4096 bytes, so the line has to be pieced together over several
  // reads.
  std::string long_line(10000, 'x');
  p.write(long_line + "\n\nshort\n");
  p.close();
  lineReader in(p.fds[0]);
  auto a = in.ReadLine();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, long_line);
  auto b = in.ReadLine();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "");
  auto c = in.ReadLine();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "short");
  EXPECT_FALSE(in.ReadLine());
}

TEST(LineReader, ALimitRefusesLongerLines) {
  const size_t kMax = 10000;
  struct Case {
    size_t length;
    const char* ending;
    bool ok;
  };
  // The reader holds up to kMax + 1 bytes while it looks for the line feed, so that kMax bytes and
  // a "\r" still pass. One "\r" is taken off: "\r\r\n" leaves 10001 bytes and is refused.
  const Case cases[] = {
      {kMax, "\n", true},      {kMax, "\r\n", true},  {kMax, "", true},
      {kMax + 1, "\n", false}, {kMax + 1, "", false}, {kMax, "\r\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.length, base::Quote(c.ending)));
    std::string input(c.length, 'x');
    input += c.ending;
    pipeInput p;
    p.write(input);
    p.close();
    lineReader in(p.fds[0]);
    auto line = in.ReadLine(kMax);
    if (c.ok) {
      ASSERT_TRUE(line);
      EXPECT_EQ(*line, std::string(kMax, 'x'));
    } else {
      ASSERT_FALSE(line);
      EXPECT_TRUE(line.error().Is(ErrLineTooLong));
    }
  }
}

TEST(LineReader, ClosedInputIsEOF) {
  pipeInput p;
  p.close();
  lineReader in(p.fds[0]);
  ::testing::internal::CaptureStderr();
  auto a = ask("Continue? [y/N] ", in);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrEOF));
}

TEST(LineReader, TheEndOfTheContextEndsAWaitingRead) {
  // Standard input that stays open and silent, as a terminal does while
  // nobody types: the read returns once the context is cancelled, from
  // another thread, without waiting for input.
  pipeInput p;
  lineReader in(p.fds[0]);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // "part" is buffered along with the first line. The cancelled ask() below takes it up and drops
  // it, which is why the last read gives "rest" and not "partrest".
  p.write("typed ahead\npart");
  auto first = in.ReadLine(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "typed ahead");

  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  auto answer = ask(ctx, "Run this? [y/N] ", in);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Run this? [y/N] ");
  later.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(base::ErrCanceled)) << answer.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // Once ended, nothing more is read, not even what is already there; a
  // read without the context still gets the input.
  p.write("rest\n");
  auto after = in.ReadLine(ctx);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(base::ErrCanceled));
  auto plain = in.ReadLine();
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "rest");
}

}  // namespace
}  // namespace cli
