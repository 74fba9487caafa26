// Self-update: the store's release list, version comparison, the choice of
// a build for this platform, and the swap of the running executable for a
// downloaded build whose digest matches. The previous executable stays
// beside the new one as "<name>.old" until CleanupOldBinary removes it at
// the next start. Nothing here keeps state in memory; the one lock taken
// is the flock of the home's note of staged copies (update_internal.h),
// held by an update while its staged copy may exist.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "releases/releases.h"

namespace qel {

// Where the release list lives under the store address.
inline constexpr std::string_view ReleaseManifestPath = "/download/manifest.json";
// The whole manifest request, and the most of its body that is read.
inline constexpr std::chrono::milliseconds ReleaseManifestTimeout{30000};
inline constexpr int64_t MaxReleaseManifestBytes = 1048576;
// The whole download of a build.
inline constexpr std::chrono::milliseconds UpdateDownloadTimeout{300000};
// The largest build accepted when the manifest declares no size.
inline constexpr int64_t MaxUndeclaredUpdateBytes = int64_t{512} << 20;
// The prefix of the staged download in the executable's folder.
inline constexpr std::string_view StagedUpdatePrefix = ".qel-update-";

// The release list and the address to which each asset's Path is appended.
struct FetchedReleases {
  releases::Manifest Manifest;
  std::string DownloadBase;
};

// GET <store address>/download/manifest.json without credentials, reading
// at most MaxReleaseManifestBytes. The download base is the manifest's
// "base_url" (trimmed, no trailing "/") or else the address that finally
// answered without its "/manifest.json". A 404 is "qel: no releases
// published yet ..."; another failure status "qel: release manifest
// returned %d"; a transfer failure "qel: fetch release manifest: %w"; a
// body that is not a release list "qel: decode release manifest: %w".
base::Result<FetchedReleases> FetchReleaseManifest(const base::Context& ctx, std::string_view storeURL);

// -1 when a is older than b, 0 when equal, 1 when newer. Suffixes do not
// count; an unparsable version is older than every parsable one.
int CompareVersions(std::string_view a, std::string_view b);

// The first asset for exactly this operating system and architecture;
// "qel: release %s has no build for %s/%s" when there is none.
base::Result<releases::Asset> SelectAsset(const releases::Release& rel, std::string_view os, std::string_view arch);

// The path of the running executable; "qel: resolve executable: %w" when
// the system cannot tell.
base::Result<std::string> ExecutablePath();

// Told how much of the build has arrived and its whole size: the asset's
// declared size, else the reply's length, else -1. On the calling thread.
using UpdateProgress = std::function<void(int64_t received, int64_t total)>;

// Downloads the release's build for this platform (platform::ReleaseOS and
// ReleaseArch) from `downloadBase`, stages it beside `exePath` with the
// executable's mode, checks its SHA-256 and swaps it in, keeping the
// previous executable as exePath + ".old" (platform::SwapInExecutable: the
// path names the old or the new build at every moment, a kill at any point
// included). The download is refused past the asset's declared size, or
// past MaxUndeclaredUpdateBytes when none is declared. Any failure before
// the swap leaves the folder as it was; a failed swap is rolled back. The
// staged file is held (base::HoldNew) while it lives and removed on every
// way out; before it is made, its folder is noted in the home folder (made
// when missing) for the sweep of CleanupOldBinary, an error there being one
// of staging ("qel: stage update: %w"). `progress`, when set, follows the
// download.
base::Status ApplyUpdate(const base::Context& ctx, std::string_view downloadBase, const std::string& exePath,
                         const releases::Release& rel, const UpdateProgress& progress = {});

// Puts a copy of the program `from` in the place of the executable
// `exePath` the way ApplyUpdate puts a download there: staged beside it
// (held while it lives, removed on every way out), finished with the
// permission bits `mode`, and swapped in by platform::SwapInExecutable, so
// that `exePath` names the old or the new program at every moment and the
// previous one stays as exePath + ".old". Errors: "qel: read copy: %w"
// for `from`, then the staging and swap errors of ApplyUpdate.
base::Status InstallCopy(const std::string& from, const std::string& exePath, mode_t mode);

// Removes "<running executable>.old", and the staged downloads that no
// update holds (those of updates that were killed) from the folders that
// updates noted in the home folder since the last such sweep; without such
// a note no folder is listed. Every failure is ignored.
void CleanupOldBinary();

}  // namespace qel
