#include "agentrun/events.h"

#include <limits>

#include "agentrun/envelope.h"
#include "base/json.h"
#include "base/text.h"

namespace agentrun {

namespace {

// The JSON form of an event line. Keys other than these are ignored; a known
// key with a value of the wrong type makes the line no event; null leaves the
// field unset.
struct wireEvent {
  std::string QelEvent;
  std::string Text;
  std::string Stage;
  std::optional<int64_t> Pct;
};

// Reads "pct" as an integer the way a strict decoder into an int does: a
// number written with a fraction or an exponent (50.0, 5e1) is refused, as is
// one outside the 64-bit range.
bool readPct(const base::Json& obj, std::optional<int64_t>& out) {
  auto it = obj.find("pct");
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

std::optional<wireEvent> decodeWireEvent(std::string_view text) {
  auto parsed = base::Parse(text, MaxEnvelopeDepth);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  wireEvent w;
  if (!base::GetString(*parsed, "qel_event", w.QelEvent)) return std::nullopt;
  if (!base::GetString(*parsed, "text", w.Text)) return std::nullopt;
  if (!base::GetString(*parsed, "stage", w.Stage)) return std::nullopt;
  if (!readPct(*parsed, w.Pct)) return std::nullopt;
  return w;
}

}  // namespace

Event LogEvent(std::string text, std::string stream) {
  Event e;
  e.Kind = "log";
  e.Text = std::move(text);
  e.Stream = std::move(stream);
  e.Pct = -1;
  return e;
}

std::optional<Event> ParseEventLine(std::string_view line) {
  auto text = base::TrimSpaceView(line);
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto w = decodeWireEvent(text);
  if (!w) return std::nullopt;
  Event e;
  if (w->QelEvent == "token") {
    e.Kind = "token";
    e.Text = std::move(w->Text);
  } else if (w->QelEvent == "progress") {
    e.Kind = "progress";
    e.Stage = std::move(w->Stage);
    e.Pct = w->Pct.value_or(-1);
  } else if (w->QelEvent == "log") {
    e = LogEvent(std::move(w->Text), "stdout");
  } else {
    return std::nullopt;
  }
  return e;
}

}  // namespace agentrun
