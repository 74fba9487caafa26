// The "master" page and its "master_thread" fragment.
#include <string>

#include "qelconsole/master/master_internal.h"

namespace qelconsole {

namespace {

// Elements returned by b.el stay open as long as the variable that holds them, so the card closes
// when this function returns, while the form closes at the end of its own inner block. Elements
// started with b.open need a matching b.close, except void ones such as input.
void approvalCard(html::Builder& b, const masterApprovalView& a) {
  auto card = b.el("div", {{"class", "approval"}, {"id", "master-approval"}});
  b.open("p").elem("strong", a.Title).close("p");
  b.elem("p", {{"class", "hint"}}, a.Detail);
  if (!a.Inputs.empty()) {
    auto dl = b.el("dl", {{"class", "kv"}});
    for (const auto& in : a.Inputs) {
      b.elem("dt", {{"class", "mono"}}, in.Name);
      b.elem("dd", {{"class", "mono"}}, in.Value);
    }
  }
  b.elem("p", {{"class", "hint"}},
         "API keys are filled in from your Vault when the run starts; orvel-master never sees them.");
  {
    auto form = b.el("form", {{"method", "post"}, {"action", "/master/approve"}});
    // The hidden call_id and proposal stamp go back with the answer, so the post names the exact
    // proposal this card showed.
    b.open("input", {{"type", "hidden"}, {"name", "call_id"}, {"value", a.CallID}});
    b.open("input", {{"type", "hidden"}, {"name", "proposal"}, {"value", a.Stamp}});
    // Both buttons are named decision, and a browser submits just the one that was pressed: the
    // handler gets decision=run or decision=cancel.
    b.elem("button", {{"type", "submit"}, {"class", "btn"}, {"name", "decision"}, {"value", "run"}}, "Run it");
    b.text(" ");
    b.elem("button", {{"type", "submit"}, {"class", "btn ghost"}, {"name", "decision"}, {"value", "cancel"}}, "Cancel");
  }
  auto details = b.el("details");
  b.elem("summary", "Raw request (" + a.Name + ")");
  b.elem("pre", {{"class", "output json"}}, a.Args);
}

}  // namespace

// Renders the thread both inside the full page and alone as the fragment that replaces it, so the
// markup has to make sense in either place.
base::Status masterThreadView(html::Builder& b, const masterData& d) {
  std::vector<html::Attr> attrs = {{"class", "thread"}, {"id", "master-thread"}};
  // While a turn is live the div polls for its own replacement every three seconds. outerHTML
  // swaps the div together with these attributes, so the first answer rendered with Live false
  // carries none of them and the polling ends by itself.
  if (d.Live) {
    attrs.push_back({"hx-get", "/master?fragment=1"});
    attrs.push_back({"hx-trigger", "every 3s"});
    attrs.push_back({"hx-swap", "outerHTML"});
  }
  b.open("div", attrs);
  if (d.Turns.empty()) b.elem("p", {{"class", "hint"}}, "No conversation yet \u2014 ask orvel-master for something.");
  for (const auto& t : d.Turns) {
    // Two roles are matched by name and the rest fall to the last branch, so a turn with the role
    // "orvel-master" is drawn as a plain master message.
    if (t.Role == "you") {
      b.elem("div", {{"class", "msg user"}}, t.Text);
    } else if (t.Role == "tool") {
      b.elem("div", {{"class", "msg master hint"}}, t.Text);
    } else {
      b.elem("div", {{"class", "msg master"}}, t.Text);
    }
  }
  if (d.Live) {
    auto live = b.el("div", {{"class", "msg master live"}, {"id", "master-live"}, {"data-seq", std::to_string(d.Seq)}});
    b.elem("span", {{"class", "live-text"}}, d.Streaming);
    b.elem("span", {{"class", "typing"}, {"aria-label", "orvel-master is working"}}, "\u2026");
    b.elem("p", {{"class", "hint mono live-status"}}, d.Status);
  }
  // The card sits inside the swapped div, so a poll can bring it in or take it away. The composer
  // lies outside, and text being typed there survives each swap.
  if (d.Approval) approvalCard(b, *d.Approval);
  b.close("div");
  return {};
}

base::Status masterPageView(html::Builder& b, const masterData& d) {
  headExtras extras;
  extras.scripts = {"/static/master.js"};
  layoutHead(b, d.meta, extras);
  b.elem("h1", "orvel-master");
  b.elem("p", {{"class", "hint"}},
         "orvel-master sees your installed agents and proposes runs of them. Nothing runs until you approve it.");
  if (d.NoModel) {
    auto card = b.el("div", {{"class", "card"}, {"id", "master-no-model"}});
    b.open("p").elem("strong", "orvel-master needs a model to think with.").close("p");
    b.open("p");
    b.text("Add one in the ");
    b.elem("a", {{"href", "/vault"}}, "Vault");
    b.text(
        ": a cloud key (pick the provider that issued it) or a local model endpoint (Ollama, vLLM), "
        "with the purpose chat or any.");
    b.close("p");
  }
  flashBanners(b, "", d.FlashErr);
  // A failed thread ends the page here, before the composer and the foot, and the caller gets the
  // status.
  if (auto st = masterThreadView(b, d); !st) return st;
  // An open proposal blocks both typing and sending, while a live turn blocks just Send: with Live
  // true and no approval the next message can be written but not sent yet. The reset button is not
  // disabled in either state.
  const bool pending = d.Approval.has_value();
  {
    auto form = b.el(
        "form", {{"method", "post"}, {"action", "/master/send"}, {"class", "composer"}, {"id", "master-composer"}});
    b.open("textarea", {{"name", "text"},
                        {"rows", "3"},
                        {"placeholder", "What should orvel-master do?"},
                        html::Attr::Flag("disabled", pending)});
    b.close("textarea");
    b.open(
        "button",
        {{"type", "submit"}, {"class", "btn"}, {"id", "master-send"}, html::Attr::Flag("disabled", pending || d.Live)});
    b.text("Send");
    b.close("button");
    b.text(" ");
    // formaction overrides the form's own action, so this button posts the same form to
    // /master/reset instead of /master/send.
    b.elem("button",
           {{"type", "submit"}, {"class", "btn ghost"}, {"formaction", "/master/reset"}, {"id", "master-reset"}},
           "New conversation");
  }
  layoutFoot(b);
  return {};
}

}  // namespace qelconsole
