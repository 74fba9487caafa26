// What every Studio page shares: the account state and its cache, the
// flash redirect, the project lookup and the small rules of the forms.
#include <re2/re2.h>

#include "agentspec/agentspec.h"
#include "base/text.h"
#include "httpclient/url.h"
#include "httpserver/form.h"
#include "qel/home/config.h"
#include "qel/store/store_client.h"
#include "qelconsole/core/http/body_limits.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/studio/studio.h"
#include "qelconsole/studio/studio_internal.h"

namespace qelconsole {

namespace {

// How long a fetched account state is reused.
constexpr std::chrono::seconds kAccountOKTTL{60};
// A failure is kept for a shorter time, so a store that comes back is noticed within about 10
// seconds, while page loads during an outage do not each wait for a fetch of up to 6 seconds.
constexpr std::chrono::seconds kAccountFailTTL{10};
// The bound of one account fetch.
constexpr std::chrono::seconds kAccountFetchLimit{6};

// Accepts 1 to 60 characters starting with a letter or digit. A dot or slash never matches, so
// "helpers" passes while "helpers.py" and "a/b" do not. The pattern is compiled once, on first
// use.
const RE2& moduleNamePattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_-]{0,59}$");
  return re;
}

const RE2& emailSplitPattern() {
  static const RE2 re("[\\s,;]+");
  return re;
}

}  // namespace

studioAccount accountFrom(const base::Result<qel::Me>& me) {
  studioAccount a;
  if (!me) {
    const base::Error& err = me.error();
    // A refusal by the server or a missing sign-in means the user has to sign in again; any other
    // error is taken as the store being out of reach.
    a.State = err.Is(qel::ErrServerRefused) || err.Is(qel::ErrNotSignedIn) ? "expired" : "offline";
    return a;
  }
  a.State = "ok";
  a.GitHub = me->GitHub();
  // Either sign is enough: the developer flag, or a GitHub name on the account.
  a.Linked = me->IsDeveloper || !a.GitHub.empty();
  a.CanList = me->CanListPublicly;
  a.Email = me->Email;
  return a;
}

// The lock is held during the fetch, so callers arriving together wait and then share one result,
// except that each refresh fetches anew. The fetch must not come back to this cache, as the mutex
// is not recursive. A good state fetched at second 0 is reused at second 59 and fetched again at
// second 60.
studioAccount cachedAccount(meCache& cache, bool refresh, const std::function<base::Result<qel::Me>()>& fetch) {
  std::lock_guard<std::mutex> lock(cache.mu);
  base::SysTime now = cache.now();
  if (!refresh && !cache.acc.State.empty() && cache.at != base::SysTime{}) {
    auto ttl = cache.acc.OK() ? kAccountOKTTL : kAccountFailTTL;
    if (now - cache.at < ttl) return cache.acc;
  }
  cache.acc = accountFrom(fetch());
  // The clock is read again after the fetch, so a slow one does not use up its own lifetime: a
  // failure that took 6 seconds would otherwise be kept for only 4 of its 10.
  cache.at = cache.now();
  return cache.acc;
}

void staleAccount(meCache& cache) {
  std::lock_guard<std::mutex> lock(cache.mu);
  // The zero time counts as never fetched, so the next lookup asks the store whatever the age of
  // the stored state.
  cache.at = base::SysTime{};
}

studioAccount account(const std::shared_ptr<Runtime>& rt, const httpserver::Request& r, bool refresh) {
  return cachedAccount(*rt->me, refresh, [&] {
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kAccountFetchLimit);
    auto res = rt->storeDeps->Me(ctx);
    cancel();
    return res;
  });
}

// An empty result means the error reply is already written: 404 for an unknown slug, 500 for any
// other failure. Callers must return at once.
std::optional<qel::StudioProject> project(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto p = qel::ResolveStudioProject(r.PathValue("slug"));
  if (p) return std::move(*p);
  if (p.error().Is(qel::ErrNoSuchStudioProject)) {
    httpserver::NotFound(w);
  } else {
    httpserver::Error(w, "could not read Studio", 500);
  }
  return std::nullopt;
}

bool privateVisibility(std::string_view v) { return v == "shared" || v == "private"; }

studioRemote remoteView(const qel::Agent& a) {
  return studioRemote{a.AgentID, a.Ref, a.Version, a.Visibility, privateVisibility(a.Visibility)};
}

studioRow rowOf(const qel::StudioProject& p) {
  studioRow row;
  row.Slug = p.Slug;
  row.Name = p.Name.empty() ? p.Slug : p.Name;
  row.Version = p.Version;
  row.Description = p.Description;
  row.Problem = p.Problem;
  row.External = p.External;
  row.Dir = p.Dir;
  return row;
}

std::string projectPath(std::string_view slug) { return "/studio/" + httpclient::PathEscape(slug); }
std::string sharePath(std::string_view id) { return "/studio/share/" + httpclient::PathEscape(id); }

std::string nonEmpty(std::string_view text, std::string_view fallback) {
  return std::string(text.empty() ? fallback : text);
}

std::string cutPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

bool secretInput(const agentspec::InputSpec& in) {
  return in.Type == "api_secret" || in.Type == "llm_credential" || in.Type == "db_connection";
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

std::string studioChatKey(std::string_view slug) { return "studio:" + std::string(slug); }

// "helpers" becomes "helpers.py". Anything that does not match the pattern, such as "helpers.py"
// or "a/b", comes back trimmed but otherwise unchanged, so the caller still has to check the name.
std::string moduleFileName(std::string_view typed) {
  std::string name = base::TrimSpace(typed);
  if (RE2::FullMatch(name, moduleNamePattern())) name += ".py";
  return name;
}

std::vector<std::string> splitEmails(std::string_view typed) {
  std::string marked(typed);
  // RE2 has no split: turn each run of separators into one NUL and split there.
  RE2::GlobalReplace(&marked, emailSplitPattern(), std::string_view("\0", 1));
  std::vector<std::string> out;
  // The length 1 is spelled out because a string_view made from "\0" alone would be empty.
  for (const std::string& piece : base::Split(marked, std::string_view("\0", 1))) {
    std::string t = base::TrimSpace(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// A typed value wins over the vault, and the vault over the run environment: with "a" in the vault
// and "b" in the environment, a blank box gives "a" and a typed "c" gives "c". A source that
// failed adds nothing, so its error shows up at most as a missing input.
credentialPlan planCredentials(const std::vector<agentspec::InputSpec>& inputs,
                               const base::Result<std::map<std::string, std::string>>& vault,
                               const base::Result<std::map<std::string, std::string>>& runEnv,
                               const std::function<std::string(const std::string& name)>& typed) {
  credentialPlan plan;
  if (vault) plan.vars = *vault;
  if (runEnv) {
    // Here emplace leaves an existing key alone, which is what lets the vault's value stand.
    for (const auto& [k, v] : *runEnv) plan.vars.emplace(k, v);
  }
  for (const auto& in : inputs) {
    if (!secretInput(in)) continue;
    std::string value = base::TrimSpace(typed(in.Name));
    if (!value.empty()) {
      // Only the first required secret without a value is recorded, in the order of the inputs. A
      // key that is present with an empty value counts as given.
      plan.vars[in.Name] = std::move(value);
    } else if (in.Required && !plan.vars.contains(in.Name) && plan.missing.empty()) {
      plan.missing = in.Name;
    }
  }
  return plan;
}

static_assert(kSmallForm == kSmallFormBody, "Studio's small forms have the console's small-form limit");

base::Result<httpserver::Values> studioForm(httpserver::Request& r, size_t limit) {
  // The route leaves the body to this reader (a multipart body is only
  // bounded here and read below).
  if (r.read_body && r.read_body(limit) != httpserver::BodyResult::kOK) {
    return base::Fail(base::Error::New("the form is too large"));
  }
  // The declared length, the body and the parts of a multipart body all
  // count against the limit.
  size_t size = r.body.size();
  if (auto cl = r.header.Get("Content-Length"); !cl.empty()) {
    size_t n = 0;
    for (char c : cl) {
      if (c < '0' || c > '9') return base::Fail(base::Error::New("bad Content-Length"));
      n = n * 10 + static_cast<size_t>(c - '0');
      // Stopping once the limit is passed keeps a long run of digits from overflowing n. With a
      // limit of 16384, "99999999" stops at 99999, which is still over the limit and refused
      // below.
      if (n > limit) break;
    }
    size = std::max(size, n);
  }
  if (size > limit) return base::Fail(base::Error::New("the form is too large"));
  if (r.read_multipart) {
    // Multipart bodies carry the large forms; their parts are plain values
    // here, read within the limit.
    httpserver::Values v;
    std::string name, value;
    bool open = false, tooLarge = false;
    size_t parts = 0;
    // A part is complete only when the next one starts, so this stores the part collected so far.
    // On the first call nothing is open and nothing is added.
    auto flush = [&] {
      if (open) v.Add(name, value);
      open = false;
    };
    bool ok = r.read_multipart(
        [&](const httpserver::FormPart& part) {
          flush();
          // Names count as well as data, so a body of many empty parts still reaches the limit.
          parts += part.name.size();
          // The assignment sets the flag and its negation returns false, which tells the reader to
          // stop.
          if (parts > limit) return !(tooLarge = true);
          name = part.name;
          value.clear();
          open = true;
          return true;
        },
        [&](std::string_view data) {
          parts += data.size();
          if (parts > limit) return !(tooLarge = true);
          value.append(data);
          return true;
        });
    // The size is tested before ok, so a read stopped for its size is not reported as a malformed
    // body.
    if (tooLarge) return base::Fail(base::Error::New("the form is too large"));
    if (!ok) return base::Fail(base::Error::New("malformed multipart body"));
    // No further part follows the last one to store it, so it is added here, and only after a
    // complete read.
    flush();
    return v;
  }
  return r.PostForm();
}

std::shared_ptr<meCache> newMeCache() { return std::make_shared<meCache>(); }
std::shared_ptr<pushGuard> newPushGuard() { return std::make_shared<pushGuard>(); }

}  // namespace qelconsole
