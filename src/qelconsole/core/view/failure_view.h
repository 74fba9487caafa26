// How the pages show a run's failure text.
#pragma once

#include <string>

#include "html/html.h"

namespace qelconsole {

// The failure text with its message first, in an element with the class
// `banner_class` (role "alert" when `alert`), and its traceback, when it
// has one, folded away below it in a closed <details> element. The
// traceback names the agent's own files (qel::SplitAgentFailure). A
// failure of the program's own ("qel: ...") over several lines shows its
// first line and folds the rest the same way (a failed requirement
// install: pip's error line, then pip's output).
void failureView(html::Builder& b, const std::string& text, const std::string& banner_class, bool alert);

}  // namespace qelconsole
