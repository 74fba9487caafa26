// What every topic of the console's dependencies (Deps in console.h)
// shares: the names their function fields are written with.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace qelconsole {

struct depsNames {
  using Ctx = base::Context;
  template <typename T>
  using R = base::Result<T>;
  using Status = base::Status;
};

}  // namespace qelconsole
