#include "cli/outside_text.h"

#include <unistd.h>

#include "base/text.h"

namespace cli {

namespace {

bool isControl(char32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F); }

bool printableASCII(unsigned char c) { return c >= 0x20 && c < 0x7F; }

std::string makeVisible(std::string_view text, bool keepBreaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Runs of printable ASCII, most of any text, are kept as they are.
    size_t plain = i;
    while (plain < text.size() && printableASCII(static_cast<unsigned char>(text[plain]))) plain++;
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    size_t n;
    char32_t r = base::DecodeRune(text, i, n);
    std::string_view bytes = text.substr(i, n);
    i += n;
    bool invalid = r == 0xFFFD && n == 1;
    if (!invalid && !isControl(r)) {
      out.append(bytes);
      continue;
    }
    if (keepBreaks && (r == '\n' || r == '\t')) {
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (keepBreaks && r == '\r' && i < text.size() && text[i] == '\n') continue;
    out += base::EscapeUnprintable(bytes);
  }
  return out;
}

// How many bytes at the end of `s` may still be completed by what comes
// next: a carriage return (a CR LF pair), or the start of a character.
size_t unfinishedTail(std::string_view s) {
  if (s.empty()) return 0;
  if (s.back() == '\r') return 1;
  for (size_t k = 1; k <= 3 && k <= s.size(); k++) {
    unsigned char b = static_cast<unsigned char>(s[s.size() - k]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (b < 0xC0) return 0;
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return need > k ? k : 0;
  }
  return 0;
}

void put(std::FILE* out, std::string_view s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

}  // namespace

std::string visible(std::string_view text) { return makeVisible(text, true); }

std::string visibleLine(std::string_view text) { return makeVisible(text, false); }

std::string untrustedWriter::take(std::string_view piece) {
  if (held_.empty() && unfinishedTail(piece) == 0) return visible(piece);
  held_.append(piece);
  std::string_view all = held_;
  size_t keep = unfinishedTail(all);
  std::string shown = visible(all.substr(0, all.size() - keep));
  held_.erase(0, held_.size() - keep);
  return shown;
}

std::string untrustedWriter::takeHeld() {
  std::string shown = visible(held_);
  held_.clear();
  return shown;
}

void untrustedWriter::write(std::string_view piece) { put(out_, take(piece)); }

void untrustedWriter::flush() { put(out_, takeHeld()); }

bool isTerminal(std::FILE* out) { return out && ::isatty(::fileno(out)) == 1; }

}  // namespace cli
