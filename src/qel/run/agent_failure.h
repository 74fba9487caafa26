// An agent's failure text as a person reads it. The wrapper reports an
// exception as "Type: message", a newline and the interpreter's traceback,
// whose frames name the temporary run folder (removed once the run ends)
// and begin with the wrapper's own frame (its copy in the home folder). These functions show the same
// text without that plumbing; the run's error text itself is left as the
// agent produced it (the interop endpoints send it as it is).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel {

// A failure text split for showing: the message first, the traceback to
// fold away.
struct AgentFailure {
  // The text before the traceback (for an agent's exception its
  // "Type: message"); the whole text when there is no traceback.
  std::string Message;
  // The traceback, tidied as TidyAgentFailure does, without a last line
  // that only repeats the message; empty when the text holds none.
  std::string Traceback;
};

// The text with every traceback frame of the wrapper left out (with the
// interpreter's import machinery that it called into before the agent's
// first frame) and every path inside a run folder written relative to
// that folder ("main.py"). Anything else stays as it is.
std::string TidyAgentFailure(std::string_view text);

// TidyAgentFailure's text, split at its first traceback.
AgentFailure SplitAgentFailure(std::string_view text);

// The end of an agent process that the agent's own words cannot explain,
// said plainly: killed by a signal (`signal` not 0), "the agent was killed
// by signal 9"; or the wrapper's report that the agent closed its standard
// output (its line last on `stderr_text`, with its exit status), "the agent
// closed its standard output, so its result could not be read". Whatever
// else standard error holds follows as " (stderr: ...)", tidied as
// TidyAgentFailure does and cut at 512 bytes.
// nullopt for any other end.
std::optional<std::string> PlainProcessEnd(int code, int signal, std::string_view stderr_text);

}  // namespace qel
