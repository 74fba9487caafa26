// The input object that an agent process reads on standard input.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace agentrun {

// The input object as compact UTF-8 JSON:
//   {"previous_output": inputs or null, "step_config": stepConfig,
//    "bindings": {name: text, ...}}
// `inputs` and `bindings` may be null. When `conversation` is given (the
// run's History, already as JSON), "previous_output" is a copy of the inputs
// (an empty object when there are none) with "conversation" set to it, unless
// the inputs already hold a "conversation" key. Invalid UTF-8 is written as
// U+FFFD; a value JSON cannot hold (NaN, infinities) is the only error.
base::Result<std::string> EncodeInputs(const base::Json* inputs, const base::Json& stepConfig,
                                       const std::map<std::string, std::string>* bindings,
                                       const base::Json* conversation = nullptr);

}  // namespace agentrun
