// Carrying out a console run: the record in the run store, the task in the
// runtime's task group under the console's base context, the events into the record, and the finish
// that always comes, whatever the run does.
//
// How a page starts a run (the chat send, the Studio test):
//   runRequest req{"run", {ref}, {agentID}, chatKey, cutText(prompt, ...), {}};
//   auto rec = startRun(rt, req, [rt, ...](const base::Context& ctx, int64_t id) {
//     qel::RunOptions opts;
//     opts.OnEvent = eventRecorder(rt->store, id);
//     auto res = rt->runDeps->Run(ctx, ref, opts);
//     return outcomeOf(res);
//   });
//   if (!rec) ... show rec.error() (errAgentBusy) ...
//   else 303 to the page that follows run rec->ID.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "qel/flow/flow.h"
#include "qel/run/run_options.h"
#include "qelconsole/core/runs/runstore.h"

namespace qelconsole {

// What begin records (runStore::begin's arguments).
struct runRequest {
  std::string kind;  // "run" or "flow"
  std::vector<std::string> refs;
  std::vector<std::string> busy;  // busy keys
  std::string chatKey;
  std::string prompt;
  std::vector<std::string> attachments;
  // Called on the run's task once the outcome is known, with the record as
  // it is about to be finished (also when the body threw) and whether the
  // run was cancelled (the console closing); before the record is finished
  // and the task counts as done. What it returns (empty for nothing) is the
  // record's HistoryNote, so that a page that sees the run ended sees the
  // note with it.
  std::function<std::string(const runRecord& finishing, bool cancelled)> onFinished;
};

// How a run ended, as finish stores it.
struct runOutcome {
  bool ok = false;
  std::optional<base::Json> output;
  std::string errMsg;
  std::vector<qel::FlowMemberResult> members;
  // The run was cut off by the console's base context (the app closing);
  // errMsg is then kRunStoppedText.
  bool cancelled = false;
};

// What a run whose body threw or never returned an outcome says, before
// the exception's text when there is one.
inline constexpr std::string_view kRunStoppedUnexpectedly = "the run stopped unexpectedly";
// What a run cut off by the app's closing says in its record.
inline constexpr std::string_view kRunStoppedText = "stopped: the app was closed before this run finished";

// The outcome of a run that returned: the agent's result, or the error
// that kept it from being carried out.
runOutcome outcomeOf(const base::Result<qel::RunResult>& res);
// The outcome of a flow: its result; a flow that failed without an error of
// its own gets flowFailureMessage's text.
runOutcome outcomeOf(const qel::FlowOutcome& res);

// An OnEvent that appends each event to run `id` with its display text.
qel::EventFunc eventRecorder(std::shared_ptr<runStore> store, int64_t id);

// The first `maxChars` characters of `s` followed by "…" when it is longer;
// never splits a character.
std::string cutText(std::string_view s, size_t maxChars);

struct Runtime;
// Records a run and carries it out on a task of the runtime's task group
// under the base context; errAgentBusy when a busy key is held.
using runBody = std::function<runOutcome(const base::Context& ctx, int64_t id)>;
base::Result<runRecord> startRun(const std::shared_ptr<Runtime>& rt, const runRequest& req, runBody body);

}  // namespace qelconsole
