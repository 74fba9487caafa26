#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// A Linux program started from a terminal inherits its streams. One that
// was started with a standard stream closed would hand that number to the
// next file it opens (the debug log, a temporary file being written), and
// whatever it then prints would land in that file: each closed one is
// opened on /dev/null instead.
void AttachParentConsole() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd;
    do {
      null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    } while (null_fd < 0 && errno == EINTR);
    if (null_fd < 0) return;
    // The lowest free number is the one closed, so this is rarely needed.
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace platform
