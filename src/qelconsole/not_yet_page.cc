// The answer of the routes whose pages are not in this build yet.
#include "qelconsole/console.h"
#include "qelconsole/render.h"

namespace qelconsole {

void Server::notYetPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    return httpserver::Error(w, "not available yet in this build", 501);
  }
  pageMeta meta;
  meta.Title = pageTitle("not available yet");
  render(w, 200, "not_yet", [&](html::Builder& b) {
    layoutHead(b, meta);
    b.elem("h1", "Not available yet");
    b.open("p", {{"class", "hint"}});
    b.text("This page is not available yet in this build: ");
    b.elem("code", r.path);
    b.close("p");
    b.open("p");
    b.elem("a", {{"href", "/"}}, "Home");
    b.close("p");
    layoutFoot(b);
    return base::Status{};
  });
}

}  // namespace qelconsole
