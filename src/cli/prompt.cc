#include "cli/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/text.h"

namespace cli {

const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrLineTooLong = base::Error::New("line too long");

namespace {

// A pipe that the end of a context writes one byte into, so that a poll of
// the input wakes up. Shared with the context's callback, which may run
// on another thread while the reader is done with it.
struct wakePipe {
  int fds[2] = {-1, -1};
  wakePipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~wakePipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fds[0] >= 0; }
  void wake() const {
    char b = 1;
    (void)!::write(fds[1], &b, 1);
  }
};

// Waits until `fd` can be read (data, its end or an error) or `ctx` has
// ended; false when the context has ended.
bool waitReadable(int fd, const base::Context& ctx) {
  if (ctx.Done()) return false;
  auto wake = std::make_shared<wakePipe>();
  if (!wake->ok()) return true;  // no pipe to wait on: the read itself waits
  uint64_t id = ctx.OnDone([wake] { wake->wake(); });
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake->fds[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[0].revents != 0 || p[1].revents != 0) break;
  }
  ctx.RemoveOnDone(id);
  return !ctx.Done();
}

}  // namespace

lineReader::filled lineReader::fill(const base::Context* ctx) {
  if (eof_) return filled::kEnd;
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == sizeof(buf_)) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (true) {
    if (ctx && !waitReadable(fd_, *ctx)) return filled::kCancelled;
    ssize_t n = ::read(fd_, buf_ + end_, sizeof(buf_) - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return filled::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;  // end of input, or an error that ends it
    return filled::kEnd;
  }
}

base::Result<std::string> lineReader::ReadLine() { return readLine(nullptr, std::string::npos); }

base::Result<std::string> lineReader::ReadLine(size_t max_bytes) { return readLine(nullptr, max_bytes); }

base::Result<std::string> lineReader::ReadLine(const base::Context& ctx, size_t max_bytes) {
  // An interrupted prompt answers nothing, also from typed-ahead lines.
  if (ctx.Done()) return base::Fail(ctx.Err());
  return readLine(&ctx, max_bytes);
}

base::Result<std::string> lineReader::readLine(const base::Context* ctx, size_t max_bytes) {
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
    filled got = fill(ctx);
    if (got == filled::kCancelled) return base::Fail(ctx->Err());
    if (got == filled::kEnd) {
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
  return ask(base::Context::Background(), question, in, err);
}

base::Result<std::string> ask(const base::Context& ctx, std::string_view question, lineReader& in, std::FILE* err) {
  std::fwrite(question.data(), 1, question.size(), err);
  std::fflush(err);
  auto line = in.ReadLine(ctx);
  if (!line) return base::Fail(line.error());
  return base::TrimSpace(*line);
}

base::Result<std::string> ask(std::string_view question) { return ask(question, promptReader()); }

}  // namespace cli
