// New and the operations the shell calls.
#include <chrono>
#include <cstdio>

#include "base/timefmt.h"
#include "qel/home/config.h"

#include "qelconsole/console.h"
#include "qelconsole/deps_internal.h"
#include "qelconsole/history.h"
#include "qelconsole/master_state.h"
#include "qelconsole/runs.h"
#include "qelconsole/runstore.h"
#include "qelconsole/shared.h"
#include "qelconsole/updates.h"
#include "qelconsole/studio.h"

namespace qelconsole {

namespace {

// How long Close waits for the run tasks to wind down once cancelled (an
// agent process is killed at once; its output is read to the end).
constexpr std::chrono::milliseconds kRunWindDown{3000};

// One line on standard error with the date and time in front.
void logHistoryUnavailable(const std::string& why) {
  std::string line = base::FormatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S") +
                     " console: history unavailable (" + why + "); chat threads will not persist\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

Server::Server() = default;

Server::~Server() {
  syncer.stop();
  cancel();
  if (background.joinable()) background.join();
  syncer.close();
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
  s->shared = std::make_shared<sharedCache>();
  s->sharedTiming = std::make_shared<sharedTimings>();
  s->releases = std::make_shared<releaseCache>();
  s->clock = [] { return std::chrono::system_clock::now(); };
  s->me = std::make_shared<meCache>();
  s->pushing = std::make_shared<pushGuard>();
  // The chat threads; without them the console still runs, showing only
  // the runs since it started.
  auto home = qel::Home();
  base::Status opened;
  if (home) {
    auto h = chatHistory::open(*home);
    if (h) {
      s->history = *h;
    } else {
      opened = base::Fail(h.error());
    }
  } else {
    opened = base::Fail(home.error());
  }
  if (!opened) logHistoryUnavailable(opened.error().message());
  if (s->history) s->historyClear = [history = s->history] { return history->clear(); };
  s->master = newMasterState();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  s->lastActivity.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return s;
}

void Server::Close() {
  // The debounced sync first: a pending one never starts, and one running
  // ends with the base context; its thread is joined before Close returns.
  stopSyncer();
  cancel();
  if (background.joinable()) background.join();
  syncer.close();
  tasks->waitIdle(kRunWindDown);
  if (history) history->close();
}

bool Server::HasActiveRuns() const { return store->anyActive(); }

base::SysTime Server::LastActivity() const {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(lastActivity.load())));
}

}  // namespace qelconsole
