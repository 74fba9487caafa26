/*
 * Runs a body on its own detached thread and records how it ended. The outcomeOf overloads flatten
 * an agent's or a flow's result into one runOutcome, which the finisher writes to the store.
 * startRun ties this together: it begins the record, counts the task, runs the body, stores the
 * end, calls onFinished and then drops the count. That count, guarded by the tasks' mutex, is what
 * waitIdle waits on.
 */
#include "qelconsole/runs.h"

#include <exception>
#include <thread>
#include <utility>

#include "base/text.h"
#include "qelconsole/console.h"
#include "qelconsole/run_helpers.h"

namespace qelconsole {

// There are two layers of failure: an error means there is no result, while a result with OK false
// brings its own error text. A cancelled run gets the fixed stopped text instead of the error's
// message.
runOutcome outcomeOf(const base::Result<qel::RunResult>& res) {
  runOutcome o;
  if (!res) {
    o.cancelled = res.error().Is(base::ErrCanceled);
    o.errMsg = o.cancelled ? std::string(kRunStoppedText) : res.error().message();
    return o;
  }
  o.ok = res->OK;
  o.output = res->Result;
  o.errMsg = res->Error;
  return o;
}

// Members and output are copied before the error is looked at, so a stopped or failed flow keeps
// what its result holds.
runOutcome outcomeOf(const qel::FlowOutcome& res) {
  runOutcome o;
  o.members = res.Result.Members;
  o.output = res.Result.Output;
  if (res.Err) {
    o.cancelled = res.Err.Is(base::ErrCanceled);
    o.errMsg = o.cancelled ? std::string(kRunStoppedText) : res.Err.message();
    return o;
  }
  o.ok = res.Result.OK;
  if (!o.ok) o.errMsg = flowFailureMessage(res.Result);
  return o;
}

qel::EventFunc eventRecorder(std::shared_ptr<runStore> store, int64_t id) {
  return [store = std::move(store), id](const qel::Event& ev) {
    store->appendEvent(id, ev.Kind, eventDisplayText(ev), ev.MemberRef);
  };
}

// Returns false when the time runs out with tasks still counted.
bool runTasks::waitIdle(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu);
  return done.wait_for(lock, d, [&] { return running == 0; });
}

// Counts decoded characters, not bytes, so a multi-byte character is never split: "héllo" cut at 2
// gives "hé…", three bytes and the ellipsis. Text that fits exactly comes back without an
// ellipsis.
std::string cutText(std::string_view s, size_t maxChars) {
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < maxChars) {
    size_t size = 0;
    base::DecodeRune(s, i, size);
    i += size;
    chars++;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "\u2026";
}

namespace {

// Ends the run whatever happens on its task: a body that throws, or
// returns without an outcome, still releases the busy keys.
class finisher {
 public:
  finisher(std::shared_ptr<runStore> store, int64_t id) : store_(std::move(store)), id_(id) {}
  ~finisher() {
    if (!done_) finish(std::nullopt, std::string(kRunStoppedUnexpectedly));
  }
  void finish(const std::optional<runOutcome>& outcome, const std::string& failure) {
    done_ = true;
    store_->finish(id_, [&](runRecord& r) {
      if (!outcome) {
        r.State = "failed";
        r.ErrMsg = failure;
        return;
      }
      // There is no cancelled state here: such a run is stored as failed, and the flag reaches
      // just onFinished.
      r.State = outcome->ok ? "succeeded" : "failed";
      r.Output = outcome->output;
      r.ErrMsg = outcome->errMsg;
      r.Members = outcome->members;
    });
  }

 private:
  std::shared_ptr<runStore> store_;
  int64_t id_;
  bool done_ = false;
};

}  // namespace

base::Result<runRecord> Server::startRun(const runRequest& req, runBody body) {
  auto rec = store->begin(req.kind, req.refs, req.busy, req.chatKey, req.prompt, req.attachments);
  if (!rec) return rec;
  {
    // Counted before the thread exists, so a waitIdle called right after startRun cannot miss the
    // run.
    std::lock_guard<std::mutex> lock(tasks->mu);
    tasks->running++;
  }
  std::thread([store = store, tasks = tasks, ctx = baseCtx, id = rec->ID, body = std::move(body),
               onFinished = req.onFinished]() mutable {
    bool cancelled = false;
    {
      // This inner block ends the finisher, and with it the record, before onFinished reads the
      // run back.
      finisher fin(store, id);
      try {
        runOutcome outcome = body(ctx, id);
        cancelled = outcome.cancelled;
        fin.finish(outcome, "");
      } catch (const std::exception& e) {
        fin.finish(std::nullopt, std::string(kRunStoppedUnexpectedly) + ": " + e.what());
      } catch (...) {
        fin.finish(std::nullopt, std::string(kRunStoppedUnexpectedly));
      }
    }
    // What the body held (staged files among it) goes before the task
    // counts as done.
    body = nullptr;
    // An exception from the callback is swallowed, since it must not keep the count from dropping
    // below.
    if (onFinished) {
      try {
        if (auto finished = store->get(id)) onFinished(*finished, cancelled);
      } catch (...) {
      }
      onFinished = nullptr;
    }
    std::lock_guard<std::mutex> lock(tasks->mu);
    tasks->running--;
    tasks->done.notify_all();
  }).detach();
  return rec;
}

}  // namespace qelconsole
