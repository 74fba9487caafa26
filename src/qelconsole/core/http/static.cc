// GET "/ping" and GET "/static/": the heartbeat and the embedded files.
#include <string_view>

#include "embedded/ChatJS.h"
#include "embedded/ComposeJS.h"
#include "embedded/ConsoleCSS.h"
#include "embedded/ConsoleFonts.h"
#include "embedded/ConsoleJS.h"
#include "embedded/FaviconICO.h"
#include "embedded/FontsCSS.h"
#include "embedded/HtmxMinJS.h"
#include "embedded/LogoWidePNG.h"
#include "embedded/MasterJS.h"
#include "embedded/OpenJS.h"
#include "embedded/RestartedJS.h"
#include "embedded/RunJS.h"
#include "embedded/StudioJS.h"
#include "embedded/VaultJS.h"
#include "qelconsole/core/http/http.h"

namespace qelconsole {

namespace {

// One servable file. The row holds only views and a pointer, so copying or scanning rows never
// copies a file's contents.
struct embeddedFile {
  std::string_view name;  // below "/static/"
  // Points at the embedded view itself, which is read when a request is served, not when the table
  // is built.
  const std::string_view* data;
  std::string_view type;
};

// Names match whole and case-sensitively, subdirectory included: "/static/vendor/htmx.min.js"
// looks up "vendor/htmx.min.js". A new file needs its include and a row here.
const embeddedFile kStatic[] = {
    {"console.css", &ConsoleCSS, "text/css; charset=utf-8"},
    {"fonts.css", &FontsCSS, "text/css; charset=utf-8"},
    {"console.js", &ConsoleJS, "text/javascript; charset=utf-8"},
    {"run.js", &RunJS, "text/javascript; charset=utf-8"},
    {"vault.js", &VaultJS, "text/javascript; charset=utf-8"},
    {"open.js", &OpenJS, "text/javascript; charset=utf-8"},
    {"restarted.js", &RestartedJS, "text/javascript; charset=utf-8"},
    {"chat.js", &ChatJS, "text/javascript; charset=utf-8"},
    {"compose.js", &ComposeJS, "text/javascript; charset=utf-8"},
    {"master.js", &MasterJS, "text/javascript; charset=utf-8"},
    {"studio.js", &StudioJS, "text/javascript; charset=utf-8"},
    {"favicon.ico", &FaviconICO, "image/vnd.microsoft.icon"},
    {"logo-wide.png", &LogoWidePNG, "image/png"},
    {"vendor/htmx.min.js", &HtmxMinJS, "text/javascript; charset=utf-8"},
};

}  // namespace

void core::heartbeat(const std::shared_ptr<Runtime>& /*rt*/, httpserver::ResponseWriter& w, httpserver::Request&) {
  // A 204 carries no body, so the status is the whole answer.
  w.WriteHeader(204);
}

void core::staticFile(const std::shared_ptr<Runtime>& /*rt*/, httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The file's name is the decoded path below "/static/"; only the
  // embedded names exist, so no name can reach anything else.
  std::string name = r.PathValue("file");
  for (const embeddedFile& f : kStatic) {
    if (f.name != name) continue;
    // Browsers may reuse their copy for 3600 seconds, one hour, so a changed file under the same
    // name can show up that much later.
    w.header().Set("Cache-Control", "max-age=3600");
    w.header().Set("Content-Type", std::string(f.type));
    w.Write(*f.data);
    return;
  }
  // Reached only when kStatic has no match, so a name in both tables is served from kStatic. Every
  // entry here goes out as font/woff2; a font of another format needs its own type.
  for (const auto& [fontName, data] : kConsoleFonts) {
    if (fontName != name) continue;
    w.header().Set("Cache-Control", "max-age=3600");
    w.header().Set("Content-Type", "font/woff2");
    w.Write(*data);
    return;
  }
  // Neither table has the name. No caching header is set on this path.
  httpserver::NotFound(w);
}

}  // namespace qelconsole
