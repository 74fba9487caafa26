// The console of the process that started this one.
#pragma once

namespace platform {

// Rebinds the standard streams to the parent process's console where the
// system starts a windowed program without one of its own. On Linux the
// streams already are the terminal's (or the redirections'), so nothing
// changes. Call it first thing at start, before anything writes.
void AttachParentConsole();

}  // namespace platform
