#include "platform/console.h"

namespace platform {

// A Linux program started from a terminal inherits its streams.
void AttachParentConsole() {}

}  // namespace platform
