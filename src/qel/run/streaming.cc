#include "qel/run/streaming_internal.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace qel {

void eventSink::emit(const agentrun::Event& ev) {
  if (!fn_) return;
  if (count_ < kMaxEvents) {
    count_++;
    passed_ = true;
    Event out;
    static_cast<agentrun::Event&>(out) = ev;
    fn_(out);
    return;
  }
  if (dropped_) return;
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

void scanLines(const ReadFunc& read, const std::function<void(std::string_view)>& line, size_t max_line,
               const std::function<void()>& read_end) {
  std::string buf;
  buf.reserve(kLineBufferStart);
  std::string cur;       // the line being assembled
  bool overflow = false; // the current line passed max_line; drop the rest
  char chunk[65536];
  auto deliver = [&] {
    std::string_view v = cur;
    while (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    line(v);
    cur.clear();
    if (cur.capacity() > kLineBufferMax) cur.shrink_to_fit();
    overflow = false;
  };
  for (;;) {
    ssize_t n = read(chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    std::string_view data(chunk, static_cast<size_t>(n));
    while (!data.empty()) {
      auto nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      if (!overflow) {
        size_t room = max_line - std::min(max_line, cur.size());
        if (part.size() > room) {
          cur.append(part.substr(0, room));
          overflow = true;
        } else {
          cur.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      deliver();
      data.remove_prefix(nl + 1);
    }
    if (read_end) read_end();
  }
  if (!cur.empty() || overflow) deliver();
  if (read_end) read_end();
}

void scanLines(int fd, const std::function<void(std::string_view)>& line, size_t max_line) {
  scanLines([fd](char* buf, size_t n) { return ::read(fd, buf, n); }, line, max_line);
}

StreamOutput runStreaming(platform::ProcessSpec spec, eventSink& sink) {
  StreamOutput out;
  spec.pipe_stdout = true;
  spec.pipe_stderr = true;
  auto started = platform::Process::Start(std::move(spec));
  if (!started) {
    // Pipe set-up failures are ours to report; a start failure (an
    // interpreter that cannot be found, say) goes back as it is.
    if (started.error().Is(platform::ErrPipeSetup)) {
      out.err = base::Wrap(started.error(), "qel");
    } else {
      out.err = started.error();
    }
    return out;
  }
  auto& proc = **started;
  std::mutex lock;
  auto send = [&](const agentrun::Event& ev) {
    std::lock_guard g(lock);
    sink.emit(ev);
  };
  auto read_end = [&] {
    std::lock_guard g(lock);
    sink.endRead();
  };

  std::thread err_pump([&] {
    std::string& cap = out.stderr_text;
    auto read = [&](char* buf, size_t n) { return proc.ReadOutput(proc.stderr_fd(), buf, n); };
    scanLines(read, [&](std::string_view l) {
      if (cap.size() < kStderrCaptureLimit) {
        cap.append(l);
        cap.push_back('\n');
      }
      if (!base::IsBlank(l)) send(agentrun::LogEvent(std::string(l), "stderr"));
    }, kStdoutCaptureLimit + 1, read_end);
  });

  // Standard output is read on this thread; standard error has its own.
  std::string pending;
  bool has_pending = false;
  auto read = [&](char* buf, size_t n) { return proc.ReadOutput(proc.stdout_fd(), buf, n); };
  scanLines(read, [&](std::string_view l) {
    if (auto ev = agentrun::ParseEventLine(l)) {
      send(*ev);
      return;
    }
    if (out.stdout_capture.size() <= kStdoutCaptureLimit) {
      out.stdout_capture.append(l);
      out.stdout_capture.push_back('\n');
    }
    std::string_view trimmed = base::TrimSpaceView(l);
    if (trimmed.empty()) return;
    if (has_pending) {
      send(agentrun::LogEvent(pending, "stdout"));
      has_pending = false;
      pending.clear();
    }
    if (trimmed.front() == '{') {
      pending.assign(l);
      has_pending = true;
    } else {
      send(agentrun::LogEvent(std::string(l), "stdout"));
    }
  }, kStdoutCaptureLimit + 1, read_end);
  err_pump.join();

  if (auto st = proc.Wait(); !st) out.err = st.error();
  out.stderr_text = base::TrimSpace(out.stderr_text);
  return out;
}

}  // namespace qel
