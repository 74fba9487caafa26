// Texts that a person pastes into their command shell.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `arg` written as one argument of a command typed into the user's shell:
// as it is when the shell would take it as one word, unchanged; quoted
// when the shell would split it, expand it or read part of it as syntax
// (blanks, quotes, wildcards, "$", "~", "#", ...), and for an empty text.
std::string ShellArgument(std::string_view arg);

}  // namespace platform
