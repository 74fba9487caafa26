// The console of the process that started this one.
#pragma once

namespace platform {

// Rebinds the standard streams to the parent process's console where the
// system starts a windowed program without one of its own. On Linux the
// streams already are the terminal's (or the redirections'); only a
// standard stream that was closed is opened on /dev/null, so that no file
// opened later takes its number. Call it first thing at start, before
// anything opens a file or writes.
void AttachParentConsole();

}  // namespace platform
