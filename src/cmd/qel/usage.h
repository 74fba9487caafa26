// The usage text of the executable, printed as it is (it ends with a line
// break) by the help words, after global flags alone, and after an unknown
// command word.
#pragma once

#include <string>

namespace qelcli {

const std::string& usageText();

}  // namespace qelcli
