#include <fmt/format.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "httpserver/stream_writers_internal.h"

namespace httpserver::internal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kCRLF = "\r\n";
// More pieces than this in one step are framed into one text first (a
// socket takes at most IOV_MAX pieces in one send).
constexpr size_t kMaxPieces = 256;

// Sends what `iov` holds without waiting: the bytes sent, or -1 when the
// peer is gone or the socket failed.
ssize_t sendNow(int fd, iovec* iov, size_t n) {
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = n;
  for (;;) {
    ssize_t sent = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

enum class Next { kBytes, kEnd, kNothing };

// Marks an event of a resting connection (its slot in the low bits) apart
// from a follower's (a pointer) and the wake's (null).
constexpr uint64_t kRestingTag = uint64_t{1} << 63;

// What an idle connection that reads as readable holds: bytes of a next
// request, or its end. A client that closes its connection once its stream
// has ended reads as readable too, and is closed here rather than given a
// thread that would only read that end (a thousand clients leaving at once
// would otherwise start a thousand threads, and hold up every stream these
// writers send meanwhile).
Next nextRequest(int fd) {
  char b;
  for (;;) {
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Next::kBytes;
    if (n == 0) return Next::kEnd;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Next::kNothing : Next::kEnd;
  }
}

}  // namespace

struct StreamWriters::Writer {
  // What a wake reaches; shared with the streams' wake functions, so that
  // a late wake never writes to a closed descriptor.
  struct Core {
    int efd = -1;
    std::atomic<bool> woken{false};
    ~Core() {
      if (efd >= 0) ::close(efd);
    }
    void wake() {
      if (woken.exchange(true)) return;
      uint64_t one = 1;
      (void)!::write(efd, &one, sizeof one);
    }
  };
  struct Follower {
    std::unique_ptr<engine::Detached> conn;
    std::shared_ptr<FollowedStream> stream;
    std::shared_ptr<void> hold;
    int fd = -1;
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(true);
    std::string rest;  // what the socket did not take yet
    size_t rest_at = 0;
    bool ending = false;        // the rest ends the answer
    bool watching_out = false;  // the socket is watched for room
    bool gone = false;          // the client left
    // The stream has ended whole and the connection is to wait for its
    // next request, until idle_until: it goes to rest (handIdle).
    bool idle = false;
    Clock::time_point idle_until;
    bool done = false;  // ended and released, or gone to rest
    Clock::time_point stuck_since;
    Clock::time_point next = Clock::time_point::max();

    bool holding() const { return rest_at < rest.size(); }
  };

  // A kept-alive connection whose stream has ended whole, waiting for its
  // next request until `until`: a slot of `resting`, so that what a
  // thousand of them keep lies together in a few pages instead of pinning
  // as many as the objects of their requests and streams had spread over.
  struct Resting {
    engine::Resting conn;  // empty: a free slot
    Clock::time_point until;
  };

  std::shared_ptr<Core> core = std::make_shared<Core>();
  int ep = -1;
  StreamWriters* owner = nullptr;  // joins the thread before it goes
  std::chrono::milliseconds write_timeout;
  std::chrono::milliseconds idle_timeout;
  std::chrono::milliseconds linger;
  // Told of each stream that ends (a copy: the thread may outlive its owner).
  std::function<void(size_t open)> ended;
  // Since when the thread has had no stream (max: it has one).
  Clock::time_point empty_since = Clock::time_point::max();
  bool stopping_ = false;  // the thread's own
  std::shared_ptr<std::atomic<size_t>> count;
  std::mutex mu;
  std::vector<std::unique_ptr<Follower>> incoming;  // guarded by mu
  std::vector<Resting> incoming_resting;            // guarded by mu: handed over by other writers
  bool stop = false;                                // guarded by mu
  std::thread thread;
  std::atomic<size_t> share{0};  // its streams and resting connections now
  // The thread's own.
  std::vector<std::unique_ptr<Follower>> followers;
  std::vector<Resting> resting;
  std::vector<uint32_t> free_slots;  // of resting
  size_t resting_count = 0;
  // No resting connection's time-out is before it.
  Clock::time_point resting_due = Clock::time_point::max();
  size_t newly_idle = 0;    // followers that are to go to rest
  std::vector<iovec> iov_;  // of the send being made
  std::vector<std::array<char, 24>> heads_;

  ~Writer() {
    if (ep >= 0) ::close(ep);
  }

  // The descriptors; false when they could not be made.
  bool open() {
    core->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (core->efd < 0 || ep < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    return ::epoll_ctl(ep, EPOLL_CTL_ADD, core->efd, &ev) == 0;
  }

  void watch(Follower& f, bool out) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | (out ? EPOLLOUT : 0u);
    ev.data.ptr = &f;
    if (::epoll_ctl(ep, EPOLL_CTL_MOD, f.fd, &ev) == 0) f.watching_out = out;
  }

  // The stream has ended; the connection is released, or waits here for
  // its next request when the answer is whole and it is kept alive.
  void finish(Follower& f, bool whole, Clock::time_point now) {
    if (f.done || f.idle) return;
    f.stream->Ended();
    f.stream.reset();  // a kept-alive connection holds nothing of it
    f.hold.reset();
    size_t open = count->fetch_sub(1) - 1;
    if (ended) ended(open);
    if (whole && !stopping_ && f.conn->KeepsAlive()) {
      f.idle = true;
      f.idle_until = now + idle_timeout;
      newly_idle++;
      return;
    }
    release(f, whole);
  }
  void release(Follower& f, bool whole) {
    f.done = true;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, f.fd, nullptr);
    f.conn->Release(whole);
    share.fetch_sub(1);
  }

  // Keeps what was not sent of `iov` (all `total` bytes of it, `sent` of
  // them gone).
  void keepRest(Follower& f, iovec* iov, size_t n, size_t sent, Clock::time_point now) {
    f.rest.clear();
    f.rest_at = 0;
    for (size_t i = 0; i < n; i++) {
      size_t len = iov[i].iov_len;
      if (sent >= len) {
        sent -= len;
        continue;
      }
      f.rest.append(static_cast<const char*>(iov[i].iov_base) + sent, len - sent);
      sent = 0;
    }
    f.stuck_since = now;
    f.conn->Stuck(true);
    watch(f, true);
  }

  // Sends what the socket holds back; false when it failed.
  bool flush(Follower& f, Clock::time_point now) {
    iovec iov{f.rest.data() + f.rest_at, f.rest.size() - f.rest_at};
    ssize_t sent = sendNow(f.fd, &iov, 1);
    if (sent < 0) return false;
    if (sent > 0) f.stuck_since = now;
    f.rest_at += static_cast<size_t>(sent);
    if (f.holding()) return true;
    f.rest.clear();
    f.rest.shrink_to_fit();
    f.rest_at = 0;
    f.conn->Stuck(false);
    watch(f, false);
    return true;
  }

  // Sends one step as the answer's chunks; false when the socket failed.
  bool send(Follower& f, FollowedStream::Step& step, Clock::time_point now) {
    std::shared_ptr<const std::string> framed;  // pieces framed already
    std::string joined;
    if (step.pieces.size() > kMaxPieces) {
      // One chunk of them all, as they would have been apart or not.
      if (step.apart) {
        for (const auto& p : step.pieces) {
          if (!p->empty()) joined += fmt::format("{:x}\r\n{}\r\n", p->size(), *p);
        }
      } else {
        size_t size = 0;
        for (const auto& p : step.pieces) size += p->size();
        if (size > 0) joined = fmt::format("{:x}\r\n", size);
        for (const auto& p : step.pieces) joined += *p;
        if (size > 0) joined += kCRLF;
      }
      step.pieces.clear();
      step.apart = true;
      framed = std::make_shared<const std::string>(std::move(joined));
    }
    std::vector<iovec>& iov = iov_;
    iov.clear();
    // Each chunk's size line, made in place (sized first: the pieces point
    // into it).
    std::vector<std::array<char, 24>>& heads = heads_;
    heads.resize(step.apart ? step.pieces.size() + 1 : 2);
    size_t used = 0;
    auto add = [&](const void* p, size_t n) { iov.push_back(iovec{const_cast<void*>(p), n}); };
    auto sizeLine = [&](size_t n) {
      auto& h = heads[used++];
      int len = std::snprintf(h.data(), h.size(), "%zx\r\n", n);
      add(h.data(), static_cast<size_t>(len));
    };
    iov.reserve(step.pieces.size() * (step.apart ? 3 : 1) + 7);
    if (framed) add(framed->data(), framed->size());
    if (step.apart) {
      for (const auto& p : step.pieces) {
        if (p->empty()) continue;
        sizeLine(p->size());
        add(p->data(), p->size());
        add(kCRLF.data(), kCRLF.size());
      }
    } else {
      size_t body = 0;
      for (const auto& p : step.pieces) body += p->size();
      if (body > 0) {
        sizeLine(body);
        for (const auto& p : step.pieces) {
          if (!p->empty()) add(p->data(), p->size());
        }
        add(kCRLF.data(), kCRLF.size());
      }
    }
    if (!step.tail.empty()) {
      sizeLine(step.tail.size());
      add(step.tail.data(), step.tail.size());
      add(kCRLF.data(), kCRLF.size());
    }
    if (step.end) add(kLastChunk.data(), kLastChunk.size());
    if (iov.empty()) return true;
    size_t total = 0;
    for (const auto& v : iov) total += v.iov_len;
    ssize_t sent = sendNow(f.fd, iov.data(), iov.size());
    if (sent < 0) return false;
    if (static_cast<size_t>(sent) < total) {
      f.ending = step.end;
      keepRest(f, iov.data(), iov.size(), static_cast<size_t>(sent), now);
      return true;
    }
    if (step.end) finish(f, true, now);
    return true;
  }

  void serve(Follower& f, Clock::time_point now) {
    if (f.done || f.idle) return;
    if (f.gone) return finish(f, false, now);
    if (f.holding()) {
      if (!flush(f, now)) return finish(f, false, now);
      if (f.holding()) {
        if (now - f.stuck_since >= write_timeout) finish(f, false, now);
        return;
      }
      if (f.ending) return finish(f, true, now);
    }
    bool due = f.ready->exchange(false) || now >= f.next;
    if (!due) return;
    FollowedStream::Step step = f.stream->Next(now);
    f.next = step.next;
    if (!send(f, step, now)) finish(f, false, now);
  }

  // Ends `f` as the server stops: its farewell and its last chunk when
  // they go at once.
  void end(Follower& f) {
    if (f.done) return;
    if (f.idle) return release(f, false);
    bool whole = false;
    if (!f.gone && !f.holding()) {
      std::string last;
      for (const std::string& p : f.stream->Farewell()) {
        if (!p.empty()) last += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
      }
      last += kLastChunk;
      iovec iov{last.data(), last.size()};
      whole = sendNow(f.fd, &iov, 1) == static_cast<ssize_t>(last.size());
    }
    finish(f, whole, Clock::now());
  }

  void join(std::unique_ptr<Follower> f) {
    Follower& ref = *f;
    followers.push_back(std::move(f));
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.ptr = &ref;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, ref.fd, &ev) != 0) {
      // Never joined: no Ended.
      ref.done = true;
      ref.conn->Release(false);
      ref.hold.reset();
      count->fetch_sub(1);
      share.fetch_sub(1);
      return;
    }
    ref.stream->Joined([core = core, ready = ref.ready] {
      ready->store(true);
      core->wake();
    });
  }

  // Whether Stop has been called. A Stop made by this thread's own work (a
  // released connection whose end frees the server) returns without joining
  // it, and the owner may be gone after: it is looked at before the owner.
  bool stopAsked() {
    std::lock_guard<std::mutex> lock(mu);
    return stop;
  }

  // Puts `r` to rest here (or closes its connection when its socket
  // cannot be watched). What came on it meanwhile reads as readable.
  void rest(Resting r) {
    uint32_t slot;
    if (!free_slots.empty()) {
      slot = free_slots.back();
      free_slots.pop_back();
    } else {
      slot = static_cast<uint32_t>(resting.size());
      resting.emplace_back();
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = kRestingTag | slot;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, r.conn.fd(), &ev) != 0) {
      free_slots.push_back(slot);
      share.fetch_sub(1);
      r.conn.End(false);
      return;
    }
    resting_due = std::min(resting_due, r.until);
    resting[slot] = std::move(r);
    resting_count++;
  }

  // Ends the rest of the connection in `slot`: `whole`, it goes on to its
  // next request on a thread of its own; else it is closed.
  void endRest(uint32_t slot, bool whole) {
    engine::Resting conn = std::move(resting[slot].conn);
    ::epoll_ctl(ep, EPOLL_CTL_DEL, conn.fd(), nullptr);
    free_slots.push_back(slot);
    resting_count--;
    share.fetch_sub(1);
    conn.End(whole);
  }

  // What came on a resting connection: its next request goes to a thread
  // of the connection's own; its end, or a failure, closes it.
  void restingEvent(uint32_t slot, uint32_t events) {
    if (slot >= resting.size() || !resting[slot].conn) return;
    if ((events & EPOLLIN) != 0) {
      switch (nextRequest(resting[slot].conn.fd())) {
        case Next::kBytes:
          return endRest(slot, true);
        case Next::kEnd:
          return endRest(slot, false);
        case Next::kNothing:
          break;
      }
    }
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) endRest(slot, false);
  }

  // Closes the resting connections that have outlasted the idle time-out.
  void expireResting(Clock::time_point now) {
    resting_due = Clock::time_point::max();
    for (uint32_t slot = 0; slot < resting.size(); slot++) {
      if (!resting[slot].conn) continue;
      if (now >= resting[slot].until) {
        endRest(slot, false);
      } else {
        resting_due = std::min(resting_due, resting[slot].until);
      }
    }
  }

  // The followers whose streams ended here since the last look and whose
  // connections wait for their next request go to rest with the writer
  // that keeps the resting connections (the oldest), or here when this is
  // it: so that a load's other writers are left without any and end after
  // their linger, and one thread waits on the kept-alive connections of a
  // thousand ended streams.
  void handIdle() {
    newly_idle = 0;
    std::vector<Resting> idle;
    for (auto& f : followers) {
      if (!f->idle || f->done) continue;
      engine::Resting conn = f->conn->Rest();
      // A request written behind the one answered has come already.
      if (!conn) {
        release(*f, true);
        continue;
      }
      ::epoll_ctl(ep, EPOLL_CTL_DEL, f->fd, nullptr);
      idle.push_back(Resting{std::move(conn), f->idle_until});
      f->done = true;
    }
    if (idle.empty()) return;
    // The owner is still there unless a Stop was made by this thread's
    // own work (another thread's Stop joins this one first).
    std::shared_ptr<Writer> keeper = stopAsked() ? nullptr : owner->idleKeeper(this, idle.size());
    if (!keeper) {
      for (auto& r : idle) rest(std::move(r));
      return;
    }
    share.fetch_sub(idle.size());
    {
      std::lock_guard<std::mutex> lock(keeper->mu);
      for (auto& r : idle) keeper->incoming_resting.push_back(std::move(r));
    }
    keeper->core->wake();
  }

  Clock::time_point due() const {
    Clock::time_point at = resting_due;
    for (const auto& f : followers) {
      if (f->done || f->idle) continue;
      if (f->holding()) {
        at = std::min(at, f->stuck_since + write_timeout);
      } else {
        at = std::min(at, f->next);
      }
    }
    return at;
  }

  void loop() {
    // Named for whoever looks at the process's threads.
    ::pthread_setname_np(::pthread_self(), kThreadName);
    epoll_event evs[64];
    std::vector<std::unique_ptr<Follower>> arrived;
    std::vector<Resting> arrived_resting;
    for (;;) {
      int timeout = -1;
      Clock::time_point at = due();
      if (empty_since != Clock::time_point::max()) at = std::min(at, empty_since + linger);
      if (at != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000000));
      }
      int n = ::epoll_wait(ep, evs, 64, timeout);
      for (int i = 0; i < n; i++) {
        if (evs[i].data.ptr == nullptr) {
          uint64_t v;
          while (::read(core->efd, &v, sizeof v) > 0) {
          }
          core->woken.store(false);
          continue;
        }
        if ((evs[i].data.u64 & kRestingTag) != 0) {
          restingEvent(static_cast<uint32_t>(evs[i].data.u64 & ~kRestingTag), evs[i].events);
          continue;
        }
        auto* f = static_cast<Follower*>(evs[i].data.ptr);
        if ((evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) f->gone = true;
      }
      bool stopping;
      {
        std::lock_guard<std::mutex> lock(mu);
        stopping = stop;
        arrived.swap(incoming);
        arrived_resting.swap(incoming_resting);
      }
      for (auto& f : arrived) join(std::move(f));
      arrived.clear();
      if (!arrived_resting.empty()) {
        for (auto& r : arrived_resting) rest(std::move(r));
        // A thousand at once are a rare load: its buffer is not kept.
        std::vector<Resting>().swap(arrived_resting);
      }
      if (stopping) {
        stopping_ = true;
        break;
      }
      auto now = Clock::now();
      for (auto& f : followers) serve(*f, now);
      if (newly_idle > 0) handIdle();
      std::erase_if(followers, [](const auto& f) { return f->done; });
      if (now >= resting_due) expireResting(now);
      if (resting_count == 0 && !resting.empty()) {
        // The table of the last load goes with its last connection.
        std::vector<Resting>().swap(resting);
        std::vector<uint32_t>().swap(free_slots);
        resting_due = Clock::time_point::max();
      }
      if (!followers.empty() || resting_count > 0) {
        empty_since = Clock::time_point::max();
      } else if (empty_since == Clock::time_point::max()) {
        empty_since = now;
      } else if (now >= empty_since + linger && !stopAsked() && owner->retire(this)) {
        break;
      }
    }
    for (auto& f : followers) end(*f);
    followers.clear();
    for (uint32_t slot = 0; slot < resting.size(); slot++) {
      if (resting[slot].conn) endRest(slot, false);
    }
  }
};

StreamWriters::StreamWriters(std::chrono::milliseconds write_timeout, std::chrono::milliseconds idle_timeout,
                             std::chrono::milliseconds linger, size_t threads, std::function<void(size_t open)> ended)
    : write_timeout_(write_timeout),
      idle_timeout_(idle_timeout),
      linger_(linger),
      ended_(std::move(ended)),
      max_threads_(threads) {
  if (max_threads_ == 0) max_threads_ = std::max(1u, std::thread::hardware_concurrency());
}

StreamWriters::~StreamWriters() { Stop(); }

size_t StreamWriters::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writers_.size();
}

bool StreamWriters::retire(Writer* w) {
  std::lock_guard<std::mutex> lock(mu_);
  // A stream counts in its writer's share from the moment Add gives it, so
  // none is on its way to this one.
  if (stopped_ || w->share.load() != 0) return false;
  auto it = std::find_if(writers_.begin(), writers_.end(), [w](const auto& p) { return p.get() == w; });
  if (it == writers_.end()) return false;
  retired_.push_back(std::move(*it));
  writers_.erase(it);
  return true;
}

std::shared_ptr<StreamWriters::Writer> StreamWriters::idleKeeper(const Writer* from, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || writers_.empty() || writers_.front().get() == from) return nullptr;
  // Counted before the keeper could see its share empty and retire.
  writers_.front()->share += n;
  return writers_.front();
}

void StreamWriters::joinRetired() {
  std::vector<std::shared_ptr<Writer>> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (retired_.empty()) return;
    gone.swap(retired_);
  }
  // Each has left its loop: the join waits for its return alone.
  for (const auto& w : gone) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void StreamWriters::Add(std::unique_ptr<engine::Detached> conn, std::shared_ptr<FollowedStream> stream,
                        std::shared_ptr<void> hold) {
  joinRetired();
  auto f = std::make_unique<Writer::Follower>();
  f->fd = conn->fd();
  f->conn = std::move(conn);
  f->stream = std::move(stream);
  f->hold = std::move(hold);
  std::shared_ptr<Writer> w;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopped_) {
      // A writer of its own while there are fewer than the cores, else
      // the one with the smallest share.
      if (writers_.size() < max_threads_) {
        auto fresh = std::make_shared<Writer>();
        fresh->owner = this;
        fresh->write_timeout = write_timeout_;
        fresh->idle_timeout = idle_timeout_;
        fresh->linger = linger_;
        fresh->ended = ended_;
        fresh->count = streams_;
        if (fresh->open()) {
          try {
            fresh->thread = std::thread([fresh] { fresh->loop(); });
            writers_.push_back(fresh);
          } catch (const std::system_error&) {
          }
        }
      }
      for (const auto& cand : writers_) {
        if (!w || cand->share < w->share) w = cand;
      }
    }
    if (w) {
      w->share++;
      streams_->fetch_add(1);
      std::lock_guard<std::mutex> wl(w->mu);
      w->incoming.push_back(std::move(f));
    }
  }
  if (!w) {
    // Stopped, or no thread could be started: the stream never joins, and
    // its answer ends with its last chunk when that goes at once.
    iovec iov{const_cast<char*>(kLastChunk.data()), kLastChunk.size()};
    bool whole = sendNow(f->fd, &iov, 1) == static_cast<ssize_t>(kLastChunk.size());
    f->conn->Release(whole);
    f->hold.reset();
    return;
  }
  w->core->wake();
}

void StreamWriters::Stop() {
  // A second caller returns once the first has joined the threads.
  std::lock_guard<std::mutex> joining(join_mu_);
  std::vector<std::shared_ptr<Writer>> writers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    writers = std::move(writers_);
    writers_.clear();
  }
  for (const auto& w : writers) {
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->stop = true;
    }
    w->core->wake();
  }
  for (const auto& w : writers) {
    if (!w->thread.joinable()) continue;
    if (w->thread.get_id() == std::this_thread::get_id()) {
      w->thread.detach();  // a writer's own call: it ends as it returns
    } else {
      w->thread.join();
    }
  }
  joinRetired();
}

}  // namespace httpserver::internal
