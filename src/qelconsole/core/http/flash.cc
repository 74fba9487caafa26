/*
 * Builds the address a form post is sent back to, its outcome in the query: redirectWithFlash
 * sends what flashURL builds, and flashURL cuts each text through flashText.
 */
#include "qelconsole/core/http/flash.h"

#include "base/text_cut.h"
#include "httpserver/form.h"
#include "httpserver/httpserver.h"

namespace qelconsole {

std::string flashText(std::string_view message) { return base::CutWithEllipsis(message, kMaxFlashBytes); }

std::string flashURL(std::string_view path, std::string_view flash, std::string_view flashErr) {
  httpserver::Values q;
  if (!flash.empty()) q.Set("flash", flashText(flash));
  if (!flashErr.empty()) q.Set("flasherr", flashText(flashErr));
  std::string url(path);
  if (q.empty()) return url;
  url += url.find('?') == std::string::npos ? "?" : "&";
  return url + q.Encode();
}

void redirectWithFlash(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view path,
                       std::string_view flash, std::string_view flashErr) {
  // 303 makes the browser fetch the page with GET, so a reload does not post the form again.
  httpserver::Redirect(w, r, flashURL(path, flash, flashErr), 303);
}

std::string withoutQel(const base::Error& e) {
  std::string_view text = e.message();
  // 5 is the length of "qel: ".
  if (text.starts_with("qel: ")) text.remove_prefix(5);
  return std::string(text);
}

}  // namespace qelconsole
