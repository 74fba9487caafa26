#include "agentrun/events.h"

#include <cstring>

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

// The event of a line's fields, or none for a kind that is no event.
std::optional<Event> eventOf(std::string_view kind, std::string_view text, std::string_view stage,
                             std::optional<int64_t> pct) {
  Event e;
  if (kind == "token") {
    e.Kind = "token";
    e.Text = text;
  } else if (kind == "progress") {
    e.Kind = "progress";
    e.Stage = stage;
    e.Pct = pct.value_or(-1);
  } else if (kind == "log") {
    e = LogEvent(std::string(text), "stdout");
  } else {
    return std::nullopt;
  }
  return e;
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The fields of a line that readPlainEventLine accepts, as views into it.
struct plainFields {
  std::string_view kind, text, stage;
  std::optional<int64_t> pct;
};

std::optional<plainFields> readPlainFields(std::string_view line) {
  const char* p = line.data();
  const char* const end = p + line.size();
  auto skipSpace = [&] {
    while (p < end && jsonSpace(*p)) p++;
  };
  auto expect = [&](char c) {
    skipSpace();
    if (p == end || *p != c) return false;
    p++;
    return true;
  };
  // A string of printable ASCII without escapes.
  auto plainString = [&](std::string_view& out) {
    skipSpace();
    if (p == end || *p != '"') return false;
    const char* start = ++p;
    const char* close = static_cast<const char*>(std::memchr(start, '"', static_cast<size_t>(end - start)));
    if (!close) return false;
    for (const char* c = start; c < close; c++) {
      unsigned char b = static_cast<unsigned char>(*c);
      if (b == '\\' || b < 0x20 || b > 0x7e) return false;
    }
    out = std::string_view(start, static_cast<size_t>(close - start));
    p = close + 1;
    return true;
  };
  // An integer of at most 18 digits, written as JSON writes one.
  auto plainInteger = [&](int64_t& out) {
    skipSpace();
    bool negative = p < end && *p == '-';
    if (negative) p++;
    const char* start = p;
    while (p < end && *p >= '0' && *p <= '9') p++;
    size_t digits = static_cast<size_t>(p - start);
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return false;
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    int64_t v = 0;
    for (const char* k = start; k < p; k++) v = v * 10 + (*k - '0');
    out = negative ? -v : v;
    return true;
  };

  plainFields f;
  bool seen[4] = {false, false, false, false};
  if (!expect('{')) return std::nullopt;
  for (;;) {
    std::string_view key;
    if (!plainString(key) || !expect(':')) return std::nullopt;
    int slot = key == "qel_event" ? 0 : key == "text" ? 1 : key == "stage" ? 2 : key == "pct" ? 3 : -1;
    if (slot < 0 || seen[slot]) return std::nullopt;
    seen[slot] = true;
    if (slot == 3) {
      int64_t pct = 0;
      if (!plainInteger(pct)) return std::nullopt;
      f.pct = pct;
    } else if (!plainString(slot == 0 ? f.kind : slot == 1 ? f.text : f.stage)) {
      return std::nullopt;
    }
    skipSpace();
    if (p < end && *p == ',') {
      p++;
      continue;
    }
    if (!expect('}')) return std::nullopt;
    skipSpace();
    if (p != end) return std::nullopt;
    return f;
  }
}

}  // namespace

std::optional<wireEvent> readPlainEventLine(std::string_view text) {
  auto f = readPlainFields(text);
  if (!f) return std::nullopt;
  wireEvent w;
  w.QelEvent = f->kind;
  w.Text = f->text;
  w.Stage = f->stage;
  w.Pct = f->pct;
  return w;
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
  // The wrapper's lines begin with "{" and end with "}": nothing to trim.
  bool braced = !line.empty() && line.front() == '{' && line.back() == '}';
  auto text = braced ? line : base::TrimSpaceView(line);
  if (text.empty() || text.front() != '{') return std::nullopt;
  // The lines the wrapper writes for plain text are read without building a
  // JSON tree; every other line goes through the decoder, which reads those
  // alike.
  if (auto f = readPlainFields(text)) return eventOf(f->kind, f->text, f->stage, f->pct);
  auto w = decodeWireEvent(text);
  if (!w) return std::nullopt;
  return eventOf(w->QelEvent, w->Text, w->Stage, w->Pct);
}

}  // namespace agentrun
