// The column aligner of every table the command line prints.
//
// Text is written as lines of tab-terminated cells: "a\tb\tc\n" has the two
// cells "a" and "b", and "c" after the last tab, which is not aligned. A
// column is laid out per block of consecutive lines that all have a cell in
// it: the block's column is as wide as its widest cell plus two blanks (the
// padding), with widths counted in terminal columns (displayWidth). Cells
// are padded with blanks, never with tabs, so the tab width of 4 never
// shows; no cell needs a minimum width. Only '\t' and '\n' are special.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace cli {

// The layout settings of the command line's tables.
inline constexpr int tableMinWidth = 0;
inline constexpr int tableTabWidth = 4;
inline constexpr int tablePadding = 2;

// Writes `text` on `out` and flushes it; a failed write is the error
// "write /dev/stdout: <cause>" ("/dev/stderr" for standard error). The
// stream's error flag is cleared again, so a later write can be tried.
base::Status writeOut(std::FILE* out, std::string_view text);

// Lays out `text` as a table. A last line without a line break is laid
// out with the others and stays without one.
std::string alignColumns(std::string_view text);

// The columns `text` takes in a terminal: East Asian wide and full-width
// characters take two, combining marks and other zero-width characters
// none, any other character one. A byte that is not part of valid UTF-8
// counts as the replacement character it is shown as: one column.
size_t displayWidth(std::string_view text);

// Collects a table's text and writes it laid out on Flush.
class tableWriter {
 public:
  explicit tableWriter(std::FILE* out) : out_(out) {}
  tableWriter(const tableWriter&) = delete;
  tableWriter& operator=(const tableWriter&) = delete;

  void Write(std::string_view text) { buf_.append(text); }

  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    buf_ += fmt::format(f, std::forward<Args>(args)...);
  }

  // Writes what was collected, aligned, and flushes the stream; a failed
  // write is the error ("write /dev/stdout: ..."). The writer is empty
  // afterwards.
  base::Status Flush();

 private:
  std::FILE* out_;
  std::string buf_;
};

// A cell text of at most n code points: every run of white space becomes
// one blank (none at either end); a longer text keeps its first n-1 code
// points and ends in "…".
std::string clamp(std::string_view text, size_t n);

// The first 12 characters of a hex digest and "…"; a digest of 12
// characters or fewer is shown whole.
std::string shortDigest(std::string_view digest);

}  // namespace cli
