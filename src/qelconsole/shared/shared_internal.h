// What the files of agents shared with the user share among themselves
// (shared.cc, shared_view.cc): the shared-list cache and its timings, the
// trust and blocked pages' records, and the plain helpers of their
// handlers. What the other groups call (guardShared, the library page's
// "Shared with me" section) is in shared.h.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "html/html.h"
#include "qel/library/library.h"
#include "qel/library/shared.h"
#include "qel/store/store_records.h"
#include "qelconsole/core/http/body_limits.h"
#include "qelconsole/core/view/agent_row.h"
#include "qelconsole/core/view/render.h"
#include "qelconsole/shared/shared.h"

namespace qelconsole {

// The shared-with-me list as last fetched. `mu` is held for the whole of a
// fetch, so concurrent readers wait for one store call.
struct sharedCache {
  std::mutex mu;
  std::vector<qel::SharedAgent> list;
  base::Error err;   // of the last fetch; empty on success
  base::SysTime at;  // when the last fetch finished; the epoch forces a fetch
  // The account it was fetched for (its store and token): another
  // process's sign-in as someone else makes it no one's.
  std::string account;
  // Held across a whole access check and a whole shared install, so the
  // background check, "Check for changes" and installs never rewrite
  // install records at once.
  std::mutex syncMu;
};

// How often the background access check runs: first after `first`, then
// `interval` after each check ends.
struct sharedTimings {
  std::chrono::milliseconds first{10000};
  std::chrono::milliseconds interval{std::chrono::hours(3)};
};

// A fresh list lives this long, a failed fetch less.
inline constexpr std::chrono::seconds kSharedFreshFor{60};
inline constexpr std::chrono::seconds kSharedErrorFreshFor{15};
// The store calls' limits.
inline constexpr std::chrono::seconds kSharedListTimeout{6};
inline constexpr std::chrono::seconds kSharedSyncTimeout{20};
// The largest form body of the shared routes.
inline constexpr size_t kSharedFormMax = kSmallFormBody;

struct trustData {
  pageMeta meta;
  agentRow Agent;
  std::string SharedBy;
  std::string Next;
};

struct blockedData {
  pageMeta meta;
  agentRow Agent;
  std::string SharedBy;
};

// The sharer label of a store listing: "login (e-mail)", else whichever is
// known.
std::string sharedByLabel(std::string_view login, std::string_view email);
// The words shown for a failed shared-agent call: the store's own, else
// "Sign in first." for the not-signed-in error, else the connection text.
std::string sharedErrText(const base::Error& err);
// `candidate` trimmed when it is a local address of the console (one "/"
// first, no "//", no backslash, no control character, only well-formed
// escapes, no scheme, no host); otherwise `fallback`.
std::string safeNext(std::string_view candidate, std::string_view fallback);
// "/agents/<id>/trust" and "/agents/<id>/chat", the id escaped as one
// path segment.
std::string trustAddress(std::string_view agentID);
std::string chatAddress(std::string_view agentID);
// The message of "Check for changes" for one access check.
std::string sharedRefreshMessage(const qel::SharedSyncReport& rep);

base::Status sharedTrustView(html::Builder& b, const trustData& d);
base::Status sharedBlockedView(html::Builder& b, const blockedData& d);

}  // namespace qelconsole
