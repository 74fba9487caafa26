/*
 * Decodes literal JSON with DecodeManifest and compares the fields, or a part of the error
 * message, with what is expected. FindRelease runs on a manifest built by hand, so its test does
 * not depend on decoding.
 */
#include "releases/releases.h"

#include <gtest/gtest.h>

namespace releases {
namespace {

TEST(DecodeManifest, ReadsEveryFieldAndIgnoresUnknownKeys) {
  // Unknown keys sit at all three levels, "extra", "notes" and "signature", so each record's
  // decoder has to skip one.
  auto m = DecodeManifest(R"({
    "schema": 2, "generated_at": "2025-05-01T10:00:00Z", "extra": {"x": 1},
    "base_url": "https://cdn.example.test/builds/",
    "releases": [
      {"version": "v1.4.0", "channel": "beta", "published_at": "2025-04-30T08:00:00Z", "notes": "ignored",
       "assets": [{"os": "linux", "arch": "amd64", "file": "orvel", "path": "1.4.0/orvel",
                   "sha256": "ab12", "size": 9007199254740993, "signature": "ignored"},
                  null]},
      {"version": "1.3.0", "assets": null}
    ]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Schema, 2);
  EXPECT_EQ(m->GeneratedAt, "2025-05-01T10:00:00Z");
  EXPECT_EQ(m->BaseURL, "https://cdn.example.test/builds/");
  ASSERT_EQ(m->Releases.size(), 2u);
  const Release& r = m->Releases[0];
  EXPECT_EQ(r.Version, "v1.4.0");
  EXPECT_EQ(r.Channel, "beta");
  EXPECT_EQ(r.PublishedAt, "2025-04-30T08:00:00Z");
  ASSERT_EQ(r.Assets.size(), 2u);
  EXPECT_EQ(r.Assets[0].OS, "linux");
  EXPECT_EQ(r.Assets[0].Arch, "amd64");
  EXPECT_EQ(r.Assets[0].File, "orvel");
  EXPECT_EQ(r.Assets[0].Path, "1.4.0/orvel");
  EXPECT_EQ(r.Assets[0].SHA256, "ab12");
  // The size is 2^53 + 1; read through a double it would become 9007199254740992.
  EXPECT_EQ(r.Assets[0].Size, 9007199254740993);  // past a double's exact range
  EXPECT_EQ(r.Assets[1].OS, "");                  // null element: an empty record
  // A null in place of the list leaves it empty, while the null inside the first release's list
  // kept its place and made the size 2.
  EXPECT_TRUE(m->Releases[1].Assets.empty());
}

TEST(DecodeManifest, RefusesWrongTypesAndBrokenText) {
  struct Case {
    const char* json;
    // An empty want is found in every message, so such a case only demands that decoding fails.
    const char* want;  // part of the message
  } cases[] = {
      {R"({"releases": "1.0.0"})", "json: cannot read string into field Manifest.releases (an array)"},
      {R"({"releases": [{}, 1]})", "json: cannot read number 1 into field Manifest.releases[1] (an object)"},
      {R"({"releases": [{"version": 1}]})", "json: cannot read number 1 into field Release.version (a string)"},
      {R"({"releases": [{"assets": [{"size": "12"}]}]})",
       "json: cannot read string into field Asset.size (an integer)"},
      {R"({"releases": [{"assets": [{"size": 1.5}]}]})",
       "json: cannot read number 1.5 into field Asset.size (an integer)"},
      {R"({"schema": "1"})", "json: cannot read string into field Manifest.schema (an integer)"},
      {R"([])", "json: cannot read array into Manifest (an object)"},
      {R"({"releases": [)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.json);
    // Stops here on success, since the next line reads the error.
    ASSERT_FALSE(m) << c.json;
    EXPECT_NE(m.error().message().find(c.want), std::string::npos) << c.json << " -> " << m.error().message();
  }
}

TEST(FindRelease, FirstExactMatch) {
  Manifest m;
  // Two entries share version "1.2.3", so only the channel shows which one came back.
  m.Releases = {{"v1.2.3", "stable", "", {}}, {"1.2.3", "beta", "", {}}, {"1.2.3", "late", "", {}}};
  auto r = m.FindRelease("1.2.3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, "1.2.3");
  EXPECT_EQ(r->Channel, "beta");
  EXPECT_EQ(m.FindRelease("v1.2.3")->Channel, "stable");
  EXPECT_FALSE(m.FindRelease("1.2.4"));
  // The search text is not trimmed.
  EXPECT_FALSE(m.FindRelease(" 1.2.3"));
}

}  // namespace
}  // namespace releases
