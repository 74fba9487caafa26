// GET "/agents/{id}" and POST "/agents/{id}/remove".
#include <string>

#include "base/text.h"
#include "httpclient/url.h"
#include "qelconsole/library/library.h"
#include "qelconsole/library/library_internal.h"

namespace qelconsole {

// Shows one installed agent's page and removes the agent when that page's form is posted. The page
// handler resolves the path's id, copies what the page needs into one agentDetailData and passes
// it to the view, which reads nothing but that struct while it writes the markup. The Manage form
// posts back to the remove handler, which first asks the run store whether the agent is busy.
// Removal answers with a redirect to the library, and its outcome travels in the address as a
// flash message.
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
    if (!a.Category.empty()) b.text("\u00b7 " + a.Category + " ");
    if (!a.Version.empty()) b.text("\u00b7 v" + a.Version);
  }
  // A removed agent still has its page, with the Remove form, but no way into a chat.
  if (!a.Removed) b.elem("a", {{"class", "btn"}, {"href", base + "/chat"}}, "Open chat");
  if (a.Shared) {
    auto card = b.el("div", {{"class", "card"}});
    b.elem("p", "Shared with you by " + a.SharedBy + ". It was not reviewed by the store.");
    // Removed wins over NeedsAck: with both set only the switched-off note is drawn, as no first
    // run is to come.
    if (a.Removed) {
      b.elem("p", {{"class", "hint"}}, "The sharer stopped sharing it: it was switched off and its copy removed.");
    } else if (a.NeedsAck) {
      b.elem("p", {{"class", "hint"}}, "A short notice comes before its first run.");
    }
  }
  b.elem("p", a.Description);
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
    b.text("Earlier messages of the thread are given to the agent; they are kept on this machine only and can be "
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
      for (const char* h : {"Name", "Kind", "", "Description", ""}) b.elem("th", h);
    }
    auto body = b.el("tbody");
    for (const auto& in : d.Inputs) {
      auto tr = b.el("tr");
      b.elem("td", {{"class", "mono"}}, in.Name);
      b.elem("td", in.Type);
      b.elem("td", in.Required ? "required" : "optional");
      b.elem("td", in.Description);
      // The last cell is made even without a link, so that each row keeps the five columns of the
      // head. A link needs both a non-empty WhereToGet and linkAllowed's consent, because the
      // address comes with the agent's inputs and ends up in an href.
      auto td = b.el("td");
      if (!in.WhereToGet.empty() && linkAllowed(in.WhereToGet)) {
        b.elem("a", {{"href", in.WhereToGet}, {"target", "_blank"}, {"rel", "noopener noreferrer"}}, "where to get");
      }
    }
  }
  {
    auto card = b.el("div", {{"class", "card"}});
    b.elem("h3", "Manage");
    // agentWebURL gives an empty string when there is no server address or no ref; the link is
    // then left out.
    if (!d.WebURL.empty()) {
      b.elem("a", {{"href", d.WebURL}, {"target", "_blank"}, {"rel", "noopener noreferrer"}}, "View on the web");
    }
    auto f = b.el("form", {{"method", "post"}, {"action", base + "/remove"}, {"data-confirm", "Remove " + a.Name + "?"}});
    b.elem("button", {{"type", "submit"}, {"class", "small ghost"}}, "Remove");
  }
  b.elem("p", {{"class", "mono hint"}}, a.Ref);
  layoutFoot(b);
  return {};
}

// Trims the spaces and the trailing slashes first, so that the join has exactly one slash: the ref
// "acme/painter" gives the address followed by "/agents/acme/painter". An address of only "/"
// trims to nothing and counts as none.
std::string agentWebURL(const std::shared_ptr<Runtime>& rt, const std::string& ref) {
  std::string addr = base::TrimRightChars(base::TrimSpace(rt->deps.ServerURL()), "/");
  if (addr.empty() || ref.empty()) return "";
  return addr + "/agents/" + ref;
}

void library::agent(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto a = rt->deps.Resolve(r.PathValue("id"));
  // Any failure to resolve is answered as not found; the error's own text is not shown.
  if (!a) return httpserver::NotFound(w);
  agentDetailData d;
  d.Agent = buildAgentRow(*a);
  d.meta.Title = pageTitle(d.Agent.Name);
  d.meta.Active = "library";
  d.Inputs = detailInputs(a->Spec ? &*a->Spec : nullptr);
  d.WebURL = agentWebURL(rt, d.Agent.Ref);
  // An install may come without a Spec. The language model and memory fields then keep the values
  // agentDetailData starts with, and detailInputs got a null pointer above.
  if (a->Spec) {
    d.LLMDeclared = a->Spec->LLM().Declared();
    d.LLMLocalCapable = a->Spec->LLM().LocalCapable;
    d.WantsMemory = a->Spec->WantsMemory();
  }
  render(w, 200, "agent_detail", [&](html::Builder& b) { return agentDetailView(b, d); });
}

void library::agentRemove(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string id = r.PathValue("id");
  // An agent that is running keeps its folder until its run ends.
  std::string key = id;
  // Runs are looked up by AgentID, and the path's id may be another name that Resolve accepts. If
  // resolving fails the id itself is the key, and Remove below reports what is wrong.
  if (auto a = rt->deps.Resolve(id)) key = a->Manifest.AgentID;
  if (int64_t run = rt->store->activeRun(key); run != 0) {
    return httpserver::Redirect(w, r, withFlash("/library", "flasherr", errAgentBusy{key, run}.Error()), 303);
  }
  // Remove hands back the install it took away, so the message can still name its Ref.
  auto removed = rt->deps.Remove(id);
  if (!removed) return httpserver::Redirect(w, r, withFlash("/library", "flasherr", removed.error().message()), 303);
  httpserver::Redirect(w, r, withFlash("/library", "flash", "removed " + removed->Manifest.Ref), 303);
}

}  // namespace qelconsole
