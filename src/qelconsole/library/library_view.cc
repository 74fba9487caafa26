// The views of the everyday pages: "home", "library", "compose" (the flows
// builder), "agent_detail" and "store".
#include <fmt/format.h>

#include <string>

#include "httpclient/url.h"
#include "qelconsole/library/library_internal.h"
#include "qelconsole/shared/shared.h"

namespace qelconsole {

namespace {

// Writes the HTML of the everyday pages into an html::Builder, from data gathered beforehand; the
// views look nothing up themselves. They begin with layoutHead and finish with layoutFoot. In
// between, b.el opens an element that stays open as long as its handle lives, so the C++ blocks
// shape the nesting, while b.elem writes a whole element at once and b.open leaves closing to the
// caller. The agent cards and the flows builder's script have writers of their own, whose output
// the library and compose views insert as ready fragments. Agent IDs are path-escaped wherever
// they enter a link.
void agentCard(html::Builder& b, const agentRow& a) {
  // The handle must have a name although nothing reads it: an unnamed one would be destroyed at
  // once and close the card before its content. It lives until the function returns, after
  // `actions` inside it has closed.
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
      // A removed share may no longer say who shared it, so the sentence falls back to a general
      // subject and still reads whole.
      b.elem("p", {{"class", "hint"}},
             (a.SharedBy.empty() ? std::string("The person who shared it") : a.SharedBy) +
                 " stopped sharing this agent; it was switched off.");
    } else {
      b.elem("span", {{"class", "pill"}}, "shared with you \u00b7 " + a.SharedBy);
    }
  }
  b.elem("p", {{"class", "desc"}, {"title", a.Description}}, a.Description);
  auto actions = b.el("div", {{"class", "actions"}});
  std::string base = "/agents/" + httpclient::PathEscape(a.ID);
  // A removed agent can't be chatted with, so the card offers its removal directly. For the
  // others, removal is left to the details page.
  if (a.Removed) {
    b.elem("a", {{"href", base}}, "details");
    // Removal changes state, so it is a POST form and not a link like the actions beside it. The
    // handle keeps the form open around its button.
    auto f =
        b.el("form", {{"method", "post"}, {"action", base + "/remove"}, {"data-confirm", "Remove " + a.Name + "?"}});
    b.elem("button", {{"type", "submit"}, {"class", "btn small danger"}}, "Remove");
  } else {
    b.elem("a", {{"class", "btn small"}, {"href", base + "/chat"}}, "Chat");
    b.text(" ");
    b.elem("a", {{"href", base}}, "details");
  }
}

}  // namespace

// Writes the cards without an element around them, because libraryView puts them into a grid that
// also holds the flow tile. An empty list writes nothing.
void agentCards(html::Builder& b, const std::vector<agentRow>& rows) {
  for (const auto& a : rows) agentCard(b, a);
}

// The element holds data: a browser does not run a script of type application/json, and page code
// has to look it up by this id and parse it.
void composeScript(html::Builder& b, const std::vector<agentRow>& rows) {
  b.script_json("compose-agents", composeAgentsJSON(rows));
}

// Hidden from screen readers because the letter is mere decoration; the callers write the full
// name right after it.
void avatarView(html::Builder& b, int seed, std::string_view name) {
  b.elem("span", {{"class", "avatar " + hueClass(seed)}, {"aria-hidden", "true"}}, avatarLetter(name));
}

base::Status homeView(html::Builder& b, const homeData& d) {
  layoutHead(b, d.meta);
  flashBanners(b, d.Flash, d.FlashErr);
  // The text arrives complete; an empty one means there is nothing to announce, and no empty box
  // is left behind.
  if (!d.UpdateBanner.empty()) {
    auto banner = b.el("div", {{"class", "flash info"}});
    b.text(d.UpdateBanner + " \u2014 ");
    b.elem("a", {{"href", "/updates"}}, "See updates");
  }
  b.elem("h1", "orvel-store");
  {
    // The inner blocks close each tile's link before the next one opens. Without them all three
    // links would stay open to the end of the grid, nested in one another.
    auto tiles = b.el("div", {{"class", "tiles"}});
    {
      auto t = b.el("a", {{"class", "tile card"}, {"href", "/store"}});
      b.elem("h2", "Store");
      b.elem("p", {{"class", "hint"}}, "Find agents and install them with one click.");
    }
    {
      auto t = b.el("a", {{"class", "tile card"}, {"href", "/library"}});
      b.elem("h2", "My Library");
      // Three wordings: 0 gives a sentence of its own, 1 gives "1 agent installed", and 2 gives "2
      // agents installed".
      b.elem("p", {{"class", "hint"}},
             d.Installed == 0
                 ? "Nothing installed yet."
                 : std::to_string(d.Installed) + (d.Installed == 1 ? " agent installed" : " agents installed"));
    }
    {
      auto t = b.el("a", {{"class", "tile card"}, {"href", "/flows/new"}});
      b.elem("h2", "Flows");
      b.elem("p", {{"class", "hint"}}, "Chain agents into a flow and chat with it.");
    }
  }
  // Without entries the heading goes too, so a new user sees no empty section.
  if (!d.Recent.empty()) {
    auto sec = b.el("section", {{"class", "recent"}});
    b.elem("h2", "Recent runs");
    auto grid = b.el("div", {{"class", "tiles"}});
    for (const auto& e : d.Recent) {
      auto card = b.el("div", {{"class", "card recent-card"}});
      avatarView(b, e.Seed, e.Title);
      b.elem("h3", e.Title);
      b.elem("p", {{"class", "hint"}}, e.Sub);
      b.elem("a", {{"href", e.ChatURL}}, "Open chat");
      b.text(" ");
      // The state serves as text and as class: "running" gives the class "state running". A state
      // with a space in it would turn into two classes.
      b.elem("span", {{"class", "state " + e.State}}, e.State);
    }
  }
  layoutFoot(b);
  return {};
}

base::Status libraryView(html::Builder& b, const libraryData& d) {
  layoutHead(b, d.meta);
  flashBanners(b, d.Flash, d.FlashErr);
  b.elem("h1", "My Library");
  sharedSectionView(b, d.Shared);
  // The hint depends on the count and not on Cards, which may be null or hold an empty fragment.
  if (d.Agents == 0) {
    auto p = b.el("p", {{"class", "hint"}});
    b.text("No agents installed yet \u2014 find some in the ");
    b.elem("a", {{"href", "/store"}}, "store");
    b.text(".");
  }
  {
    auto grid = b.el("div", {{"class", "tiles"}});
    // The fragment is finished markup and goes in as it is; writing it as text would escape its
    // tags. The pointer may be null, and then the grid has no cards.
    if (d.Cards) b.insert(*d.Cards);
    // The caller decides whether the tile is shown. It stands inside the grid, after the last
    // agent card.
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
  // Has to be set before layoutHead, which takes the extras as it writes the head; only this view
  // asks for a script of its own.
  extras.scripts = {"/static/compose.js"};
  layoutHead(b, d.meta, extras);
  b.elem("h1", "Flows");
  // Fewer than two agents make no flow, so the page stops at a hint. The check for the script also
  // protects the dereference further down from a null pointer.
  if (d.Agents < 2 || !d.EligibleScript) {
    auto p = b.el("p", {{"class", "hint"}});
    b.text("Install at least two agents from the ");
    b.elem("a", {{"href", "/store"}}, "store");
    b.text(" to chain them into a flow.");
    layoutFoot(b);
    return {};
  }
  b.insert(*d.EligibleScript);
  // Opened by hand, so it needs the matching b.close at the end of the builder; no handle closes
  // it. The inputs are opened the same way but never closed, since HTML gives them no end tag.
  b.open("div", {{"class", "builder"}, {"id", "builder"}});
  {
    auto row = b.el("div", {{"class", "composer-row"}});
    // Starts without options, like the pipeline list below starts without items: the server sends
    // the agents only as JSON, and the page's script has to fill both.
    b.elem("select", {{"id", "compose-pick"}, {"aria-label", "agent"}}, "");
    b.elem("button", {{"type", "button"}, {"class", "btn small"}, {"id", "compose-add"}}, "+ add");
    b.elem("button", {{"type", "button"}, {"class", "btn small danger"}, {"id", "compose-pop"}}, "remove last");
    b.elem("button", {{"type", "button"}, {"class", "btn small danger"}, {"id", "compose-clear"}}, "clear");
  }
  b.elem("ol", {{"class", "pipeline"}, {"id", "compose-pipeline"}}, "");
  {
    auto turns = b.el("fieldset", {{"class", "turns"}});
    b.elem("legend", "Turn-taking");
    {
      auto l = b.el("label", {{"class", "check"}});
      // Both radio buttons share one name, so picking one clears the other. "chain" is the choice
      // the page starts with.
      b.open("input",
             {{"type", "radio"}, {"name", "strategy_mode"}, {"value", "chain"}, html::Attr::Flag("checked", true)});
      b.text(" chain — each agent runs once, in order");
    }
    {
      auto l = b.el("label", {{"class", "check"}});
      b.open("input", {{"type", "radio"}, {"name", "strategy_mode"}, {"value", "loop"}});
      b.text(" loop — cycle until an agent says the work is done or the turns run out");
    }
    {
      // A turn limit matters only to a loop, so the row starts hidden to agree with "chain" being
      // checked.
      auto l = b.el("label", {{"id", "compose-turns-row"}, html::Attr::Flag("hidden", true)});
      b.text("Max turns ");
      // The bounds 1 and 100 stand in data attributes, which a browser does not apply on its own;
      // code that reads the field has to use them. The starting value 6 lies within them.
      b.open("input",
             {{"type", "number"}, {"id", "compose-turns"}, {"value", "6"}, {"data-min", "1"}, {"data-max", "100"}});
    }
  }
  b.elem("p", {{"class", "hint"}, {"id", "compose-note"}}, "Wire at least two agents.");
  // Disabled from the start because the pipeline is still empty and a flow needs two agents.
  // Nothing in this markup enables it; that is up to the script.
  b.elem("button", {{"type", "button"}, {"class", "btn"}, {"id", "compose-run"}, html::Attr::Flag("disabled", true)},
         "Chat with this flow");
  b.close("div");
  layoutFoot(b);
  return {};
}

base::Status agentDetailView(html::Builder& b, const agentDetailData& d) {
  const agentRow& a = d.Agent;
  std::string base = "/agents/" + httpclient::PathEscape(a.ID);
  layoutHead(b, d.meta);
  b.elem("a", {{"class", "back"}, {"href", "/library"}}, "\u2190 library");
  {
    auto head = b.el("div", {{"class", "agent-head"}});
    avatarView(b, a.Seed, a.Name);
    b.elem("h1", a.Name);
    auto meta = b.el("p", {{"class", "hint"}});
    if (!a.Owner.empty()) b.text("by " + a.Owner + " ");
    // Category and version bring their own leading dot, so a part that is missing leaves no gap:
    // "by acme · audio · v1.0.0", or without a category "by acme · v1.0.0".
    if (!a.Category.empty()) b.text("\u00b7 " + a.Category + " ");
    if (!a.Version.empty()) b.text("\u00b7 v" + a.Version);
  }
  if (!a.Removed) b.elem("a", {{"class", "btn"}, {"href", base + "/chat"}}, "Open chat");
  if (a.Shared) {
    auto card = b.el("div", {{"class", "card"}});
    b.elem("p", "Shared with you by " + a.SharedBy + ". It was not reviewed by the store.");
    // Removal outranks the notice: an agent that was switched off has no first run to announce, so
    // at most one of the two lines appears.
    if (a.Removed) {
      b.elem("p", {{"class", "hint"}}, "The sharer stopped sharing it: it was switched off and its copy removed.");
    } else if (a.NeedsAck) {
      b.elem("p", {{"class", "hint"}}, "A short notice comes before its first run.");
    }
  }
  b.elem("p", a.Description);
  // The card shows only for an agent that declares a model. Being able to use a local one picks
  // the wording; both wordings lead to the Vault.
  if (d.LLMDeclared) {
    auto card = b.el("div", {{"class", "card"}});
    b.elem("h3", "Language model");
    auto p = b.el("p");
    if (d.LLMLocalCapable) {
      b.text("Runs on a local model: set up Ollama or vLLM in your ");
    } else {
      b.text("Needs a cloud model key in your ");
    }
    b.elem("a", {{"href", "/vault"}}, "Vault");
    b.text(".");
  }
  if (d.WantsMemory) {
    auto card = b.el("div", {{"class", "card"}});
    b.elem("h3", "Memory");
    auto p = b.el("p");
    b.text(
        "Earlier messages of the thread are given to the agent; they are kept on this machine only and can be "
        "erased from ");
    b.elem("a", {{"href", "/settings"}}, "Settings");
    b.text(".");
  }
  b.elem("h2", "Inputs");
  if (d.Inputs.empty()) {
    b.elem("p", {{"class", "hint"}}, "This agent takes a plain prompt.");
  } else {
    auto table = b.el("table");
    {
      auto head = b.el("thead");
      auto tr = b.el("tr");
      // Five headings for the five cells of a row. The two blank ones stand over "required" or
      // "optional" and over the link.
      for (const char* h : {"Name", "Kind", "", "Description", ""}) b.elem("th", h);
    }
    auto body = b.el("tbody");
    for (const auto& in : d.Inputs) {
      auto tr = b.el("tr");
      b.elem("td", {{"class", "mono"}}, in.Name);
      b.elem("td", in.Type);
      b.elem("td", in.Required ? "required" : "optional");
      b.elem("td", in.Description);
      auto td = b.el("td");
      // The address comes from the agent's own data, so it must pass linkAllowed, which turns down
      // schemes such as "javascript:". Without a link the cell stays, empty, and the row keeps its
      // five columns.
      if (!in.WhereToGet.empty() && linkAllowed(in.WhereToGet)) {
        b.elem("a", {{"href", in.WhereToGet}, {"target", "_blank"}, {"rel", "noopener noreferrer"}}, "where to get");
      }
    }
  }
  {
    auto card = b.el("div", {{"class", "card"}});
    b.elem("h3", "Manage");
    // Empty when there is no store address or no ref, as for an agent that has no page to link to.
    if (!d.WebURL.empty()) {
      b.elem("a", {{"href", d.WebURL}, {"target", "_blank"}, {"rel", "noopener noreferrer"}}, "View on the web");
    }
    // Offered here whether or not the agent was switched off; a library card has this form only
    // for a removed one.
    auto f =
        b.el("form", {{"method", "post"}, {"action", base + "/remove"}, {"data-confirm", "Remove " + a.Name + "?"}});
    b.elem("button", {{"type", "submit"}, {"class", "btn small danger"}}, "Remove");
  }
  b.elem("p", {{"class", "mono hint"}}, a.Ref);
  layoutFoot(b);
  return {};
}

base::Status storeView(html::Builder& b, const storeData& d) {
  layoutHead(b, d.meta);
  flashBanners(b, d.Flash, d.FlashErr);
  b.elem("h1", "Store");
  {
    // A GET form puts the query and the order into the address, so a search can be reloaded or
    // bookmarked.
    auto f = b.el("form", {{"method", "get"}, {"action", "/store"}, {"class", "search"}});
    b.open("input", {{"type", "search"}, {"name", "q"}, {"value", d.Query}, {"placeholder", "Search agents"}});
    {
      auto sel = b.el("select", {{"name", "sort"}});
      // The two conditions are opposites, so exactly one option is selected: an empty or unknown
      // order shows as "newest".
      b.elem("option", {{"value", "new"}, html::Attr::Flag("selected", d.Sort != "popular")}, "newest");
      b.elem("option", {{"value", "popular"}, html::Attr::Flag("selected", d.Sort == "popular")}, "most downloaded");
    }
    b.elem("button", {{"type", "submit"}, {"class", "btn small"}}, "Search");
  }
  // The offline notice comes first because a failed search has no rows either, and "No agents have
  // been published yet." would then be untrue.
  if (!d.Offline.empty()) {
    b.elem("div", {{"class", "flash info"}}, d.Offline);
  } else if (d.Rows.empty()) {
    b.elem("p", {{"class", "hint"}},
           d.Query.empty() ? "No agents have been published yet." : "No agents match \u201c" + d.Query + "\u201d.");
  }
  b.open("div", {{"class", "tiles"}});
  for (const auto& row : d.Rows) {
    auto card = b.el("div", {{"class", "card store-card"}});
    b.elem("span", {{"class", "art " + hueClass(row.Seed)}, {"aria-hidden", "true"}}, "");
    {
      auto h = b.el("h3");
      // An installed agent leads to its page in this console, by its local ID, since the store's
      // ID may differ. Others lead to the store's web page, in a new tab.
      if (row.Installed) {
        b.elem("a", {{"href", "/agents/" + httpclient::PathEscape(row.InstalledID)}}, row.Name);
      } else {
        std::string web = d.WebBase + "/agents/" + row.Ref;
        // With an empty base the address would be "/agents/acme/other", a path in this console, so
        // the base is checked as well as the link. If either check fails, the name is plain text.
        if (!d.WebBase.empty() && linkAllowed(web)) {
          b.elem("a", {{"href", web}, {"target", "_blank"}, {"rel", "noopener noreferrer"}}, row.Name);
        } else {
          b.text(row.Name);
        }
      }
    }
    b.elem("p", {{"class", "hint"}}, row.Owner + (row.Category.empty() ? "" : " \u00b7 " + row.Category));
    b.elem("p", row.Description);
    b.elem("p", {{"class", "hint"}},
           fmt::format("{} {}", row.Downloads, row.Downloads == 1 ? "download" : "downloads"));
    // Three cases: installed and current gives a link, installed with another version gives
    // "Update", and not installed gives "Get". The last two post the same form and differ only in
    // their words.
    if (row.Installed && !row.Upgradable) {
      b.elem("a", {{"class", "btn small"}, {"href", "/agents/" + httpclient::PathEscape(row.InstalledID)}}, "Open");
    } else {
      auto f = b.el("form", {{"method", "post"},
                             {"action", "/store/install"},
                             {"data-busy", row.Upgradable ? "Updating\u2026" : "Getting\u2026"}});
      b.open("input", {{"type", "hidden"}, {"name", "ref"}, {"value", row.Ref}});
      // Carries the search through the installation, so the redirect can return to it: "pdf tools"
      // comes back as "/store?q=pdf+tools" with the message added.
      b.open("input", {{"type", "hidden"}, {"name", "q"}, {"value", d.Query}});
      b.elem("button", {{"type", "submit"}, {"class", "btn small"}}, row.Upgradable ? "Update" : "Get");
    }
    // Independent of the button above: an upgradable row has both the "Update" button and this
    // label.
    if (row.Installed) b.elem("span", {{"class", "pill"}}, row.Upgradable ? "update available" : "installed");
  }
  b.close("div");
  layoutFoot(b);
  return {};
}

}  // namespace qelconsole
