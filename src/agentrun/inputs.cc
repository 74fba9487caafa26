/*
 * Builds the JSON text for an agent's standard input from the earlier output, the step
 * configuration and the bindings. The conversation is merged first, then the values are searched
 * for numbers JSON cannot hold, and only then is text written, so an error never comes with
 * partial output.
 */
#include "agentrun/inputs.h"

#include <cmath>
#include <optional>

namespace agentrun {

namespace {

// Finds a number that JSON cannot hold; the encoder refuses those instead of
// writing them as null.
std::optional<base::Error> unsupportedValue(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return base::Error::New("json: unsupported value: NaN");
      if (std::isinf(d))
        return base::Error::New(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      return std::nullopt;
    }
    case base::Json::value_t::object:
    case base::Json::value_t::array:
      // Iterating an object yields its values, so one loop serves both containers.
      for (const auto& item : v) {
        if (auto e = unsupportedValue(item)) return e;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

base::Result<std::string> EncodeInputs(const base::Json* inputs, const base::Json& stepConfig,
                                       const std::map<std::string, std::string>* bindings,
                                       const base::Json* conversation) {
  base::Json previous = nullptr;
  if (inputs && !inputs->is_null()) previous = *inputs;
  if (conversation && !conversation->is_null()) {
    if (previous.is_null()) previous = base::Json::object();
    // Inputs that are an array, string or number have no place for the key and go through
    // unchanged, without the conversation.
    if (previous.is_object() && !previous.contains("conversation")) previous["conversation"] = *conversation;
  }

  base::Json binds = base::Json::object();
  if (bindings) {
    for (const auto& [name, value] : *bindings) binds[name] = value;
  }

  // binds needs no such check, as it holds only strings.
  if (auto e = unsupportedValue(previous)) return base::Fail(*e);
  if (auto e = unsupportedValue(stepConfig)) return base::Fail(*e);

  // Joined by hand, which fixes the order of the three outer keys.
  std::string out = "{\"previous_output\":";
  out += base::Marshal(previous);
  out += ",\"step_config\":";
  out += base::Marshal(stepConfig);
  out += ",\"bindings\":";
  out += base::Marshal(binds);
  out += "}";
  return out;
}

}  // namespace agentrun
