/*
 * Reads the host name into a zeroed buffer, keeping its last byte as terminator.
 */
#include "platform/host.h"

#include <limits.h>
#include <unistd.h>

namespace platform {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace platform
