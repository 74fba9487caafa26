/*
 * Cuts a text to the length a redirect may carry, and strips an error's leading "qel: " for
 * display.
 */
#include "qelconsole/core/flash.h"

#include "base/text_cut.h"

namespace qelconsole {

std::string flashText(std::string_view message) { return base::CutWithEllipsis(message, kMaxFlashBytes); }

std::string withoutQel(const base::Error& e) {
  std::string_view text = e.message();
  if (text.starts_with("qel: ")) text.remove_prefix(5);
  return std::string(text);
}

}  // namespace qelconsole
