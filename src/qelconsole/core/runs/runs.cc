#include "qelconsole/core/runs/runs.h"

#include <exception>
#include <thread>
#include <utility>

#include "base/text.h"
#include "qelconsole/core/runs/run_helpers.h"
#include "qelconsole/core/runtime.h"

namespace qelconsole {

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
  using hook = std::function<std::string(const runRecord&, bool)>;
  finisher(std::shared_ptr<runStore> store, int64_t id, hook onFinished)
      : store_(std::move(store)), id_(id), onFinished_(std::move(onFinished)) {}
  ~finisher() {
    if (!done_) finish(std::nullopt, std::string(kRunStoppedUnexpectedly));
  }
  void finish(const std::optional<runOutcome>& outcome, const std::string& failure) {
    done_ = true;
    auto settle = [&](runRecord& r) {
      if (!outcome) {
        r.State = "failed";
        r.ErrMsg = failure;
        return;
      }
      r.State = outcome->ok ? "succeeded" : "failed";
      r.Output = outcome->output;
      r.ErrMsg = outcome->errMsg;
      r.Members = outcome->members;
    };
    std::string note;
    if (onFinished_) {
      try {
        if (auto finishing = store_->get(id_)) {
          settle(*finishing);
          note = onFinished_(*finishing, outcome && outcome->cancelled);
        }
      } catch (...) {
      }
      onFinished_ = nullptr;
    }
    store_->finish(id_, [&](runRecord& r) {
      settle(r);
      r.HistoryNote = note;
    });
  }

 private:
  std::shared_ptr<runStore> store_;
  int64_t id_;
  hook onFinished_;
  bool done_ = false;
};

}  // namespace

base::Result<runRecord> startRun(const std::shared_ptr<Runtime>& rt, const runRequest& req, runBody body) {
  auto rec = rt->store->begin(req.kind, req.refs, req.busy, req.chatKey, req.prompt, req.attachments);
  if (!rec) return rec;
  // The task holds the run store, not the runtime: what a run needs
  // beyond it, its body captures.
  bool started = rt->tasks->Spawn([store = rt->store, id = rec->ID, body = std::move(body),
                                   onFinished = req.onFinished](const base::Context& ctx) mutable {
    {
      finisher fin(store, id, std::move(onFinished));
      try {
        runOutcome outcome = body(ctx, id);
        // What the body held goes before the record is finished.
        body = nullptr;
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
  });
  if (!started) {
    // The console is closing: the run is recorded as cut off.
    rt->store->finish(rec->ID, [](runRecord& r) {
      r.State = "failed";
      r.ErrMsg = std::string(kRunStoppedText);
    });
    return rec;
  }
  return rec;
}

}  // namespace qelconsole
