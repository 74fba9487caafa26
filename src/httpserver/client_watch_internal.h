// Watches the connections of the requests being served and tells when a
// client has closed its end, so that a request's context ends with its
// client: a run that a request started stops when the caller goes away.
//
// Most requests are answered within microseconds, long before a client
// could be seen to leave, so a watch is armed only once its request has
// lasted kArmDelay: until then it is an entry in a list, taken out again
// when the request ends, and no system call is made for it. An armed watch
// is the connection's socket in an epoll set, added and removed by the
// threads of the requests themselves; one thread per server waits on the
// set. It is started with the first Watch, arms the watches that come due
// (a client that left before then is seen at once), ticks every kArmDelay
// while requests come and sleeps when none do; it ends with the watcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace httpserver::internal {

class ClientWatcher {
 public:
  // How long a request runs before its client is watched.
  static constexpr std::chrono::milliseconds kArmDelay{20};

  ClientWatcher();
  ~ClientWatcher();
  ClientWatcher(const ClientWatcher&) = delete;
  ClientWatcher& operator=(const ClientWatcher&) = delete;

  // Watches the socket `fd` until the returned token is dropped; `gone`
  // runs once, on the watcher's thread, when the peer has closed the
  // connection or it failed, seen at the latest kArmDelay after this
  // call. Drop the token before the socket is closed. Null when the
  // watcher cannot run (then nothing is watched).
  std::shared_ptr<void> Watch(int fd, std::function<void()> gone);

  // Watches that were armed (their request outlived kArmDelay), for tests.
  uint64_t Armed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace httpserver::internal
