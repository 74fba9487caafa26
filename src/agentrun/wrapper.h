// The Python wrapper that every agent run executes.
#pragma once

#include <string_view>

namespace agentrun {

// The text of "wrapper.py", written unchanged into every run folder. The
// process runs as `python -u wrapper.py <entry file>`, reads the input object
// on standard input and prints one result envelope (see envelope.h); lines
// written through the `qel_stream` module are live events (see events.h).
extern const std::string_view WrapperSource;

// The file name under which WrapperSource is written.
inline constexpr std::string_view WrapperFileName = "wrapper.py";

// When the agent has closed (or replaced with something unwritable) its
// standard output, the wrapper cannot print the result envelope: it writes
// this line on standard error and exits with WrapperStdoutGoneStatus.
inline constexpr std::string_view WrapperStdoutGone = "qel-wrapper: standard output is closed";
inline constexpr int WrapperStdoutGoneStatus = 70;

}  // namespace agentrun
