#include "agentrun/events.h"

#include "agentrun/envelope.h"
#include "agentrun/internal.h"
#include "base/json.h"
#include "base/record.h"
#include "base/text.h"

namespace agentrun {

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

namespace {

// The event of a decoded line, or none for a kind that is no event.
std::optional<Event> eventOf(wireEvent w) {
  Event e;
  if (w.QelEvent == "token") {
    e.Kind = "token";
    e.Text = std::move(w.Text);
  } else if (w.QelEvent == "progress") {
    e.Kind = "progress";
    e.Stage = std::move(w.Stage);
    e.Pct = w.Pct.value_or(-1);
  } else if (w.QelEvent == "log") {
    e = LogEvent(std::move(w.Text), "stdout");
  } else {
    return std::nullopt;
  }
  return e;
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<wireEvent> readPlainEventLine(std::string_view text) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && jsonSpace(text[i])) i++;
  };
  auto expect = [&](char c) {
    skipSpace();
    if (i >= text.size() || text[i] != c) return false;
    i++;
    return true;
  };
  // A string of printable ASCII without escapes.
  auto plainString = [&](std::string_view& out) {
    skipSpace();
    if (i >= text.size() || text[i] != '"') return false;
    size_t start = ++i;
    for (; i < text.size(); i++) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"') {
        out = text.substr(start, i - start);
        i++;
        return true;
      }
      if (c == '\\' || c < 0x20 || c > 0x7e) return false;
    }
    return false;
  };
  // An integer of at most 18 digits, written as JSON writes one.
  auto plainInteger = [&](int64_t& out) {
    skipSpace();
    bool negative = i < text.size() && text[i] == '-';
    if (negative) i++;
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
    size_t digits = i - start;
    if (digits == 0 || digits > 18 || (digits > 1 && text[start] == '0')) return false;
    if (i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return false;
    int64_t v = 0;
    for (size_t k = start; k < i; k++) v = v * 10 + (text[k] - '0');
    out = negative ? -v : v;
    return true;
  };

  wireEvent w;
  bool seen[4] = {false, false, false, false};
  if (!expect('{')) return std::nullopt;
  for (;;) {
    std::string_view key, value;
    if (!plainString(key) || !expect(':')) return std::nullopt;
    int slot = key == "qel_event" ? 0 : key == "text" ? 1 : key == "stage" ? 2 : key == "pct" ? 3 : -1;
    if (slot < 0 || seen[slot]) return std::nullopt;
    seen[slot] = true;
    if (slot == 3) {
      int64_t pct = 0;
      if (!plainInteger(pct)) return std::nullopt;
      w.Pct = pct;
    } else {
      if (!plainString(value)) return std::nullopt;
      (slot == 0 ? w.QelEvent : slot == 1 ? w.Text : w.Stage) = std::string(value);
    }
    skipSpace();
    if (i < text.size() && text[i] == ',') {
      i++;
      continue;
    }
    if (!expect('}')) return std::nullopt;
    skipSpace();
    if (i != text.size()) return std::nullopt;
    return w;
  }
}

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
  // The lines the wrapper writes for plain text are read without building a
  // JSON tree; every other line goes through the decoder, which reads those
  // alike.
  auto w = readPlainEventLine(text);
  if (!w) w = decodeWireEvent(text);
  if (!w) return std::nullopt;
  return eventOf(std::move(*w));
}

}  // namespace agentrun
