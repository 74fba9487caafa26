// Studio in the console: the records of the Studio pages, the account
// state they share, and the small rules behind the form posts. The
// handlers are free functions of studio.h (studio.cc, studio_edit.cc,
// studio_share.cc); the views are studio_view.cc, studio_edit_view.cc and
// studio_share_view.cc.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "httpserver/form.h"
#include "httpserver/httpserver.h"
#include "qel/store/store_records.h"
#include "qel/studio/studio.h"
#include "qelconsole/core/view/render.h"

namespace agentspec {
struct InputSpec;
}

namespace qelconsole {

// The signed-in store account as Studio sees it. For "expired" and
// "offline" every other field is empty.
struct studioAccount {
  std::string State;  // "ok", "expired", "offline"; empty before the first fetch
  bool Linked = false;
  bool CanList = false;
  std::string Email;
  std::string GitHub;

  bool OK() const { return State == "ok"; }
  bool Expired() const { return State == "expired"; }
  bool Offline() const { return State == "offline"; }
};

// The account state of the last fetch. `mu` is held across the store call,
// so concurrent pages share one fetch.
struct meCache {
  std::mutex mu;
  studioAccount acc;
  base::SysTime at{};  // the zero time forces a fetch
  // The clock the time to live is measured with (tests set a fake one).
  std::function<base::SysTime()> now = [] { return std::chrono::system_clock::now(); };
};

// The projects whose push is under way, by folder: a second push of the
// same folder is refused until the first has answered.
struct pushGuard {
  std::mutex mu;
  std::set<std::string> dirs;
};

// A pushed agent as Studio shows it.
struct studioRemote {
  std::string ID;
  std::string Ref;
  std::string Version;
  std::string Visibility;  // the store's word, "shared" or "public"
  bool Private = false;    // privateVisibility(Visibility)
};

// One project tile.
struct studioRow {
  std::string Slug;
  std::string Name;  // agent.yaml's name, or the slug
  std::string Version;
  std::string Description;
  std::string Problem;
  bool External = false;
  std::string Dir;
  std::optional<studioRemote> Pushed;
};

struct studioData {
  pageMeta meta;
  std::string Flash, FlashErr;
  studioAccount Acct;
  bool NeedGitHub = false;
  std::vector<studioRow> Projects;
  std::vector<studioRemote> Elsewhere;
  std::string Root;
  std::string Connect;  // the one-time website link, when the browser could not be opened
};

struct studioFileView {
  std::string Name;
  bool Current = false;
};

struct studioSecret {
  std::string Name;
  std::string Desc;
};

struct studioEditData {
  pageMeta meta;
  std::string Flash, FlashErr;
  studioAccount Acct;
  studioRow Project;
  std::vector<studioFileView> Files;
  std::string File;
  std::string Body;
  bool CanDel = false;
  bool Ready = false;
  std::string Problem;
  std::string Summary;
  std::vector<studioSecret> Secrets;
  std::optional<studioRemote> Pushed;
  bool OfflineP = false;
};

struct studioShareData {
  pageMeta meta;
  std::string Flash, FlashErr;
  studioAccount Acct;
  studioRemote Agent;
  std::vector<qel::Grant> Grants;
  int64_t Max = 0;
  int64_t Count = 0;
  bool CanList = false;
};

// The account state a fetch gives: the store's answer, or "expired" for a
// refused session or nobody signed in, "offline" for any other failure.
studioAccount accountFrom(const base::Result<qel::Me>& me);
// The cached state when fresh (60 s after "ok", 10 s after a failure, never
// when `refresh`), else `fetch` under the cache's lock.
studioAccount cachedAccount(meCache& cache, bool refresh, const std::function<base::Result<qel::Me>()>& fetch);
// Makes the next account read fetch again.
void staleAccount(meCache& cache);

// "shared" and the store's "private" both keep an agent off the public
// store; anything else (an empty word included) counts as public.
bool privateVisibility(std::string_view v);
studioRemote remoteView(const qel::Agent& a);
studioRow rowOf(const qel::StudioProject& p);
// "/studio/" + the slug escaped as a path segment.
std::string projectPath(std::string_view slug);
// "/studio/share/" + the id escaped as a path segment.
std::string sharePath(std::string_view id);
std::string nonEmpty(std::string_view text, std::string_view fallback);
// The text without a leading `prefix`.
std::string cutPrefix(std::string_view text, std::string_view prefix);

// An input that carries a credential: type "api_secret", "llm_credential"
// or "db_connection".
bool secretInput(const agentspec::InputSpec& in);
bool contains(const std::vector<std::string>& names, std::string_view name);
// "studio:" + slug.
std::string studioChatKey(std::string_view slug);
// The file a new-module name stands for: a bare module name (1 to 60
// letters, digits, "_" or "-", starting with a letter or digit) gets
// ".py"; anything else stays as typed.
std::string moduleFileName(std::string_view typed);
// The addresses of a typed list: split at runs of white space, commas and
// semicolons, each trimmed, empty pieces dropped.
std::vector<std::string> splitEmails(std::string_view typed);

// The test run's credentials: the vault's values of the credential inputs,
// then the run environment's variables not present yet, then the typed
// values (trimmed; an empty one changes nothing). `missing` is the first
// required input left without a value, or empty.
struct credentialPlan {
  std::map<std::string, std::string> vars;
  std::string missing;
};
credentialPlan planCredentials(const std::vector<agentspec::InputSpec>& inputs,
                               const base::Result<std::map<std::string, std::string>>& vault,
                               const base::Result<std::map<std::string, std::string>>& runEnv,
                               const std::function<std::string(const std::string& name)>& typed);

// The values of a posted form (urlencoded or multipart), refused when the
// request is larger than `limit` bytes or does not parse.
base::Result<httpserver::Values> studioForm(httpserver::Request& r, size_t limit);
// The limits studioForm is given: the small forms (the console's
// kSmallFormBody), a module's text or a test input, a list of addresses.
inline constexpr size_t kSmallForm = 16384;
inline constexpr size_t kLargeForm = 262144;
inline constexpr size_t kAddressForm = 65536;

// The views.
base::Status studioView(html::Builder& b, const studioData& d);
base::Status studioEditView(html::Builder& b, const studioEditData& d);
base::Status studioShareView(html::Builder& b, const studioShareData& d);

struct Runtime;
// The account state, from the cache unless stale or `refresh`; never fails.
studioAccount account(const std::shared_ptr<Runtime>& rt, const httpserver::Request& r, bool refresh);
// The project of the path value "slug"; when empty, the 404 or 500 has
// been written.
std::optional<qel::StudioProject> project(httpserver::ResponseWriter& w, const httpserver::Request& r);
// The caller's own pushed agent of the path value "id"; when empty, the
// answer has been written.
struct ownedAgent;
std::optional<ownedAgent> ownedRemote(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w,
                                      const httpserver::Request& r);

}  // namespace qelconsole
