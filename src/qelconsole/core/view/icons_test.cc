/*
 * Checks that the embedded icon files yield the expected shapes, and that SVG text mixed with
 * scripts and handlers is reduced to bare geometry. Both tests follow shapes from parsing to the
 * markup the builder writes.
 */
#include "qelconsole/core/view/icons.h"

#include <gtest/gtest.h>

namespace qelconsole {
namespace {

TEST(Icons, EmbeddedFilesGiveTheirShapes) {
  // paperclip.svg is one path; mic.svg two paths and a rect.
  const auto& clip = iconShapes(icon::paperclip);
  ASSERT_EQ(clip.size(), 1u);
  EXPECT_EQ(clip[0].element, "path");
  ASSERT_EQ(clip[0].attrs.size(), 1u);
  EXPECT_EQ(clip[0].attrs[0].first, "d");
  EXPECT_TRUE(clip[0].attrs[0].second.starts_with("m16 6")) << clip[0].attrs[0].second;
  const auto& mic = iconShapes(icon::mic);
  ASSERT_EQ(mic.size(), 3u);
  // The size assertion before this ends the test on a shorter list, so index 2 is in range.
  EXPECT_EQ(mic[2].element, "rect");
  html::Builder b;
  iconView(b, icon::mic);
  // Matches the exact text, so attribute order and the explicit closing tag count too.
  EXPECT_NE(b.str().find("<rect x=\"9\" y=\"2\" width=\"6\" height=\"13\" rx=\"3\"></rect>"), std::string::npos)
      << b.str();
}

TEST(Icons, ParsingKeepsGeometryOnly) {
  auto shapes = parseIconSVG(
      "<!-- note --><svg class=\"x\" onload=\"a()\"><script>b()</script>"
      "<path d=\"M1 1\" onclick=\"c()\" style=\"x\" /><g><circle cx=\"1\" cy=\"2\" r=\"3\"/></g>"
      "<foreignObject><div/></foreignObject><line x1=\"0\" y1=\"0\" x2=\"4\" y2=\"4\"/></svg>");
  // The path, the circle and the line count: dropping the g still keeps the circle nested in it.
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(shapes[0].element, "path");
  // Comparing the whole list shows that onclick and style are gone, not merely that d is present.
  EXPECT_EQ(shapes[0].attrs, (std::vector<std::pair<std::string, std::string>>{{"d", "M1 1"}}));
  EXPECT_EQ(shapes[1].element, "circle");
  EXPECT_EQ(shapes[1].attrs.size(), 3u);
  EXPECT_EQ(shapes[2].element, "line");
  // Whatever it parsed, the builder writes it.
  html::Builder b;
  b.icon(shapes);
  EXPECT_EQ(b.str().find("script"), std::string::npos);
  EXPECT_EQ(b.str().find("onclick"), std::string::npos);
  // Text that is cut off gives what was complete.
  EXPECT_EQ(parseIconSVG("<path d=\"M1").size(), 0u);
  EXPECT_EQ(parseIconSVG("").size(), 0u);
}

}  // namespace
}  // namespace qelconsole
