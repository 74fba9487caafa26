/*
 * Reduces version text to three non-negative integers, orders versions by them, and picks the
 * build of a release for one platform. CompareVersions parses both texts through parseSemver,
 * which hands each part to parsePart; one refused part makes the whole text unparsable, and that
 * ranks below every parsable version instead of giving an error. SelectAsset shares no state with
 * the comparison.
 */
#include <limits>

#include "base/text.h"
#include "qel/update/update.h"
#include "qel/update/update_internal.h"

namespace qel {

namespace {

// A decimal integer with an optional sign, leading zeros allowed, within
// the int64 range and not negative.
std::optional<int64_t> parsePart(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // -9223372036854775808 is in range but negative, so refusing past the
    // positive limit is enough.
    if (v > (max - d) / 10) return std::nullopt;
    // The check above keeps this within max: after 922337203685477580 a 7 still fits, but for an 8
    // the bound (max - 8) / 10 is 922337203685477579, so it is refused before v can pass max.
    v = v * 10 + d;
  }
  if (negative && v != 0) return std::nullopt;
  return static_cast<int64_t>(v);
}

int compareParts(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::optional<semver> parseSemver(std::string_view text) {
  std::string_view s = base::TrimSpaceView(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  auto dot1 = s.find('.');
  if (dot1 == s.npos) return std::nullopt;
  auto dot2 = s.find('.', dot1 + 1);
  if (dot2 == s.npos) return std::nullopt;
  std::string_view major = s.substr(0, dot1);
  std::string_view minor = s.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view patch = s.substr(dot2 + 1);  // keeps any further dots
  // Only the patch is cut: "1.2.3-rc.1" gives 3, while "1.2-rc.1" fails because its minor part is
  // "2-rc". A signed patch such as "+3" is cut to nothing and refused.
  if (auto cut = patch.find_first_of("-+"); cut != patch.npos) patch = patch.substr(0, cut);
  auto ma = parsePart(major);
  auto mi = parsePart(minor);
  auto pa = parsePart(patch);
  if (!ma || !mi || !pa) return std::nullopt;
  return semver{*ma, *mi, *pa};
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto va = parseSemver(a);
  auto vb = parseSemver(b);
  if (!va) return vb ? -1 : 0;
  if (!vb) return 1;
  if (int c = compareParts(va->major, vb->major)) return c;
  if (int c = compareParts(va->minor, vb->minor)) return c;
  return compareParts(va->patch, vb->patch);
}

base::Result<releases::Asset> SelectAsset(const releases::Release& rel, std::string_view os, std::string_view arch) {
  // The first exact, case-sensitive match is returned by value.
  for (const releases::Asset& a : rel.Assets) {
    if (a.OS == os && a.Arch == arch) return a;
  }
  return base::Fail(base::Errorf("qel: release {} has no build for {}/{}", rel.Version, os, arch));
}

}  // namespace qel
