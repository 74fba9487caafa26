// Agents shared with the user: the cached list, the background access
// check, the library section, the run guard and the four shared routes.
#include "qel/library/shared.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "httpclient/url.h"
#include "httpclient/urlref.h"
#include "httpserver/router.h"
#include "qel/store/store_client.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/http/forms.h"
#include "qelconsole/core/http/http.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/shared/shared.h"
#include "qelconsole/shared/shared_internal.h"

namespace qelconsole {

namespace {

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first value of `key` in a form body of at most kSharedFormMax bytes;
// false when the body is too large or does not parse.
bool readSharedForm(const httpserver::Request& r, httpserver::Values& out) {
  if (r.body.size() > kSharedFormMax) return false;
  auto form = r.PostForm();
  if (!form) return false;
  out = std::move(*form);
  return true;
}

}  // namespace

std::string sharedByLabel(std::string_view login, std::string_view email) {
  if (!login.empty() && !email.empty()) return fmt::format("{} ({})", login, email);
  if (!login.empty()) return std::string(login);
  return std::string(email);
}

std::string sharedErrText(const base::Error& err) {
  std::string words = qel::ErrorMessage(err);
  if (!words.empty()) return words;
  if (err.Is(qel::ErrNotSignedIn)) return "Sign in first.";
  return "Couldn't reach the store. Shared agents need a connection to install; the ones you already have still run.";
}

std::string safeNext(std::string_view candidate, std::string_view fallback) {
  std::string c = base::TrimSpace(candidate);
  if (!base::HasPrefix(c, "/") || base::HasPrefix(c, "//") || c.find('\\') != std::string::npos) {
    return std::string(fallback);
  }
  // A browser drops tabs and line breaks from an address ("/\t/x" is
  // "//x") and reads other control characters its own way: none passes.
  // Nor does a "%" without two hex digits, which no address holds.
  for (size_t i = 0; i < c.size(); i++) {
    unsigned char ch = static_cast<unsigned char>(c[i]);
    if (ch < 0x20 || ch == 0x7f) return std::string(fallback);
    if (ch == '%' && (i + 2 >= c.size() || !hexDigit(c[i + 1]) || !hexDigit(c[i + 2]))) return std::string(fallback);
  }
  auto u = httpclient::ParseURLReference(c);
  if (!u || !u->scheme.empty() || !u->host.empty() || u->has_user) return std::string(fallback);
  return c;
}

std::string trustAddress(std::string_view agentID) { return "/agents/" + httpclient::PathEscape(agentID) + "/trust"; }

std::string chatAddress(std::string_view agentID) { return "/agents/" + httpclient::PathEscape(agentID) + "/chat"; }

std::string sharedRefreshMessage(const qel::SharedSyncReport& rep) {
  std::vector<std::string> parts;
  if (!rep.Removed.empty()) parts.push_back("access removed for " + base::Join(rep.Removed, ", "));
  if (!rep.Restored.empty())
    parts.push_back("access restored for " + base::Join(rep.Restored, ", ") + " (install it again)");
  if (!parts.empty()) return "Checked: " + base::Join(parts, "; ") + ".";
  if (rep.Checked > 0) return "Checked: everything shared with you is still shared.";
  return "Checked: nothing installed from a share.";
}

// ---- the list, the check, the section ----

namespace {

// The account the saved sign-in names now, as the shared list's key.
std::string currentAccount(const std::shared_ptr<Runtime>& rt) {
  if (!rt->accountDeps->Session) return "";
  qel::Config c = rt->accountDeps->Session();
  return c.ServerURL() + "\n" + c.Token;
}

// sharedWithMe for a caller that has found the account signed in.
base::Result<std::vector<qel::SharedAgent>> signedInSharedList(const std::shared_ptr<Runtime>& rt,
                                                               const base::Context& ctx, bool force) {
  std::lock_guard<std::mutex> lock(rt->shared->mu);
  const base::SysTime now = rt->clock();
  std::string account = currentAccount(rt);
  if (!force && rt->shared->at != base::SysTime{} && rt->shared->account == account) {
    auto fresh = rt->shared->err ? kSharedErrorFreshFor : kSharedFreshFor;
    if (now - rt->shared->at < fresh) {
      if (rt->shared->err) return base::Fail(rt->shared->err);
      return rt->shared->list;
    }
  }
  auto [limited, cancelLimit] = base::WithTimeout(ctx, kSharedListTimeout);
  base::ScopedCancel done(cancelLimit);
  auto got = rt->storeDeps->SharedList(limited);
  rt->shared->list = got ? *got : std::vector<qel::SharedAgent>{};
  rt->shared->err = got ? base::Error() : got.error();
  rt->shared->at = rt->clock();
  rt->shared->account = std::move(account);
  return got;
}

}  // namespace

base::Result<std::vector<qel::SharedAgent>> sharedWithMe(const std::shared_ptr<Runtime>& rt, const base::Context& ctx,
                                                         bool force) {
  if (rt->accountDeps->Session && !signedIn(rt)) return base::Fail(qel::ErrNotSignedIn);
  return signedInSharedList(rt, ctx, force);
}

base::Result<qel::SharedSyncReport> syncSharedOnce(const std::shared_ptr<Runtime>& rt, const base::Context& ctx) {
  if (rt->accountDeps->Session && !signedIn(rt)) return base::Fail(qel::ErrNotSignedIn);
  base::Result<qel::SharedSyncReport> rep;
  {
    std::lock_guard<std::mutex> one(rt->shared->syncMu);
    auto [limited, cancelLimit] = base::WithTimeout(ctx, kSharedSyncTimeout);
    base::ScopedCancel done(cancelLimit);
    rep = rt->storeDeps->SyncShared(limited);
  }
  if (!rep) return rep;
  std::lock_guard<std::mutex> lock(rt->shared->mu);
  rt->shared->at = base::SysTime{};
  return rep;
}

void forgetSharedList(const std::shared_ptr<Runtime>& rt) {
  // Waits for a fetch in flight, so that its answer (for the account that
  // asked) is dropped too.
  std::lock_guard<std::mutex> lock(rt->shared->mu);
  rt->shared->list.clear();
  rt->shared->err = base::Error();
  rt->shared->at = base::SysTime{};
  rt->shared->account.clear();
}

std::shared_ptr<sharedCache> newSharedCache() { return std::make_shared<sharedCache>(); }
std::shared_ptr<sharedTimings> newSharedTimings() { return std::make_shared<sharedTimings>(); }

void startSharedCheck(const std::shared_ptr<Runtime>& rt) {
  if (rt->sharedCheckStarted.exchange(true)) return;
  std::shared_ptr<sharedTimings> timing = rt->sharedTiming;
  // A task of the console: it holds the runtime until it ends with the
  // group's context, and shutdown joins it before letting the runtime go.
  bool started = rt->tasks->Spawn([rt, timing](const base::Context& ctx) {
    std::chrono::milliseconds delay = timing->first;
    // WaitFor is true once the context has ended (Close).
    while (!ctx.WaitFor(delay)) {
      (void)syncSharedOnce(rt, ctx);
      delay = timing->interval;
    }
  });
  if (!started) rt->sharedCheckStarted = false;
}

sharedSection buildSharedSection(const std::shared_ptr<Runtime>& rt, const base::Context& ctx,
                                 const std::vector<qel::InstalledAgent>& installed) {
  sharedSection sec;
  if (rt->accountDeps->Session && !signedIn(rt)) return sec;
  auto list = signedInSharedList(rt, ctx, false);
  if (!list) {
    sec.Expired = list.error().Is(qel::ErrServerRefused);
    sec.Offline = !sec.Expired;
    sec.Show = std::any_of(installed.begin(), installed.end(),
                           [](const qel::InstalledAgent& a) { return a.Manifest.IsShared(); });
    return sec;
  }
  sec.Show = true;
  // The installs of the listed agents (the first with each id), found in
  // one pass over a library that may hold many more.
  std::unordered_set<std::string_view> listed;
  for (const auto& s : *list) listed.insert(s.AgentID);
  std::unordered_map<std::string_view, const qel::InstalledAgent*> byID;
  if (!listed.empty()) {
    for (const auto& a : installed) {
      if (listed.contains(a.Manifest.AgentID)) byID.emplace(a.Manifest.AgentID, &a);
    }
  }
  for (const auto& s : *list) {
    sharedAvail av;
    av.ID = s.AgentID;
    av.Ref = s.Ref;
    av.Name = s.Slug;
    av.SharedBy = sharedByLabel(s.OwnerLogin, s.OwnerEmail);
    av.Version = s.Version;
    if (auto it = byID.find(s.AgentID); it != byID.end()) {
      const qel::InstallManifest& m = it->second->Manifest;
      if (m.AccessRemoved) {
        av.Reinstall = true;
      } else {
        av.Installed = true;
        av.Update = m.Version != s.Version;
      }
    }
    sec.Available.push_back(std::move(av));
  }
  return sec;
}

// ---- the run guard ----

bool guardShared(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r,
                 const std::vector<std::string>& refs, const std::string& next) {
  for (const auto& ref : refs) {
    auto agent = rt->runDeps->Resolve(ref);
    if (!agent) continue;  // the caller reports it
    auto block = agent->Manifest.RunBlock();
    if (block) continue;
    if (block.error().Is(qel::ErrAccessRemoved)) {
      if (r.method == "GET" || r.method == "HEAD") {
        blockedData d;
        startPage(d, pageTitle("access removed"), "library");
        d.Agent = buildAgentRow(*agent);
        d.SharedBy = agent->Manifest.SharedByLabel();
        render(w, 403, "shared_blocked", [&](html::Builder& b) { return sharedBlockedView(b, d); });
      } else {
        httpserver::Redirect(w, r, next, 303);
      }
      return true;
    }
    if (block.error().Is(qel::ErrSharedNotAcknowledged)) {
      httpserver::Redirect(w, r, trustAddress(agent->Manifest.AgentID) + "?next=" + httpclient::QueryEscape(next), 303);
      return true;
    }
  }
  return false;
}

void shared::install(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  httpserver::Values form;
  if (!readSharedForm(r, form)) return badForm(w);
  std::string id = base::TrimSpace(form.Get("agent_id"));
  auto list = sharedWithMe(rt, r.ctx, true);
  if (!list) return redirectWithFlash(w, r, "/library", "", sharedErrText(list.error()));
  const qel::SharedAgent* found = nullptr;
  for (const auto& s : *list) {
    if (s.AgentID == id) {
      found = &s;
      break;
    }
  }
  if (!found) return redirectWithFlash(w, r, "/library", "", "That agent isn't shared with you (anymore).");
  // An install rewrites the install record that the access check rewrites
  // too: one of them at a time, and one install at a time.
  auto res = [&] {
    std::lock_guard<std::mutex> one(rt->shared->syncMu);
    return rt->storeDeps->InstallShared(r.ctx, *found);
  }();
  if (!res) return redirectWithFlash(w, r, "/library", "", sharedErrText(res.error()));
  std::string by = res->Manifest.SharedByLabel();
  redirectWithFlash(
      w, r, "/library",
      fmt::format("{} {} {}. It was shared with you by {}; you will see a short notice before its first run.",
                  res->Upgraded ? "Updated" : "Installed", res->Manifest.Ref, res->Manifest.Version,
                  by.empty() ? "someone" : by),
      "");
}

void shared::refresh(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto rep = syncSharedOnce(rt, r.ctx);
  if (!rep) return redirectWithFlash(w, r, "/library", "", sharedErrText(rep.error()));
  (void)sharedWithMe(rt, r.ctx, true);
  redirectWithFlash(w, r, "/library", sharedRefreshMessage(*rep), "");
}

void shared::trustPage(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto agent = rt->runDeps->Resolve(r.PathValue("id"));
  if (!agent) return httpserver::NotFound(w);
  const std::string chat = chatAddress(agent->Manifest.AgentID);
  std::string next = safeNext(r.Query().Get("next"), chat);
  if (!agent->Manifest.NeedsAcknowledgement()) return httpserver::Redirect(w, r, next, 303);
  trustData d;
  startPage(d, pageTitle("shared agent"), "library");
  d.Agent = buildAgentRow(*agent);
  d.SharedBy = agent->Manifest.SharedByLabel();
  d.Next = next;
  render(w, 200, "shared_trust", [&](html::Builder& b) { return sharedTrustView(b, d); });
}

void shared::trustAccept(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto agent = rt->runDeps->Resolve(r.PathValue("id"));
  if (!agent) return httpserver::NotFound(w);
  httpserver::Values form;
  if (!readSharedForm(r, form)) return badForm(w);
  const std::string chat = chatAddress(agent->Manifest.AgentID);
  if (agent->Manifest.AccessRemoved) return httpserver::Redirect(w, r, chat, 303);
  // By id: the folder name is unique, a reference need not be.
  if (auto st = rt->storeDeps->Acknowledge(agent->Manifest.AgentID); !st) {
    return redirectWithFlash(w, r, "/library", "", "Couldn't record that: " + withoutQel(st.error()));
  }
  httpserver::Redirect(w, r, safeNext(form.Get("next"), chat), 303);
}

}  // namespace qelconsole
