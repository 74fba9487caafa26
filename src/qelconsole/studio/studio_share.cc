// Publishing a Studio project and sharing a pushed agent: the push of the
// editor page, and the share page with its three actions.
#include <fmt/format.h>

#include "base/text.h"
#include "qel/store/store_client.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/http/forms.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/studio/studio.h"
#include "qelconsole/studio/studio_internal.h"

namespace qelconsole {

// Pushes a project's folder to the store and serves the share page with its add, remove and
// visibility actions. The share handlers all start with ownedRemote, which gives this record only
// for an agent in the caller's own list; when it gives nothing, the answer is already written and
// the handler must return. The three actions then check the form, call the store and redirect to
// the share page with a success or an error flash. A push instead validates the folder and holds a
// pushSlot in the runtime's shared pushGuard until it has answered.
struct ownedAgent {
  studioAccount acct;
  qel::Agent agent;
};

namespace {

// The offline sentence is used only when the error carries no message of its own, so a store's
// refusal reaches the user in its words.
std::string storeWords(const base::Error& e) {
  return nonEmpty(qel::ErrorMessage(e), "Couldn't reach the store. Try again when you are online.");
}

// Holds a folder's place among the pushes under way; empty when a push of
// it is already running.
class pushSlot {
 public:
  // The insert succeeds only for the first slot of a folder: with "/p/a" already in the set, a
  // second slot gets held_ = false. The mutex covers just the insert, not the push, so different
  // folders can be pushed at the same time.
  pushSlot(pushGuard& g, std::string dir) : g_(g), dir_(std::move(dir)) {
    std::lock_guard<std::mutex> lock(g_.mu);
    held_ = g_.dirs.insert(dir_).second;
  }
  // A refused slot must not erase: the entry belongs to the push still running, and dropping it
  // would let a third push in.
  ~pushSlot() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(g_.mu);
    g_.dirs.erase(dir_);
  }
  // A copy would erase the folder's entry a second time, perhaps while a later push holds it.
  pushSlot(const pushSlot&) = delete;
  pushSlot& operator=(const pushSlot&) = delete;
  bool held() const { return held_; }

 private:
  // Held by reference, so the guard must outlive the slot.
  pushGuard& g_;
  std::string dir_;
  bool held_ = false;
};

}  // namespace

// Validates, takes the folder's slot, pushes, and answers with a redirect to the editor in every
// case but a missing project, where project() has written the answer. The slot is a local, so each
// return after it frees the folder.
void studio::push(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto p = project(w, r);
  if (!p) return;
  std::string back = projectPath(p->Slug);
  auto [pkg, problem] = qel::ValidateStudioProject(p->Dir);
  if (!problem.empty()) {
    return redirectWithFlash(w, r, back, "", "Fix this before pushing: " + cutPrefix(problem, "agentspec: "));
  }
  // A double click must not make two releases.
  pushSlot slot(*rt->pushing, p->Dir);
  if (!slot.held()) {
    return redirectWithFlash(w, r, back, "", "A push of this agent is already under way; wait for it to finish.");
  }
  auto res = rt->storeDeps->PushFolder(r.ctx, p->Dir);
  if (!res) {
    // After any failure the cached account is dropped; otherwise an "ok" up to 60 s old could hide
    // that the session has ended.
    staleAccount(*rt->me);
    const base::Error& err = res.error();
    std::string text = qel::ErrorMessage(err);
    // The error's own message wins in both branches. Only an empty one is replaced: by a session
    // hint for a refusal, by the offline sentence for the rest.
    if (err.Is(qel::ErrServerRefused)) {
      text = nonEmpty(text,
                      "The store refused this. Your session may have ended: sign out in Settings and sign in again.");
    } else if (text.empty()) {
      text = "Couldn't reach the store to push. Your files are safe here; try again when you are online.";
    }
    return redirectWithFlash(w, r, back, "", text);
  }
  std::string flash = fmt::format("Pushed {} {} (release {}).", res->Ref, res->Version, res->Seq);
  // The empty word needs its own test because privateVisibility counts it as public; without it,
  // an answer that names no visibility would be announced as open to anyone.
  if (res->Visibility.empty() || privateVisibility(res->Visibility)) {
    flash += " It is private: only you can use it until you share it.";
  } else {
    flash += " Anyone who installs it now gets this release.";
  }
  redirectWithFlash(w, r, back, flash, "");
}

std::optional<ownedAgent> ownedRemote(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w,
                                      const httpserver::Request& r) {
  studioAccount acct = account(rt, r, false);
  // Linked is also false for expired and offline accounts, so OK() is required here; those go on
  // to MyAgents, whose error picks the fitting message.
  if (acct.OK() && !acct.Linked) {
    redirectWithFlash(w, r, "/studio", "",
                      "Connect GitHub first: sharing is for accounts with a GitHub account linked.");
    return std::nullopt;
  }
  auto agents = rt->storeDeps->MyAgents(r.ctx);
  if (!agents) {
    redirectWithFlash(w, r, "/studio", "",
                      agents.error().Is(qel::ErrServerRefused)
                          ? "Your session has ended. Sign out in Settings and sign in again."
                          : "Couldn't reach the store. Sharing needs a connection; your agents are safe here.");
    return std::nullopt;
  }
  std::string id = r.PathValue("id");
  // Searching the caller's own list is the ownership check: someone else's agent gets the same 404
  // as an id that does not exist.
  for (auto& a : *agents) {
    if (a.AgentID == id) return ownedAgent{std::move(acct), std::move(a)};
  }
  httpserver::NotFound(w);
  return std::nullopt;
}

void studio::sharePage(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto owned = ownedRemote(rt, w, r);
  if (!owned) return;
  httpserver::Values q = r.Query();
  studioShareData d;
  startPage(d, "Share " + owned->agent.Slug + " \u2014 Studio", "studio", q);
  d.Acct = owned->acct;
  d.Agent = remoteView(owned->agent);
  d.CanList = owned->acct.CanList;
  // A failed grant list does not stop the page: it is still drawn with status 200, with the error
  // as its banner and the controls in place.
  if (auto g = rt->storeDeps->Grants(r.ctx, owned->agent.AgentID); g) {
    d.Grants = std::move(g->Grants);
    d.Max = g->Max;
    d.Count = g->Count;
  } else {
    d.FlashErr =
        nonEmpty(qel::ErrorMessage(g.error()), "Couldn't load who this is shared with. Try again in a moment.");
  }
  render(w, 200, "studio_share", [&](html::Builder& b) { return studioShareView(b, d); });
}

void studio::shareAdd(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto owned = ownedRemote(rt, w, r);
  if (!owned) return;
  auto form = studioForm(r, kAddressForm);
  if (!form) return badForm(w);
  std::string back = sharePath(owned->agent.AgentID);
  // Runs of separators give no empty pieces, so the list is empty only when nothing but separators
  // was typed.
  std::vector<std::string> emails = splitEmails(form->Get("emails"));
  if (emails.empty()) return redirectWithFlash(w, r, back, "", "Type one or more email addresses.");
  if (auto g = rt->storeDeps->UpdateGrants(r.ctx, owned->agent.AgentID, emails, {}); !g) {
    return redirectWithFlash(w, r, back, "", storeWords(g.error()));
  }
  redirectWithFlash(w, r, back,
                    fmt::format("Shared with {} address(es). They see it under \"Shared with me\" when they sign in "
                                "with that email.",
                                emails.size()),
                    "");
}

void studio::shareRemove(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto owned = ownedRemote(rt, w, r);
  if (!owned) return;
  auto form = studioForm(r, kSmallForm);
  if (!form) return badForm(w);
  std::string back = sharePath(owned->agent.AgentID);
  std::string email = base::TrimSpace(form->Get("email"));
  // An empty address names nobody: refused here rather than sent.
  if (email.empty()) return redirectWithFlash(w, r, back, "", "Say which email address to stop sharing with.");
  // Adding and removing share one store call; the first list is added and the second removed, so
  // swapping them would grant access instead of ending it.
  if (auto g = rt->storeDeps->UpdateGrants(r.ctx, owned->agent.AgentID, {}, {email}); !g) {
    return redirectWithFlash(w, r, back, "", storeWords(g.error()));
  }
  redirectWithFlash(w, r, back,
                    email +
                        " can no longer download it. Their app turns it off the next time it is online; code "
                        "already downloaded cannot be recalled.",
                    "");
}

void studio::shareVisibility(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w,
                             httpserver::Request& r) {
  auto owned = ownedRemote(rt, w, r);
  if (!owned) return;
  auto form = studioForm(r, kSmallForm);
  if (!form) return badForm(w);
  std::string v = form->Get("visibility");
  // An exact match, with no trimming or case folding: "Public" and "private" are both refused. The
  // page's forms send only the two accepted words, so this gets a plain 400 rather than a flash.
  if (v != "public" && v != "shared") return httpserver::Error(w, "visibility must be public or shared", 400);
  std::string back = sharePath(owned->agent.AgentID);
  if (auto a = rt->storeDeps->SetVisibility(r.ctx, owned->agent.AgentID, v); !a) {
    return redirectWithFlash(w, r, back, "", storeWords(a.error()));
  }
  redirectWithFlash(w, r, back, v == "public" ? "Listed in the public store." : "Now private: out of the public store.",
                    "");
}

}  // namespace qelconsole
