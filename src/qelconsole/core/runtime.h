// The console's runtime: everything its handlers share, held by one
// std::shared_ptr. The route table hands the pointer to every handler, a
// task copies it, so what a task uses lives as long as the task; Server
// holds the first copy and its shutdown cancels and joins every task
// before the runtime can go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/task_group.h"
#include "base/timefmt.h"
#include "qelconsole/core/sse.h"
#include "qelconsole/core/sync_debounce.h"

namespace httpserver {
class ResponseWriter;
struct Request;
}  // namespace httpserver

namespace qelconsole {

// The console's dependencies (console.h) and their topics.
struct Deps;
struct RunDeps;
struct StoreDeps;
struct AccountDeps;
struct HostDeps;
struct VaultDeps;
struct MCPDeps;
struct SyncDeps;
struct UpdateDeps;
struct ChatDeps;
struct MasterDeps;

class runStore;
class chatHistory;
class masterState;
struct sharedCache;
struct sharedTimings;
struct releaseCache;
struct meCache;
struct pushGuard;
class memoryTrim;

struct Runtime {
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The console's dependencies, every default filled, read-only after New:
  // `deps` owns them, and each topic points into it, so they live as long
  // as the runtime. A handler reads the topics it uses.
  std::shared_ptr<const Deps> deps;
  const RunDeps* runDeps = nullptr;
  const StoreDeps* storeDeps = nullptr;
  const AccountDeps* accountDeps = nullptr;
  const HostDeps* hostDeps = nullptr;
  const VaultDeps* vaultDeps = nullptr;
  const MCPDeps* mcpDeps = nullptr;
  const SyncDeps* syncDeps = nullptr;
  const UpdateDeps* updateDeps = nullptr;
  const ChatDeps* chatDeps = nullptr;
  const MasterDeps* masterDeps = nullptr;
  base::Context baseCtx = base::Context::Background();  // every console run runs under it
  base::CancelFunc cancel;                              // ends baseCtx
  // The console's threads, under baseCtx: the run and orvel-master turns,
  // the debounced sync's timer, the background access check and the
  // memory trim's timer (after a load's connections or streams).
  // Shutdown cancels and joins them.
  std::shared_ptr<base::TaskGroup> tasks;
  std::shared_ptr<runStore> store;       // the console's runs
  std::atomic<int64_t> lastActivity{0};  // Unix nanoseconds of the last request past the guard
  std::shared_ptr<chatHistory> history;  // the chat threads; closed when they could not be opened
  // The chat history's clear: empty means this machine has no chat history.
  std::function<base::Status()> historyClear;
  sseTimings sseTiming;                         // the event streams' intervals (tests shorten them)
  std::shared_ptr<sharedCache> shared;          // the shared-with-me list
  std::shared_ptr<sharedTimings> sharedTiming;  // the background check's delays (tests shorten them)
  std::shared_ptr<releaseCache> releases;       // the release list
  std::function<base::SysTime()> clock;         // now, for the caches (tests move it)
  std::atomic<bool> sharedCheckStarted{false};  // StartBackground's access check is a task
  std::shared_ptr<meCache> me;                  // the Studio account cache
  std::shared_ptr<pushGuard> pushing;           // the Studio pushes under way
  std::unique_ptr<syncDebouncer> syncer;        // the pending debounced credential sync, in `tasks`
  std::shared_ptr<memoryTrim> trimmer;          // gives memory back after a load, in `tasks`
  std::chrono::milliseconds syncDelay{0};       // its delay; zero or less means 5 seconds
  std::shared_ptr<masterState> master;          // the one orvel-master conversation
};

// The shape of every handler in the route table.
using Page = void (*)(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace qelconsole
