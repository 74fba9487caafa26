// The model-backed media converters. Conversions need the vault's model
// endpoints for each purpose, which this build does not carry yet: every
// conversion fails with a clear message and the flow stops at that step.
#include "qel/qel.h"
#include "qel/qel_internal.h"

namespace qel {

base::Result<base::Json> aiConverterExecutor::convert(const base::Context& /*ctx*/, const orvelmaster::Converter& /*c*/,
                                                      const base::Json& /*outputs*/,
                                                      const std::map<std::string, std::string>& /*env*/) const {
  return base::Fail(base::Errorf("media conversion is not available in this build"));
}

}  // namespace qel
