#include "qelconsole/core/view/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>

namespace qelconsole {

namespace {

// A page far larger than the rest does not make every later one reserve
// as much.
constexpr size_t kReservedAtMost = 256u << 10;

}  // namespace

std::string pageTitle(std::string_view subject) { return fmt::format("{} \u2014 orvel-store", subject); }

void render(httpserver::ResponseWriter& w, int status, std::string_view name, const viewFunc& view) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // Pages differ little in size: room for the last one spares the copies
  // of a growing string.
  static std::atomic<size_t> lastSize{0};
  html::Builder b;
  b.reserve(std::min(lastSize.load(std::memory_order_relaxed), kReservedAtMost));
  std::string failure;
  try {
    if (auto st = view(b); !st) failure = st.error().message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  lastSize.store(b.str().size(), std::memory_order_relaxed);
  w.WriteWhole(b.take());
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
