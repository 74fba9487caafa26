// GET and POST "/agents/{id}/chat" and "/flows/chat", and their thread
// fragments.
#include "qelconsole/chat/chat.h"

#include <fmt/format.h>

#include <set>

#include "base/text.h"
#include "httpclient/url.h"
#include "qel/vault/vault.h"
#include "qelconsole/chat/chat_internal.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/runs/run_helpers.h"
#include "qelconsole/core/runs/runs.h"
#include "qelconsole/core/runs/runstore.h"
#include "qelconsole/shared/shared.h"
#include "qelconsole/vault/vault_deps.h"

namespace qelconsole {

namespace {

// The query's values, then the posted ones (a multipart form's).
httpserver::Values formValues(const httpserver::Request& r, const httpserver::MultipartForm* form) {
  httpserver::Values v = r.Query();
  if (form != nullptr) {
    // Add keeps the values already there, so a name in both places has its query values first, and
    // a repeated one such as "members" keeps each value.
    for (const auto& [k, vals] : form->values.map()) {
      for (const auto& val : vals) v.Add(k, val);
    }
  }
  return v;
}

// A flow has no id, so its address must carry the whole of it: one "members" value per agent, in
// order, and the strategy's fields. resolveChatTarget and flowStrategyFromValues read them back.
std::string membersQuery(const std::vector<std::string>& refs, const agentrun::FlowStrategy& s) {
  httpserver::Values v;
  for (const auto& ref : refs) v.Add("members", ref);
  return strategyQuery(std::move(v), s).Encode();
}

std::string agentPath(const chatTarget& t) {
  return "/agents/" + httpclient::PathEscape(t.agent.Manifest.AgentID) + "/chat";
}

// Null for an agent without a spec. The pointer leads into `t` and must not be kept longer than
// it, which is why send() copies the spec for the run task.
const manifest::Manifest* specOf(const chatTarget& t) { return t.agent.Spec ? &*t.agent.Spec : nullptr; }

// A turn of a run of this process.
chatMsg turnOf(const chatRun& rec, const manifest::Manifest* spec) {
  chatMsg m;
  m.RunID = rec.ID;
  m.Prompt = rec.Prompt;
  m.Attachments = rec.Attachments;
  m.State = rec.State;
  m.ErrMsg = rec.ErrMsg;
  m.HistoryNote = rec.HistoryNote;
  m.Running = rec.State == "running";
  if (m.Running) {
    m.StreamText = rec.TokenText;
    m.StreamSeq = rec.EventSeq;
    // A flow whose MemberTotal is still 0 falls back to the status line. With order 2, total 3 and
    // ref "acme/b" the text is "member 2/3 — acme/b".
    if (rec.Kind == "flow" && rec.MemberTotal > 0) {
      m.Progress = fmt::format("member {}/{} \u2014 {}", rec.MemberOrder, rec.MemberTotal, rec.MemberRef);
    } else if (!rec.Status.empty()) {
      m.Progress = cutText(rec.Status, kChatStatusRunes);
    }
  }
  if (rec.Output) {
    m.OutputText = outputText(spec, *rec.Output);
    // If encoding throws, the turn loses only its JSON and keeps its text; one bad output must not
    // take the whole thread down.
    try {
      m.OutputJSON = base::MarshalNoEscape(*rec.Output, 2);
    } catch (...) {
      m.OutputJSON.clear();
    }
  }
  if (rec.Kind == "flow" && !rec.Members.empty()) m.Steps = buildChatSteps(rec.Members);
  return m;
}

}  // namespace

// On nullopt the response has already been written (a 404 or a redirect), so the caller must
// return without writing more. A path with an id means one agent; without it the target is a flow
// read from "members".
std::optional<chatTarget> resolveChatTarget(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w,
                                            httpserver::Request& r, const httpserver::Values& form) {
  std::string id = r.PathValue("id");
  if (!id.empty()) {
    auto a = rt->runDeps->Resolve(id);
    if (!a) {
      httpserver::NotFound(w);
      return std::nullopt;
    }
    chatTarget t;
    // Copied before the move below empties `a`. The manifest's id is used and not the path's text,
    // so the chat key does not depend on how the agent was named.
    t.refs = {a->Manifest.AgentID};
    t.agent = std::move(*a);
    return t;
  }
  std::vector<std::string> members;
  for (const auto& v : form.All("members")) {
    std::string m = base::TrimSpace(v);
    if (!m.empty()) members.push_back(std::move(m));
  }
  // Blank values are gone by now: "a" and " " leave one member and lead to the form for a new
  // flow. Repeats are kept, so "a" twice counts as two.
  if (members.size() < 2) {
    httpserver::Redirect(w, r, "/flows/new", 303);
    return std::nullopt;
  }
  // Only the first member is resolved here, since its manifest shapes the composer and the
  // answers' text; send() looks up each of them. The lookup has to come before `members` is moved
  // into the target.
  auto a = rt->runDeps->Resolve(members.front());
  if (!a) {
    httpserver::NotFound(w);
    return std::nullopt;
  }
  chatTarget t;
  t.refs = std::move(members);
  t.agent = std::move(*a);
  t.flow = true;
  return t;
}

// Gives the stored turns first and then this process's runs, and sets `live` when at least one of
// those is still running.
std::vector<chatMsg> buildThread(const std::shared_ptr<Runtime>& rt, const std::string& key,
                                 const manifest::Manifest* spec, bool& live) {
  live = false;
  // A run that ends between this read and the history's is in both. It then shows as running this
  // once, because its stored turn is dropped below.
  std::vector<chatRun> runs = rt->store->byChatKey(key, kChatThreadRuns);
  std::vector<chatMsg> thread;
  if (rt->history) thread = rt->history->load(key);
  // A run of this process that has finished is in the history too (its
  // exchange was recorded when it ended): its stored turn is left out, so
  // that it shows once, with its run.
  std::set<int64_t> shown;
  for (const auto& rec : runs) shown.insert(rec.ID);
  // With runs 7 and 8 in hand, a stored turn of run 7 goes, while one with recordedRun 0 stays, as
  // does one whose run is not in the list.
  std::erase_if(thread, [&](const chatMsg& m) { return m.recordedRun != 0 && shown.count(m.recordedRun); });
  for (const auto& rec : runs) {
    chatMsg m = turnOf(rec, spec);
    if (m.Running) live = true;
    thread.push_back(std::move(m));
  }
  return thread;
}

// Returns an empty string when the exchange was stored or there is nowhere to store it, and
// otherwise a note about the failure. A run without output is stored with an empty answer beside
// its error.
std::string recordHistory(chatHistory* history, const manifest::Manifest* spec, const runRecord& rec) {
  if (history == nullptr || rec.ChatKey.empty()) return "";
  std::string answer = rec.Output ? outputText(spec, *rec.Output) : "";
  auto stored = history->record(rec.ChatKey, rec.Prompt, answer, rec.ErrMsg, rec.ID);
  return stored ? "" : historyNote(stored.error());
}

void renderChat(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r,
                const chatTarget& t, const std::string& flashErr, const httpserver::Values& form) {
  agentrun::FlowStrategy strategy = flowStrategyFromValues(form);
  const manifest::Manifest* spec = specOf(t);
  chatData d;
  startPage(d, pageTitle("chat"), "library");
  d.FlashErr = flashErr;
  d.Msgs = buildThread(rt, chatKeyFor(t.refs), spec, d.Live);
  d.Composer = buildComposer(spec);
  markVaultBackedSecrets(rt, d.Composer);
  if (!t.flow) {
    d.Heading = t.agent.Manifest.Name();
    d.SubHeading = t.agent.Manifest.Ref;
    d.PostPath = agentPath(t);
    d.ThreadPath = d.PostPath + "/thread";
  } else {
    d.Heading = "Console";
    d.SubHeading = base::Join(t.refs, " \u2192 ") + " \u2014 your message drives the first member";
    d.AgentLabel = "flow";
    d.PostPath = "/flows/chat";
    d.ThreadPath = "/flows/chat/thread?" + membersQuery(t.refs, strategy);
    d.Members = t.refs;
    // The normalised copy decides only what is shown; the thread's address above is built from the
    // strategy as it was read. For a loop the subheading is replaced, so "a → b" becomes "a ⇄ b"
    // with the summary.
    agentrun::FlowStrategy n = strategy.Normalize();
    if (n.Loops) {
      d.StrategyMode = "loop";
      d.StrategyTurns = n.MaxTurns;
      d.StrategySummary = strategySummary(n);
      d.SubHeading = base::Join(t.refs, " \u21c4 ") + " \u2014 " + d.StrategySummary;
    }
  }
  (void)r;
  render(w, 200, "chat", [&](html::Builder& b) { return chatPageView(b, d); });
}

void markVaultBackedSecrets(const std::shared_ptr<Runtime>& rt, composer& c) {
  if (c.SecretFields.empty()) return;
  auto list = rt->vaultDeps->VaultList();
  // A vault that can't be listed leaves the marks as they were, and the page still opens.
  if (!list) return;
  std::set<std::string> labels;
  for (const auto& e : *list) labels.insert(e.Label);
  for (auto& f : c.SecretFields) f.InVault = labels.count(f.Name) > 0;
}

void chat::page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  httpserver::Values form = formValues(r, nullptr);
  auto t = resolveChatTarget(rt, w, r, form);
  if (!t) return;
  // Comes back here after the notice: the page as it was asked for.
  std::string self = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  // When guardShared returns true it has answered the request itself.
  if (guardShared(rt, w, r, t->refs, self)) return;
  renderChat(rt, w, r, *t, r.Query().Get("flasherr"), form);
}

void chat::thread(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  httpserver::Values form = formValues(r, nullptr);
  auto t = resolveChatTarget(rt, w, r, form);
  if (!t) return;
  chatData d;
  d.AgentLabel = t->flow ? "flow" : "agent";
  d.Msgs = buildThread(rt, chatKeyFor(t->refs), specOf(*t), d.Live);
  // Built as in renderChat, so the fragment names the same thread as the page that holds it.
  d.ThreadPath =
      t->flow ? "/flows/chat/thread?" + membersQuery(t->refs, flowStrategyFromValues(form)) : agentPath(*t) + "/thread";
  render(w, 200, "chat_thread", [&](html::Builder& b) { return chatThreadView(b, d); });
}

// Binds the posted fields, starts the run in the background and redirects without waiting for it.
// From bindPost on, staged files may exist: until the run has started each failing return here
// must delete them, and afterwards onFinished does.
void chat::send(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto parsed = httpserver::ParseMultipartForm(r, {kChatMemoryBudget, kChatFilesBudget});
  if (!parsed) return httpserver::Error(w, "upload too large or malformed: " + parsed.error().message(), 413);
  const httpserver::MultipartForm& mp = **parsed;
  httpserver::Values form = formValues(r, &mp);
  auto t = resolveChatTarget(rt, w, r, form);
  if (!t) return;
  agentrun::FlowStrategy strategy = t->flow ? flowStrategyFromValues(form) : agentrun::FlowStrategy{};
  std::string back = t->flow ? "/flows/chat?" + membersQuery(t->refs, strategy) : agentPath(*t);
  auto refuse = [&](const std::string& msg) { redirectWithFlash(w, r, back, "", msg); };
  // Before anything is staged: a shared agent that is switched off or
  // still needs its notice is answered by the guard.
  if (guardShared(rt, w, r, t->refs, back)) return;
  const manifest::Manifest* spec = specOf(*t);
  composer c = buildComposer(spec);
  auto bound = bindPost(mp, c, bindingVault{rt->vaultDeps->VaultResolve, rt->vaultDeps->VaultRunEnv});
  if (!bound) return refuse(bound.error().message());
  std::shared_ptr<stagedFiles> staged = bound->staged;
  // Holds agent ids, because members may be given as refs: "acme/x" is resolved first, its id goes
  // into the list, and the ref is kept for messages.
  std::vector<std::string> busy;
  // The busy refusal names the agent as the user knows it, not by its id.
  std::map<std::string, std::string> shownAs;
  auto keep = [&](const qel::InstalledAgent& a) {
    busy.push_back(a.Manifest.AgentID);
    shownAs[a.Manifest.AgentID] = a.Manifest.Ref.empty() ? a.Manifest.AgentID : a.Manifest.Ref;
  };
  if (!t->flow) {
    keep(t->agent);
  } else {
    for (const auto& ref : t->refs) {
      auto a = rt->runDeps->Resolve(ref);
      if (!a) {
        // No run exists yet whose end would delete these files.
        staged->removeAll();
        return refuse("unknown flow member " + ref);
      }
      keep(*a);
    }
  }
  std::string key = chatKeyFor(t->refs);
  qel::RunOptions opts;
  opts.Inputs = bound->inputs;
  opts.Vars = bound->vars;
  opts.Files = bound->files;
  opts.FileTypes = bound->fileTypes;
  opts.Strategy = strategy;
  // Read before the run starts, so it does not contain the message being sent now.
  if (rt->history) opts.History = rt->history->historyFor(key, spec);
  // The manifest outlives the request: the run task records the exchange
  // with it.
  auto specCopy = t->agent.Spec ? std::make_shared<manifest::Manifest>(*t->agent.Spec) : nullptr;
  // Only the prompt kept with the run is cut to kChatPromptRunes; opts.Inputs is already filled
  // and stays as it is. The closing nullptr is onFinished, set next.
  runRequest req{t->flow ? "flow" : "run", t->refs, busy, key, cutText(bound->promptText, kChatPromptRunes),
                 bound->attachments,       nullptr};
  // The task holds what it uses, not the runtime.
  req.onFinished = [hist = rt->history, specCopy, staged](const runRecord& rec, bool cancelled) -> std::string {
    // Deleted whatever recordHistory does.
    struct cleanup {
      // The destructor also runs on the cancelled return and when recordHistory throws.
      std::shared_ptr<stagedFiles> s;
      ~cleanup() { s->removeAll(); }
    } c{staged};
    // An exchange cut off by the app's closing is not kept: it has no
    // answer, and its failure is nobody's.
    if (cancelled) return "";
    return recordHistory(hist.get(), specCopy.get(), rec);
  };
  std::shared_ptr<runStore> st = rt->store;
  auto rec =
      startRun(rt, req,
               [st, flow = t->flow, refs = t->refs, agentRef = t->agent.Manifest.Ref, opts, staged,
                run = rt->runDeps->Run, runFlow = rt->runDeps->RunFlow](const base::Context& ctx, int64_t id) mutable {
                 // The recorder needs the run's id, which is known only once startRun calls this
                 // task; the lambda is mutable for this assignment.
                 opts.OnEvent = eventRecorder(st, id);
                 // The agent found above, by its id.
                 if (!flow) return outcomeOf(toldAsRemoved(run(ctx, refs.front(), opts), agentRef));
                 return outcomeOf(runFlow(ctx, refs, opts, [st, id](int order, int total, const std::string& ref) {
                   st->progress(id, order, total, ref);
                 }));
               });
  // The run did not start, so the files are deleted here.
  if (!rec) {
    staged->removeAll();
    // Ent is an agent id. The error is rebuilt with the name from shownAs and the same RunID; an
    // id not found there falls through to the plain message.
    if (const auto* held = rec.error().As<errAgentBusy>()) {
      auto named = shownAs.find(held->Ent);
      if (named != shownAs.end()) return refuse(errAgentBusy{named->second, held->RunID}.Error());
    }
    return refuse(rec.error().message());
  }
  // A 303 makes the browser fetch the page with GET, so reloading it does not send the message
  // again.
  httpserver::Redirect(w, r, back, 303);
}

}  // namespace qelconsole
