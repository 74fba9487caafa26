// An HTML builder that escapes every value it is given.
//
// Pages are C++ view functions that write into one Builder. Tag and
// attribute names are compile-time constants (Tag and AttrName are
// consteval: a name can never come from a value), attributes come from an
// allow-list (no event handlers, no style), and values are escaped for
// where they go:
//   - text() and attribute values: & < > " ' as entities, invalid UTF-8
//     and NUL as U+FFFD;
//   - URL attributes (href, src, action, formaction, hx-get, hx-post, ...):
//     only http, https, mailto and relative addresses are kept, anything
//     else (javascript:, data:, "java\tscript:") becomes "#";
//   - script_json(): JSON inside <script type="application/json"> with <,
//     >, &, U+2028 and U+2029 escaped, so no value can end the element;
//   - comment(): a comment whose text can never close it.
// There is no call that writes raw markup from a value; the only fixed
// markup is what the code itself spells (doctype, tags).
//
// How to write a page: a function taking the page record and a Builder,
// opening elements with open()/close() or the scoped el(), and writing
// values with text() and attributes. Boolean attributes are written with
// Attr::Flag; an attribute whose value is empty is still written (value="").
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace html {

namespace internal {

constexpr bool lowerName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The attributes a page may write. "data-*" attributes are allowed too.
inline constexpr std::array<std::string_view, 62> kAttributes = {
    "id",          "class",       "name",         "type",       "value",       "placeholder",  "method",
    "action",      "href",        "src",          "alt",        "title",       "rel",          "for",
    "checked",     "selected",    "disabled",     "required",   "readonly",    "autocomplete", "inputmode",
    "pattern",     "maxlength",   "minlength",    "rows",       "cols",        "lang",         "charset",
    "content",     "width",       "height",       "defer",      "hidden",      "role",         "aria-label",
    "aria-live",   "aria-hidden", "aria-current", "target",     "tabindex",    "autofocus",    "colspan",
    "spellcheck",  "enctype",     "accept",       "multiple",   "open",        "media",        "sizes",
    "formaction",  "hx-get",      "hx-post",      "hx-trigger", "hx-target",   "hx-swap",      "hx-select",
    "hx-push-url", "hx-include",  "hx-indicator", "hx-ext",     "sse-connect", "sse-swap"};

// Attributes that hold an address.
inline constexpr std::array<std::string_view, 8> kURLAttributes = {"href",   "src",     "action",      "formaction",
                                                                   "hx-get", "hx-post", "sse-connect", "poster"};

constexpr bool allowedAttribute(std::string_view s) {
  if (!lowerName(s)) return false;
  if (s.starts_with("data-") && s.size() > 5) return true;
  for (auto a : kAttributes) {
    if (a == s) return true;
  }
  return false;
}

constexpr bool urlAttribute(std::string_view s) {
  for (auto a : kURLAttributes) {
    if (a == s) return true;
  }
  return false;
}

// Elements whose content is not parsed as markup, or that the builder
// writes only through its own calls.
constexpr bool allowedTag(std::string_view s) {
  return lowerName(s) && s != "script" && s != "style" && s != "iframe" && s != "object" && s != "embed" && s != "base";
}

// Elements without content or end tag.
constexpr bool voidTag(std::string_view s) {
  return s == "meta" || s == "link" || s == "input" || s == "br" || s == "img" || s == "hr" || s == "col" ||
         s == "source" || s == "wbr";
}

// A consteval function that is called only when a check fails makes the
// failing constant expression name the problem.
inline void notAnAllowedTag() {}
inline void notAnAllowedAttribute() {}

}  // namespace internal

// An element name written in the code.
class Tag {
 public:
  consteval Tag(const char* name) : name_(name) {
    if (!internal::allowedTag(name_)) internal::notAnAllowedTag();
  }
  constexpr std::string_view name() const { return name_; }
  constexpr bool is_void() const { return internal::voidTag(name_); }

 private:
  std::string_view name_;
};

// An attribute name written in the code, from the allow-list.
class AttrName {
 public:
  consteval AttrName(const char* name) : name_(name) {
    if (!internal::allowedAttribute(name_)) internal::notAnAllowedAttribute();
  }
  constexpr std::string_view name() const { return name_; }
  constexpr bool is_url() const { return internal::urlAttribute(name_); }

 private:
  std::string_view name_;
};

struct Attr {
  Attr(AttrName n, std::string_view v) : name(n), value(v) {}
  Attr(AttrName n, const std::string& v) : name(n), value(v) {}
  Attr(AttrName n, const char* v) : name(n), value(v) {}
  // A boolean attribute, written bare when `on` and left out otherwise.
  static Attr Flag(AttrName n, bool on) {
    Attr a(n, "");
    a.flag = true;
    a.on = on;
    return a;
  }
  AttrName name;
  std::string value;
  bool flag = false;
  bool on = false;
};

// The address as a URL attribute keeps it: itself when relative or http,
// https or mailto, else "#".
std::string SafeURL(std::string_view url);
// Text escaped for HTML text and attribute values.
std::string Escape(std::string_view s);

// One shape of an inline icon: an SVG geometry element ("path", "circle",
// "rect", "line", "ellipse", "polyline" or "polygon") with its geometry
// attributes ("d", "cx", "cy", "r", "rx", "ry", "x", "y", "x1", "y1", "x2",
// "y2", "width", "height", "points"). Icons come from files the build
// embeds; the builder still checks every name and escapes every value.
struct IconShape {
  std::string element;
  std::vector<std::pair<std::string, std::string>> attrs;
};

class Builder;

// Markup that a Builder wrote and kept, to be written again (by insert) in
// other pages: the part of a page that stays while what it shows stays.
// Only a Builder makes one, from its own calls, so a fragment holds nothing
// that its escaping did not let through, and every element it opens it
// also closes, but for the start of a page (Builder::KeepStart), which
// carries the elements it leaves open.
class Fragment {
 public:
  Fragment() = default;
  const std::string& str() const { return markup_; }
  bool empty() const { return markup_.empty(); }
  // The elements it leaves open, outermost first.
  const std::vector<std::string_view>& open_elements() const { return open_; }

 private:
  friend class Builder;
  explicit Fragment(std::string markup, std::vector<std::string_view> open = {})
      : markup_(std::move(markup)), open_(std::move(open)) {}
  std::string markup_;
  std::vector<std::string_view> open_;
};

class Builder {
 public:
  // What `write` writes into a fresh builder, kept. An element it leaves
  // open is a programming error and throws std::logic_error.
  static Fragment Keep(const std::function<void(Builder&)>& write);
  // The same for the start of a page: what `write` leaves open stays open
  // in every builder the fragment is inserted into, and is closed there.
  static Fragment KeepStart(const std::function<void(Builder&)>& write);
  // Writes a kept fragment where the builder is; the elements it leaves
  // open are open in the builder then, innermost last.
  Builder& insert(const Fragment& f);

  // "<!DOCTYPE html>".
  Builder& doctype();
  // Opens an element (a void element needs no close).
  Builder& open(Tag tag, std::initializer_list<Attr> attrs = {});
  Builder& open(Tag tag, const std::vector<Attr>& attrs);
  // Closes the innermost open element, which must be `tag`: a mismatch is
  // a programming error and throws std::logic_error.
  Builder& close(Tag tag);
  Builder& text(std::string_view s);
  // open, text, close.
  Builder& elem(Tag tag, std::initializer_list<Attr> attrs, std::string_view content);
  Builder& elem(Tag tag, std::string_view content) { return elem(tag, {}, content); }

  // <meta http-equiv="refresh" content="N"> or, with a URL, "N;url=URL"
  // (the URL kept as SafeURL keeps it).
  Builder& refresh(int seconds, std::string_view url = "");
  // <script src="URL"></script>, deferred when asked.
  Builder& script_src(std::string_view url, bool defer = false);
  // <script type="application/json" id="ID">JSON</script>.
  Builder& script_json(std::string_view id, const base::Json& value);
  Builder& script_json(std::string_view id, const base::OrderedJson& value);
  // <!-- text -->, the text unable to end the comment.
  Builder& comment(std::string_view text);
  // An inline 24x24 stroke icon drawn in the text colour, of class `cls`,
  // hidden from assistive technology (the control around it carries the
  // name). An element or attribute name outside IconShape's lists is a
  // programming error and throws std::logic_error.
  Builder& icon(const std::vector<IconShape>& shapes, std::string_view cls = "icon");

  // Closes elements at the end of a scope.
  class Scope {
   public:
    Scope(Builder& b, Tag t) : b_(&b), t_(t) {}
    // A scope left by an exception leaves its element open: the page is
    // being abandoned (render reports it).
    ~Scope() noexcept(false) {
      if (b_ && std::uncaught_exceptions() == 0) b_->close(t_);
    }
    Scope(Scope&& o) noexcept : b_(o.b_), t_(o.t_) { o.b_ = nullptr; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Builder* b_;
    Tag t_;
  };
  // Opens `tag` until the returned scope ends.
  [[nodiscard]] Scope el(Tag tag, std::initializer_list<Attr> attrs = {}) {
    open(tag, attrs);
    return Scope(*this, tag);
  }

  // The elements still open, innermost last.
  const std::vector<std::string_view>& open_elements() const { return stack_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // Room for `bytes` of markup, so that a page of about that size is
  // written without moving.
  void reserve(size_t bytes) { out_.reserve(bytes); }

 private:
  void attrs(const Attr* begin, const Attr* end);
  // The script element of script_json around JSON text already encoded.
  Builder& scriptJSONText(std::string_view id, const std::string& json);
  std::string out_;
  std::vector<std::string_view> stack_;
};

}  // namespace html
