// The update pages: the cached release list, the release table, the
// confirmation and the install, with the restart asked for once the
// "updating" page has gone out.
#include "qelconsole/updates/updates.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "base/text.h"
#include "base/timefmt.h"
#include "base/transfer_text.h"
#include "platform/release_target.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/http/forms.h"
#include "qelconsole/core/runs/runstore.h"
#include "qelconsole/updates/updates_deps.h"
#include "qelconsole/updates/updates_internal.h"

namespace qelconsole {

namespace {

// The build of a release that this platform installs.
base::Result<releases::Asset> platformAsset(const releases::Release& rel) {
  return qel::SelectAsset(rel, platform::ReleaseOS(), platform::ReleaseArch());
}

// The type of the updating page, which is sent as the download goes.
constexpr const char* kStreamedPageType = "Text/html; charset=utf-8";

// How often, at least, the updating page says how far the download came.
constexpr std::chrono::milliseconds kProgressEvery{500};

std::string notInWindow(std::string_view version) {
  return fmt::format("version {} is not in the current release window", base::Quote(version));
}

}  // namespace

updateRow buildUpdateRow(const releases::Release& rel, std::string_view currentVersion) {
  updateRow row;
  row.Version = rel.Version;
  row.Channel = rel.Channel;
  row.IsBeta = rel.Channel == "beta";
  if (auto t = base::ParseRFC3339(rel.PublishedAt)) row.PublishedAt = base::FormatRFC3339(*t).substr(0, 10);
  int cmp = qel::CompareVersions(rel.Version, currentVersion);
  row.IsCurrent = cmp == 0;
  row.IsNewer = cmp == 1;
  row.HasAsset = platformAsset(rel).has_value();
  return row;
}

base::Result<qel::FetchedReleases> cachedReleases(const std::shared_ptr<Runtime>& rt, const base::Context& ctx,
                                                  bool force) {
  std::lock_guard<std::mutex> lock(rt->releases->mu);
  if (force || rt->releases->fetchedAt == base::SysTime{} ||
      rt->clock() - rt->releases->fetchedAt >= kReleasesFreshFor) {
    auto got = rt->updateDeps->Releases(ctx);
    // A fetch cut short because its caller went away (the page was left)
    // says nothing of the store: it is not kept for the pages that follow.
    if (!got && ctx.Done()) return base::Fail(got.error());
    rt->releases->manifest = got ? got->Manifest : releases::Manifest{};
    rt->releases->base = got ? got->DownloadBase : std::string();
    rt->releases->err = got ? base::Error() : got.error();
    rt->releases->fetchedAt = rt->clock();
  }
  if (rt->releases->err) return base::Fail(rt->releases->err);
  return qel::FetchedReleases{rt->releases->manifest, rt->releases->base};
}

std::string updateBanner(const std::shared_ptr<Runtime>& rt, const base::Context& ctx) {
  auto got = cachedReleases(rt, ctx, false);
  if (!got || got->Manifest.Releases.empty()) return "";
  const releases::Release& newest = got->Manifest.Releases.front();
  if (qel::CompareVersions(newest.Version, rt->updateDeps->CurrentVersion) != 1) return "";
  return fmt::format("Beta release {} is available", newest.Version);
}

void updates::page(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  httpserver::Values q = r.Query();
  updatesData d;
  startPage(d, pageTitle("updates"), "updates", q);
  d.CurrentVersion = rt->updateDeps->CurrentVersion;
  d.CanRestart = static_cast<bool>(rt->updateDeps->RequestRestart);
  auto got = cachedReleases(rt, r.ctx, !q.Get("refresh").empty());
  if (!got) {
    d.CheckErr = got.error().message();
  } else {
    for (const auto& rel : got->Manifest.Releases)
      d.Rows.push_back(buildUpdateRow(rel, rt->updateDeps->CurrentVersion));
    if (!got->Manifest.Releases.empty() &&
        qel::CompareVersions(got->Manifest.Releases.front().Version, rt->updateDeps->CurrentVersion) == 1) {
      d.AvailableVersion = got->Manifest.Releases.front().Version;
    }
  }
  render(w, 200, "updates", [&](html::Builder& b) { return updatesView(b, d); });
}

void updates::apply(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return badForm(w, form.error());
  std::string version = base::TrimSpace(form->Get("version"));
  auto got = cachedReleases(rt, r.ctx, false);
  if (!got) return redirectWithFlash(w, r, "/updates", "", got.error().message());
  auto rel = got->Manifest.FindRelease(version);
  if (!rel) return redirectWithFlash(w, r, "/updates", "", notInWindow(version));
  auto asset = platformAsset(*rel);
  if (!asset) return redirectWithFlash(w, r, "/updates", "", asset.error().message());
  updateConfirmData d;
  startPage(d, pageTitle("confirm update"), "updates");
  d.Row = buildUpdateRow(*rel, rt->updateDeps->CurrentVersion);
  d.File = asset->File;
  d.SHA256 = asset->SHA256;
  d.CanRestart = static_cast<bool>(rt->updateDeps->RequestRestart);
  render(w, 200, "update_confirm", [&](html::Builder& b) { return updateConfirmView(b, d); });
}

void updates::confirm(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto form = r.PostForm();
  if (!form) return badForm(w, form.error());
  std::string version = base::TrimSpace(form->Get("version"));
  if (rt->store->anyActive()) {
    return redirectWithFlash(
        w, r, "/updates", "",
        "agents are running \u2014 wait for them to finish, then update (a restart would kill them)");
  }
  // One install at a time: two would race on the executable and its
  // backup.
  std::unique_lock<std::mutex> one(rt->releases->applyMu, std::try_to_lock);
  if (!one.owns_lock()) {
    return redirectWithFlash(w, r, "/updates", "", "another update is being installed \u2014 wait for it to finish");
  }
  auto got = cachedReleases(rt, r.ctx, false);
  if (!got) return redirectWithFlash(w, r, "/updates", "", got.error().message());
  auto rel = got->Manifest.FindRelease(version);
  if (!rel) return redirectWithFlash(w, r, "/updates", "", notInWindow(version));
  auto asset = platformAsset(*rel);
  if (!asset) return redirectWithFlash(w, r, "/updates", "", asset.error().message());

  // The page goes out at once and follows the download; the install's
  // outcome ends it.
  updatingData d;
  d.meta.Title = pageTitle("updating");
  d.meta.Active = "updates";
  d.Version = rel->Version;
  d.File = asset->File;
  d.CanRestart = static_cast<bool>(rt->updateDeps->RequestRestart);
  auto installed = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::unique_lock<std::mutex>>(std::move(one));
  // The HTTP library compresses a streamed answer whose type begins
  // "text/" (in lower case) when the browser accepts that, and its
  // compressor holds everything back until the end; a media type's letter
  // case does not count to a browser, so this one goes out piece by piece.
  w.header().Set("Content-Type", kStreamedPageType);
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  // The stream runs on the connection's task once the headers are out; it
  // holds copies of what it needs from the request. The request's context
  // ends when the page is left, and with it the download (nothing is
  // changed then).
  w.Stream([rt, ctx = r.ctx, downloadBase = got->DownloadBase, rel = *rel, d, installed,
            held](httpserver::StreamSink& sink) {
    auto [runCtx, cancel] = base::WithCancel(ctx);
    base::ScopedCancel release(cancel);
    html::Builder b;
    size_t sent = 0;
    auto send = [&] {
      if (!sink.Write(std::string_view(b.str()).substr(sent))) cancel();
      sent = b.str().size();
    };
    updatingHead(b, d);
    send();
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point shown{};
    int64_t shownBytes = 0;
    auto progress = [&](int64_t got, int64_t total) {
      auto now = std::chrono::steady_clock::now();
      // Every half second, every hundredth of the build, and its end: a
      // download that stalls shows where it stands.
      bool due = now - shown >= kProgressEvery || (total > 0 && (got - shownBytes) * 100 >= total) ||
                 (total >= 0 && got >= total);
      if (!due) return;
      shown = now;
      shownBytes = got;
      double secs = std::chrono::duration<double>(now - started).count();
      updatingProgress(b, base::TransferText(got, total, secs > 0 ? static_cast<double>(got) / secs : 0));
      send();
    };
    auto st = rt->updateDeps->ApplyUpdate(runCtx, downloadBase, rel, progress);
    held->unlock();
    if (!st) {
      updatingFailed(b, st.error().message());
      send();
      return;
    }
    *installed = true;
    updatingDone(b, d);
    send();
  });
  // The restart stops this server: ask for it only once the page that
  // says so has gone out.
  if (rt->updateDeps->RequestRestart) {
    w.AfterSent([restart = rt->updateDeps->RequestRestart, installed](bool) {
      if (*installed) restart();
    });
  }
}

std::shared_ptr<releaseCache> newReleaseCache() { return std::make_shared<releaseCache>(); }

}  // namespace qelconsole
