#include "agentrun/events.h"

#include "agentrun/envelope.h"
#include "base/json.h"
#include "base/record.h"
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

// An integer in "pct" is read the way a strict decoder into an int does:
// a number written with a fraction or an exponent (50.0, 5e1) is refused,
// as is one outside the 64-bit range.
template <typename V, typename R>
void visitWireEvent(V& v, R& r) {
  v("qel_event", r.QelEvent);
  v("text", r.Text);
  v("stage", r.Stage);
  v("pct", r.Pct);
}
BASE_JSON_RECORD(wireEvent, visitWireEvent)

std::optional<wireEvent> decodeWireEvent(std::string_view text) {
  auto parsed = base::ParseOrdered(text, MaxEnvelopeDepth);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  wireEvent w;
  if (!decodeJSON(*parsed, w)) return std::nullopt;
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
