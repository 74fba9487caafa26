// Agents shared with the user: the cached list, the background access
// check, the library section, the run guard and the four shared routes.
#include "qelconsole/shared.h"

#include <map>
#include <set>

#include "base/text.h"
#include "httpclient/url.h"
#include "httpclient/urlref.h"
#include "httpserver/router.h"
#include "qel/library/shared.h"
#include "qel/store/store_client.h"
#include "qelconsole/console.h"
#include "qelconsole/flash.h"

namespace qelconsole {

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale, and a negative char is simply
// not a digit, where std::isxdigit would need a cast to unsigned char first.
bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first value of `key` in a form body of at most kSharedFormMax bytes;
// false when the body is too large or does not parse.
bool readSharedForm(const httpserver::Request& r, httpserver::Values& out) {
  // The size is tested before the parse, so an oversized body costs no parsing; a body of exactly
  // kSharedFormMax bytes passes. On false, out keeps what it held.
  if (r.body.size() > kSharedFormMax) return false;
  auto form = r.PostForm();
  if (!form) return false;
  out = std::move(*form);
  return true;
}

// Cuts one prefix, at the start only: "qel: disk full" becomes "disk full", while a "qel: "
// further in stays.
std::string withoutQelPrefix(std::string text) {
  if (base::HasPrefix(text, "qel: ")) text.erase(0, 5);
  return text;
}

}  // namespace

std::string sharedByLabel(std::string_view login, std::string_view email) {
  if (!login.empty() && !email.empty()) return fmt::format("{} ({})", login, email);
  if (!login.empty()) return std::string(login);
  return std::string(email);
}

// The words ErrorMessage finds win over the fixed sentences, even for a missing sign-in; the last
// sentence covers whatever is left.
std::string sharedErrText(const base::Error& err) {
  std::string words = qel::ErrorMessage(err);
  if (!words.empty()) return words;
  if (err.Is(qel::ErrNotSignedIn)) return "Sign in first.";
  return "Couldn't reach the store. Shared agents need a connection to install; the ones you already have still run.";
}

// Gives back the trimmed candidate only when it is a path on this console. The fallback is
// returned unchecked, so callers must pass an address they built themselves.
std::string safeNext(std::string_view candidate, std::string_view fallback) {
  std::string c = base::TrimSpace(candidate);
  // "//host/x" names another host, and browsers read a backslash as a slash, so "/\host" would
  // lead there too.
  if (!base::HasPrefix(c, "/") || base::HasPrefix(c, "//") || c.find('\\') != std::string::npos) {
    return std::string(fallback);
  }
  // A browser drops tabs and line breaks from an address ("/\t/x" is
  // "//x") and reads other control characters its own way: none passes.
  // Nor does a "%" without two hex digits, which no address holds.
  for (size_t i = 0; i < c.size(); i++) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20
    // without the cast.
    unsigned char ch = static_cast<unsigned char>(c[i]);
    if (ch < 0x20 || ch == 0x7f) return std::string(fallback);
    // The length test comes first and keeps the two lookups inside the string: in "/a%4" the "%"
    // is at 2 and 2 + 2 >= 4, so the fallback is used; in "/a%41" the size is 5 and both digits
    // are read.
    if (ch == '%' && (i + 2 >= c.size() || !hexDigit(c[i + 1]) || !hexDigit(c[i + 2]))) return std::string(fallback);
  }
  auto u = httpclient::ParseURLReference(c);
  if (!u || !u->scheme.empty() || !u->host.empty() || u->has_user) return std::string(fallback);
  return c;
}

// The escaping keeps an id with a slash or "?" within one path segment, as the
// "/agents/{id}/trust" routes expect.
std::string trustAddress(std::string_view agentID) {
  return "/agents/" + httpclient::PathEscape(agentID) + "/trust";
}

std::string chatAddress(std::string_view agentID) { return "/agents/" + httpclient::PathEscape(agentID) + "/chat"; }

// Changes take precedence over the count. Removed {a, b} and Restored {c} give "Checked: access
// removed for a, b; access restored for c (install it again)."
std::string sharedRefreshMessage(const qel::SharedSyncReport& rep) {
  std::vector<std::string> parts;
  if (!rep.Removed.empty()) parts.push_back("access removed for " + base::Join(rep.Removed, ", "));
  if (!rep.Restored.empty()) parts.push_back("access restored for " + base::Join(rep.Restored, ", ") + " (install it again)");
  if (!parts.empty()) return "Checked: " + base::Join(parts, "; ") + ".";
  if (rep.Checked > 0) return "Checked: everything shared with you is still shared.";
  return "Checked: nothing installed from a share.";
}

// ---- the list, the check, the section ----

base::Result<std::vector<qel::SharedAgent>> Server::sharedWithMe(const base::Context& ctx, bool force) {
  if (deps.Session && !signedIn()) return base::Fail(qel::ErrNotSignedIn);
  // Held across the fetch as well: callers that arrive meanwhile wait and, unless forced, can use
  // the answer just stored. forgetSharedList relies on this too.
  std::lock_guard<std::mutex> lock(shared->mu);
  const base::SysTime now = clock();
  // A default time in at means that nothing usable is cached; forgetSharedList and syncSharedOnce
  // set it to bring about a new fetch.
  if (!force && shared->at != base::SysTime{}) {
    // Failures are cached as well, with a period of their own, so that a store that fails is not
    // asked again by each page that needs the list.
    auto fresh = shared->err ? kSharedErrorFreshFor : kSharedFreshFor;
    if (now - shared->at < fresh) {
      if (shared->err) return base::Fail(shared->err);
      return shared->list;
    }
  }
  auto [limited, cancelLimit] = base::WithTimeout(ctx, kSharedListTimeout);
  base::ScopedCancel done(cancelLimit);
  auto got = deps.SharedList(limited);
  shared->list = got ? *got : std::vector<qel::SharedAgent>{};
  shared->err = got ? base::Error() : got.error();
  // The clock is read again, so freshness counts from the end of the fetch and a slow one does not
  // use up part of the period.
  shared->at = clock();
  return got;
}

base::Result<qel::SharedSyncReport> Server::syncSharedOnce(const base::Context& ctx) {
  if (deps.Session && !signedIn()) return base::Fail(qel::ErrNotSignedIn);
  base::Result<qel::SharedSyncReport> rep;
  {
    // Shared with sharedInstall. The time limit starts after the lock is taken, so waiting for an
    // install does not use it up. The block ends before mu is taken, so the two locks are not held
    // together here.
    std::lock_guard<std::mutex> one(shared->syncMu);
    auto [limited, cancelLimit] = base::WithTimeout(ctx, kSharedSyncTimeout);
    base::ScopedCancel done(cancelLimit);
    rep = deps.SyncShared(limited);
  }
  if (!rep) return rep;
  std::lock_guard<std::mutex> lock(shared->mu);
  // A check may have changed what is shared, so the next sharedWithMe fetches again. A failed
  // check returned above and leaves the cache as it was.
  shared->at = base::SysTime{};
  return rep;
}

void Server::forgetSharedList() {
  // Waits for a fetch in flight, so that its answer (for the account that
  // asked) is dropped too.
  std::lock_guard<std::mutex> lock(shared->mu);
  shared->list.clear();
  shared->err = base::Error();
  shared->at = base::SysTime{};
}

void Server::StartBackground() {
  // A second call does nothing while the first thread has not been joined.
  if (background.joinable()) return;
  std::shared_ptr<sharedTimings> timing = sharedTiming;
  // The thread uses this, so the Server must stay alive until baseCtx has ended and the thread is
  // joined. The timings are held by their own shared pointer.
  background = std::thread([this, timing] {
    std::chrono::milliseconds delay = timing->first;
    // WaitFor is true once the base context has ended (Close).
    while (!baseCtx.WaitFor(delay)) {
      (void)syncSharedOnce(baseCtx);
      // Set after the check, so the interval runs from the end of one check to the start of the
      // next. A failed check, a missing sign-in included, just waits for the next round.
      delay = timing->interval;
    }
  });
}

sharedSection Server::buildSharedSection(const base::Context& ctx, const std::vector<qel::InstalledAgent>& installed) {
  sharedSection sec;
  if (deps.Session && !signedIn()) return sec;
  // The pointers lead into installed and are used only within this call. emplace keeps the first
  // install when two have the same id.
  std::map<std::string, const qel::InstalledAgent*> byID;
  bool anyShared = false;
  for (const auto& a : installed) {
    byID.emplace(a.Manifest.AgentID, &a);
    anyShared = anyShared || a.Manifest.IsShared();
  }
  auto list = sharedWithMe(ctx, false);
  if (!list) {
    // A refusal by the server sets Expired, any other failure Offline, so exactly one of them is
    // set.
    sec.Expired = list.error().Is(qel::ErrServerRefused);
    sec.Offline = !sec.Expired;
    // Without a list the section appears only if something installed came from a share; with one
    // it appears even when the list is empty.
    sec.Show = anyShared;
    return sec;
  }
  sec.Show = true;
  for (const auto& s : *list) {
    sharedAvail av;
    av.ID = s.AgentID;
    av.Ref = s.Ref;
    av.Name = s.Slug;
    av.SharedBy = sharedByLabel(s.OwnerLogin, s.OwnerEmail);
    av.Version = s.Version;
    if (auto it = byID.find(s.AgentID); it != byID.end()) {
      const qel::InstallManifest& m = it->second->Manifest;
      // Listed again although the install record still has the access removed: the agent is
      // offered for reinstall, and Installed and Update stay false.
      if (m.AccessRemoved) {
        av.Reinstall = true;
      } else {
        av.Installed = true;
        // Any difference counts, as versions are compared for equality and not for order.
        av.Update = m.Version != s.Version;
      }
    }
    sec.Available.push_back(std::move(av));
  }
  return sec;
}

// ---- the run guard ----

bool Server::guardShared(httpserver::ResponseWriter& w, httpserver::Request& r, const std::vector<std::string>& refs,
                         const std::string& next) {
  // The first ref that is blocked decides the answer. True means the response is already written
  // and the caller must write nothing more.
  for (const auto& ref : refs) {
    auto agent = deps.Resolve(ref);
    if (!agent) continue;  // the caller reports it
    auto block = agent->Manifest.RunBlock();
    if (block) continue;
    if (block.error().Is(qel::ErrAccessRemoved)) {
      // Only a page view gets the 403 page; another method is sent to next with a 303, which the
      // browser follows with a GET.
      if (r.method == "GET" || r.method == "HEAD") {
        blockedData d;
        d.meta.Title = pageTitle("access removed");
        d.meta.Active = "library";
        d.Agent = buildAgentRow(*agent);
        d.SharedBy = agent->Manifest.SharedByLabel();
        render(w, 403, "shared_blocked", [&](html::Builder& b) { return sharedBlockedView(b, d); });
      } else {
        httpserver::Redirect(w, r, next, 303);
      }
      return true;
    }
    if (block.error().Is(qel::ErrSharedNotAcknowledged)) {
      // next is escaped so that its own query stays whole: "/x?a=1&b=2" travels as one value,
      // which trustPage reads back.
      httpserver::Redirect(w, r, trustAddress(agent->Manifest.AgentID) + "?next=" + httpclient::QueryEscape(next), 303);
      return true;
    }
  }
  return false;
}

// ---- the routes ----

void Server::sharedRoutes(httpserver::Router& router) {
  // Turns a member function into a handler. The inner lambda copies this and h because the router
  // calls it after sharedRoutes has returned, when on is gone.
  auto on = [&](std::string_view pattern, void (Server::*h)(httpserver::ResponseWriter&, httpserver::Request&),
                size_t max_body = kSharedFormMax) {
    router.Handle(
        pattern, [this, h](httpserver::ResponseWriter& w, httpserver::Request& r) { (this->*h)(w, r); }, max_body);
  };
  on("POST /shared/install", &Server::sharedInstall);
  on("POST /shared/refresh", &Server::sharedRefresh);
  on("GET /agents/{id}/trust", &Server::trustPage);
  on("POST /agents/{id}/trust", &Server::trustAccept);
}

// The messages travel in the query, and the 303 ends a POST in a GET, so reloading the library
// does not repeat the action.
void Server::redirectLibrary(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& flash,
                             const std::string& flashErr) {
  httpserver::Values q;
  if (!flash.empty()) q.Set("flash", flashText(flash));
  if (!flashErr.empty()) q.Set("flasherr", flashText(flashErr));
  httpserver::Redirect(w, r, q.empty() ? std::string("/library") : "/library?" + q.Encode(), 303);
}

void Server::sharedInstall(httpserver::ResponseWriter& w, httpserver::Request& r) {
  httpserver::Values form;
  if (!readSharedForm(r, form)) return httpserver::Error(w, "bad form", 400);
  std::string id = base::TrimSpace(form.Get("agent_id"));
  // Forced, so a share withdrawn since the last fetch is noticed. The form supplies only an id to
  // look up; what gets installed is the store's own entry.
  auto list = sharedWithMe(r.ctx, true);
  if (!list) return redirectLibrary(w, r, "", sharedErrText(list.error()));
  // Points into *list, which must stay unchanged until InstallShared has returned.
  const qel::SharedAgent* found = nullptr;
  for (const auto& s : *list) {
    if (s.AgentID == id) {
      found = &s;
      break;
    }
  }
  if (!found) return redirectLibrary(w, r, "", "That agent isn't shared with you (anymore).");
  // An install rewrites the install record that the access check rewrites
  // too: one of them at a time, and one install at a time.
  auto res = [&] {
    std::lock_guard<std::mutex> one(shared->syncMu);
    return deps.InstallShared(r.ctx, *found);
  }();
  if (!res) return redirectLibrary(w, r, "", sharedErrText(res.error()));
  std::string by = res->Manifest.SharedByLabel();
  redirectLibrary(w, r,
                  fmt::format("{} {} {}. It was shared with you by {}; you will see a short notice before its first run.",
                              res->Upgraded ? "Updated" : "Installed", res->Manifest.Ref, res->Manifest.Version,
                              by.empty() ? "someone" : by),
                  "");
}

// syncSharedOnce marks the cached list stale and the forced fetch fills it again, so the library
// page that follows can use it. The message rests on the check alone, whether or not that fetch
// succeeds.
void Server::sharedRefresh(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto rep = syncSharedOnce(r.ctx);
  if (!rep) return redirectLibrary(w, r, "", sharedErrText(rep.error()));
  (void)sharedWithMe(r.ctx, true);
  redirectLibrary(w, r, sharedRefreshMessage(*rep), "");
}

void Server::trustPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto agent = deps.Resolve(r.PathValue("id"));
  if (!agent) return httpserver::NotFound(w);
  const std::string chat = chatAddress(agent->Manifest.AgentID);
  std::string next = safeNext(r.Query().Get("next"), chat);
  // Nothing to acknowledge, for instance when an old link is opened again: the visitor goes
  // straight on to next.
  if (!agent->Manifest.NeedsAcknowledgement()) return httpserver::Redirect(w, r, next, 303);
  trustData d;
  d.meta.Title = pageTitle("shared agent");
  d.meta.Active = "library";
  d.Agent = buildAgentRow(*agent);
  d.SharedBy = agent->Manifest.SharedByLabel();
  d.Next = next;
  render(w, 200, "shared_trust", [&](html::Builder& b) { return sharedTrustView(b, d); });
}

void Server::trustAccept(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto agent = deps.Resolve(r.PathValue("id"));
  if (!agent) return httpserver::NotFound(w);
  httpserver::Values form;
  if (!readSharedForm(r, form)) return httpserver::Error(w, "bad form", 400);
  const std::string chat = chatAddress(agent->Manifest.AgentID);
  // Nothing is recorded while the access is removed, and the form's next is ignored in favour of
  // the chat address.
  if (agent->Manifest.AccessRemoved) return httpserver::Redirect(w, r, chat, 303);
  // By id: the folder name is unique, a reference need not be.
  if (auto st = deps.Acknowledge(agent->Manifest.AgentID); !st) {
    return redirectLibrary(w, r, "", "Couldn't record that: " + withoutQelPrefix(st.error().message()));
  }
  // next is checked again although trustPage did so, because it has been through the browser and
  // any form can post here.
  httpserver::Redirect(w, r, safeNext(form.Get("next"), chat), 303);
}

}  // namespace qelconsole
