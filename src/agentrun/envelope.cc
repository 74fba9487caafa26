/*
 * Turns an agent's captured standard output into a Result, and reads control blocks out of output
 * objects. DecodeEnvelope refuses oversized and blank output, lets lastJSONLine pick one line, and
 * hands it to decodeResult, which parses it and fills the fields named by the visit functions.
 * Decoding rejects a field of the wrong type, whereas ControlFromOutput skips it.
 */
#include "agentrun/envelope.h"

#include <fmt/format.h>

#include "agentrun/internal.h"
#include "base/record.h"
#include "base/text.h"

namespace agentrun {

namespace {

constexpr size_t kMessageLimit = 512;

template <typename V, typename R>
void visitControl(V& v, R& r) {
  v("terminate", r.Terminate, base::kOmitEmpty);
  v("reason", r.Reason, base::kOmitEmpty);
}

// The envelope's errors name its keys alone ("field ok").
template <typename V, typename R>
void visitResult(V& v, R& r) {
  v("ok", r.OK);
  v("error", r.Error);
  v("result", base::AnyObject(r.Output));
  v("control", r.Control);
}

}  // namespace

BASE_JSON_RECORD_NAMED(Control, "Control", base::FieldNames::kKey, visitControl)
BASE_JSON_RECORD_NAMED(Result, "envelope", base::FieldNames::kKey, visitResult)

namespace {

// Decodes an envelope: unknown keys are ignored, null leaves a field unset,
// a value of the wrong type is an error.
base::Result<Result> decodeResult(std::string_view text) {
  // The depth limit applies during parsing, ahead of the recursive work on the value.
  auto parsed = base::ParseOrdered(text, MaxEnvelopeDepth);
  if (!parsed) return base::Fail(parsed.error());
  Result r;
  if (auto s = decodeJSON(*parsed, r); !s) return base::Fail(s.error());
  return r;
}

}  // namespace

void to_json(base::Json& j, const Control& c) { j = base::Json(ToJson(c)); }

// The marker comes on top of n, so a cut result can be longer than n bytes.
std::string Truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(base::CutUTF8(s, n));
  out += "…(truncated)";
  return out;
}

// Scans lines from the end and looks just at the first character; whether the line is valid JSON
// is left to the parser.
std::string lastJSONLine(std::string_view stdoutBytes) {
  size_t end = stdoutBytes.size();
  while (true) {
    // At end 0 the subtraction would wrap and rfind would search the whole text again, so output
    // starting with a newline could loop forever.
    size_t nl = end == 0 ? std::string_view::npos : stdoutBytes.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    auto line = base::TrimSpaceView(stdoutBytes.substr(start, end - start));
    if (!line.empty() && line.front() == '{') return std::string(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  // With no candidate line, the whole output goes on, so the parse error can quote it.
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
