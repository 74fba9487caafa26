// The texts that redirects carry as a flash ("flash", "flasherr" in the
// query of the page they lead to).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qelconsole {

// The longest text a redirect carries as a flash: a longer one (an error
// that quotes what a store or a file sent) keeps its first kMaxFlashBytes
// bytes and ends in "…", so that the Location header stays a few KiB
// (each byte escapes to at most three).
inline constexpr size_t kMaxFlashBytes = 1024;
std::string flashText(std::string_view message);

// The error's text without one leading "qel: ", as a page tells it.
std::string withoutQel(const base::Error& e);

}  // namespace qelconsole
