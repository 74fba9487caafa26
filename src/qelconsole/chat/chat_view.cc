// The "chat" page and its "chat_thread" fragment.
#include <string>

#include "qelconsole/chat/chat_internal.h"
#include "qelconsole/core/view/agent_row.h"
#include "qelconsole/core/view/failure_view.h"
#include "qelconsole/core/view/icons.h"

namespace qelconsole {

namespace {

using html::Attr;

// Renders a chat as HTML. chatPageView writes the layout head, flash message, headings, thread and
// composer form, while chatThreadView writes the thread alone so that it can be fetched again by
// itself. Both read one chatData and write to the builder in document order. d.Live ties the
// halves together: it makes the thread poll d.ThreadPath and keeps the Send button disabled. The
// field names written into the form ("prompt", "inputs" and the "in_", "file_" and "bind_"
// prefixes) are the ones bindPost reads, so both sides have to change together.
constexpr std::string_view kRunGoing = "A run of this chat is going; Send comes back when it ends.";
// Marks a field whose text the page keeps across a reload or a restart
// (console.js): the message and the plain text inputs, never a secret's
// field nor the raw JSON inputs, which may hold one.
Attr draft() { return Attr::Flag("data-draft", true); }

// Writes one message as a user bubble followed by an agent bubble. The agent bubble ends in one of
// three ways: a running message shows its stream and returns, one with an error message shows the
// failure and returns, and only the rest reach the output text, raw output and steps. Elements
// made with b.el close when their variable leaves scope, so the braces decide the nesting and the
// early returns leave no tag open.
void turnView(html::Builder& b, const chatData& d, const chatMsg& m) {
  auto turn = b.el("div", {{"class", "turn"}});
  {
    auto you = b.el("div", {{"class", "bubble user"}});
    b.elem("div", {{"class", "who"}}, "you");
    // A run can start without a message, for example from files alone, and the bubble then shows
    // "(run)" instead of staying blank.
    b.elem("div", {{"class", "text"}}, m.Prompt.empty() ? "(run)" : m.Prompt);
    for (const auto& a : m.Attachments) {
      auto pill = b.el("span", {{"class", "pill attachment"}});
      iconView(b, icon::paperclip);
      b.text(a);
    }
  }
  auto agent = b.el("div", {{"class", m.State == "failed" ? "bubble agent err" : "bubble agent"}});
  {
    auto who = b.el("div", {{"class", "who"}});
    b.text(d.AgentLabel + " \u00b7 ");
    // A zero RunID means there is no run page to link to, so the message is labelled "earlier"
    // rather than linking to /runs/0.
    if (m.RunID != 0) {
      b.elem("a", {{"href", "/runs/" + std::to_string(m.RunID)}}, "run #" + std::to_string(m.RunID));
    } else {
      b.elem("span", {{"class", "hint"}}, "earlier");
    }
  }
  if (!m.HistoryNote.empty()) b.elem("div", {{"class", "hint history-note"}}, m.HistoryNote);
  if (m.Running) {
    // The run id goes on both the stream block and the status line so that each can be matched to
    // its run. Both start with the text known at render time, so a reload in the middle of a run
    // does not begin from an empty bubble.
    std::string run = std::to_string(m.RunID);
    b.elem("pre", {{"class", "stream"}, {"data-stream-run", run}, {"data-stream-seq", std::to_string(m.StreamSeq)}},
           m.StreamText);
    b.elem("span", {{"class", "typing"}, {"aria-label", "working"}}, "\u2026");
    b.elem("div", {{"class", "hint mono"}, {"data-stream-status", run}}, m.Progress);
    return;
  }
  if (!m.ErrMsg.empty()) {
    failureView(b, m.ErrMsg, "text error", false);
    return;
  }
  if (!m.OutputText.empty()) b.elem("div", {{"class", "text answer"}}, m.OutputText);
  if (!m.OutputJSON.empty()) {
    // The raw output starts unfolded only when there is no answer text above it; otherwise it
    // stays folded behind its summary.
    auto raw = b.el("details", {Attr::Flag("open", m.OutputText.empty())});
    b.elem("summary", "raw output");
    b.elem("pre", {{"class", "output json"}}, m.OutputJSON);
  }
  if (!m.Steps.empty()) {
    auto steps = b.el("details");
    b.elem("summary", "per-agent outputs (" + std::to_string(m.Steps.size()) + ")");
    for (const auto& s : m.Steps) {
      auto step = b.el("div", {{"class", "step"}});
      b.elem("span", {{"class", "mono"}}, std::to_string(s.Order) + ". " + s.Ref + " ");
      if (s.OK) {
        b.elem("span", {{"class", "state succeeded"}}, "ok");
      } else {
        b.elem("span", {{"class", "pill state failed"}}, "failed");
      }
      if (s.Final) b.elem("span", {{"class", "hint"}}, " \u00b7 final");
      // A step's error and its output are tested separately, so a step that failed after producing
      // something shows both.
      if (!s.Error.empty()) failureView(b, s.Error, "text error", false);
      if (!s.OutputJSON.empty()) b.elem("pre", {{"class", "output json"}}, s.OutputJSON);
    }
  }
}

void composerView(html::Builder& b, const chatData& d) {
  const composer& c = d.Composer;
  auto form = b.el("form", {{"class", "composer"},
                            {"id", "composer"},
                            {"method", "post"},
                            {"action", d.PostPath},
                            {"enctype", "multipart/form-data"},
                            {"data-thread-path", d.ThreadPath}});
  // Members go out as one hidden input each, all under the same name and in the order of
  // d.Members, so the post carries the whole list back.
  for (const auto& m : d.Members) b.open("input", {{"type", "hidden"}, {"name", "members"}, {"value", m}});
  if (d.StrategyMode == "loop") {
    b.open("input", {{"type", "hidden"}, {"name", "strategy_mode"}, {"value", "loop"}});
    b.open("input", {{"type", "hidden"}, {"name", "max_turns"}, {"value", std::to_string(d.StrategyTurns)}});
  }
  // A named prompt field wins and is posted as "in_" plus its name; without one, a free-form
  // composer posts plain "prompt". buildComposer sets FreeForm exactly when Prompt has no name, so
  // a composer built there gets one of the two message boxes and never both.
  if (!c.Prompt.Name.empty()) {
    b.elem("textarea",
           {{"name", "in_" + c.Prompt.Name},
            {"class", "message"},
            {"rows", "3"},
            {"placeholder", c.Prompt.Description.empty() ? "Message the agent\u2026" : c.Prompt.Description},
            draft()},
           "");
  } else if (c.FreeForm) {
    b.elem(
        "textarea",
        {{"name", "prompt"}, {"class", "message"}, {"rows", "3"}, {"placeholder", "Message the agent\u2026"}, draft()},
        "");
  }
  if (!c.TextFields.empty()) {
    auto row = b.el("div", {{"class", "fields"}});
    for (const auto& f : c.TextFields) {
      auto label = b.el("label");
      b.text(f.Name + (f.Required ? " *" : ""));
      b.open("input", {{"type", "text"}, {"name", "in_" + f.Name}, {"placeholder", f.Description}, draft()});
    }
  }
  {
    auto row = b.el("div", {{"class", "composer-row"}});
    // With no file field the paperclip is a plain span, not an input. The reason is given as a
    // title and again as an aria-label, so it does not depend on hovering.
    if (c.FileFields.empty()) {
      constexpr std::string_view kTextOnly = "This agent accepts text only \u2014 no file attachments.";
      auto clip =
          b.el("span", {{"class", "clip off"}, {"role", "img"}, {"title", kTextOnly}, {"aria-label", kTextOnly}});
      iconView(b, icon::paperclip);
    }
    for (const auto& f : c.FileFields) {
      auto label = b.el("label", {{"class", "file"}});
      iconView(b, icon::paperclip);
      b.text(f.Name + (f.Required ? " *" : ""));
      // AudioTarget holds the name of a single file field, and only that input is marked as the
      // sink for a recording. When it is empty no named field matches and no input gets the mark.
      if (c.AudioTarget == f.Name) {
        b.open("input", {{"type", "file"}, {"name", "file_" + f.Name}, {"data-recording-sink", "1"}});
      } else {
        b.open("input", {{"type", "file"}, {"name", "file_" + f.Name}});
      }
    }
    {
      auto mic = b.el("button", {{"type", "button"},
                                 {"class", "ghost mic"},
                                 {"id", "micBtn"},
                                 {"title", "Dictate"},
                                 {"aria-label", "Dictate"}});
      iconView(b, icon::mic);
    }
    // While a run of this chat goes on a send would be refused: Send says
    // so (the page script gives it back when the run ends).
    std::vector<Attr> send = {{"type", "submit"}, {"class", "btn"}, {"id", "sendBtn"}};
    if (d.Live) {
      send.push_back(Attr::Flag("disabled", true));
      send.push_back({"title", std::string(kRunGoing)});
    }
    b.open("button", send);
    b.text(d.Live ? "Running\u2026" : "Send");
    b.close("button");
  }
  // Where the page script shows a refused send, beside the kept message.
  b.elem(
      "p",
      {{"class", "flash err composer-refusal"}, {"id", "composerError"}, {"role", "alert"}, Attr::Flag("hidden", true)},
      "");
  b.elem("p", {{"class", "hint"}, {"id", "micNote"}, Attr::Flag("hidden", true)}, "");
  if (!c.SecretFields.empty()) {
    auto drawer = b.el("details", {{"class", "drawer"}});
    {
      auto sum = b.el("summary");
      b.text("connection settings (" + std::to_string(c.SecretFields.size()) + ") \u2014 auto-filled from your ");
      b.elem("a", {{"href", "/vault"}}, "Vault");
      b.text("; anything typed here is used for this run only");
    }
    for (const auto& f : c.SecretFields) {
      auto label = b.el("label", {{"class", "secret"}});
      b.text(f.Name + (f.Required ? " *" : "") + " ");
      // The link to a credential's source appears only when the Vault lacks the field and
      // linkAllowed accepts the address. The address comes from the manifest, so a value such as
      // "javascript:alert(2)" must not become an href.
      if (f.InVault) {
        b.elem("span", {{"class", "ok"}}, "\u2713 in your Vault");
      } else if (!f.WhereToGet.empty() && linkAllowed(f.WhereToGet)) {
        b.elem("a", {{"href", f.WhereToGet}, {"target", "_blank"}, {"rel", "noopener noreferrer"}}, "where to get");
      }
      // This input carries neither a value nor the draft mark, so a stored secret is not echoed
      // into the page and a typed one is not kept. Left blank, it posts an empty string, which
      // bindPost takes as "use the Vault or run environment value".
      b.open("input",
             {{"type", "password"},
              {"name", "bind_" + f.Name},
              {"autocomplete", "off"},
              {"placeholder", f.InVault ? "stored in your Vault \u2014 leave blank to use it" : f.Description}});
    }
    auto tip = b.el("p", {{"class", "hint"}});
    b.text("Tip: keep credentials in the ");
    b.elem("a", {{"href", "/vault"}}, "Vault");
    b.text(" so every run gets them.");
  }
  // Raw JSON is offered only in free-form mode, which is also the only mode in which bindPost
  // reads "inputs".
  if (c.FreeForm) {
    auto drawer = b.el("details", {{"class", "drawer"}});
    b.elem("summary", "advanced \u2014 raw JSON inputs");
    b.elem("textarea", {{"name", "inputs"}, {"class", "mono"}, {"rows", "4"}, {"placeholder", "{}"}}, "");
  }
}

}  // namespace

// Writes the thread element that is both part of the full page and the whole answer to a poll. The
// id and class stay the same in both uses because each poll replaces the element with a fresh copy
// of itself.
base::Status chatThreadView(html::Builder& b, const chatData& d) {
  std::vector<Attr> attrs = {{"id", "thread"}, {"class", "thread"}};
  // Polling is written into the markup only while a run is going. The outerHTML swap replaces the
  // element along with its hx attributes, so the first answer rendered with d.Live false ends the
  // polling without further script.
  if (d.Live) {
    attrs.push_back({"hx-get", d.ThreadPath});
    attrs.push_back({"hx-trigger", "every 2s"});
    attrs.push_back({"hx-swap", "outerHTML"});
  }
  b.open("div", attrs);
  if (d.Msgs.empty()) b.elem("p", {{"class", "hint empty"}}, "No conversation yet \u2014 say something below.");
  for (const auto& m : d.Msgs) turnView(b, d, m);
  b.close("div");
  return {};
}

// Writes the full page. The order of calls is the order in the document, and layoutHead and
// layoutFoot have to enclose everything else.
base::Status chatPageView(html::Builder& b, const chatData& d) {
  headExtras extras;
  extras.scripts = {"/static/chat.js"};
  layoutHead(b, d.meta, extras);
  if (!d.FlashErr.empty()) b.elem("div", {{"class", "flash err"}, {"role", "alert"}}, d.FlashErr);
  b.elem("h1", d.Heading);
  b.elem("p", {{"class", "hint"}}, d.SubHeading);
  // A failed thread ends the page here, before the composer and the foot are written, so the
  // caller must check the status before using what the builder holds.
  if (auto st = chatThreadView(b, d); !st) return st;
  composerView(b, d);
  layoutFoot(b);
  return {};
}

}  // namespace qelconsole
