// The texts that redirects carry as a flash ("flash", "flasherr" in the
// query of the page they lead to).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace httpserver {
class ResponseWriter;
struct Request;
}  // namespace httpserver

namespace qelconsole {

// The longest text a redirect carries as a flash: a longer one (an error
// that quotes what a store or a file sent) keeps its first kMaxFlashBytes
// bytes and ends in "…", so that the Location header stays a few KiB
// (each byte escapes to at most three).
inline constexpr size_t kMaxFlashBytes = 1024;
std::string flashText(std::string_view message);

// `path` with the texts that are not empty as "flash" and "flasherr" in its
// query, each cut by flashText: after "?", or after "&" when `path` has a
// query already; `path` itself when both are empty.
std::string flashURL(std::string_view path, std::string_view flash, std::string_view flashErr = "");
// 303 See Other to flashURL(path, flash, flashErr): how a form post goes
// back to its page with what came of it.
void redirectWithFlash(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view path,
                       std::string_view flash, std::string_view flashErr = "");

// The error's text without one leading "qel: ", as a page tells it.
std::string withoutQel(const base::Error& e);

}  // namespace qelconsole
