// The update pages: the cached release list, the release table, the
// confirmation and the install, with the restart asked for once the
// "updating" page has gone out.
#include "qelconsole/updates.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/timefmt.h"
#include "httpclient/url.h"
#include "platform/release_target.h"
#include "qelconsole/console.h"
#include "qelconsole/runstore.h"
#include "qelconsole/flash.h"

namespace qelconsole {

namespace {

// The build of a release that this platform installs.
base::Result<releases::Asset> platformAsset(const releases::Release& rel) {
  // Fails when the release has no build for this system. The table and the confirmation both ask
  // here, so they agree on what can be installed.
  return qel::SelectAsset(rel, platform::ReleaseOS(), platform::ReleaseArch());
}

// The version comes from a posted form, so it is quoted to show where the value starts and ends.
std::string notInWindow(std::string_view version) {
  return fmt::format("version {} is not in the current release window", base::Quote(version));
}

}  // namespace

updateRow buildUpdateRow(const releases::Release& rel, std::string_view currentVersion) {
  updateRow row;
  row.Version = rel.Version;
  row.Channel = rel.Channel;
  row.IsBeta = rel.Channel == "beta";
  // Keeps the date alone: "2026-03-01T10:00:00Z" becomes "2026-03-01". A time that does not parse
  // leaves the field empty.
  if (auto t = base::ParseRFC3339(rel.PublishedAt)) row.PublishedAt = base::FormatRFC3339(*t).substr(0, 10);
  // 0 means the same version and 1 a newer release: 9.0.0 against a running 1.0.0 gives 1. For an
  // older release both flags stay false.
  int cmp = qel::CompareVersions(rel.Version, currentVersion);
  row.IsCurrent = cmp == 0;
  row.IsNewer = cmp == 1;
  row.HasAsset = platformAsset(rel).has_value();
  return row;
}

// The lock is held during the fetch, so requests that arrive together wait and share one result. A
// zero `fetchedAt` means nothing was fetched yet. The caller gets copies, which stay valid after
// the lock is released.
base::Result<qel::FetchedReleases> Server::cachedReleases(const base::Context& ctx, bool force) {
  std::lock_guard<std::mutex> lock(releases->mu);
  if (force || releases->fetchedAt == base::SysTime{} || clock() - releases->fetchedAt >= kReleasesFreshFor) {
    auto got = deps.Releases(ctx);
    // All fields are replaced together, so a failure drops the old list and a success clears the
    // old error. The failure is cached as well: until the freshness time has passed, only `force`
    // tries again.
    releases->manifest = got ? got->Manifest : releases::Manifest{};
    releases->base = got ? got->DownloadBase : std::string();
    releases->err = got ? base::Error() : got.error();
    releases->fetchedAt = clock();
  }
  if (releases->err) return base::Fail(releases->err);
  return qel::FetchedReleases{releases->manifest, releases->base};
}

// A failed check or an empty list gives no banner rather than an error. The first entry is taken
// as the newest, so this relies on the order of the manifest.
std::string Server::updateBanner(const base::Context& ctx) {
  auto got = cachedReleases(ctx, false);
  if (!got || got->Manifest.Releases.empty()) return "";
  const releases::Release& newest = got->Manifest.Releases.front();
  if (qel::CompareVersions(newest.Version, deps.CurrentVersion) != 1) return "";
  return fmt::format("Beta release {} is available", newest.Version);
}

// 303 makes the browser load /updates with GET after the POST, where updatesPage reads the message
// back. Escaping keeps an "&" in the message from starting another parameter.
void Server::updatesRedirectErr(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& message) {
  httpserver::Redirect(w, r, "/updates?flasherr=" + httpclient::QueryEscape(flashText(message)), 303);
}

void Server::updatesPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  httpserver::Values q = r.Query();
  updatesData d;
  d.meta.Title = pageTitle("updates");
  d.meta.Active = "updates";
  d.Flash = q.Get("flash");
  d.FlashErr = q.Get("flasherr");
  d.CurrentVersion = deps.CurrentVersion;
  d.CanRestart = static_cast<bool>(deps.RequestRestart);
  // Any non-empty `refresh` value bypasses the cache.
  auto got = cachedReleases(r.ctx, !q.Get("refresh").empty());
  // A failed check still renders the page with status 200, showing the error and no rows.
  if (!got) {
    d.CheckErr = got.error().message();
  } else {
    for (const auto& rel : got->Manifest.Releases) d.Rows.push_back(buildUpdateRow(rel, deps.CurrentVersion));
    if (!got->Manifest.Releases.empty() &&
        qel::CompareVersions(got->Manifest.Releases.front().Version, deps.CurrentVersion) == 1) {
      d.AvailableVersion = got->Manifest.Releases.front().Version;
    }
  }
  render(w, 200, "updates", [&](html::Builder& b) { return updatesView(b, d); });
}

// Installs nothing: it finds the release and this platform's build and shows them for
// confirmation. An unreadable form gets a 400; the later failures go back to /updates with a
// message.
void Server::updateApply(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return httpserver::Error(w, "bad form: " + form.error().message(), 400);
  std::string version = base::TrimSpace(form->Get("version"));
  auto got = cachedReleases(r.ctx, false);
  if (!got) return updatesRedirectErr(w, r, got.error().message());
  auto rel = got->Manifest.FindRelease(version);
  if (!rel) return updatesRedirectErr(w, r, notInWindow(version));
  auto asset = platformAsset(*rel);
  if (!asset) return updatesRedirectErr(w, r, asset.error().message());
  updateConfirmData d;
  d.meta.Title = pageTitle("confirm update");
  d.meta.Active = "updates";
  d.Row = buildUpdateRow(*rel, deps.CurrentVersion);
  d.File = asset->File;
  d.SHA256 = asset->SHA256;
  d.CanRestart = static_cast<bool>(deps.RequestRestart);
  render(w, 200, "update_confirm", [&](html::Builder& b) { return updateConfirmView(b, d); });
}

void Server::updateConfirm(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return httpserver::Error(w, "bad form: " + form.error().message(), 400);
  std::string version = base::TrimSpace(form->Get("version"));
  if (store->anyActive()) {
    return updatesRedirectErr(w, r, "agents are running \u2014 wait for them to finish, then update (a restart would kill them)");
  }
  // One install at a time: two would race on the executable and its
  // backup.
  std::unique_lock<std::mutex> one(releases->applyMu, std::try_to_lock);
  // A second request is turned away at once instead of queueing. The lock lasts until the handler
  // returns. It is not the mutex cachedReleases takes, so the call below cannot deadlock and other
  // pages can read the list during an install.
  if (!one.owns_lock()) {
    return updatesRedirectErr(w, r, "another update is being installed \u2014 wait for it to finish");
  }
  auto got = cachedReleases(r.ctx, false);
  if (!got) return updatesRedirectErr(w, r, got.error().message());
  // The version is looked up again because the list may have been refreshed since the confirmation
  // page was drawn.
  auto rel = got->Manifest.FindRelease(version);
  if (!rel) return updatesRedirectErr(w, r, notInWindow(version));
  // A failed install returns here, before a restart is asked for.
  if (auto st = deps.ApplyUpdate(r.ctx, got->DownloadBase, *rel); !st) {
    return updatesRedirectErr(w, r, st.error().message());
  }
  updatingData d;
  d.meta.Title = pageTitle("updating");
  d.meta.RefreshURL = "/";
  d.meta.Active = "updates";
  d.Version = rel->Version;
  d.CanRestart = static_cast<bool>(deps.RequestRestart);
  render(w, 200, "updating", [&](html::Builder& b) { return updatingView(b, d); });
  // The restart stops this server: ask for it only once the page that
  // says so has gone out.
  if (deps.RequestRestart) {
    // The callback holds its own copy of the function, since it runs after this handler has
    // returned. It ignores its argument, so the restart is asked for whatever value it receives.
    w.AfterSent([restart = deps.RequestRestart](bool) { restart(); });
  }
}

}  // namespace qelconsole
