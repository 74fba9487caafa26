// The real implementations that the umbrella wires into the lower
// libraries (defaults.cc); callers reach them through qel.h.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "converters/converters.h"
#include "qel/flow/converter.h"

namespace qel {

// The vault purpose whose endpoint serves a converter: "stt", "tts",
// "image", and "chat" for text recognition and any other id.
std::string converterPurpose(std::string_view id);

// The variables for one converter call: the run's bindings with the
// vault's selection for the converter's purpose laid over them (the
// endpoint, its key and the purpose's model variable replace bindings of
// the same names; other bindings pass through). When the vault cannot be
// read or has nothing for the purpose, the bindings as they are.
std::map<std::string, std::string> converterEnv(std::string_view id, const std::map<std::string, std::string>& env);

// The converter executor that makes the model calls; any other converter
// id fails with "orvel master: no executor for converter %q".
class aiConverterExecutor : public converterExecutor {
 public:
  base::Result<base::Json> convert(const base::Context& ctx, const converters::Converter& c, const base::Json& outputs,
                                   const std::map<std::string, std::string>& env) const override;
};

}  // namespace qel
