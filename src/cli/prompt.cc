#include "cli/prompt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/text.h"

namespace cli {

const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrLineTooLong = base::Error::New("line too long");

bool lineReader::fill() {
  if (eof_) return false;
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == sizeof(buf_)) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (true) {
    ssize_t n = ::read(fd_, buf_ + end_, sizeof(buf_) - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;  // end of input, or an error that ends it
    return false;
  }
}

base::Result<std::string> lineReader::ReadLine() { return ReadLine(std::string::npos); }

base::Result<std::string> lineReader::ReadLine(size_t max_bytes) {
  // A carriage return before the line feed is no part of the line.
  const size_t max_held = max_bytes == std::string::npos ? max_bytes : max_bytes + 1;
  std::string line;
  while (true) {
    const char* from = buf_ + start_;
    const void* nl = std::memchr(from, '\n', end_ - start_);
    if (nl) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - from);
      line.append(from, len);
      start_ += len + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max_bytes) return base::Fail(ErrLineTooLong);
      return line;
    }
    line.append(from, end_ - start_);
    start_ = end_ = 0;
    if (line.size() > max_held) return base::Fail(ErrLineTooLong);
    if (!fill()) {
      if (line.empty()) return base::Fail(ErrEOF);
      if (line.size() > max_bytes) return base::Fail(ErrLineTooLong);
      return line;
    }
  }
}

lineReader& promptReader() {
  static lineReader reader(STDIN_FILENO);
  return reader;
}

base::Result<std::string> ask(std::string_view question, lineReader& in, std::FILE* err) {
  std::fwrite(question.data(), 1, question.size(), err);
  std::fflush(err);
  auto line = in.ReadLine();
  if (!line) return base::Fail(line.error());
  return base::TrimSpace(*line);
}

base::Result<std::string> ask(std::string_view question) { return ask(question, promptReader()); }

}  // namespace cli
