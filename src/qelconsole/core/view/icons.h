// The console's icons: inline SVG drawn from the icon files that the build
// embeds (npm package lucide-static), so no page needs an icon or emoji font.
#pragma once

#include <string_view>
#include <vector>

#include "html/html.h"

namespace qelconsole {

enum class icon { paperclip, mic };

// The shapes of the icon, read once from its embedded file.
const std::vector<html::IconShape>& iconShapes(icon which);
// Writes the icon (class "icon").
void iconView(html::Builder& b, icon which);

// The geometry shapes of an SVG file's text: each path, circle, rect, line,
// ellipse, polyline or polygon element with its geometry attributes; other
// elements and attributes are left out.
std::vector<html::IconShape> parseIconSVG(std::string_view svg);

}  // namespace qelconsole
