#include "qelconsole/core/view/render.h"

#include <fmt/format.h>

#include <exception>

namespace qelconsole {

std::string pageTitle(std::string_view subject) { return fmt::format("{} \u2014 orvel-store", subject); }

void render(httpserver::ResponseWriter& w, int status, std::string_view name, const viewFunc& view) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  html::Builder b;
  std::string failure;
  try {
    if (auto st = view(b); !st) failure = st.error().message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  w.Write(b.str());
  if (!failure.empty()) {
    html::Builder c;
    c.comment(fmt::format("render {}: {}", name, failure));
    w.Write(c.str());
  }
}

void flashBanners(html::Builder& b, std::string_view flash, std::string_view flashErr) {
  if (!flash.empty()) b.elem("div", {{"class", "flash ok"}, {"role", "status"}}, flash);
  if (!flashErr.empty()) b.elem("div", {{"class", "flash err"}, {"role", "alert"}}, flashErr);
}

}  // namespace qelconsole
