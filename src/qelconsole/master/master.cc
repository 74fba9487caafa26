// GET "/master", POST "/master/send", "/master/approve", "/master/reset"
// and GET "/master/events".
#include "qelconsole/master/master.h"

#include <thread>
#include <utility>

#include "base/text.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/http/forms.h"
#include "qelconsole/core/runs/runs.h"
#include "qelconsole/master/master_internal.h"
#include "qelconsole/master/master_state.h"
#include "qelconsole/vault/vault_deps.h"

namespace qelconsole {

namespace {

// Runs the one conversation the console holds in rt->master. A post starts a turn on a background
// task through startMasterTurn and redirects at once; the turn's progress then reaches the browser
// through the event stream. masterView joins the session's messages with the turn log into the
// data for the page or its thread fragment. When the model proposes an action, the page shows a
// card, and approve hands the user's decision to the orchestrator as a new turn.
masterData masterView(const Runtime& rt, const masterState& m, std::string_view flashErr) {
  // The conversation, then the log: the two locks one after the other.
  auto snap = m.session().Snapshot();
  auto view = m.snapshotView();
  masterHelpers h(rt);
  masterData d;
  startPage(d, pageTitle("orvel-master"), "master");
  // The two snapshots are taken at different moments and may disagree, so either sign of work
  // keeps the page live.
  d.Live = view.busy || snap.State == "thinking" || snap.State == "executing";
  d.Streaming = view.streamed;
  d.Status = view.status;
  // The log position this page was built from; events accepts such a position as "after".
  d.Seq = view.seq;
  // An error passed in the request hides the one left by the last turn.
  d.FlashErr = flashErr.empty() ? view.lastErr : std::string(flashErr);
  for (const auto& msg : snap.Messages) {
    if (msg.Role == "user") {
      d.Turns.push_back({"you", msg.Content, ""});
    } else if (msg.Role == "assistant") {
      // An assistant message may hold only tool calls, so blank text makes no turn. Text comes
      // before the calls of the same message.
      if (!base::IsBlank(msg.Content)) d.Turns.push_back({"orvel-master", msg.Content, ""});
      for (const auto& call : msg.ToolCalls) {
        std::string label = effectfulToolLabel(call.Function.Name);
        // Calls without a label are not shown, and the pending one is skipped because it appears
        // as the approval card below.
        if (label.empty() || isPending(call, snap.Pending)) continue;
        d.Turns.push_back({"tool", h.approvalTitle(call.Function.Name, call.Function.Arguments), label});
      }
    }
  }
  if (snap.Pending) {
    const auto& p = *snap.Pending;
    masterApprovalView a;
    a.CallID = p.CallID;
    a.Stamp = p.Stamp;
    a.Name = p.Name;
    a.Args = p.ArgsRaw;
    a.Title = h.approvalTitle(p.Name, p.call.Function.Arguments);
    a.Detail = approvalDetail(p.Name);
    a.Inputs = h.approvalInputs(p.call.Function.Arguments);
    d.Approval = std::move(a);
  }
  auto env = rt.vaultDeps->VaultEnvForPurpose("chat");
  // True both when the environment can't be read and when it names no model address.
  d.NoModel = !env || base::IsBlank((*env)["OPENAI_BASE_URL"]);
  return d;
}

}  // namespace

// Returns false when the body will not run, either because no turn could begin or because the task
// wasn't accepted. Every turn that begins must reach endTurn, whichever way this goes.
bool startMasterTurn(const std::shared_ptr<Runtime>& rt, masterTurnBody body) {
  auto t = rt->master->beginTurn(rt->baseCtx);
  if (!t) return false;
  auto m = rt->master;
  // Copied first, because t is moved into the task and the id is still needed if Spawn refuses.
  auto id = t->id;
  bool started = rt->tasks->Spawn([m, t = std::move(*t), body = std::move(body)](const base::Context&) {
    try {
      body(t.ctx, t.emit);
    } catch (...) {
      // A turn that throws still ends; the page shows the conversation as
      // far as it got.
    }
    m->endTurn(t.id);
  });
  // The console is closing: the turn that was begun ends unrun.
  if (!started) m->endTurn(id);
  return started;
}

void master::page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto q = r.Query();
  masterData d = masterView(*rt, *rt->master, q.Get("flasherr"));
  // Both answers are drawn from the same data; the fragment is the thread without the page around
  // it.
  if (q.Get("fragment") == "1") {
    render(w, 200, "master_thread", [&](html::Builder& b) { return masterThreadView(b, d); });
    return;
  }
  render(w, 200, "master", [&](html::Builder& b) { return masterPageView(b, d); });
}

void master::send(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return badForm(w, form.error());
  std::string text = base::TrimSpace(form->Get("text"));
  if (text.empty()) return httpserver::Redirect(w, r, "/master", 303);
  bool started =
      startMasterTurn(rt, [rt, text](const base::Context& ctx, const orvelmaster::orchestrator::EmitFunc& emit) {
        (void)masterHelpers(*rt).orchestrator().Send(ctx, rt->master->session(), text, emit);
      });
  if (!started) return redirectWithFlash(w, r, "/master", "", kMasterBusy);
  httpserver::Redirect(w, r, "/master", 303);
}

void master::approve(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return badForm(w, form.error());
  std::string callID = base::TrimSpace(form->Get("call_id"));
  // The page always names the card's call: a decision without one could
  // approve whatever happens to be pending now.
  if (callID.empty()) return httpserver::Error(w, "bad form: call_id is required", 400);
  // Call ids repeat across proposals; the card's stamp names the one it
  // showed, so a card posted again cannot decide a later proposal.
  std::string stamp = base::TrimSpace(form->Get("proposal"));
  const auto& decisions = form->All("decision");
  // Only a first value of exactly "run" approves; a missing or different decision declines.
  bool approve = !decisions.empty() && decisions.front() == "run";
  bool started = startMasterTurn(
      rt, [rt, callID, stamp, approve](const base::Context& ctx, const orvelmaster::orchestrator::EmitFunc& emit) {
        (void)masterHelpers(*rt).orchestrator().Resolve(ctx, rt->master->session(), callID, stamp, approve, emit);
      });
  if (!started) return redirectWithFlash(w, r, "/master", "", kMasterBusy);
  httpserver::Redirect(w, r, "/master", 303);
}

void master::reset(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  rt->master->reset();
  httpserver::Redirect(w, r, "/master", 303);
}

void master::events(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  int64_t after = parseAfter(r.Query().Get("after"));
  sseStream s(w, r, rt->sseTiming);
  if (!s.begin()) return;
  // The callback holds the state itself, so the state outlives every call that pump makes.
  std::shared_ptr<const masterState> m = rt->master;
  s.pump([m](int64_t cursor) { return masterFrames(*m, cursor); }, after);
}

}  // namespace qelconsole
