// The converter steps of a flow run through this interface; the
// implementation that makes the model calls is chosen where the core is
// assembled (qel/qel.h), and tests hand in their own.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "converters/converters.h"

namespace qel {

// Carries out one converter step: the previous step's output object in,
// the object of the converter's target medium out. `env` is the run's
// bindings.
class converterExecutor {
 public:
  virtual ~converterExecutor() = default;
  virtual base::Result<base::Json> convert(const base::Context& ctx, const converters::Converter& c,
                                           const base::Json& outputs,
                                           const std::map<std::string, std::string>& env) const = 0;
};

}  // namespace qel
