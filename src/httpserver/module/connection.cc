#include "httpserver/module/connection.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/net.h"

namespace httpserver::engine {

namespace {

constexpr size_t kReadChunk = 16u << 10;
// A response head held back for its body: only for bodies this small.
constexpr size_t kCoalesceBody = 64u << 10;

int msUntil(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// poll() on one descriptor, retried on EINTR; > 0 when ready.
int pollOne(int fd, short events, int timeout_ms) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & events) == 0) return -1;
    return n;
  }
}

bool lowerStartsWith(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The body length a response head announces, when it is a whole head
// with a Content-Length; 0 otherwise.
size_t announcedLength(std::string_view head) {
  if (!head.starts_with("HTTP/1.") || !head.ends_with("\r\n\r\n")) return 0;
  for (size_t pos = head.find("\r\n"); pos != std::string_view::npos && pos + 2 < head.size();
       pos = head.find("\r\n", pos + 2)) {
    std::string_view line = head.substr(pos + 2);
    if (!lowerStartsWith(line, "content-length:")) continue;
    line.remove_prefix(15);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    size_t n = 0;
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9' && digits < 12) {
      n = n * 10 + static_cast<size_t>(line[digits] - '0');
      digits++;
    }
    return digits == 0 ? 0 : n;
  }
  return 0;
}

// A character of a field name (RFC 9110's token).
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ChunkFraming::Take(std::string_view bytes) {
  // Sizes of more hex digits than this are no size any body here has;
  // the bound also keeps the value from overflowing.
  constexpr int kMaxDigits = 15;
  constexpr size_t kMaxExt = 4096;
  for (size_t i = 0; i < bytes.size() && state_ != State::kBroken; i++) {
    char c = bytes[i];
    switch (state_) {
      case State::kSize:
        if (int v = hexValue(c); v >= 0 && digits_ < kMaxDigits) {
          left_ = left_ * 16 + static_cast<uint64_t>(v);
          digits_++;
        } else if (digits_ > 0 && c == ';') {
          state_ = State::kExt;
        } else if (digits_ > 0 && c == '\r') {
          state_ = State::kSizeLF;
        } else {
          state_ = State::kBroken;
        }
        break;
      case State::kExt:
        // Any visible text, spaces and tabs; no other control character.
        if (c == '\r') {
          state_ = State::kSizeLF;
        } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f || ++ext_ > kMaxExt) {
          state_ = State::kBroken;
        }
        break;
      case State::kSizeLF:
        if (c != '\n') {
          state_ = State::kBroken;
        } else {
          state_ = left_ == 0 ? State::kEndCR : State::kData;
        }
        break;
      case State::kData: {
        uint64_t take = std::min<uint64_t>(left_, bytes.size() - i);
        left_ -= take;
        i += take - 1;
        if (left_ == 0) state_ = State::kDataCR;
        break;
      }
      case State::kDataCR:
        state_ = c == '\r' ? State::kDataLF : State::kBroken;
        break;
      case State::kDataLF:
        if (c != '\n') {
          state_ = State::kBroken;
        } else {
          state_ = State::kSize;
          digits_ = 0;
          ext_ = 0;
        }
        break;
      // The library reads no trailer fields: the last chunk is followed by
      // the empty line at once.
      case State::kEndCR:
        state_ = c == '\r' ? State::kEndLF : State::kBroken;
        break;
      case State::kEndLF:
        state_ = c == '\n' ? State::kDone : State::kBroken;
        break;
      case State::kDone:
        // The library reads nothing past the body's end.
        state_ = State::kBroken;
        break;
      case State::kBroken:
        break;
    }
  }
  return state_ != State::kBroken;
}

bool RequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos || sp1 > 20) return false;
  if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(sp1),
                   [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return false;
  }
  std::string_view rest = line.substr(sp1 + 1);
  size_t sp2 = rest.find(' ');
  if (sp2 == 0 || sp2 == std::string_view::npos) return false;
  if (!std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(sp2),
                   [](char c) { return c > 0x20 && c < 0x7f; })) {
    return false;
  }
  std::string_view version = rest.substr(sp2 + 1);
  return version == "HTTP/1.1" || version == "HTTP/1.0";
}

ConnStream::ConnStream(int fd, std::chrono::milliseconds write_timeout) : fd_(fd), write_timeout_(write_timeout) {}

bool ConnStream::WaitReadable(std::chrono::milliseconds d, const std::function<bool()>& running) {
  if (in_pos_ < in_.size()) return true;
  auto deadline = Clock::now() + d;
  for (;;) {
    if (!running()) return false;
    int wait = std::min(msUntil(deadline), 200);
    int n = pollOne(fd_, POLLIN, wait);
    if (n < 0) return false;
    if (n > 0) {
      // A request that comes once the server is stopping is not read.
      if (!running()) return false;
      // What came is read at once, into the buffer the request's head is
      // read from (all of it was consumed): no second wait and no peek
      // before it.
      in_.clear();
      in_pos_ = 0;
      int got = readAvailable();
      if (got == 0) continue;
      return got > 0;
    }
    if (Clock::now() >= deadline) return false;
  }
}

ConnStream::Head ConnStream::ReadHead(Clock::time_point deadline, size_t max_bytes) {
  in_.erase(0, in_pos_);
  in_pos_ = 0;
  head_len_ = 0;
  for (;;) {
    // Empty lines before a request line are skipped.
    size_t lead = 0;
    while (lead < in_.size() && (in_[lead] == '\r' || in_[lead] == '\n')) lead++;
    if (lead > 0) in_.erase(0, lead);
    if (size_t nl = in_.find('\n'); nl != std::string::npos) {
      std::string_view line(in_.data(), nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!RequestLine(line)) return Head::kBadLine;
    }
    size_t crlf = in_.find("\r\n\r\n");
    size_t lf = in_.find("\n\n");
    size_t end = std::string::npos;
    if (crlf != std::string::npos) end = crlf + 4;
    if (lf != std::string::npos && (end == std::string::npos || lf + 2 < end)) end = lf + 2;
    if (end != std::string::npos) {
      if (end > max_bytes) return Head::kTooLarge;
      head_len_ = end;
      return Head::kOK;
    }
    if (in_.size() > max_bytes) return Head::kTooLarge;
    int n = pollOne(fd_, POLLIN, msUntil(deadline));
    if (n == 0) return Head::kTimeout;
    if (n < 0) return Head::kClosed;
    if (readAvailable() < 0) return Head::kClosed;
  }
}

int ConnStream::readAvailable() {
  char buf[kReadChunk];
  ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  if (got <= 0) return -1;
  in_.append(buf, static_cast<size_t>(got));
  return 1;
}

void ConnStream::ReplaceHead(std::string head) {
  in_.replace(0, head_len_, head);
  head_len_ = head.size();
}

void ConnStream::BeginRequest(Clock::time_point deadline, bool chunked) {
  deadline_ = deadline;
  body_left_.reset();
  head_left_ = head_len_;
  chunks_.reset();
  if (chunked) chunks_.emplace();
  chunks_broken_ = false;
  answer_status_ = 0;
}

void ConnStream::LimitBody(size_t limit) { body_left_ = limit; }

bool ConnStream::Readable() {
  if (in_pos_ < in_.size()) return true;
  return pollOne(fd_, POLLIN, msUntil(deadline_)) > 0;
}

long ConnStream::Read(char* p, size_t n) {
  if (chunks_broken_) return -1;
  if (body_left_) {
    if (*body_left_ == 0) return -1;
    n = std::min(n, *body_left_);
  }
  long got = 0;
  if (in_pos_ < in_.size()) {
    size_t take = std::min(n, in_.size() - in_pos_);
    std::memcpy(p, in_.data() + in_pos_, take);
    in_pos_ += take;
    got = static_cast<long>(take);
  } else {
    for (;;) {
      int ready = pollOne(fd_, POLLIN, msUntil(deadline_));
      if (ready <= 0) return -1;
      ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r < 0) return -1;
      got = static_cast<long>(r);
      break;
    }
  }
  if (body_left_) *body_left_ -= static_cast<size_t>(got);
  size_t head = std::min(head_left_, static_cast<size_t>(got));
  head_left_ -= head;
  if (chunks_ && static_cast<size_t>(got) > head &&
      !chunks_->Take(std::string_view(p + head, static_cast<size_t>(got) - head))) {
    // Nothing of a broken body reaches the library; it sees the body end
    // there, answers 400 and the connection ends.
    chunks_broken_ = true;
    return -1;
  }
  return got;
}

bool ConnStream::sendAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      p += sent;
      n -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!waitWritable()) return false;
  }
  return true;
}

bool ConnStream::waitWritable() {
  if (pollOne(fd_, POLLOUT, 0) > 0) return true;
  if (conns_ != nullptr) conns_->SetStuck(id_, true);
  bool ready = pollOne(fd_, POLLOUT, static_cast<int>(write_timeout_.count())) > 0;
  if (conns_ != nullptr) conns_->SetStuck(id_, false);
  return ready;
}

bool ConnStream::Write(const char* p, size_t n) {
  // The first write of an answer is its head.
  if (answer_status_ == 0 && n >= 12 && std::string_view(p, 9).starts_with("HTTP/1.") && p[8] == ' ') {
    int status = 0;
    for (size_t i = 9; i < 12 && p[i] >= '0' && p[i] <= '9'; i++) status = status * 10 + (p[i] - '0');
    if (status >= 200) answer_status_ = status;
  }
  if (!held_.empty()) {
    held_.append(p, n);
    bool ok = sendAll(held_.data(), held_.size());
    held_.clear();
    return ok;
  }
  size_t body = announcedLength(std::string_view(p, n));
  if (body > 0 && body <= kCoalesceBody) {
    held_.assign(p, n);
    return true;
  }
  return sendAll(p, n);
}

bool ConnStream::Flush() {
  if (held_.empty()) return true;
  bool ok = sendAll(held_.data(), held_.size());
  held_.clear();
  return ok;
}

bool ConnStream::Alive() {
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  if (n <= 0) return true;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) return false;
  char c;
  ssize_t got = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) return true;
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  return false;
}

bool ConnStream::Writable() { return waitWritable() && Alive(); }

void ConnStream::ReleaseBuffers() {
  in_.erase(0, in_pos_);
  in_pos_ = 0;
  head_len_ = 0;
  head_left_ = 0;
  in_.shrink_to_fit();
  held_.shrink_to_fit();
}

PreparedHead PrepareHead(std::string_view head) {
  PreparedHead out;
  auto refuse = [&](int status, std::string_view why) {
    out.status = status;
    out.error = std::string(why);
    return out;
  };
  std::vector<std::string_view> lines;
  lines.reserve(16);
  for (size_t pos = 0; pos < head.size();) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty() || !RequestLine(lines[0])) return refuse(400, "malformed request line");
  std::string_view method = lines[0].substr(0, lines[0].find(' '));
  // The methods the library hands on; it would answer any other itself.
  constexpr std::string_view kServed[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  if (std::find(std::begin(kServed), std::end(kServed), method) == std::end(kServed)) {
    return refuse(501, "unsupported method");
  }
  std::optional<std::string_view> length;
  int hosts = 0;
  bool chunked = false;
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  kept.push_back(lines[0]);
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    // A field line is a name of token characters, a colon at once (white
    // space before it would let two readers see two different names), and
    // a value without NUL or CR, which readers split or cut apart.
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return refuse(400, "malformed request header");
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), tokenChar)) return refuse(400, "malformed request header");
    std::string_view value = line.substr(colon + 1);
    if (value.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
      return refuse(400, "malformed request header");
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (lowerStartsWith(name, "content-length") && name.size() == 14) {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos || value.size() > 18) {
        return refuse(400, "malformed Content-Length");
      }
      if (length && *length != value) return refuse(400, "conflicting Content-Length");
      if (length) continue;
      length = value;
    } else if (lowerStartsWith(name, "transfer-encoding") && name.size() == 17) {
      if (chunked || !lowerStartsWith(value, "chunked") || value.size() != 7) {
        return refuse(501, "unsupported Transfer-Encoding");
      }
      chunked = true;
    } else if (lowerStartsWith(name, "host") && name.size() == 4) {
      hosts++;
    } else if (lowerStartsWith(name, "expect") && name.size() == 6) {
      if (!lowerStartsWith(value, "100-continue") || value.size() != 12) return refuse(417, "unsupported Expect");
      out.expect_continue = true;
      continue;
    }
    kept.push_back(line);
  }
  // A length beside a transfer coding is how a request is smuggled past a
  // reader that trusts the other one: refused, and the connection ends.
  if (chunked && length) return refuse(400, "both Content-Length and Transfer-Encoding");
  // Which host a request is for decides whether it is served at all; two
  // readers of two Host fields could each take another.
  if (hosts == 0) return refuse(400, "missing Host header");
  if (hosts > 1) return refuse(400, "more than one Host header");
  // The lines, their line breaks and what is added below.
  out.head.reserve(head.size() + kept.size() + 24);
  for (std::string_view line : kept) {
    out.head.append(line);
    out.head.append("\r\n");
  }
  if (!chunked && !length) out.head.append("Content-Length: 0\r\n");
  out.chunked = chunked;
  bool read_by_library = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  out.unread_body =
      !read_by_library && (chunked || (length && length->find_first_not_of('0') != std::string_view::npos));
  out.http10 = lines[0].ends_with(" HTTP/1.0");
  out.head.append("\r\n");
  return out;
}

void LingeringClose(int fd) {
  constexpr size_t kMaxDrop = 256u << 10;
  auto deadline = Clock::now() + std::chrono::seconds(1);
  ::shutdown(fd, SHUT_WR);
  size_t dropped = 0;
  char buf[kReadChunk];
  while (dropped < kMaxDrop) {
    if (pollOne(fd, POLLIN, msUntil(deadline)) <= 0) break;
    ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    dropped += static_cast<size_t>(got);
  }
  ::close(fd);
}

TurnedAway::TurnedAway() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

TurnedAway::~TurnedAway() {
  while (!held_.empty()) close(held_.begin());
  if (epoll_ >= 0) ::close(epoll_);
}

void TurnedAway::Add(int fd) {
  ::shutdown(fd, SHUT_WR);
  Held h{fd, Clock::now() + kLinger};
  if (!drain(h) || epoll_ < 0) {
    ::close(fd);
    return;
  }
  if (held_.size() >= kMost) close(held_.begin());
  held_.push_back(h);
  auto it = std::prev(held_.end());
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = &*it;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) close(it);
}

bool TurnedAway::drain(Held& h) {
  char buf[kReadChunk];
  while (h.dropped < kMaxDrop) {
    ssize_t got = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) return false;
    h.dropped += static_cast<size_t>(got);
  }
  return false;
}

void TurnedAway::close(std::list<Held>::iterator it) {
  if (epoll_ >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->fd, nullptr);
  ::close(it->fd);
  held_.erase(it);
}

void TurnedAway::Serve() {
  if (epoll_ >= 0 && !held_.empty()) {
    epoll_event ready[64];
    int n;
    while ((n = ::epoll_wait(epoll_, ready, 64, 0)) < 0 && errno == EINTR) {
    }
    for (int k = 0; k < n; k++) {
      auto* h = static_cast<Held*>(ready[k].data.ptr);
      if (!drain(*h)) h->until = Clock::time_point::min();
    }
  }
  // Those done now (an end read, too much sent) were marked due.
  auto now = Clock::now();
  for (auto it = held_.begin(); it != held_.end();) {
    auto next = std::next(it);
    if (it->until <= now) close(it);
    it = next;
  }
}

int TurnedAway::NextMs() const {
  if (held_.empty()) return -1;
  auto until = held_.front().until;
  for (const auto& h : held_) until = std::min(until, h.until);
  return msUntil(until);
}

void WriteRaw(int fd, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(base::ReasonPhrase(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::optional<uint64_t> Connections::Admit(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (open_.size() >= cap_) {
    // A peer that does not read what it asked for holds its slot for
    // nothing; one that waits to send a request loses nothing.
    // A connection that waits with bytes of a request already come
    // (admitted a moment ago, its thread not yet reading) is not waiting
    // for them: closing it would lose a request that was sent.
    auto longest = [&](State state) {
      auto found = open_.end();
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->state != state || (found != open_.end() && it->since >= found->since)) continue;
        int pending = 0;
        if (state == State::kWaiting && ::ioctl(it->fd, FIONREAD, &pending) == 0 && pending > 0) continue;
        found = it;
      }
      return found;
    };
    auto victim = longest(State::kStuck);
    if (victim == open_.end()) victim = longest(State::kWaiting);
    if (victim == open_.end()) return std::nullopt;
    // Its thread sees the end of its wait and closes the socket; the
    // entry goes now, so the slot is free at once.
    ::shutdown(victim->fd, SHUT_RDWR);
    open_.erase(victim);
  }
  uint64_t id = next_++;
  open_.push_back(Entry{id, fd, State::kWaiting, Clock::now()});
  return id;
}

void Connections::set(uint64_t id, std::optional<State> from, State to) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& e : open_) {
    if (e.id != id) continue;
    if (!from || e.state == *from) {
      e.state = to;
      e.since = Clock::now();
    }
    return;
  }
}

void Connections::SetWaiting(uint64_t id, bool waiting) {
  set(id, std::nullopt, waiting ? State::kWaiting : State::kBusy);
}

// Only a connection busy with a request writes; one closed to make room
// is gone from the list.
void Connections::SetStuck(uint64_t id, bool stuck) {
  if (stuck) {
    set(id, State::kBusy, State::kStuck);
  } else {
    set(id, State::kStuck, State::kBusy);
  }
}

void Connections::Leave(uint64_t id, bool served) {
  size_t open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(open_, [&](const Entry& e) { return e.id == id; });
    open = open_.size();
  }
  if (left_ && served) left_(open);
}

}  // namespace httpserver::engine
