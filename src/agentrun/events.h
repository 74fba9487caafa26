// Live events: the lines an agent writes through `qel_stream`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agentrun {

// One live event of a run.
struct Event {
  std::string Kind;    // "token", "progress" or "log"
  std::string Text;    // token text or log line
  std::string Stream;  // "stdout" or "stderr" for a log line; empty otherwise
  std::string Stage;   // progress stage name
  int64_t Pct = -1;    // progress percentage; -1 when not given and on other kinds

  bool operator==(const Event&) const = default;
};

// A log event for a line that came from `stream` ("stdout" or "stderr").
Event LogEvent(std::string text, std::string stream);

// Reads one standard-output line (bytes) as an event line: a JSON object
// with "qel_event" naming "token", "progress" or "log", plus "text",
// "stage" and "pct". Anything else, including a line whose known keys have
// values of the wrong type or one nested deeper than MaxEnvelopeDepth
// (envelope.h), is no event (nullopt) and counts as ordinary output.
std::optional<Event> ParseEventLine(std::string_view line);

}  // namespace agentrun
