// What the loopback interop endpoints share: running the agent, the
// request checks that come before any JSON is read, and the failure text
// a client is told.
#include "qelconsole/interop/interop.h"

#include <string>
#include <vector>

#include "base/net.h"
#include "base/text.h"
#include "qelconsole/core/host_deps.h"
#include "qelconsole/core/http/body_limits.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/runs/runs.h"
#include "qelconsole/interop/interop_internal.h"

namespace qelconsole {

// Turns what happens around an agent run into something a handler can send: a Result in place of
// an exception, a status in place of a body-read outcome, a cleaned text in place of a raw error.
// A handler asks jsonRequest, then readInteropBody, and looks at r.body only after both. When the
// run is over, interopRunFailure passes its error text through interopFailureText and takes the
// fallback if nothing is left. No state is kept between calls.
base::Result<qel::RunResult> runInteropAgent(const RunDeps& deps, const base::Context& ctx,
                                             const qel::InstalledAgent& agent, const qel::RunOptions& opts) {
  try {
    return toldAsRemoved(deps.Run(ctx, agent.Manifest.AgentID, opts), agent.Manifest.Ref);
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(std::string(kRunStoppedUnexpectedly) + ": " + e.what()));
  }
}

std::string firstNonEmptyLocal(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::IsBlank(t)) return std::string(t);
  }
  return "";
}

std::string listenAddressOf(const httpserver::Request& r) {
  if (r.local_addr.empty() || r.local_port <= 0) return "";
  return base::JoinHostPort(r.local_addr, std::to_string(r.local_port));
}

bool jsonRequest(const httpserver::Request& r) {
  std::string type = r.header.Get("Content-Type");
  // "application/json; charset=utf-8" is cut at the semicolon; a blank left before it goes with
  // the trim below.
  if (size_t semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  return base::AsciiEqualFold(base::TrimSpace(type), "application/json");
}

std::optional<int> readInteropBody(httpserver::Request& r) {
  // With no reader set there is nothing to read, which counts as success and leaves r.body as it
  // is.
  if (!r.read_body) return std::nullopt;
  switch (r.read_body(kInteropBody)) {
    case httpserver::BodyResult::kOK:
      return std::nullopt;
    case httpserver::BodyResult::kTooLarge:
      return 413;
    case httpserver::BodyResult::kMalformed:
      return 400;
  }
  return 400;
}

namespace {

// Where a path that begins at `at` ends: at white space, a quote or the
// punctuation that follows a path in a message.
size_t pathEnd(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && std::string_view(" \t\r\n\"':,;()").find(text[end]) == std::string_view::npos) end++;
  return end;
}

}  // namespace

std::string interopFailureText(std::string_view text, std::string_view home) {
  constexpr std::string_view kTraceback = "Traceback (most recent call last):";
  std::string out(text);
  if (size_t tb = out.find(kTraceback); tb != std::string::npos) {
    std::string head = base::TrimSpace(out.substr(0, tb));
    std::string last;
    // Python puts the exception on the traceback's last line, so the last line that is not blank
    // wins: "failed\nTraceback ...\n  File ...\nValueError: x" becomes "failed\nValueError: x".
    for (const auto& line : base::Split(std::string_view(out).substr(tb), "\n")) {
      if (!base::IsBlank(line)) last = base::TrimSpace(line);
    }
    // With nothing after the marker, the marker itself is the last line and must not be told.
    if (last == std::string(kTraceback)) last.clear();
    // An agent may already have put the exception's line at the end of its message; it is not
    // added twice.
    bool repeated = head == last || head.ends_with("\n" + last);
    out = head;
    if (!last.empty() && !repeated) out += (out.empty() ? "" : "\n") + last;
  }
  // An empty home would match at every position in the search below.
  if (home.empty()) return out;
  // A path inside the home folder (a run folder, an install) is cut to its
  // last element.
  std::string h(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  for (size_t at = out.find(h); at != std::string::npos; at = out.find(h, at + 1)) {
    size_t end = pathEnd(out, at);
    std::string_view path = std::string_view(out).substr(at, end - at);
    // The match must end at a path element: for home "/home/ann" (9 characters), "/home/anna/x"
    // has 'a' at index 9 and is left alone.
    if (path.size() > h.size() && path[h.size()] != '/') continue;
    std::string_view base = path.substr(path.rfind('/') + 1);
    // "/home/ann/runs/out.log" becomes "out.log"; the home folder itself, with or without a final
    // slash, becomes "~".
    std::string keep = base.empty() || path.size() == h.size() ? std::string("~") : std::string(base);
    out.replace(at, end - at, keep);
  }
  return out;
}

std::string interopRunFailure(const HostDeps& deps, const base::Result<qel::RunResult>& res,
                              std::string_view fallback) {
  std::string why = res ? res->Error : res.error().message();
  // Blankness is tested after the cleaning. The views point at temporaries that end with this
  // statement, so the chosen text is returned as a copy.
  return firstNonEmptyLocal({interopFailureText(why, deps.HomeDir ? deps.HomeDir() : ""), fallback});
}

}  // namespace qelconsole
