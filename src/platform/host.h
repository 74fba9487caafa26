// The machine this program runs on, as people name it.
#pragma once

#include <string>

namespace platform {

// The machine's host name as the system reports it (untrimmed); empty when
// it cannot be read.
std::string HostName();

}  // namespace platform
