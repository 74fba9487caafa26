// What every topic of the console's dependencies (Deps in console.h)
// shares: the names their function fields are written with.
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace qelconsole {

struct depsNames {
  using Ctx = base::Context;
  template <typename T>
  using R = base::Result<T>;
  using Status = base::Status;
};

// Sets `field` to `value` when it is empty: how each topic's defaults file
// fills what the caller left out.
template <typename F, typename G>
void orDefault(F& field, G&& value) {
  if (!field) field = std::forward<G>(value);
}

}  // namespace qelconsole
