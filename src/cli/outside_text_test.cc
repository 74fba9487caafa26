#include "cli/outside_text.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <vector>

#include "base/text.h"
#include "testsupport/stream_testing.h"

namespace cli {
namespace {

TEST(Visible, ControlsShowAsEscapesAndTheRestIsKept) {
  struct Case {
    std::string in, text, line;
  };
  const std::vector<Case> cases = {
      // What a terminal acts on: conceal, clear, cursor moves, a title.
      {"a\x1b[8mhidden", "a\\x1b[8mhidden", "a\\x1b[8mhidden"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\a", "\\x1b]0;title\\a"},
      {"over\rwrite", "over\\rwrite", "over\\rwrite"},
      {"back\bspace\x7f", "back\\bspace\\x7f", "back\\bspace\\x7f"},
      {std::string("\x0e\x0f\x00z", 4), "\\x0e\\x0f\\x00z", "\\x0e\\x0f\\x00z"},
      // C1 controls written as characters, and a lone C1 byte.
      {"\xc2\x9b"
       "2J",
       "\\u009b2J", "\\u009b2J"},
      {"\x9b"
       "2J",
       "\\x9b2J", "\\x9b2J"},
      // Line breaks and tabs stay in a text, not in a line.
      {"one\ntwo\tthree", "one\ntwo\tthree", "one\\ntwo\\tthree"},
      {"crlf\r\nnext", "crlf\nnext", "crlf\\r\\nnext"},
      // Letters, symbols and quotes are no controls.
      {"ünï “q” \\ 日本 🙂", "ünï “q” \\ 日本 🙂", "ünï “q” \\ 日本 🙂"},
      {"\xc3", "\\xc3", "\\xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible(c.in), c.text) << base::Quote(c.in);
    EXPECT_EQ(visibleLine(c.in), c.line) << base::Quote(c.in);
  }
}

TEST(UntrustedWriter, PiecesSplitInsideACharacterOrACrLfJoinUp) {
  qel::testing::CapturedFile out;
  untrustedWriter w(out.get());
  // "é" split between two pieces, then CR LF split, then ESC alone.
  for (std::string_view piece : {"caf\xc3", "\xa9 ok\r", "\nnext ", "\x1b", "[8m", "\xf0\x9f", "\x99\x82"}) {
    w.write(piece);
  }
  EXPECT_EQ(out.text(), "café ok\nnext \\x1b[8m🙂");
  // A piece left unfinished shows its bytes once flushed.
  w.write("end\xe6\x97");
  EXPECT_EQ(out.text(), "café ok\nnext \\x1b[8m🙂end");
  w.flush();
  EXPECT_EQ(out.text(), "café ok\nnext \\x1b[8m🙂end\\xe6\\x97");
  // A carriage return held at the end and then not followed by a line feed.
  w.write("x\r");
  w.write("y");
  w.flush();
  EXPECT_EQ(out.text(), "café ok\nnext \\x1b[8m🙂end\\xe6\\x97x\\ry");
}

TEST(IsTerminal, APseudoTerminalIsAFileIsNot) {
  qel::testing::CapturedFile file;
  EXPECT_FALSE(isTerminal(file.get()));
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* tty = ::fdopen(slave, "w");
  ASSERT_NE(tty, nullptr);
  EXPECT_TRUE(isTerminal(tty));
  std::fclose(tty);
  ::close(master);
}

}  // namespace
}  // namespace cli
