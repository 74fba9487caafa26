/*
 * Splits an agent's failure text into message and traceback, and draws the message as a banner
 * with the traceback folded below it.
 */
#include "qelconsole/core/failure_view.h"

#include "qel/run/agent_failure.h"

namespace qelconsole {

void failureView(html::Builder& b, const std::string& text, const std::string& banner_class, bool alert) {
  qel::AgentFailure f = qel::SplitAgentFailure(text);
  if (alert) {
    b.elem("div", {{"class", banner_class}, {"role", "alert"}}, f.Message);
  } else {
    b.elem("div", {{"class", banner_class}}, f.Message);
  }
  // Without a traceback, the banner stands alone.
  if (f.Traceback.empty()) return;
  auto details = b.el("details", {{"class", "traceback"}});
  b.elem("summary", "traceback");
  b.elem("pre", {{"class", "output"}}, f.Traceback);
}

}  // namespace qelconsole
