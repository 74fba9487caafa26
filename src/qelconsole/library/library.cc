// GET "/library" and GET "/flows/new" (the flows builder).
#include <string>

#include "httpclient/url.h"
#include "qelconsole/library/library.h"
#include "qelconsole/library/library_internal.h"
#include "qelconsole/shared/shared.h"

namespace qelconsole {

namespace {

void agentCard(html::Builder& b, const agentRow& a) {
  auto card = b.el("div", {{"class", "card agent"}});
  avatarView(b, a.Seed, a.Name);
  {
    auto h = b.el("h3");
    b.elem("a", {{"href", "/agents/" + httpclient::PathEscape(a.ID)}}, a.Name);
  }
  {
    auto meta = b.el("p", {{"class", "hint"}});
    if (!a.Owner.empty()) b.text("by " + a.Owner + " ");
    if (!a.Version.empty()) b.text("v" + a.Version);
  }
  if (a.Shared) {
    if (a.Removed) {
      b.elem("span", {{"class", "pill warn"}}, "access removed");
      b.elem("p", {{"class", "hint"}},
             (a.SharedBy.empty() ? std::string("The person who shared it") : a.SharedBy) +
                 " stopped sharing this agent; it was switched off.");
    } else {
      b.elem("span", {{"class", "pill"}}, "shared with you \u00b7 " + a.SharedBy);
    }
  }
  b.elem("p", a.Description);
  auto actions = b.el("div", {{"class", "actions"}});
  std::string base = "/agents/" + httpclient::PathEscape(a.ID);
  if (a.Removed) {
    b.elem("a", {{"href", base}}, "details");
    auto f = b.el("form", {{"method", "post"}, {"action", base + "/remove"}, {"data-confirm", "Remove " + a.Name + "?"}});
    b.elem("button", {{"type", "submit"}, {"class", "small ghost"}}, "Remove");
  } else {
    b.elem("a", {{"class", "btn small"}, {"href", base + "/chat"}}, "Chat");
    b.text(" ");
    b.elem("a", {{"href", base}}, "details");
  }
}

}  // namespace

base::Status libraryView(html::Builder& b, const libraryData& d) {
  layoutHead(b, d.meta);
  flashBanners(b, d.Flash, d.FlashErr);
  b.elem("h1", "My Library");
  sharedSectionView(b, d.Shared);
  if (d.Agents.empty()) {
    auto p = b.el("p", {{"class", "hint"}});
    b.text("No agents installed yet \u2014 find some in the ");
    b.elem("a", {{"href", "/store"}}, "store");
    b.text(".");
  }
  {
    auto grid = b.el("div", {{"class", "tiles"}});
    for (const auto& a : d.Agents) agentCard(b, a);
    if (d.FlowForm) {
      auto t = b.el("a", {{"class", "tile card"}, {"href", "/flows/new"}});
      b.elem("h3", "Build a flow");
      b.elem("p", {{"class", "hint"}}, "Chain your agents; converters bridge their media.");
    }
  }
  layoutFoot(b);
  return {};
}

base::Status composeView(html::Builder& b, const libraryData& d) {
  headExtras extras;
  extras.scripts = {"/static/compose.js"};
  layoutHead(b, d.meta, extras);
  b.elem("h1", "Flows");
  if (d.Eligible.size() < 2) {
    auto p = b.el("p", {{"class", "hint"}});
    b.text("Install at least two agents from the ");
    b.elem("a", {{"href", "/store"}}, "store");
    b.text(" to chain them into a flow.");
    layoutFoot(b);
    return {};
  }
  b.script_json("compose-agents", d.EligibleJSON);
  b.open("div", {{"class", "builder"}, {"id", "builder"}});
  {
    auto row = b.el("div", {{"class", "composer-row"}});
    b.elem("select", {{"id", "compose-pick"}, {"aria-label", "agent"}}, "");
    b.elem("button", {{"type", "button"}, {"class", "small"}, {"id", "compose-add"}}, "+ add");
    b.elem("button", {{"type", "button"}, {"class", "small ghost"}, {"id", "compose-pop"}}, "remove last");
    b.elem("button", {{"type", "button"}, {"class", "small ghost"}, {"id", "compose-clear"}}, "clear");
  }
  b.elem("ol", {{"class", "pipeline"}, {"id", "compose-pipeline"}}, "");
  {
    auto turns = b.el("fieldset", {{"class", "turns"}});
    b.elem("legend", "Turn-taking");
    {
      auto l = b.el("label", {{"class", "check"}});
      b.open("input", {{"type", "radio"}, {"name", "strategy_mode"}, {"value", "chain"}, html::Attr::Flag("checked", true)});
      b.text(" chain — each agent runs once, in order");
    }
    {
      auto l = b.el("label", {{"class", "check"}});
      b.open("input", {{"type", "radio"}, {"name", "strategy_mode"}, {"value", "loop"}});
      b.text(" loop — cycle until an agent says the work is done or the turns run out");
    }
    {
      auto l = b.el("label", {{"id", "compose-turns-row"}, html::Attr::Flag("hidden", true)});
      b.text("Max turns ");
      b.open("input", {{"type", "number"}, {"id", "compose-turns"}, {"value", "6"}, {"data-min", "1"}, {"data-max", "100"}});
    }
  }
  b.elem("p", {{"class", "hint"}, {"id", "compose-note"}}, "Wire at least two agents.");
  b.elem("button", {{"type", "button"}, {"class", "btn"}, {"id", "compose-run"}, html::Attr::Flag("disabled", true)},
         "Chat with this flow");
  b.close("div");
  layoutFoot(b);
  return {};
}

void library::page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto list = rt->deps.ListInstalled();
  if (!list) return httpserver::Error(w, "list installed agents: " + list.error().message(), 500);
  auto q = r.Query();
  libraryData d;
  d.meta.Title = pageTitle("library");
  d.meta.Active = "library";
  d.Flash = q.Get("flash");
  d.FlashErr = q.Get("flasherr");
  for (const auto& a : *list) d.Agents.push_back(buildAgentRow(a));
  d.FlowForm = list->size() > 1;
  d.Shared = buildSharedSection(rt, r.ctx, *list);
  render(w, 200, "library", [&](html::Builder& b) { return libraryView(b, d); });
}

void library::compose(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  (void)r;
  auto list = rt->deps.ListInstalled();
  if (!list) return httpserver::Error(w, list.error().message(), 500);
  libraryData d;
  d.meta.Title = pageTitle("flows");
  d.meta.Active = "flows";
  for (const auto& a : *list) d.Eligible.push_back(buildAgentRow(a));
  d.EligibleJSON = composeAgentsJSON(d.Eligible);
  render(w, 200, "compose", [&](html::Builder& b) { return composeView(b, d); });
}

}  // namespace qelconsole
