#include "base/text.h"
#include "bundlestore/bundlestore.h"
#include "bundlestore/internal.h"

namespace bundlestore {

bool safeArchiveName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  // Invalid UTF-8 decodes to U+FFFD, which is allowed like any other
  // character at or above 32 except DEL.
  for (size_t i = 0; i < name.size();) {
    size_t size = 0;
    char32_t r = base::DecodeRune(name, i, size);
    if (r < 32 || r == 127) return false;
    i += size;
  }
  return true;
}

}  // namespace bundlestore
