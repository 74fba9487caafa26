// The Python wrapper that every agent run executes.
#pragma once

#include <string_view>

namespace agentrun {

// The text of "wrapper.py". The process runs as `python -u <wrapper> <entry
// file>` in the run folder, reads the input object on standard input and
// prints one result envelope (see envelope.h); lines written through the
// `qel_stream` module are live events (see events.h). Wherever the wrapper
// file itself lies, the agent's imports resolve from the working folder, as
// if the wrapper sat beside the agent's files.
extern const std::string_view WrapperSource;
// The SHA-256 of WrapperSource, 64 lowercase hexadecimal characters.
extern const std::string_view WrapperSourceSha256;

// When the agent has closed (or replaced with something unwritable) its
// standard output, the wrapper cannot print the result envelope: it writes
// this line on standard error and exits with WrapperStdoutGoneStatus.
inline constexpr std::string_view WrapperStdoutGone = "qel-wrapper: standard output is closed";
inline constexpr int WrapperStdoutGoneStatus = 70;

}  // namespace agentrun
