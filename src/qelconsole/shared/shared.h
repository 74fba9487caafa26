// Agents shared with the user (shared.cc, shared_view.cc).
//
// For the pages that show or run an agent: call guardShared with the
// references about to be shown or run before anything else; when it
// returns true it has answered the request (the trust page redirect, the
// blocked page, or a redirect back) and the handler stops.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qel/library/library.h"
#include "qel/library/shared.h"
#include "qelconsole/core/runtime.h"

namespace html {
class Builder;
}

namespace qelconsole {

namespace shared {
void install(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void refresh(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void trustPage(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
void trustAccept(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r);
}  // namespace shared

// For the pages that show or run agents: true when it has answered the
// request (the caller stops): the blocked page (GET) or a 303 to `next`
// (other methods) for an agent whose access was removed, a 303 to the
// trust page for one whose notice is pending. References that do not
// resolve are passed over.
bool guardShared(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r,
                 const std::vector<std::string>& refs, const std::string& next);
// One agent shared with the user, as the section shows it.
struct sharedAvail {
  std::string ID;
  std::string Ref;
  std::string Name;      // the store's slug
  std::string SharedBy;  // "login (e-mail)", or whichever is known
  std::string Version;
  bool Installed = false;
  bool Update = false;
  bool Reinstall = false;
};

// The library page's "Shared with me" section.
struct sharedSection {
  bool Show = false;     // a shared install exists, or the list loaded
  bool Offline = false;  // the list failed for a reason other than a refused sign-in
  bool Expired = false;  // the store refused the sign-in
  std::vector<sharedAvail> Available;
};

// The section inside the library page; writes nothing unless s.Show.
void sharedSectionView(html::Builder& b, const sharedSection& s);
// The section's record.
sharedSection buildSharedSection(const std::shared_ptr<Runtime>& rt, const base::Context& ctx,
                                 const std::vector<qel::InstalledAgent>& installed);
// The shared-with-me list, from the cache unless stale or `force`.
base::Result<std::vector<qel::SharedAgent>> sharedWithMe(const std::shared_ptr<Runtime>& rt, const base::Context& ctx,
                                                         bool force);
// One access check: the list fetched afresh and the install records
// brought in line with it.
base::Result<qel::SharedSyncReport> syncSharedOnce(const std::shared_ptr<Runtime>& rt, const base::Context& ctx);
// Empties the shared-with-me cache, so the next library page asks the
// store for the list of whoever is signed in now (sign-in, sign-out).
void forgetSharedList(const std::shared_ptr<Runtime>& rt);

// Starts the background access check (a task of the console): first
// after the timings' first delay, then their interval after each check,
// until the base context ends.
void startSharedCheck(const std::shared_ptr<Runtime>& rt);

struct sharedCache;
struct sharedTimings;
std::shared_ptr<sharedCache> newSharedCache();
std::shared_ptr<sharedTimings> newSharedTimings();

}  // namespace qelconsole
