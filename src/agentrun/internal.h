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

}  // namespace agentrun
