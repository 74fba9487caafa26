// The test library's console: the whole dependency record put together
// from the topics a test set, New, and the HTTP server in front of it.
#include "qelconsole/console_testing.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "qel/mcp/registry.h"
#include "qel/vault/vault.h"
#include "qelconsole/console.h"
#include "qelconsole_generated/deps_fields.h"

namespace qelconsole {

// The one value that turns the key check off (host_deps.h): only what
// links the test library can name it.
const keylessForTests kKeylessForTests{};

WholeDeps::WholeDeps() : deps_(std::make_unique<Deps>()) {}
WholeDeps::WholeDeps(WholeDeps&&) noexcept = default;
WholeDeps::~WholeDeps() = default;

// Every topic the build reads from the topic headers (deps_fields.h, by
// scripts/list_deps_fields.py) is copied whole: a topic that WholeDeps
// does not declare an add() for stops the build here.
#define ORVEL_ADD_TOPIC(T) \
  void WholeDeps::add(const T& t) { static_cast<T&>(*deps_) = t; }
ORVEL_DEPS_TOPICS(ORVEL_ADD_TOPIC)
#undef ORVEL_ADD_TOPIC

void WholeDeps::fillStandIns() {
  using Env = std::map<std::string, std::string>;
  Deps& d = *deps_;
  if (noVault_) {
    orDefault(d.VaultList, [] { return base::Result<std::vector<VaultEntry>>(std::vector<VaultEntry>{}); });
    orDefault(d.VaultResolve, [](const std::vector<std::string>&) { return base::Result<Env>(Env{}); });
    orDefault(d.VaultRunEnv, [] { return base::Result<Env>(Env{}); });
  }
  if (noMCPServers_) {
    orDefault(d.MCPServers, [] { return base::Result<std::vector<MCPServerEntry>>(std::vector<MCPServerEntry>{}); });
  }
  if (!keyChecked_ && d.LaunchSecret.empty() && d.KeylessForTests == nullptr) d.KeylessForTests = &kKeylessForTests;
}

std::unique_ptr<Deps> WholeDeps::take() && { return std::move(deps_); }

void ServerDelete::operator()(Server* s) const { delete s; }

ServerPtr newConsole(WholeDeps deps) { return ServerPtr(New(std::move(*std::move(deps).take())).release()); }

std::shared_ptr<Runtime> ServerPeer::runtime(Server& s) { return s.rt_; }
const Deps& ServerPeer::deps(Server& s) { return *s.rt_->deps; }
void ServerPeer::close(Server& s) { s.Close(); }
void ServerPeer::startBackground(Server& s) { s.StartBackground(); }
bool ServerPeer::hasActiveRuns(const Server& s) { return s.HasActiveRuns(); }
base::SysTime ServerPeer::lastActivity(const Server& s) { return s.LastActivity(); }
httpserver::Handler ServerPeer::handler(Server& s) { return s.Handler(); }
httpserver::ServerOptions ServerPeer::httpOptions(const Server& s) { return s.HTTPOptions(); }

std::optional<runRecord> waitRun(runStore& s, int64_t id, const std::function<bool(const runRecord&)>& until,
                                 std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  std::shared_ptr<const runFeed> feed = s.follow(id);
  if (!feed) return s.get(id);
  // The wakes counted; the count is read before the record, so a change
  // made after the read is not missed.
  struct wakes {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t count = 0;
  };
  auto w = std::make_shared<wakes>();
  uint64_t sub = feed->subscribe([w] {
    std::lock_guard<std::mutex> lock(w->mu);
    w->count++;
    w->cv.notify_all();
  });
  std::optional<runRecord> rec;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      seen = w->count;
    }
    rec = s.get(id);
    if (!rec || until(*rec)) break;
    std::unique_lock<std::mutex> lock(w->mu);
    if (!w->cv.wait_until(lock, deadline, [&] { return w->count != seen; })) break;
  }
  feed->unsubscribe(sub);
  return rec;
}

ServedConsole::ServedConsole(WholeDeps deps, sseTimings timings, int onPort) : console(newConsole(std::move(deps))) {
  ServerPeer::setTimings(*console, timings);
  auto l = httpserver::Listener::Listen("127.0.0.1:" + std::to_string(onPort));
  if (!l) throw std::runtime_error(l.error().message());
  port = (*l)->port();
  http = std::make_unique<httpserver::Server>(console->Handler(), console->HTTPOptions());
  http->Start(std::move(*l));
}

ServedConsole::~ServedConsole() {
  http->Shutdown(std::chrono::milliseconds(5000));
  http.reset();
  console->Close();
}

}  // namespace qelconsole
