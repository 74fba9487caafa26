/*
 * Turns the two output streams of a child process into live events plus bounded captures. Bytes
 * from each read go through one line splitter per stream; each finished line is parsed or wrapped
 * as an event and handed to the sink, which enforces the event cap. The splitters are flushed
 * before the process is waited for, so unterminated last lines still count.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/text.h"
#include "qel/run/streaming_internal.h"

namespace qel {

void eventSink::emit(agentrun::Event ev) {
  // Without a callback nothing is counted, so count() stays 0 and dropped() stays false.
  if (!fn_) return;
  if (count_ < kMaxEvents) {
    count_++;
    passed_ = true;
    Event out;
    static_cast<agentrun::Event&>(out) = std::move(ev);
    fn_(out);
    return;
  }
  if (dropped_) return;
  // The notice is not counted: the callback sees at most 10000 events and this one.
  dropped_ = true;
  passed_ = true;
  Event notice;
  static_cast<agentrun::Event&>(notice) = agentrun::LogEvent(
      fmt::format("(event stream truncated — the agent emitted more than {} events)", kMaxEvents), "stdout");
  fn_(notice);
}

void eventSink::endRead() {
  if (!passed_) return;
  passed_ = false;
  if (read_end_) read_end_();
}

void lineSplitter::deliver(std::string_view l) {
  while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  line_(l);
}

void lineSplitter::feed(std::string_view data) {
  while (!data.empty()) {
    auto nl = data.find('\n');
    std::string_view part = data.substr(0, nl);
    // An overlong line takes the copying path below, which cuts it.
    if (nl != std::string_view::npos && cur_.empty() && !overflow_ && part.size() <= max_line_) {
      // A whole line within this read: no copy.
      deliver(part);
      data.remove_prefix(nl + 1);
      continue;
    }
    if (!overflow_) {
      // With max_line_ 10 and 8 bytes held, a part of 5 adds 2 and sets overflow_; the rest is
      // skipped up to the next line feed.
      size_t room = max_line_ - std::min(max_line_, cur_.size());
      if (part.size() > room) {
        cur_.append(part.substr(0, room));
        overflow_ = true;
      } else {
        cur_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    deliver(cur_);
    cur_.clear();
    // clear() keeps the capacity, so one huge line would otherwise hold its memory until the
    // splitter goes.
    if (cur_.capacity() > kLineBufferMax) cur_.shrink_to_fit();
    overflow_ = false;
    data.remove_prefix(nl + 1);
  }
}

void lineSplitter::finish() {
  // Input that ended in a line feed leaves nothing here, so no extra empty line is delivered.
  if (cur_.empty() && !overflow_) return;
  deliver(cur_);
  cur_.clear();
  overflow_ = false;
}

void scanLines(const ReadFunc& read, const std::function<void(std::string_view)>& line, size_t max_line,
               const std::function<void()>& read_end) {
  lineSplitter split(line, max_line);
  char chunk[65536];
  for (;;) {
    ssize_t n = read(chunk, sizeof chunk);
    if (n < 0) {
      // Any other failure ends the loop as end of stream does, and the caller is not told.
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    split.feed(std::string_view(chunk, static_cast<size_t>(n)));
    if (read_end) read_end();
  }
  split.finish();
  if (read_end) read_end();
}

void scanLines(int fd, const std::function<void(std::string_view)>& line, size_t max_line) {
  scanLines([fd](char* buf, size_t n) { return ::read(fd, buf, n); }, line, max_line);
}

StreamOutput runStreaming(platform::ProcessSpec spec, eventSink& sink, const std::function<void()>& started) {
  StreamOutput out;
  spec.pipe_stdout = true;
  spec.pipe_stderr = true;
  spec.no_threads = true;
  auto begun = platform::Process::Start(std::move(spec));
  if (!begun) {
    // Pipe set-up failures are ours to report; a start failure (an
    // interpreter that cannot be found, say) goes back as it is.
    if (begun.error().Is(platform::ErrPipeSetup)) {
      out.err = base::Wrap(begun.error(), "qel");
    } else {
      out.err = begun.error();
    }
    return out;
  }
  auto& proc = **begun;
  if (started) started();

  // Both streams are read on this thread, so the sink sees one event at a
  // time without a lock.
  std::string pending;
  bool has_pending = false;
  lineSplitter out_lines([&](std::string_view l) {
    if (auto ev = agentrun::ParseEventLine(l)) {
      sink.emit(std::move(*ev));
      return;
    }
    // The size is checked before the append, so the line that crosses the limit is kept whole.
    if (out.stdout_capture.size() <= kStdoutCaptureLimit) {
      out.stdout_capture.append(l);
      out.stdout_capture.push_back('\n');
    }
    std::string_view trimmed = base::TrimSpaceView(l);
    if (trimmed.empty()) return;
    // An object line may be the result envelope, so it waits for a later non-blank, non-event
    // line. After `{"a":1}`, the line `after` logs both; a final `{"ok":true}` stays in the
    // capture only.
    if (has_pending) {
      sink.emit(agentrun::LogEvent(std::move(pending), "stdout"));
      has_pending = false;
      pending.clear();
    }
    if (trimmed.front() == '{') {
      pending.assign(l);
      has_pending = true;
    } else {
      sink.emit(agentrun::LogEvent(std::string(l), "stdout"));
    }
  });
  lineSplitter err_lines([&](std::string_view l) {
    std::string& cap = out.stderr_text;
    if (cap.size() < kStderrCaptureLimit) {
      cap.append(l);
      cap.push_back('\n');
    }
    if (!base::IsBlank(l)) sink.emit(agentrun::LogEvent(std::string(l), "stderr"));
  });
  int out_fd = proc.stdout_fd();
  proc.ReadOutputs([&](int fd, std::string_view bytes) { (fd == out_fd ? out_lines : err_lines).feed(bytes); },
                   [&] { sink.endRead(); });
  out_lines.finish();
  err_lines.finish();
  // Flushing the splitters may have emitted events after the last read ended.
  sink.endRead();

  // A failed exit sets only the error; the captures are still returned.
  if (auto st = proc.Wait(); !st) out.err = st.error();
  out.deadline_passed = proc.DeadlinePassed();
  out.stderr_text = base::TrimSpace(out.stderr_text);
  return out;
}

}  // namespace qel
