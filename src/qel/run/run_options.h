// A run request and the outcome of a run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agentrun/flow_strategy.h"
#include "base/json.h"
#include "qel/run/event.h"

namespace convo {
struct History;
}

namespace qel {

struct RunOptions {
  // The agent's inputs (a JSON object), sent as "previous_output"; none
  // sends null.
  std::optional<base::Json> Inputs;
  // Bindings: sent as "bindings"; those with valid variable names also
  // enter the process environment.
  std::map<std::string, std::string> Vars;
  // Attachments: binding name to the path of a local file whose content
  // is added to the bindings: a UTF-8 text as it is, any other content as
  // a data URI ("data:" + its media type + ";base64," + the bytes).
  std::map<std::string, std::string> Files;
  // The media type of an attachment by binding name (as the upload gave
  // it); a file without one is "application/octet-stream" in its data URI.
  std::map<std::string, std::string> FileTypes;
  // Use the base interpreter: no virtual environment, no requirements.
  bool SkipDeps = false;
  // Base interpreter; overrides QEL_PYTHON.
  std::string Python;
  // The process's time-out; 0 or less means 30 minutes.
  long long TimeoutMs = 0;
  // Live events, called on the run's reader tasks.
  EventFunc OnEvent;
  // Called, when set, once the events of one read of the agent's output
  // have all gone to OnEvent (on the same task, under the same lock), so
  // that a caller who gathers what it shows, as the terminal printer does,
  // shows it then. A busy stream is read about once a millisecond
  // (platform::kOutputBatchPause), so the last event of a burst waits no
  // longer than that.
  std::function<void()> OnEventsRead;
  // The recent conversation, handed to the agent as "conversation".
  std::shared_ptr<const convo::History> History;
  // For a flow: Loops makes it run its members in turns.
  agentrun::FlowStrategy Strategy;
};

// The outcome of a run that was carried out.
struct RunResult {
  bool OK = false;
  std::optional<base::Json> Result;  // the agent's result object
  std::string Error;                 // the agent's own failure text
};

// {"ok": ..., "result": ..., "error": ...} with absent/empty fields left out.
base::OrderedJson RunResultJson(const RunResult& r);

}  // namespace qel
