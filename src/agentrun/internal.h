// Operations shared by the files of this package (and its tests).
#pragma once

#include <string>
#include <string_view>

namespace agentrun {

// The text as a double-quoted Python string literal.
std::string pyQuote(std::string_view s);

// The envelope line: the last line whose trimmed text begins with "{",
// trimmed; the whole output trimmed when there is none.
std::string lastJSONLine(std::string_view stdoutBytes);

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
