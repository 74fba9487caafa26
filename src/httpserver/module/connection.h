// One client connection as the server module serves it: the socket under
// a stream of our own, so that the limits the library lacks hold before
// it sees a byte (a bounded header block read against a deadline from its
// first byte, a body bound, a request deadline), and the registry that
// caps how many connections are open at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace httpserver::engine {

using Clock = std::chrono::steady_clock;

class Connections;

// Reads a chunked body's framing as strictly as the header block is read
// (hex digits only, an optional extension after ";", exactly CRLF after
// the size line and after each chunk's data, no trailer fields), byte by
// byte as it passes to the library, which would take "0x3", " 3" or data
// without its CRLF and read what follows as the next request.
class ChunkFraming {
 public:
  // Takes the next bytes of the body; false once a byte breaks the
  // framing, and for every later call.
  bool Take(std::string_view bytes);

 private:
  enum class State { kSize, kExt, kSizeLF, kData, kDataCR, kDataLF, kEndCR, kEndLF, kDone, kBroken };
  State state_ = State::kSize;
  int digits_ = 0;
  uint64_t left_ = 0;  // the size being read, then the data still to come
  size_t ext_ = 0;
};

// The socket with a buffer in front: the header block is read into the
// buffer by ReadHead and handed to the library from there; the body and
// every later request come through the same buffer.
class ConnStream {
 public:
  ConnStream(int fd, std::chrono::milliseconds write_timeout);

  int fd() const { return fd_; }

  // Waits at most `d` (or until `running` says stop, looked at every
  // 200 ms and again when a byte comes) for a byte to read, and reads what
  // came into the buffer (Buffered). False when the peer closed, the time
  // ran out or the server stops.
  bool WaitReadable(std::chrono::milliseconds d, const std::function<bool()>& running);

  enum class Head { kOK, kBadLine, kTooLarge, kTimeout, kClosed };
  // Reads until the buffer holds a whole header block (up to the first
  // empty line), at most `max_bytes` of it, before `deadline`. On kOK,
  // head() is the block, line break of the empty line included. kBadLine
  // as soon as the request line has come and is none (HTTP/0.9, another
  // version, a method in small letters, the HTTP/2 preface): such a
  // client may never send the empty line the block ends with.
  Head ReadHead(Clock::time_point deadline, size_t max_bytes);
  std::string_view head() const { return std::string_view(in_).substr(0, head_len_); }
  // Puts `head` in place of the header block read.
  void ReplaceHead(std::string head);
  // Whether any byte of a request came since the last request.
  bool Started() const { return !in_.empty(); }
  // Whether bytes that came are still to be read (a request written
  // behind the one just served).
  bool Buffered() const { return in_pos_ < in_.size(); }

  // Reads of the request that follows end at `deadline`; body bytes are
  // not bounded until LimitBody. A chunked body's framing is checked as
  // it is read: a read fails from its first broken byte.
  void BeginRequest(Clock::time_point deadline, bool chunked);
  // From now on, the request's body may take at most `limit` more bytes
  // from the connection; reads past it fail.
  void LimitBody(size_t limit);

  // For the library.
  bool Readable();
  bool Writable();
  // -1 on a failure, 0 when the peer closed.
  long Read(char* p, size_t n);
  // Sends all of `p`; false when the peer is gone or a write timed out.
  // A response head that announces a small body is held back and sent
  // together with the body's first write (or at Flush), so that a small
  // answer leaves in one segment.
  bool Write(const char* p, size_t n);
  bool Flush();
  // The status of the answer written for the request being served (a
  // "100 Continue" aside); 0 before its head went out.
  int AnswerStatus() const { return answer_status_; }

  // Each later wait of a write for the peer to read ends after `d`.
  void SetWriteTimeout(std::chrono::milliseconds d) { write_timeout_ = d; }
  // While a write waits for the peer to read, the registry knows it (the
  // connection stuck longest is the first closed to make room).
  void ReportWritesTo(Connections* conns, uint64_t id) {
    conns_ = conns;
    id_ = id;
  }

  // Whether the peer is still there: no end of stream waiting to be read.
  bool Alive();

  // Gives back what the buffers took beyond what they hold (bytes of a
  // request written behind the one answered are kept): for a connection
  // that leaves its thread, so that it holds no request's bytes while its
  // answer goes on elsewhere and it waits for the next.
  void ReleaseBuffers();

 private:
  bool sendAll(const char* p, size_t n);
  // Reads what the socket holds now, without waiting, onto the end of in_:
  // 1 when something came, 0 when nothing had come after all (or a signal
  // broke in), -1 when the peer closed or the socket failed.
  int readAvailable();
  // Waits at most the write time-out for room to write; the registry
  // knows while it waits.
  bool waitWritable();

  int fd_;
  std::chrono::milliseconds write_timeout_;
  std::string in_;  // read, not yet consumed
  size_t in_pos_ = 0;
  size_t head_len_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<size_t> body_left_;
  size_t head_left_ = 0;  // bytes of the header block the library still reads
  std::optional<ChunkFraming> chunks_;
  bool chunks_broken_ = false;
  std::string held_;  // a response head waiting for its body
  int answer_status_ = 0;
  Connections* conns_ = nullptr;
  uint64_t id_ = 0;
};

// A request's header block made ready for the library: a request that
// says nothing of its body gets "Content-Length: 0" (its body is empty),
// "Expect: 100-continue" is taken out (the continue goes out only when
// the body is read), and framing that cannot be trusted is refused: a
// field line that is not a token name, a colon and a value without NUL
// or CR; two different lengths; a length beside a transfer coding; a
// coding other than chunked; no Host field or more than one; a method the
// server does not serve (501).
struct PreparedHead {
  int status = 0;  // an answer to give instead (400, 417, 501); 0 when ready
  std::string error;
  std::string head;
  bool expect_continue = false;
  bool chunked = false;  // the body comes in chunks
  // A body follows that the library will not read (it reads bodies of
  // POST, PUT, PATCH and DELETE only): the connection ends after the
  // answer.
  bool unread_body = false;
  // An HTTP/1.0 request: its connection ends after the answer (only
  // HTTP/1.1 connections are kept here).
  bool http10 = false;
};
PreparedHead PrepareHead(std::string_view head);

// Whether `line` (without its line break) is an HTTP/1.0 or HTTP/1.1
// request line: a method of capital letters, one space, a target of
// visible characters, one space, the version.
bool RequestLine(std::string_view line);

// Closes the connection after an answer that may have left request bytes
// unread: the sending side is shut first and what the client still sends
// is read and dropped for a short while, so that the client reads the
// answer before it sees the connection end. Bounded in bytes and time.
void LingeringClose(int fd);

// Writes a whole small answer with no body but `text` straight to the
// socket, without waiting; for refusals before any request is read. Its
// status line carries the status's reason phrase (base/net.h).
void WriteRaw(int fd, int status, std::string_view text);

// The connections that one accepting thread has turned away (answered
// before any request was read), each until its client has closed its end,
// has sent kMaxDrop bytes more, or has had kLinger: the sending side is
// shut at once (the end of the answer goes out behind it) and what the
// client still sends is read and dropped, as a lingering close does, so
// that a client still writing its request reads the answer rather than
// being reset in the middle of its write. No thread waits for them: the
// accepting thread's poll watches descriptor(), and Serve reads what came
// and closes the connections that are done. At most kMost at once; one
// more closes the oldest at once. On that thread only.
class TurnedAway {
 public:
  static constexpr size_t kMost = 256;
  static constexpr size_t kMaxDrop = 64u << 10;
  static constexpr std::chrono::milliseconds kLinger{1000};

  TurnedAway();
  // Closes those still held.
  ~TurnedAway();
  TurnedAway(const TurnedAway&) = delete;
  TurnedAway& operator=(const TurnedAway&) = delete;

  // Takes the connection on `fd`, whose answer has been written.
  void Add(int fd);
  // Readable when one of the connections has something to read; -1 when
  // none can be watched (each is then closed as it is added).
  int descriptor() const { return epoll_; }
  // Reads what came, and closes the connections that are done.
  void Serve();
  // Milliseconds until the next one's time is up; -1 when none is held.
  int NextMs() const;
  bool empty() const { return held_.empty(); }

 private:
  struct Held {
    int fd;
    Clock::time_point until;
    size_t dropped = 0;
  };
  // Reads what `h` has sent; false when it is done.
  bool drain(Held& h);
  void close(std::list<Held>::iterator it);

  int epoll_;
  // Oldest first, which is also in the order their time is up.
  std::list<Held> held_;
};

// The open connections, for the cap.
class Connections {
 public:
  // `left`, when set, is told after each Leave how many connections are
  // still open, on the thread that left, without the registry's lock.
  explicit Connections(size_t cap, std::function<void(size_t open)> left = {})
      : cap_(cap == 0 ? 1 : cap), left_(std::move(left)) {}

  // Admits the connection on `fd`. At the cap, one connection is closed
  // (its socket shut down, which ends its thread's wait) to make room:
  // the one whose write has waited longest for its peer to read, else the
  // one that has waited longest for a request's header block (none of
  // which has come yet into the socket); nullopt when none does either.
  std::optional<uint64_t> Admit(int fd);
  // Whether the connection waits for a request's header block (so may be
  // closed to make room).
  void SetWaiting(uint64_t id, bool waiting);
  // Whether a write of the connection waits for its peer to read.
  void SetStuck(uint64_t id, bool stuck);
  // The connection has ended; `served`: it was served (the owner is told
  // how many are left), rather than let go before it had a thread.
  void Leave(uint64_t id, bool served = true);
  size_t cap() const { return cap_; }

 private:
  enum class State { kBusy, kWaiting, kStuck };
  struct Entry {
    uint64_t id;
    int fd;
    State state;
    Clock::time_point since;  // of the state
  };
  // Sets the state of `id` to `to` when it is `from` (any, for nullopt).
  void set(uint64_t id, std::optional<State> from, State to);
  std::mutex mu_;
  std::list<Entry> open_;
  uint64_t next_ = 1;
  size_t cap_;
  std::function<void(size_t open)> left_;
};

}  // namespace httpserver::engine
