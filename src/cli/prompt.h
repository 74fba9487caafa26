// The one reader of interactive answers. Every part of the command line
// that reads the terminal line by line (prompts, confirmations, the terminal
// chat) goes through the one lineReader of its input, promptReader() for
// the process's standard input, so that text typed ahead, or piped in, is
// buffered once and never lost between two questions.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace cli {

// Returned when the input has ended before any text of a line was read.
extern const base::Error ErrEOF;  // "EOF"

// Returned by ReadLine(max_bytes) for a line longer than that.
extern const base::Error ErrLineTooLong;  // "line too long"

// Reads lines from a file descriptor through a 4096-byte buffer.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  // The next line without its "\n" (and a "\r" before it). A last line
  // without a line break is returned as it is; after it, ErrEOF.
  base::Result<std::string> ReadLine();
  // The same, refusing with ErrLineTooLong a line of more than `max_bytes`
  // (its line break aside) as soon as it passes them; what was read of it
  // is dropped and any rest of it stays unread.
  base::Result<std::string> ReadLine(size_t max_bytes);
  // The same, waiting on the input and on `ctx` together: once the context
  // has ended (Ctrl-C), a read that waits returns at once with ctx.Err(),
  // and what was read of the line is dropped. Lines already buffered are
  // not returned after that either.
  base::Result<std::string> ReadLine(const base::Context& ctx, size_t max_bytes = std::string::npos);

 private:
  enum class filled { kData, kEnd, kCancelled };
  filled fill(const base::Context* ctx);
  base::Result<std::string> readLine(const base::Context* ctx, size_t max_bytes);

  int fd_;
  char buf_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// The process's standard input as a line reader.
lineReader& promptReader();

// Prints `question` on `err` and reads one answer from `in`, trimmed of
// white space; the end of `ctx` ends the wait with ctx.Err().
base::Result<std::string> ask(const base::Context& ctx, std::string_view question, lineReader& in,
                              std::FILE* err = stderr);
base::Result<std::string> ask(std::string_view question, lineReader& in, std::FILE* err = stderr);
// The same with promptReader().
base::Result<std::string> ask(std::string_view question);

}  // namespace cli
