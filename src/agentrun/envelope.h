// The result envelope: the last JSON line that the wrapper prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace agentrun {

// The control block through which a flow member can end a flow.
struct Control {
  bool Terminate = false;  // "terminate", left out when false
  std::string Reason;      // "reason", left out when empty

  bool operator==(const Control&) const = default;
};

// {"terminate": true, "reason": "..."} with the false and empty fields left
// out, so that a Control stored in an output object reads back through
// ControlFromOutput.
void to_json(base::Json& j, const Control& c);

// The result envelope.
struct Result {
  bool OK = false;                           // "ok"
  std::optional<base::Json> Output;          // "result", an object; absent when not given or null
  std::string Error;                         // "error"
  std::optional<agentrun::Control> Control;  // "control"; read, not acted on
};

// The largest standard output that DecodeEnvelope accepts.
inline constexpr size_t MaxEnvelopeStdout = 1048576;

// How deep arrays and objects may nest in an envelope line (and an event
// line), the envelope object itself being the first level: a result object
// can hold values nested 998 levels below it. No real agent comes near it.
// A deeper line is refused before anything is built, since the decoded
// result is copied and compared recursively further on.
inline constexpr int MaxEnvelopeDepth = 1000;

// Decodes the captured standard output (event lines already taken out) as
// the result envelope; `stderrText` only fills the message for an empty
// output. An envelope line nested deeper than MaxEnvelopeDepth fails as
// one that is not a JSON envelope ("exceeded max depth of 1000 at byte N").
base::Result<Result> DecodeEnvelope(std::string_view stdoutBytes, std::string_view stderrText);

// `s` when it is at most n bytes long, else its first n bytes (backed off
// to a character boundary) followed by "…(truncated)".
std::string Truncate(std::string_view s, size_t n);

// Looks up "control" in an agent's output object. An object there is found
// (also when empty), its "terminate" read when boolean and its "reason" when
// text; absent or any other value is not found (nullopt).
std::optional<Control> ControlFromOutput(const base::Json& output);

}  // namespace agentrun
