// Helpers of the views' hostile-value tests: the hostile values, a page
// rendered to a string, and a document to read back with an HTML parser.
// Included by tests only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "html/html_testing.h"
#include "httpserver/httpserver.h"
#include "qelconsole/core/view/render.h"

namespace qelconsole::testing {

inline const std::string kScript = "<script>alert(1)</script>";
inline const std::string kJsLink = "javascript:alert(1)";
inline const std::string kBadUTF8 = "caf\xc3 \xff!";
inline const std::string kBadUTF8Shown = "caf\xef\xbf\xbd \xef\xbf\xbd!";
// The scripts of the page layout; a page that adds one lists it as well.
inline const std::vector<std::string> kLayoutScripts = {"/static/vendor/htmx.min.js", "/static/console.js"};

inline std::string renderToString(const viewFunc& view) {
  httpserver::ResponseWriter w;
  render(w, 200, "page", view);
  return w.body();
}

// A rendered page to check: `texts` must be read back as text, `attrs` as
// attribute values, and the layout's scripts are the only scripts.
inline html::testing::CheckedDoc doc(std::string name, std::string body, std::vector<std::string> texts,
                                     std::vector<std::pair<std::string, std::string>> attrs = {}) {
  html::testing::CheckedDoc d;
  d.name = std::move(name);
  d.html = std::move(body);
  d.texts = std::move(texts);
  d.attrs = std::move(attrs);
  d.scripts = kLayoutScripts;
  return d;
}

}  // namespace qelconsole::testing
