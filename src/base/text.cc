#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text_cut.h"

namespace base {

char32_t DecodeRune(std::string_view s, size_t i, size_t& size) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  size = 1;
  if (c0 < 0x80) return c0;
  size_t need;
  char32_t r;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  for (size_t k = 1; k <= need; k++) {
    if (i + k >= s.size()) return 0xFFFD;
    unsigned char c = b(i + k);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  size = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable as Go's strconv.IsPrint defines it: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Every other white space, the
// control and format characters, surrogates, private use and the
// noncharacters are not printable. Of the code points that Unicode leaves
// unassigned, only whole empty planes are escaped here (Go escapes all).
bool isPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;  // Cc
  if (r < 0x7F) return true;
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x8E2:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return false;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x890 && r <= 0x891) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero width, direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // line and paragraph separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // noncharacters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  if (r >= 0x13430 && r <= 0x1343F) return false;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0x40000 && r <= 0xDFFFF) return false;  // planes with nothing assigned
  if (r >= 0xE0020 && r <= 0xE00FF) return false;  // tags, then unassigned
  if (r >= 0xE01F0) return false;                  // unassigned, then private use planes
  return true;
}

}  // namespace

namespace {

// Appends s to out as Quote writes it between the quotes; `marks` escapes
// the double quote and the backslash too.
void appendEscaped(std::string& out, std::string_view s, bool marks) {
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i += 1;
      continue;
    }
    i += n;
    switch (r) {
      case '"':
        out += marks ? "\\\"" : "\"";
        continue;
      case '\\':
        out += marks ? "\\\\" : "\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out.push_back(hex[r >> 4]);
      out.push_back(hex[r & 15]);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
    }
  }
}

}  // namespace

// The quotes are written around the text as it is escaped, not added to
// the escaped text after: that would move all of it one place over.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false);
  return out;
}

std::string QuoteShort(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return Quote(s);
  return Quote(CutUTF8(s, max_bytes)) + "…";
}

std::string CutWithEllipsis(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  return std::string(CutUTF8(s, max_bytes)) + "…";
}

std::string_view TrimSpaceView(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s, start, n);
    if (!isSpaceRune(r) || (r == 0xFFFD && n == 1)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) b--;
    size_t n;
    char32_t r = DecodeRune(s, b, n);
    if (b + n != end) {  // invalid sequence: treat the last byte alone
      break;
    }
    if (!isSpaceRune(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }
bool IsBlank(std::string_view s) { return TrimSpaceView(s).empty(); }

std::string TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

std::string TrimLeftChars(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return std::string(s);
}

std::string TrimRightChars(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

namespace {

// One row of the generated table: the code points first, first + stride,
// ... up to last share the distance to their simple fold and to their
// simple lower-case form.
struct CaseRange {
  char32_t first, last;
  uint8_t stride;
  int32_t fold_delta, lower_delta;
};

constexpr CaseRange kCaseRanges[] = {
#include "base/case_table.inc"
};

const CaseRange* findCaseRange(char32_t r) {
  auto it = std::upper_bound(std::begin(kCaseRanges), std::end(kCaseRanges), r,
                             [](char32_t v, const CaseRange& c) { return v < c.first; });
  if (it == std::begin(kCaseRanges)) return nullptr;
  const CaseRange* c = std::prev(it);
  if (r > c->last || (r - c->first) % c->stride != 0) return nullptr;
  return c;
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  const CaseRange* c = findCaseRange(r);
  return c ? static_cast<char32_t>(static_cast<int32_t>(r) + c->fold_delta) : r;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  const CaseRange* c = findCaseRange(r);
  return c ? static_cast<char32_t>(static_cast<int32_t>(r) + c->lower_delta) : r;
}

std::string ToLower(std::string_view s) {
  if (isASCII(s)) return AsciiLower(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    AppendRune(out, ToLowerRune(r));
    i += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && FoldRune(ca) != FoldRune(cb)) return false;
      i++, j++;
      continue;
    }
    size_t na, nb;
    char32_t ra = DecodeRune(a, i, na), rb = DecodeRune(b, j, nb);
    if (ra != rb && FoldRune(ra) != FoldRune(rb)) return false;
    i += na, j += nb;
  }
  return i == a.size() && j == b.size();
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One element per character (an invalid byte is one on its own).
    for (size_t i = 0; i < s.size();) {
      size_t n;
      DecodeRune(s, i, n);
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t k = s.find(sep, pos);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, k - pos));
    pos = k + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (isSpaceRune(r) && !(r == 0xFFFD && n == 1)) {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  size_t end = n;
  // Back off while the byte at `end` continues a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 && n - end < 3) end--;
  // If the character starting at `end` would not fit, cut before it. If the
  // bytes are not a valid character after all, or the character ends at or
  // before the cut (stray continuation bytes follow it), keep the cut.
  if (end != n) {
    size_t size;
    DecodeRune(s, end, size);
    if (size == 1 || end + size <= n) end = n;
  }
  return s.substr(0, end);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (r == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); count++) {
    size_t n;
    DecodeRune(s, i, n);
    i += n;
  }
  return count;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  out += Join(items, " ");
  out.push_back(']');
  return out;
}

}  // namespace base
