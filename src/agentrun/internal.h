// Operations shared by the files of this package (and its tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agentrun {

// The text as a double-quoted Python string literal.
std::string pyQuote(std::string_view s);

// The envelope line: the last line whose trimmed text begins with "{",
// trimmed; the whole output trimmed when there is none.
std::string lastJSONLine(std::string_view stdoutBytes);

// The JSON form of an event line. Keys other than these are ignored; a known
// key with a value of the wrong type makes the line no event; null leaves the
// field unset.
struct wireEvent {
  std::string QelEvent;
  std::string Text;
  std::string Stage;
  std::optional<int64_t> Pct;

  bool operator==(const wireEvent&) const = default;
};

// Decodes an event line (white space trimmed) as JSON; none when it is not
// an object of that form.
std::optional<wireEvent> decodeWireEvent(std::string_view text);

// Reads the lines the wrapper writes for plain text without building a JSON
// tree: an object of the known keys only, each once, whose strings hold
// printable ASCII without escapes and whose "pct" is a plain integer of at
// most 18 digits. Any other line gives none and is left to decodeWireEvent,
// which reads every line accepted here alike.
std::optional<wireEvent> readPlainEventLine(std::string_view text);

// ASCII classes of the run-time name checks below.
inline bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
inline bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigitChar(c) || c == '_';
}

// Whether a binding name can be an environment variable.
bool validEnvName(std::string_view name);

// Whether `target` (already trimmed) reads "module:object".
bool validAdapterTarget(std::string_view target);

}  // namespace agentrun
