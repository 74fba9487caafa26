// Test helper: the background context, for the calls that take one.
#pragma once

#include "base/context.h"

namespace testsupport {

// Never cancelled and without a deadline. A test file brings it in with
// `using testsupport::bg;`, so that files built together share it.
inline const base::Context bg = base::Context::Background();

}  // namespace testsupport
