// New and the operations the shell calls.
#include <chrono>
#include <cstdio>

#include "base/timefmt.h"
#include "qel/home/config.h"
#include "qelconsole/console.h"
#include "qelconsole/core/memory_trim.h"
#include "qelconsole/core/runs/history.h"
#include "qelconsole/core/runs/runstore.h"
#include "qelconsole/core/runtime.h"
#include "qelconsole/deps_internal.h"
#include "qelconsole/master/master.h"
#include "qelconsole/shared/shared.h"
#include "qelconsole/studio/studio.h"
#include "qelconsole/updates/updates.h"

namespace qelconsole {

namespace {

// One line on standard error with the date and time in front.
void logLine(const std::string& text) {
  std::string line = base::FormatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S") + " " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

void logHistoryUnavailable(const std::string& why) {
  logLine("console: history unavailable (" + why + "); chat threads will not persist");
}

}  // namespace

void logAccountsUnknown(const base::Error& why) {
  logLine("console: cannot tell which account a connection comes from (" + why.message() +
          "); the console's key alone decides who is served");
}

Server::Server() = default;

Server::~Server() { shutdown(); }

std::unique_ptr<Server> New(Deps deps) {
  fillDefaults(deps);
  std::unique_ptr<Server> s(new Server());
  auto rt = std::make_shared<Runtime>();
  s->rt_ = rt;
  auto owned = std::make_shared<const Deps>(std::move(deps));
  rt->deps = owned;
  rt->runDeps = owned.get();
  rt->storeDeps = owned.get();
  rt->accountDeps = owned.get();
  rt->hostDeps = owned.get();
  rt->vaultDeps = owned.get();
  rt->mcpDeps = owned.get();
  rt->syncDeps = owned.get();
  rt->updateDeps = owned.get();
  rt->chatDeps = owned.get();
  rt->masterDeps = owned.get();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  rt->baseCtx = ctx;
  rt->cancel = cancel;
  rt->tasks = std::make_shared<base::TaskGroup>(ctx);
  rt->syncer = std::make_unique<syncDebouncer>(*rt->tasks);
  rt->trimmer = std::make_shared<memoryTrim>(rt->tasks, memoryTrim::timings{});
  rt->store = std::make_shared<runStore>();
  rt->shared = newSharedCache();
  rt->sharedTiming = newSharedTimings();
  rt->releases = newReleaseCache();
  rt->clock = [] { return std::chrono::system_clock::now(); };
  rt->me = newMeCache();
  rt->pushing = newPushGuard();
  // The chat threads; without them the console still runs, showing only
  // the runs since it started, each turn marked as not saved.
  auto home = qel::Home();
  rt->history = home ? chatHistory::openOrClosed(*home) : chatHistory::closedAt("", home.error());
  auto unopened = rt->history->openError();
  if (unopened) logHistoryUnavailable(unopened->message());
  // A damaged file keeps no history until the settings page clears it,
  // which makes it anew; a history that cannot be opened otherwise (a
  // home folder that cannot be written) has nothing to clear.
  if (!unopened || unopened->Is(convo::sqlitestore::ErrDamaged))
    rt->historyClear = [history = rt->history] { return history->clear(); };
  rt->master = newMasterState();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  rt->lastActivity.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return s;
}

void Server::shutdown() {
  if (closed_ || !rt_) return;
  closed_ = true;
  // The debounced sync first: a pending one never starts, and one running
  // ends with the base context.
  (void)rt_->syncer->stop();
  rt_->cancel();
  // Every task ends with the base context: the timers and the access check
  // at once, a run or orvel-master turn once its agent processes (killed)
  // have had their output read to the end. Nothing they hold outlives this.
  rt_->tasks->Cancel();
  rt_->syncer->close();
  rt_->trimmer->close();
  rt_->tasks->Join();
  if (rt_->history) rt_->history->close();
}

void Server::Close() { shutdown(); }

httpserver::ServerOptions Server::HTTPOptions() const {
  httpserver::ServerOptions o = qelconsole::HTTPOptions();
  // Connections may end after the console has closed (idle ones are not
  // waited for): the trimmer is closed then, or gone.
  o.on_connection_ended = [trimmer = std::weak_ptr<memoryTrim>(rt_->trimmer)](size_t open) {
    if (auto t = trimmer.lock()) t->connectionEnded(open);
  };
  o.on_stream_ended = [trimmer = std::weak_ptr<memoryTrim>(rt_->trimmer)](size_t open) {
    if (auto t = trimmer.lock()) t->streamEnded(open);
  };
  return o;
}

bool Server::HasActiveRuns() const { return rt_->store->anyActive(); }

base::SysTime Server::LastActivity() const {
  return base::SysTime(
      std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(rt_->lastActivity.load())));
}

}  // namespace qelconsole
