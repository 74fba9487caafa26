#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "httpserver/client_watch_internal.h"

#ifndef POLLRDHUP
#define POLLRDHUP 0
#endif

namespace httpserver::internal {

struct ClientWatcher::State {
  struct Watched {
    int fd;
    std::function<void()> gone;
  };
  std::mutex mu;
  std::map<uint64_t, Watched> watched;  // guarded by mu
  uint64_t next = 1;                    // guarded by mu
  bool stop = false;                    // guarded by mu
  bool started = false;                 // guarded by mu
  int wake[2] = {-1, -1};
  std::thread thread;

  void poke() {
    char c = 0;
    (void)!::write(wake[1], &c, 1);
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      fds.clear();
      ids.clear();
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stop) return;
        fds.push_back(pollfd{wake[0], POLLIN, 0});
        for (const auto& [id, w] : watched) {
          fds.push_back(pollfd{w.fd, static_cast<short>(POLLRDHUP), 0});
          ids.push_back(id);
        }
      }
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) {
        char buf[64];
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
      }
      std::vector<std::function<void()>> gone;
      {
        std::lock_guard<std::mutex> lock(mu);
        for (size_t i = 1; i < fds.size(); i++) {
          if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
          auto it = watched.find(ids[i - 1]);
          if (it == watched.end()) continue;
          gone.push_back(std::move(it->second.gone));
          watched.erase(it);
        }
      }
      for (auto& fn : gone) fn();
    }
  }
};

ClientWatcher::ClientWatcher() : state_(std::make_shared<State>()) {}

ClientWatcher::~ClientWatcher() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    if (!state_->started) return;
  }
  state_->poke();
  state_->thread.join();
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

std::shared_ptr<void> ClientWatcher::Watch(int fd, std::function<void()> gone) {
  if (fd < 0) return nullptr;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stop) return nullptr;
    if (!state_->started) {
      if (::pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
      try {
        state_->thread = std::thread([s = state_.get()] { s->loop(); });
      } catch (const std::system_error&) {
        ::close(state_->wake[0]);
        ::close(state_->wake[1]);
        return nullptr;
      }
      state_->started = true;
    }
    id = state_->next++;
    state_->watched.emplace(id, State::Watched{fd, std::move(gone)});
    // Under the lock, so the pipe is never written once the destructor
    // may close it.
    state_->poke();
  }
  return std::shared_ptr<void>(nullptr, [s = state_, id](void*) {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->watched.erase(id) == 0 || s->stop) return;
    s->poke();
  });
}

}  // namespace httpserver::internal
