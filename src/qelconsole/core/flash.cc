#include "qelconsole/core/flash.h"

#include "base/text_cut.h"

namespace qelconsole {

std::string flashText(std::string_view message) { return base::CutWithEllipsis(message, kMaxFlashBytes); }

}  // namespace qelconsole
