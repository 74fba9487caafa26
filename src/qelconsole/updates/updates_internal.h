// What the update pages' files share among themselves (updates.cc,
// updates_view.cc): the release-list cache, the rows of the release table
// and the three page records. The home page's banner, updateBanner, is in
// updates.h.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "html/html.h"
#include "qel/update/update.h"
#include "qelconsole/core/view/render.h"
#include "releases/releases.h"

namespace qelconsole {

// The release list as last fetched; errors are kept like results, except
// a fetch that failed once its caller's context had ended. `mu` is held
// across a fetch.
struct releaseCache {
  std::mutex mu;
  base::SysTime fetchedAt;  // the epoch: never fetched
  releases::Manifest manifest;
  std::string base;
  base::Error err;
  // Held while one update is being installed: a second confirm is refused
  // rather than racing on the executable and its backup.
  std::mutex applyMu;
};

inline constexpr std::chrono::minutes kReleasesFreshFor{10};

// One release as a row of the table.
struct updateRow {
  std::string Version;
  std::string Channel;
  bool IsBeta = false;
  std::string PublishedAt;  // UTC date YYYY-MM-DD; "" when not RFC 3339
  bool IsCurrent = false;
  bool IsNewer = false;
  bool HasAsset = false;  // a build for this platform
};
updateRow buildUpdateRow(const releases::Release& rel, std::string_view currentVersion);

struct updatesData {
  pageMeta meta;
  std::string Flash;
  std::string FlashErr;
  std::string CurrentVersion;
  std::string CheckErr;
  std::vector<updateRow> Rows;
  std::string AvailableVersion;
  bool CanRestart = false;
};

struct updateConfirmData {
  pageMeta meta;
  updateRow Row;
  std::string File;
  std::string SHA256;
  bool CanRestart = false;
};

struct updatingData {
  pageMeta meta;
  std::string Version;
  bool CanRestart = false;
  std::string File;  // the build being downloaded
};

base::Status updatesView(html::Builder& b, const updatesData& d);
base::Status updateConfirmView(html::Builder& b, const updateConfirmData& d);
base::Status updatingView(html::Builder& b, const updatingData& d);
// The "updating" page in the pieces it is sent in while the build
// downloads: its head up to the progress lines; one progress line (the
// stylesheet shows the last); the end once installed (the reload to "/"
// comes only then); or the failure, which goes on to the Updates page with
// the message in its error banner. updatingView is the head and the end.
void updatingHead(html::Builder& b, const updatingData& d);
void updatingProgress(html::Builder& b, std::string_view text);
void updatingDone(html::Builder& b, const updatingData& d);
void updatingFailed(html::Builder& b, std::string_view message);

struct Runtime;
base::Result<qel::FetchedReleases> cachedReleases(const std::shared_ptr<Runtime>& rt, const base::Context& ctx,
                                                  bool force);

}  // namespace qelconsole
