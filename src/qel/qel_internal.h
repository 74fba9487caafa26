// The real implementations that the umbrella wires into the lower
// libraries (defaults.cc); callers reach them through qel.h.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "orvelmaster/converters.h"
#include "qel/flow/converter.h"

namespace qel {

// The converter executor that makes the model calls.
class aiConverterExecutor : public converterExecutor {
 public:
  base::Result<base::Json> convert(const base::Context& ctx, const orvelmaster::Converter& c, const base::Json& outputs,
                                   const std::map<std::string, std::string>& env) const override;
};

}  // namespace qel
