// Reading an agent process's output while it runs: event lines become live
// events, other lines log events, and everything else is captured for the
// result envelope and the failure messages. Used by the runner only
// (executeLocal).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/process.h"
#include "qel/run/event.h"

namespace qel {

inline constexpr int kMaxEvents = 10000;
inline constexpr size_t kStdoutCaptureLimit = 1048576;
inline constexpr size_t kStderrCaptureLimit = 65536;
inline constexpr size_t kLineBufferMax = 262144;

// One per agent process; only touched under the process's event lock.
class eventSink {
 public:
  explicit eventSink(EventFunc fn, std::function<void()> read_end = {})
      : fn_(std::move(fn)), read_end_(std::move(read_end)) {}
  bool enabled() const { return static_cast<bool>(fn_); }
  // Passes the event on while fewer than kMaxEvents have been passed; the
  // first one past the cap becomes one truncation notice, later ones are
  // dropped.
  void emit(agentrun::Event ev);
  // The events of one read have all been emitted: calls `read_end` when
  // any were passed on since the last call.
  void endRead();
  int count() const { return count_; }
  bool dropped() const { return dropped_; }

 private:
  EventFunc fn_;
  std::function<void()> read_end_;
  bool passed_ = false;  // an event went to fn_ since the last endRead
  int count_ = 0;
  bool dropped_ = false;
};

struct StreamOutput {
  std::string stdout_capture;    // non-event stdout lines, each with "\n"
  std::string stderr_text;       // stderr capture, white space trimmed
  base::Error err;               // start failure or the exit error; empty on status 0
  bool deadline_passed = false;  // the spec's deadline killed the process
};

// Starts the prepared process, reads both streams on the calling thread,
// in one loop, until they end, then waits for the process; the sink's
// callback is called on this thread, one event at a time. The streams end
// at end of file, or shortly after the process has ended or the context
// has (see platform::kOutputGrace), so a helper that left the process group
// and still holds a pipe cannot keep the run waiting; whatever the process
// wrote before it ended is still read. The run starts no thread.
// `started`, when set, is called once the process has started, before its
// output is read: work that may overlap the interpreter's start.
StreamOutput runStreaming(platform::ProcessSpec spec, eventSink& sink, const std::function<void()>& started = {});

// Reads up to `n` bytes into `buf`, as ::read does: the count, 0 at the end
// of the stream, -1 on failure.
using ReadFunc = std::function<ssize_t(char* buf, size_t n)>;

// Splits bytes into lines as they arrive: each line goes to `line` with
// its line end and any carriage returns before it removed; finish delivers
// a last line without "\n". Lines longer than kLineBufferMax are still
// taken whole up to `max_line` bytes (the rest of such a line is dropped),
// so a stream can always be read to its end.
class lineSplitter {
 public:
  explicit lineSplitter(std::function<void(std::string_view)> line, size_t max_line = kStdoutCaptureLimit + 1)
      : line_(std::move(line)), max_line_(max_line) {}
  void feed(std::string_view data);
  void finish();

 private:
  void deliver(std::string_view l);
  std::function<void(std::string_view)> line_;
  size_t max_line_;
  std::string cur_;        // the start of a line that a later read ends
  bool overflow_ = false;  // the current line passed max_line_; the rest is dropped
};

// Calls `line` with each line read from `read` (or `fd`), as lineSplitter
// splits them. `read_end`, when set, is called after the lines that each
// read completed.
void scanLines(const ReadFunc& read, const std::function<void(std::string_view)>& line,
               size_t max_line = kStdoutCaptureLimit + 1, const std::function<void()>& read_end = {});
void scanLines(int fd, const std::function<void(std::string_view)>& line, size_t max_line = kStdoutCaptureLimit + 1);

}  // namespace qel
