// Text that this program did not write, on the terminal: a model's reply,
// an agent's tokens and log lines, a store's records and the error texts
// that quote any of them. Such text must not be able to move the cursor,
// rewrite a line, hide what follows or change the terminal's state, so
// every command that prints it goes through the functions below.
//
// What is made visible: every C0 control but line feed and tab, DEL, the
// C1 controls U+0080 to U+009F, and bytes that are not UTF-8 (a lone
// 0x9b is a control sequence introducer to some terminals). They are
// written as the escapes of base::EscapeUnprintable ("\x1b", "\r",
// "\u009b", "\xff"); everything else, non-ASCII letters and symbols
// included, is kept. A carriage return directly before a line feed is no
// part of the text shown (the line break stays).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace cli {

// The text with its controls made visible, keeping line feeds and tabs.
std::string visible(std::string_view text);

// The same for a text that must stay on one line and in one table cell
// (a name, a version, a date): line feeds and tabs are made visible too.
std::string visibleLine(std::string_view text);

// A stream of outside text written piece by piece (a reply's tokens): a
// character or a CR LF pair split between two pieces is held back until
// the next piece completes it, or until flush.
class untrustedWriter {
 public:
  // `out` may be null when only take and takeHeld are used.
  explicit untrustedWriter(std::FILE* out) : out_(out) {}
  untrustedWriter(const untrustedWriter&) = delete;
  untrustedWriter& operator=(const untrustedWriter&) = delete;

  // Writes `piece` made visible and flushes the stream.
  void write(std::string_view piece);
  // Writes what was held back (an unfinished character shows as its
  // escaped bytes) and flushes the stream.
  void flush();

  // The same two without the stream, for a caller that gathers the text
  // and writes it itself: `piece` made visible (what the next piece may
  // still complete held back), and what was held back.
  std::string take(std::string_view piece);
  std::string takeHeld();

 private:
  std::FILE* out_;
  std::string held_;
};

// Whether `out` is a terminal.
bool isTerminal(std::FILE* out);

// The control sequence that resets the terminal's character attributes
// (colours, concealed, reversed, ...): written before text that must be
// seen, when the stream is a terminal.
inline constexpr std::string_view resetAttributes = "\x1b[0m";

}  // namespace cli
