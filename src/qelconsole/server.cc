// New and the operations the shell calls.
#include <chrono>

#include "qelconsole/console.h"
#include "qelconsole/deps_internal.h"
#include "qelconsole/master_state.h"
#include "qelconsole/runs.h"
#include "qelconsole/runstore.h"

namespace qelconsole {

namespace {

// How long Close waits for the run tasks to wind down once cancelled (an
// agent process is killed at once; its output is read to the end).
constexpr std::chrono::milliseconds kRunWindDown{3000};

}  // namespace

Server::Server() = default;

Server::~Server() {
  cancel();
  if (tasks) tasks->waitIdle(kRunWindDown);
}

std::unique_ptr<Server> New(Deps deps) {
  fillDefaults(deps);
  std::unique_ptr<Server> s(new Server());
  s->deps = std::move(deps);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->baseCtx = ctx;
  s->cancel = cancel;
  s->store = std::make_shared<runStore>();
  s->tasks = std::make_shared<runTasks>();
  s->master = newMasterState();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  s->lastActivity.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return s;
}

void Server::StartBackground() {}

void Server::Close() {
  cancel();
  tasks->waitIdle(kRunWindDown);
}

bool Server::HasActiveRuns() const { return store->anyActive(); }

base::SysTime Server::LastActivity() const {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(lastActivity.load())));
}

}  // namespace qelconsole
