/*
 * Reads the embedded SVG icons into plain shapes that the HTML builder can draw. parseIconSVG
 * scans for tags and keeps the listed shapes with their geometry attributes, dropping the rest,
 * and iconShapes caches the result for iconView.
 */
#include "qelconsole/core/view/icons.h"

#include <array>
#include <string>

#include "embedded/IconMicSVG.h"
#include "embedded/IconPaperclipSVG.h"

namespace qelconsole {

namespace {

constexpr std::string_view kShapes[] = {"path", "circle", "rect", "line", "ellipse", "polyline", "polygon"};
constexpr std::string_view kGeometry[] = {"d",  "cx", "cy", "r",  "rx",    "ry",     "x",     "y",
                                          "x1", "y1", "x2", "y2", "width", "height", "points"};

template <size_t N>
bool among(std::string_view s, const std::string_view (&list)[N]) {
  for (std::string_view k : list) {
    if (k == s) return true;
  }
  return false;
}

// The hyphen keeps "stroke-width" one name; without it the scan would go on to read "width" as a
// geometry attribute.
bool nameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::vector<html::IconShape> parseIconSVG(std::string_view svg) {
  std::vector<html::IconShape> out;
  size_t i = 0;
  while ((i = svg.find('<', i)) != std::string_view::npos) {
    size_t j = i + 1;
    while (j < svg.size() && nameChar(svg[j])) j++;
    std::string_view name = svg.substr(i + 1, j - i - 1);
    size_t end = svg.find('>', j);
    if (end == std::string_view::npos) break;
    std::string_view body = svg.substr(j, end - j);
    i = end + 1;
    // A closing tag has an empty name here, since "/" is no name character, so it is skipped along
    // with svg and other unlisted tags.
    if (!among(name, kShapes)) continue;
    html::IconShape shape{std::string(name), {}};
    // name="value" pairs; icon files use double quotes only.
    size_t k = 0;
    while (k < body.size()) {
      while (k < body.size() && !nameChar(body[k])) k++;
      size_t a = k;
      while (k < body.size() && nameChar(body[k])) k++;
      std::string_view attr = body.substr(a, k - a);
      // The scan has already passed this name or reached the end of the body, so the loop always
      // moves on.
      if (attr.empty() || k + 1 >= body.size() || body[k] != '=' || body[k + 1] != '"') continue;
      size_t close = body.find('"', k + 2);
      if (close == std::string_view::npos) break;
      std::string_view value = body.substr(k + 2, close - k - 2);
      k = close + 1;
      // For example, a circle tag with r="4" and fill="none" keeps only r.
      if (among(attr, kGeometry)) shape.attrs.emplace_back(std::string(attr), std::string(value));
    }
    out.push_back(std::move(shape));
  }
  return out;
}

const std::vector<html::IconShape>& iconShapes(icon which) {
  // Parsed once, at first use, and kept until the program ends, so the returned reference stays
  // valid. The order must match the values of `icon`, which index the array.
  static const std::array<std::vector<html::IconShape>, 2> parsed = {parseIconSVG(IconPaperclipSVG),
                                                                     parseIconSVG(IconMicSVG)};
  return parsed[static_cast<size_t>(which)];
}

void iconView(html::Builder& b, icon which) { b.icon(iconShapes(which)); }

}  // namespace qelconsole
