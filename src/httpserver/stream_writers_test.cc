// Followed streams over real HTTP on loopback: many readers of one feed,
// one of them slow; clients that leave; shutdown.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/httpserver.h"
#include "httpserver/router.h"
#include "httpserver/server_testing.h"
#include "httpserver/stream_writers_internal.h"
#include "httpserver/testclient.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Signal;

// Frames that many streams follow, each from its own cursor; a frame
// wakes every follower.
class Feed : public std::enable_shared_from_this<Feed> {
 public:
  void Publish(std::string frame) {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(std::make_shared<const std::string>(std::move(frame)));
    for (auto& [id, wake] : wakes_) wake();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    for (auto& [id, wake] : wakes_) wake();
  }
  int Ended() const { return ended_streams_.load(); }
  // The streams that have joined a writer (each counted there by then).
  int Joined() {
    std::lock_guard<std::mutex> lock(mu_);
    return next_;
  }
  std::shared_ptr<FollowedStream> Follower();

 private:
  friend class FeedStream;
  std::mutex mu_;
  std::vector<std::shared_ptr<const std::string>> frames_;
  std::map<int, std::function<void()>> wakes_;
  int next_ = 0;
  bool ended_ = false;
  std::atomic<int> ended_streams_{0};
};

class FeedStream : public FollowedStream {
 public:
  explicit FeedStream(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  void Joined(std::function<void()> wake) override {
    std::lock_guard<std::mutex> lock(feed_->mu_);
    id_ = feed_->next_++;
    feed_->wakes_[id_] = std::move(wake);
  }
  Step Next(Clock::time_point) override {
    std::lock_guard<std::mutex> lock(feed_->mu_);
    Step s;
    for (; at_ < feed_->frames_.size(); at_++) s.pieces.push_back(feed_->frames_[at_]);
    s.end = feed_->ended_;
    return s;
  }
  void Ended() override {
    {
      std::lock_guard<std::mutex> lock(feed_->mu_);
      feed_->wakes_.erase(id_);
    }
    feed_->ended_streams_++;
  }

 private:
  std::shared_ptr<Feed> feed_;
  size_t at_ = 0;
  int id_ = -1;
};

std::shared_ptr<FollowedStream> Feed::Follower() { return std::make_shared<FeedStream>(shared_from_this()); }

// A frame of `size` bytes that names its number.
std::string frame(int i, size_t size) {
  std::string f = "<" + std::to_string(i) + ">";
  f.resize(size, static_cast<char>('a' + i % 26));
  return f;
}

// Reads a stream's frames whatever its chunking: the numbers in order.
class FrameNumbers {
 public:
  FrameNumbers(Conn& c, size_t size) : c_(c), size_(size) {}
  // The next frame's number; -1 at the end of the answer.
  int next() {
    while (buf_.size() < size_) {
      std::string chunk = c_.ReadChunk();
      if (chunk.empty()) return -1;
      buf_ += chunk;
    }
    std::string f = buf_.substr(0, size_);
    buf_.erase(0, size_);
    return std::stoi(f.substr(1));
  }

 private:
  Conn& c_;
  size_t size_;
  std::string buf_;
};

class FollowTest : public testing::RoutedServerTest {
 protected:
  void start(ServerOptions opts = {}) {
    router_.Handle("GET /feed", [this](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", "text/event-stream");
      w.Follow(feed_->Follower());
    });
    router_.Handle("GET /page", [](ResponseWriter& w, Request&) { w.Write("page"); });
    RoutedServerTest::start(opts);
  }
  // A connection that has asked for the feed and read the answer's head.
  std::unique_ptr<Conn> follow(std::chrono::milliseconds timeout = 10s) {
    auto c = std::make_unique<Conn>(port_, timeout);
    c->SendRequest("GET", "/feed");
    EXPECT_EQ(c->ReadHead().status, 200);
    return c;
  }
  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds d = 10s) {
    for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }

  std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
};

// Far more than the socket buffers of a reader that does not read hold
// on both ends (its receive buffer does not grow while it reads nothing).
constexpr size_t kFrameSize = 64u << 10;
constexpr int kFrames = 160;

TEST_F(FollowTest, ASlowReaderNeitherHoldsUpTheOthersNorMissesAFrame) {
  ServerOptions opts;
  opts.write_timeout = 30s;
  start(opts);
  // Each fast read waits at most 5 s: far less than the write time-out, so
  // a writer that waited for the slow reader would fail them.
  std::vector<std::unique_ptr<Conn>> fast;
  for (int i = 0; i < 8; i++) fast.push_back(follow(5s));
  auto slow = follow(10s);
  std::vector<FrameNumbers> fast_frames;
  for (auto& c : fast) fast_frames.emplace_back(*c, kFrameSize);
  for (int i = 0; i < kFrames; i++) {
    feed_->Publish(frame(i, kFrameSize));
    // Every fast reader has this frame, and nothing else, before the next
    // one is published.
    for (auto& f : fast_frames) ASSERT_EQ(f.next(), i);
  }
  feed_->End();
  for (auto& f : fast_frames) EXPECT_EQ(f.next(), -1);
  // The slow reader catches up: every frame, in order, once.
  FrameNumbers slow_frames(*slow, kFrameSize);
  for (int i = 0; i < kFrames; i++) ASSERT_EQ(slow_frames.next(), i);
  EXPECT_EQ(slow_frames.next(), -1);
  EXPECT_TRUE(waitFor([&] { return feed_->Ended() == 9 && server_->InFlight() == 0; }));
  // Each connection serves its next request.
  slow->SendRequest("GET", "/page");
  EXPECT_EQ(slow->ReadResponse().body, "page");
}

TEST_F(FollowTest, AReaderThatTakesNothingIsDroppedAtTheWriteTimeout) {
  ServerOptions opts;
  opts.write_timeout = 1s;
  start(opts);
  auto fast = follow(5s);
  auto stuck = follow(10s);
  FrameNumbers fast_frames(*fast, kFrameSize);
  auto t0 = std::chrono::steady_clock::now();
  int published = 0;
  // Frames go on while the stuck reader is dropped; the fast one gets
  // each of them.
  while (server_->InFlight() == 2 && std::chrono::steady_clock::now() - t0 < 20s) {
    feed_->Publish(frame(published, kFrameSize));
    ASSERT_EQ(fast_frames.next(), published);
    published++;
  }
  EXPECT_EQ(server_->InFlight(), 1);
  EXPECT_EQ(feed_->Ended(), 1);
  for (int i = 0; i < 3; i++, published++) {
    feed_->Publish(frame(published, kFrameSize));
    ASSERT_EQ(fast_frames.next(), published);
  }
  // What the dropped reader got is the frames from the first, in order,
  // then the connection's end without the answer's last chunk.
  FrameNumbers stuck_frames(*stuck, kFrameSize);
  int got = 0;
  try {
    for (int n; (n = stuck_frames.next()) != -1; got++) ASSERT_EQ(n, got);
    ADD_FAILURE() << "the dropped answer ended whole";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "connection closed");
  }
  EXPECT_LT(got, published);
}

TEST_F(FollowTest, AClientThatLeavesFreesItsSlot) {
  ServerOptions opts;
  opts.max_connections = 2;
  start(opts);
  auto a = follow();
  auto b = follow();
  feed_->Publish("x");
  EXPECT_EQ(a->ReadChunk(), "x");
  EXPECT_EQ(b->ReadChunk(), "x");
  // Both slots are taken by streams, which are never closed to make room.
  {
    auto full = testing::Fetch(port_, "GET", "/page");
    EXPECT_EQ(full.status, 503);
  }
  a->Close();
  EXPECT_TRUE(waitFor([&] { return feed_->Ended() == 1 && server_->InFlight() == 1; }));
  // Its slot is let go just after the stream is counted out: a page is
  // served once it has been (bounded).
  EXPECT_TRUE(waitFor([&] { return testing::Fetch(port_, "GET", "/page").body == "page"; }));
  // The other stream goes on.
  feed_->Publish("y");
  EXPECT_EQ(b->ReadChunk(), "y");
}

// The threads of this process.
int threadCount() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

// The writer threads of this process, by their name.
int writerThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == internal::StreamWriters::kThreadName) n++;
  }
  return n;
}

TEST_F(FollowTest, AnEndedStreamsConnectionWaitsWithoutAThreadServesItsNextRequestOrCloses) {
  ServerOptions opts;
  opts.idle_timeout = 1s;
  opts.max_connections = 21;
  start(opts);
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 20; i++) streams.push_back(follow());
  feed_->Publish("x");
  feed_->End();
  for (auto& s : streams) {
    EXPECT_EQ(s->ReadChunk(), "x");
    EXPECT_EQ(s->ReadChunk(), "");
  }
  ASSERT_TRUE(waitFor([&] { return feed_->Ended() == 20 && server_->InFlight() == 0; }));
  // No connection thread waits for the idle ones (the writers are at most
  // one per core, the watcher and the accepting thread besides).
  int idle_threads = threadCount();
  EXPECT_LE(idle_threads, 1 + 2 + static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  // Each is still served...
  streams[0]->SendRequest("GET", "/page");
  EXPECT_EQ(streams[0]->ReadResponse().body, "page");
  // ...is the first closed to make room when every slot is taken...
  {
    auto extra = follow();
    auto more = testing::Fetch(port_, "GET", "/page");
    EXPECT_EQ(more.body, "page");
  }
  // ...and is closed at the idle time-out.
  for (size_t k = 1; k < streams.size(); k++) EXPECT_TRUE(streams[k]->ClosedByPeer()) << k;
}

// A writer left without streams ends after its linger, so that the
// threads a load started do not stay; the next stream starts one again.
TEST_F(FollowTest, AWriterLeftWithoutStreamsEndsAndTheNextStreamStartsOne) {
  ServerOptions opts;
  opts.stream_writer_linger = 50ms;
  start(opts);
  feed_->Publish("x");
  for (int round = 0; round < 2; round++) {
    auto a = follow();
    EXPECT_EQ(a->ReadChunk(), "x") << round;
    EXPECT_EQ(writerThreads(), 1) << round;
    a->Close();
    EXPECT_TRUE(waitFor([&] { return writerThreads() == 0; })) << round;
  }
  EXPECT_EQ(feed_->Ended(), 2);
}

// The kept-alive connections of ended streams rest with one writer: the
// others, left without any, end after their linger, while every
// connection stays open, is served its next request, and is closed at the
// idle time-out.
TEST_F(FollowTest, EndedStreamsConnectionsRestWithOneWriterAndTheOthersEnd) {
  const int writers = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  ServerOptions opts;
  opts.stream_writer_linger = 50ms;
  // Long past the wait for the writers to end: a writer that kept its own
  // would stay that long.
  opts.idle_timeout = 6s;
  start(opts);
  std::vector<std::unique_ptr<Conn>> streams;
  // A writer is started for each stream while there are fewer than the
  // cores: the first ones get one each.
  for (int i = 0; i < 3 * writers; i++) streams.push_back(follow());
  ASSERT_TRUE(waitFor([&] { return feed_->Joined() == 3 * writers; }));
  EXPECT_GE(writerThreads(), writers);
  feed_->Publish("x");
  feed_->End();
  for (auto& s : streams) {
    EXPECT_EQ(s->ReadChunk(), "x");
    EXPECT_EQ(s->ReadChunk(), "");
  }
  EXPECT_TRUE(waitFor([&] { return writerThreads() == 1; }, 3s)) << writerThreads() << " writers left";
  // Half of them ask again (each goes back to a thread of its own), the
  // other half waits on.
  for (size_t k = 0; k < streams.size(); k += 2) {
    streams[k]->SendRequest("GET", "/page");
    EXPECT_EQ(streams[k]->ReadResponse().body, "page") << k;
  }
  for (size_t k = 1; k < streams.size(); k += 2) EXPECT_TRUE(streams[k]->ClosedByPeer()) << k;
  EXPECT_TRUE(waitFor([&] { return writerThreads() == 0; }));
}

// A connection made again after each rest goes on counting its requests:
// its hundredth answer is its last, as it would be without the rests.
TEST_F(FollowTest, AConnectionsRequestsAreCountedThroughItsRests) {
  feed_->End();
  start();
  Conn c(port_, 10s);
  for (int i = 1; i <= 100; i++) {
    c.SendRequest("GET", "/feed");
    auto head = c.ReadHead();
    ASSERT_EQ(head.status, 200) << i;
    EXPECT_EQ(head.header("Connection") == "close", i == 100) << i;
    ASSERT_EQ(c.ReadChunk(), "") << i;
  }
  EXPECT_TRUE(c.ClosedByPeer());
}

// Clients that close their connections once their streams have ended are
// closed by the writers themselves: no thread is started to read an end.
TEST_F(FollowTest, ClientsThatLeaveAfterTheEndAreClosedWithoutAThreadEach) {
  constexpr size_t kClients = 30;
  // Shared with the server, which may tell of an end until it has stopped.
  struct Ends {
    std::mutex mu;
    std::set<pid_t> closers;  // the threads that closed a connection
    size_t ended = 0;
  };
  auto ends = std::make_shared<Ends>();
  ServerOptions opts;
  opts.idle_timeout = 60s;
  opts.on_connection_ended = [ends](size_t) {
    std::lock_guard<std::mutex> lock(ends->mu);
    ends->closers.insert(::gettid());
    ends->ended++;
  };
  start(opts);
  std::vector<std::unique_ptr<Conn>> streams;
  for (size_t i = 0; i < kClients; i++) streams.push_back(follow());
  feed_->Publish("x");
  feed_->End();
  for (auto& s : streams) {
    EXPECT_EQ(s->ReadChunk(), "x");
    EXPECT_EQ(s->ReadChunk(), "");
  }
  ASSERT_TRUE(waitFor([&] { return feed_->Ended() == static_cast<int>(kClients); }));
  streams.clear();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(ends->mu);
    return ends->ended == kClients;
  }));
  std::lock_guard<std::mutex> lock(ends->mu);
  EXPECT_LE(ends->closers.size(), static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ(server_->InFlight(), 0);
}

// Each stream's end is told once with the streams still sent, whether the
// stream ended or its client left, while the connections that the ended
// streams leave kept alive are not ended.
TEST_F(FollowTest, EveryStreamEndIsToldWithTheStreamsStillSent) {
  constexpr size_t kClients = 6;
  struct Ends {
    std::mutex mu;
    std::multiset<size_t> streams;  // what each stream end told
    size_t connections = 0;
  };
  auto ends = std::make_shared<Ends>();
  ServerOptions opts;
  opts.idle_timeout = 60s;
  opts.on_stream_ended = [ends](size_t open) {
    std::lock_guard<std::mutex> lock(ends->mu);
    ends->streams.insert(open);
  };
  opts.on_connection_ended = [ends](size_t) {
    std::lock_guard<std::mutex> lock(ends->mu);
    ends->connections++;
  };
  start(opts);
  std::vector<std::unique_ptr<Conn>> streams;
  for (size_t i = 0; i < kClients; i++) streams.push_back(follow());
  // The head goes out before its stream joins a writer and is counted:
  // each has joined before one leaves.
  ASSERT_TRUE(waitFor([&] { return feed_->Joined() == static_cast<int>(kClients); }));
  auto told = [&] {
    std::lock_guard<std::mutex> lock(ends->mu);
    return ends->streams.size();
  };
  // A client that leaves mid-stream ends its stream and its connection.
  streams.back()->Close();
  streams.pop_back();
  ASSERT_TRUE(waitFor([&] { return told() == 1; }));
  {
    std::lock_guard<std::mutex> lock(ends->mu);
    EXPECT_EQ(*ends->streams.begin(), kClients - 1);
  }
  feed_->Publish("x");
  feed_->End();
  for (auto& s : streams) {
    EXPECT_EQ(s->ReadChunk(), "x");
    EXPECT_EQ(s->ReadChunk(), "");
  }
  ASSERT_TRUE(waitFor([&] { return told() == kClients; }));
  std::lock_guard<std::mutex> lock(ends->mu);
  std::multiset<size_t> want;
  for (size_t open = 0; open < kClients; open++) want.insert(open);
  EXPECT_EQ(ends->streams, want);
  EXPECT_LE(ends->connections, 1u) << "only the client that left has ended its connection";
  EXPECT_EQ(server_->InFlight(), 0);
}

// What an ended stream held goes with it, not with the kept-alive
// connection it leaves, which still serves its next request.
TEST_F(FollowTest, AnEndedStreamIsLetGoWhileItsConnectionStaysOpen) {
  std::mutex mu;
  std::vector<std::weak_ptr<FollowedStream>> made;
  router_.Handle("GET /watched", [&](ResponseWriter& w, Request&) {
    auto stream = feed_->Follower();
    {
      std::lock_guard<std::mutex> lock(mu);
      made.push_back(stream);
    }
    w.header().Set("Content-Type", "text/event-stream");
    w.Follow(std::move(stream));
  });
  ServerOptions opts;
  opts.idle_timeout = 60s;
  start(opts);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 3; i++) {
    conns.push_back(std::make_unique<Conn>(port_));
    conns.back()->SendRequest("GET", "/watched");
    EXPECT_EQ(conns.back()->ReadHead().status, 200);
  }
  feed_->End();
  for (auto& c : conns) EXPECT_EQ(c->ReadChunk(), "");
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return std::all_of(made.begin(), made.end(), [](const auto& w) { return w.expired(); });
  }));
  for (auto& c : conns) {
    c->SendRequest("GET", "/page");
    EXPECT_EQ(c->ReadResponse().body, "page");
  }
}

TEST_F(FollowTest, ARequestWrittenBehindAStreamIsServedAfterIt) {
  start();
  Conn c(port_, 5s);
  c.Send("GET /feed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.ReadHead().status, 200);
  ASSERT_TRUE(waitFor([&] { return server_->InFlight() == 1; }));
  feed_->Publish("x");
  feed_->End();
  EXPECT_EQ(c.ReadChunk(), "x");
  EXPECT_EQ(c.ReadChunk(), "");
  EXPECT_EQ(c.ReadResponse().body, "page");
}

TEST_F(FollowTest, ShutdownEndsEveryStreamAndHeadNeverJoins) {
  start();
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 20; i++) streams.push_back(follow());
  // One that reads nothing while a lot is sent: its socket is full at the
  // shutdown.
  auto stuck = follow();
  for (int i = 0; i < kFrames; i++) feed_->Publish(frame(i, kFrameSize));
  FrameNumbers first(*streams[0], kFrameSize);
  for (int i = 0; i < kFrames; i++) ASSERT_EQ(first.next(), i);
  for (size_t k = 1; k < streams.size(); k++) {
    FrameNumbers rest(*streams[k], kFrameSize);
    for (int i = 0; i < kFrames; i++) ASSERT_EQ(rest.next(), i);
  }
  {
    Conn head(port_);
    head.SendRequest("HEAD", "/feed");
    auto r = head.ReadResponse(true);
    EXPECT_EQ(r.status, 200);
  }
  feed_->Publish("x");
  for (auto& s : streams) EXPECT_EQ(s->ReadChunk(), "x");
  // The HEAD's request is counted out just after its answer has gone; the
  // streams stay in flight.
  EXPECT_TRUE(waitFor([&] { return server_->InFlight() == 21; })) << server_->InFlight();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(server_->InFlight(), 0);
  EXPECT_EQ(feed_->Ended(), 21);
  // Each answer ends with its last chunk, then the connection closes.
  for (auto& s : streams) {
    EXPECT_EQ(s->ReadChunk(), "");
    EXPECT_TRUE(s->ClosedByPeer());
  }
  // The full one is closed without it.
  FrameNumbers cut(*stuck, kFrameSize);
  EXPECT_THROW(
      {
        for (int i = 0; i <= kFrames; i++) ASSERT_EQ(cut.next(), i);
      },
      std::runtime_error);
}

}  // namespace
}  // namespace httpserver
