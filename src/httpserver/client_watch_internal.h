// Watches the connections of the requests being served and tells when a
// client has closed its end, so that a request's context ends with its
// client: a run that a request started stops when the caller goes away.
// One thread serves every watched connection of a server; it is started
// with the first Watch and ends with the watcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace httpserver::internal {

class ClientWatcher {
 public:
  ClientWatcher();
  ~ClientWatcher();
  ClientWatcher(const ClientWatcher&) = delete;
  ClientWatcher& operator=(const ClientWatcher&) = delete;

  // Watches the socket `fd` until the returned token is dropped; `gone`
  // runs once, on the watcher's thread, when the peer has closed the
  // connection or it failed. Drop the token before the socket is closed.
  // Null when the watcher cannot run (then nothing is watched).
  std::shared_ptr<void> Watch(int fd, std::function<void()> gone);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace httpserver::internal
