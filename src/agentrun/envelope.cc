#include "agentrun/envelope.h"

#include <fmt/format.h>

#include "agentrun/internal.h"
#include "base/text.h"

namespace agentrun {

namespace {

constexpr size_t kMessageLimit = 512;

// Decodes an envelope: unknown keys are ignored, null leaves a field unset,
// a value of the wrong type is an error.
base::Result<Result> decodeResult(std::string_view text) {
  auto parsed = base::Parse(text, MaxEnvelopeDepth);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& j = *parsed;
  Result r;
  if (j.is_null()) return r;
  if (!j.is_object())
    return base::Fail(base::JsonTypeError("envelope", "", j, "an object"));

  if (auto s = base::GetBool(j, "ok", r.OK); !s) return base::Fail(s.error());
  if (auto s = base::GetString(j, "error", r.Error); !s) return base::Fail(s.error());
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(base::JsonTypeError("", "result", *it, "an object"));
    r.Output = *it;
  }
  if (auto it = j.find("control"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(base::JsonTypeError("", "control", *it, "an object"));
    agentrun::Control c;
    if (auto s = base::GetBool(*it, "terminate", c.Terminate); !s) return base::Fail(s.error());
    if (auto s = base::GetString(*it, "reason", c.Reason); !s) return base::Fail(s.error());
    r.Control = std::move(c);
  }
  return r;
}

}  // namespace

void to_json(base::Json& j, const Control& c) {
  j = base::Json::object();
  if (c.Terminate) j["terminate"] = true;
  if (!c.Reason.empty()) j["reason"] = c.Reason;
}

std::string Truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(base::CutUTF8(s, n));
  out += "…(truncated)";
  return out;
}

std::string lastJSONLine(std::string_view stdoutBytes) {
  size_t end = stdoutBytes.size();
  while (true) {
    size_t nl = end == 0 ? std::string_view::npos : stdoutBytes.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    auto line = base::TrimSpaceView(stdoutBytes.substr(start, end - start));
    if (!line.empty() && line.front() == '{') return std::string(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return base::TrimSpace(stdoutBytes);
}

base::Result<Result> DecodeEnvelope(std::string_view stdoutBytes, std::string_view stderrText) {
  if (stdoutBytes.size() > MaxEnvelopeStdout)
    return base::Fail(base::Errorf("stdout exceeds {} bytes", MaxEnvelopeStdout));
  if (base::IsBlank(stdoutBytes))
    return base::Fail(base::Errorf("empty stdout (stderr: {})", Truncate(stderrText, kMessageLimit)));
  std::string line = lastJSONLine(stdoutBytes);
  auto r = decodeResult(line);
  if (!r)
    return base::Fail(base::Errorf("stdout was not a JSON envelope: {} (raw: {})", r.error().message(),
                                   Truncate(line, kMessageLimit)));
  return r;
}

std::optional<Control> ControlFromOutput(const base::Json& output) {
  if (!output.is_object()) return std::nullopt;
  auto it = output.find("control");
  if (it == output.end() || !it->is_object()) return std::nullopt;
  Control c;
  if (auto t = it->find("terminate"); t != it->end() && t->is_boolean()) c.Terminate = t->get<bool>();
  if (auto r = it->find("reason"); r != it->end() && r->is_string()) c.Reason = r->get<std::string>();
  return c;
}

}  // namespace agentrun
