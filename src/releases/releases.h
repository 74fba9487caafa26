// The app's release list as the store publishes it ("manifest.json" under
// the store's "/download"): the releases in the manifest's order, each with
// its channel and its builds per operating system and architecture.
// The program only reads this file; keys a record does not define are
// ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace releases {

// One build of a release.
struct Asset {
  std::string OS;      // "os": operating system, e.g. "linux", "windows"
  std::string Arch;    // "arch": architecture, e.g. "amd64"
  std::string File;    // "file": the build's file name, for messages
  std::string Path;    // "path": location relative to the download base
  std::string SHA256;  // "sha256": hexadecimal SHA-256 of the build
  int64_t Size = 0;    // "size": bytes; 0 when not declared
};

struct Release {
  std::string Version;        // "version": MAJOR.MINOR.PATCH, optional "v" and suffix
  std::string Channel;        // "channel"
  std::string PublishedAt;    // "published_at": RFC 3339, kept as text
  std::vector<Asset> Assets;  // "assets"
};

struct Manifest {
  int64_t Schema = 0;             // "schema"
  std::string GeneratedAt;        // "generated_at"
  std::vector<Release> Releases;  // "releases", in the manifest's order
  std::string BaseURL;            // "base_url": where the builds' paths are rooted; may be empty

  // The first release whose Version equals `version` exactly.
  std::optional<Release> FindRelease(std::string_view version) const;
};

// Decodes a manifest with the usual JSON rules: unknown keys ignored, null
// leaves a field empty, a value of the wrong type is an error.
base::Result<Manifest> DecodeManifest(std::string_view text);

}  // namespace releases
