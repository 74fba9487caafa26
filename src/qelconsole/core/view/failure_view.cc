#include "qelconsole/core/view/failure_view.h"

#include "base/text.h"
#include "qel/run/agent_failure.h"

namespace qelconsole {

namespace {

// The part to fold away and its label. An agent's traceback folds as
// "traceback"; a failure of this program's own (its texts begin "qel: ")
// that goes on past its first line, such as a requirement install that
// failed with pip's output after pip's own error line, folds that output.
struct folded {
  std::string message;
  std::string rest;
  const char* label = "traceback";
};

folded splitFailure(const std::string& text) {
  qel::AgentFailure f = qel::SplitAgentFailure(text);
  folded out{f.Message, f.Traceback};
  if (!out.rest.empty() || !base::HasPrefix(out.message, "qel: ")) return out;
  size_t nl = out.message.find('\n');
  if (nl == std::string::npos) return out;
  out.rest = base::TrimSpace(std::string_view(out.message).substr(nl + 1));
  out.message.resize(nl);
  out.label = "output";
  return out;
}

}  // namespace

void failureView(html::Builder& b, const std::string& text, const std::string& banner_class, bool alert) {
  folded f = splitFailure(text);
  if (alert) {
    b.elem("div", {{"class", banner_class}, {"role", "alert"}}, f.message);
  } else {
    b.elem("div", {{"class", banner_class}}, f.message);
  }
  if (f.rest.empty()) return;
  auto details = b.el("details", {{"class", "traceback"}});
  b.elem("summary", f.label);
  b.elem("pre", {{"class", "output"}}, f.rest);
}

}  // namespace qelconsole
