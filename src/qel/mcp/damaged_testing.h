// The ways mcp-servers.json is found damaged on people's machines, for the
// tests of everything that reads it. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace qel::testing {

struct damagedRegistry {
  std::string kind;
  // The file's bytes; ignored for a folder.
  std::string text;
  bool folder = false;
};

// Empty, cut off mid-row (a write that ended early), not JSON at all, an
// array where the object belongs, and a folder in the file's place.
inline const std::vector<damagedRegistry>& damagedRegistries() {
  static constexpr char kGarbage[] =
      "\x7f"
      "ELF\x02\x01\x01\0\0\0 <<not json>> \xff\xfe";
  static const std::vector<damagedRegistry> kinds = {
      {"empty", ""},
      {"cut", "{\n  \"servers\": [\n    {\n      \"label\": \"Files\",\n      \"base_url\": \"http://127.0"},
      {"garbage", std::string(kGarbage, sizeof(kGarbage) - 1)},
      {"an array", "[{\"label\": \"Files\", \"base_url\": \"http://127.0.0.1:9\"}]"},
      {"a folder", "", true},
  };
  return kinds;
}

// Puts the damage at `path`, replacing whatever is there.
inline void makeDamaged(const damagedRegistry& d, const std::string& path) {
  ASSERT_TRUE(base::RemoveAll(path).has_value()) << path;
  if (d.folder) {
    ASSERT_TRUE(base::MkdirAll(path, 0700).has_value()) << path;
    return;
  }
  ASSERT_TRUE(base::WriteFile(path, d.text, 0600).has_value()) << path;
}

// The registry's words for a damaged file, whatever the cause.
inline void expectDamagedText(std::string_view text, std::string_view kind) {
  EXPECT_TRUE(base::HasPrefix(text, "qel: mcp-servers.json is damaged (")) << kind << ": " << text;
  EXPECT_TRUE(base::HasSuffix(text, "): fix it or remove it")) << kind << ": " << text;
}

}  // namespace qel::testing
