#include "qellog/qellog.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace qellog {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// The process-wide log state. It is never destroyed, so lines logged from
// static destructors at exit are still safe.
struct State {
  std::mutex mu;
  bool enabled = false;
  int fd = -1;
  std::string path;
  int64_t size = 0;
};

State& state() {
  static State* s = new State();
  return *s;
}

int openLog(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) ::fchmod(fd, kFileMode);  // an older file may carry a wider mode
  return fd;
}

void closeFd(State& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

// Closes the file, moves it to ".1" (replacing an older copy) and opens a new
// one. When the new file cannot be opened, logging stays off.
void rotateLocked(State& s) {
  closeFd(s);
  std::string older = s.path + ".1";
  ::unlink(older.c_str());
  ::rename(s.path.c_str(), older.c_str());
  s.fd = openLog(s.path);
  if (s.fd < 0) {
    s.enabled = false;
    s.path.clear();
    s.size = 0;
    return;
  }
  s.size = 0;
}

// Writes one line: time stamp, two spaces, message, "\n", in one write.
void writeLineLocked(State& s, std::string_view message, bool may_rotate) {
  if (!s.enabled || s.fd < 0) return;
  std::string line;
  try {
    line = base::FormatLocalMillis(std::chrono::system_clock::now());
    line += "  ";
    line += message;
    line += '\n';
  } catch (...) {
    return;
  }
  ssize_t n;
  do {
    n = ::write(s.fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return;
  s.size += n;
  if (may_rotate && s.size >= kRotateBytes) rotateLocked(s);
}

void closeLocked(State& s) {
  if (s.fd < 0) return;
  writeLineLocked(s, "=== session end ===", false);
  closeFd(s);
  s.path.clear();
  s.size = 0;
}

// Applied in this order; the Anthropic prefix begins with the OpenAI one and
// so runs first, and provider keys run before bearer tokens.
const std::array<std::unique_ptr<RE2>, 6>& redactPatterns() {
  static const auto* patterns = [] {
    auto* p = new std::array<std::unique_ptr<RE2>, 6>;
    const char* exprs[6] = {
        R"(gsk_[A-Za-z0-9]{8,})",                    // Groq
        R"(sk-ant-[A-Za-z0-9_-]{8,})",               // Anthropic
        R"(pplx-[A-Za-z0-9]{8,})",                   // Perplexity
        R"(AIza[A-Za-z0-9_-]{8,})",                  // Google
        R"(sk-[A-Za-z0-9_-]{8,})",                   // OpenAI
        R"(Bearer[ \t\n\f\r]+[A-Za-z0-9._-]{12,})",  // bearer tokens
    };
    for (size_t i = 0; i < 6; i++) (*p)[i] = std::make_unique<RE2>(exprs[i]);
    return p;
  }();
  return *patterns;
}

std::string maskAll(const RE2& re, std::string_view text) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  bool any = false;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    if (!any) out.reserve(text.size());
    any = true;
    size_t start = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out.append(text.substr(start, 6));  // the patterns match ASCII only
    out.append("…[redacted]");
    pos = start + match.size();
    if (match.empty()) break;  // cannot happen with these patterns
  }
  if (!any) return std::string(text);
  out.append(text.substr(pos));
  return out;
}

}  // namespace

bool DebugRequested(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpaceView(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

void Init(const std::string& home, bool enabled) {
  State& s = state();
  std::lock_guard lock(s.mu);
  closeLocked(s);
  s.enabled = enabled;
  if (!enabled || home.empty()) return;
  // Compiled here, before any task logs, and only when there is a log:
  // a command run without one does not pay for them.
  (void)redactPatterns();
  if (!base::MkdirAll(home, kDirMode)) return;
  std::string path = base::JoinPath(home, "debug.log");
  int fd = openLog(path);
  if (fd < 0) return;
  struct stat st;
  s.size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  s.fd = fd;
  s.path = path;
  std::string start;
  try {
    start = fmt::format("=== session start (pid {}) ===", static_cast<long>(::getpid()));
  } catch (...) {
    return;
  }
  writeLineLocked(s, start, true);
}

bool Enabled() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.enabled && s.fd >= 0;
}

void Print(std::string_view message) {
  if (!Enabled()) return;
  std::string redacted;
  try {
    redacted = Redact(message);
  } catch (...) {
    return;
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  writeLineLocked(s, redacted, true);
}

void Close() {
  State& s = state();
  std::lock_guard lock(s.mu);
  closeLocked(s);
}

std::string Redact(std::string_view text) {
  std::string out(text);
  for (const auto& re : redactPatterns()) out = maskAll(*re, out);
  return out;
}

}  // namespace qellog
