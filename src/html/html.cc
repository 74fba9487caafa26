/*
 * Markup is built by appending to one string, while a stack of names records which elements are
 * still open. Values pass through appendEscaped on their way into the string, addresses through
 * safeURLView before that; JSON text alone goes in as its encoder left it. Element and attribute
 * names are written unescaped, having been checked at compile time or, for icons, at run time.
 * Fragments carry finished markup, and any names left open, from one builder to another.
 */
#include "html/html.h"

#include <fmt/format.h>

#include "base/text.h"

namespace html {

namespace {

// An ASCII character written as it is.
bool plainASCII(unsigned char c) {
  return c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'' && c != '\0';
}

// Walks the input once, appending to what `out` already holds. Each turn consumes a plain run, one
// special ASCII character or one decoded rune, so `i` always advances.
void appendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (plainASCII(c)) {
      // A run of such characters goes in at once.
      size_t end = i + 1;
      while (end < s.size() && plainASCII(static_cast<unsigned char>(s[end]))) end++;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      // These cases are the ASCII characters plainASCII turns away. One added there needs a case
      // here too, or it falls to the default and comes out unchanged.
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&#34;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '\0':
          out += "\xef\xbf\xbd";
          break;
        default:
          out += static_cast<char>(c);
      }
      i++;
      continue;
    }
    size_t size = 0;
    char32_t r = base::DecodeRune(s, i, size);
    // U+FFFD with size 1 marks a byte that is not valid UTF-8. A U+FFFD really present in the
    // input takes three bytes and is copied like any other rune.
    if (r == 0xFFFD && size == 1) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
}

bool schemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string Escape(std::string_view s) {
  std::string out;
  appendEscaped(out, s);
  return out;
}

namespace {

// SafeURL's answer: `url` itself or "#".
std::string_view safeURLView(std::string_view url) {
  // What a browser's URL parser sees: surrounding C0 controls and spaces
  // dropped, tabs and line breaks removed anywhere.
  size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) b++;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) e--;
  std::string_view trimmed = url.substr(b, e - b);
  std::string removed;
  // Only the decision is made on `seen`; the result is the caller's own `url` or a literal. It
  // must never be a view of `removed`, which is gone on return.
  std::string_view seen = trimmed;
  if (trimmed.find_first_of("\t\n\r") != std::string_view::npos) {
    for (char c : trimmed) {
      if (c != '\t' && c != '\n' && c != '\r') removed += c;
    }
    seen = removed;
  }
  // The first of these four decides. In "/a?t=1:2" the slash comes first, so the later colon is no
  // scheme and the address is relative. "java\tscript:x" is seen as "javascript:x": the colon
  // comes first, the scheme is well formed but not listed below, and the answer is "#".
  size_t colon = seen.find_first_of(":/?#");
  if (colon == std::string_view::npos || seen[colon] != ':') return url;  // relative
  std::string_view scheme = seen.substr(0, colon);
  // An empty scheme (":x") or one starting with a digit ("1a:x") fails here.
  bool is_scheme = !scheme.empty();
  for (size_t i = 0; i < scheme.size(); i++) is_scheme = is_scheme && schemeChar(scheme[i], i == 0);
  if (!is_scheme) {
    // A colon before any scheme-shaped prefix: a relative path such as
    // "a b:c"; browsers read it as one, but there is no need to risk it.
    return "#";
  }
  if (base::AsciiEqualFold(scheme, "http") || base::AsciiEqualFold(scheme, "https") ||
      base::AsciiEqualFold(scheme, "mailto")) {
    return url;
  }
  return "#";
}

}  // namespace

std::string SafeURL(std::string_view url) { return std::string(safeURLView(url)); }

Fragment Builder::Keep(const std::function<void(Builder&)>& write) {
  Builder b;
  write(b);
  // Checked only after `write` returns; the message names the innermost element left open.
  if (!b.stack_.empty()) throw std::logic_error(fmt::format("html: a kept fragment leaves <{}> open", b.stack_.back()));
  return Fragment(std::move(b.out_));
}

Fragment Builder::KeepStart(const std::function<void(Builder&)>& write) {
  Builder b;
  write(b);
  return Fragment(std::move(b.out_), std::move(b.stack_));
}

Builder& Builder::insert(const Fragment& f) {
  out_ += f.markup_;
  // Appended outermost first, so the fragment's innermost element ends on top, where close looks.
  // The names view literals from the code, so they outlive the builder that wrote the fragment.
  stack_.insert(stack_.end(), f.open_.begin(), f.open_.end());
  return *this;
}

Builder& Builder::doctype() {
  out_ += "<!DOCTYPE html>\n";
  return *this;
}

void Builder::attrs(const Attr* begin, const Attr* end) {
  for (const Attr* a = begin; a != end; ++a) {
    if (a->flag) {
      if (!a->on) continue;
      out_ += ' ';
      out_ += a->name.name();
      continue;
    }
    out_ += ' ';
    out_ += a->name.name();
    out_ += "=\"";
    // The address is judged raw and escaped afterwards: escaping first would put "&" and "#" of
    // the entities into what safeURLView examines.
    appendEscaped(out_, a->name.is_url() ? safeURLView(a->value) : a->value);
    out_ += '"';
  }
}

Builder& Builder::open(Tag tag, std::initializer_list<Attr> list) {
  out_ += '<';
  out_ += tag.name();
  attrs(list.begin(), list.end());
  out_ += '>';
  // A void element is never pushed, so closing one throws or, worse for the caller, would be
  // matched against the element around it.
  if (!tag.is_void()) stack_.push_back(tag.name());
  return *this;
}

Builder& Builder::open(Tag tag, const std::vector<Attr>& list) {
  out_ += '<';
  out_ += tag.name();
  attrs(list.data(), list.data() + list.size());
  out_ += '>';
  if (!tag.is_void()) stack_.push_back(tag.name());
  return *this;
}

Builder& Builder::close(Tag tag) {
  // Compared before anything is written, so a mismatch throws with the markup and the stack
  // unchanged.
  if (stack_.empty() || stack_.back() != tag.name()) {
    throw std::logic_error(fmt::format("html: closing <{}> but <{}> is open", tag.name(),
                                       stack_.empty() ? std::string_view("nothing") : stack_.back()));
  }
  stack_.pop_back();
  out_ += "</";
  out_ += tag.name();
  out_ += '>';
  return *this;
}

Builder& Builder::text(std::string_view s) {
  appendEscaped(out_, s);
  return *this;
}

Builder& Builder::elem(Tag tag, std::initializer_list<Attr> list, std::string_view content) {
  open(tag, list);
  text(content);
  return close(tag);
}

Builder& Builder::refresh(int seconds, std::string_view url) {
  std::string content = std::to_string(seconds);
  // 5 and "/next" give "5;url=/next"; a refused address gives "5;url=#". The joined text is
  // escaped as one attribute value below.
  if (!url.empty()) content += ";url=" + SafeURL(url);
  out_ += "<meta http-equiv=\"refresh\" content=\"";
  appendEscaped(out_, content);
  out_ += "\">";
  return *this;
}

Builder& Builder::script_src(std::string_view url, bool defer) {
  out_ += "<script src=\"";
  appendEscaped(out_, safeURLView(url));
  out_ += defer ? "\" defer></script>" : "\"></script>";
  return *this;
}

Builder& Builder::scriptJSONText(std::string_view id, const std::string& json) {
  out_ += "<script type=\"application/json\" id=\"";
  appendEscaped(out_, id);
  out_ += "\">";
  // Written without entities, which a script element would not decode. Both callers pass
  // base::Marshal's output; any new caller must likewise pass JSON in which "<" is already
  // escaped, or a value could end the element.
  out_ += json;
  out_ += "</script>";
  return *this;
}

Builder& Builder::script_json(std::string_view id, const base::Json& value) {
  return scriptJSONText(id, base::Marshal(value));
}

Builder& Builder::script_json(std::string_view id, const base::OrderedJson& value) {
  return scriptJSONText(id, base::Marshal(value));
}

Builder& Builder::icon(const std::vector<IconShape>& shapes, std::string_view cls) {
  static constexpr std::string_view kElements[] = {"path", "circle", "rect", "line", "ellipse", "polyline", "polygon"};
  static constexpr std::string_view kGeometry[] = {"d",  "cx", "cy", "r",  "rx",    "ry",     "x",     "y",
                                                   "x1", "y1", "x2", "y2", "width", "height", "points"};
  auto known = [](std::string_view name, auto& list) {
    for (std::string_view k : list) {
      if (k == name) return true;
    }
    return false;
  };
  // Every shape is checked before the first byte is written, so a bad name throws without leaving
  // half an icon behind. The loop further down relies on this: it writes element and attribute
  // names as they are and escapes only the values.
  for (const IconShape& s : shapes) {
    if (!known(s.element, kElements)) throw std::logic_error(fmt::format("html: <{}> is not an icon shape", s.element));
    for (const auto& [name, value] : s.attrs) {
      if (!known(name, kGeometry)) throw std::logic_error(fmt::format("html: {} is not an icon attribute", name));
    }
  }
  out_ += "<svg class=\"";
  appendEscaped(out_, cls);
  out_ +=
      "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
      "stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\" "
      "focusable=\"false\">";
  for (const IconShape& s : shapes) {
    out_ += '<';
    out_ += s.element;
    for (const auto& [name, value] : s.attrs) {
      out_ += ' ';
      out_ += name;
      out_ += "=\"";
      appendEscaped(out_, value);
      out_ += '"';
    }
    // Each shape gets an explicit end tag at once, so icons never touch the stack of open
    // elements.
    out_ += "></";
    out_ += s.element;
    out_ += '>';
  }
  out_ += "</svg>";
  return *this;
}

Builder& Builder::comment(std::string_view text) {
  out_ += "<!-- ";
  // Without ">" nothing inside can end the comment ("-->", "--!>").
  appendEscaped(out_, text);
  out_ += " -->";
  return *this;
}

}  // namespace html
