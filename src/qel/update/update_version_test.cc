#include <gtest/gtest.h>

#include "qel/update/update.h"
#include "qel/update/update_internal.h"

namespace qel {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {"1.2.3-beta.1", "1.2.3", 0},  // suffixes never count
      {"1.2.3+build.7", "1.2.3-rc.1", 0},
      {"1.10.0", "1.9.9", 1},  // numeric, not textual
      {"1.9.9", "1.10.0", -1},
      {"2.0.0", "1.99.99", 1},
      {"1.2.4", "1.2.3", 1},
      {"1.2.3", "1.3.0", -1},
      {"1.2", "0.0.1", -1},  // unparsable is older than anything parsable
      {"0.0.1", "1.2", 1},
      {"junk", "also junk", 0},  // two unparsable texts are equal
      {"1.2.3.4", "0.0.1", -1},  // third part "3.4" is not an integer
      {"V1.2.3", "0.0.1", -1},   // only a lower-case v is dropped
      {"vv1.2.3", "0.0.1", -1},
      {"  v1.2.3\n", "1.2.3", 0},
      {"01.002.0003", "1.2.3", 0},  // leading zeros allowed
      {"+1.2.3", "1.2.3", 0},       // a sign is part of the integer parse
      {"-0.0.0", "0.0.0", 0},
      {"-1.0.0", "0.0.0", -1},  // negative: not ok
      {"1.-2.0", "0.0.0", -1},
      {"1.2.", "0.0.0", -1},
      {"1..3", "0.0.0", -1},
      {"1.2.-beta", "0.0.0", -1},  // the patch part is empty after the cut
      {"9223372036854775807.0.0", "9223372036854775806.9.9", 1},
      {"9223372036854775808.0.0", "0.0.0", -1},  // past int64
      {"1.2.3 ", "1.2.3", 0},
      {"1. 2.3", "0.0.0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ParseSemver, PartsAndSuffix) {
  auto v = parseSemver("v10.20.30-rc.1+meta");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10);
  EXPECT_EQ(v->minor, 20);
  EXPECT_EQ(v->patch, 30);
  EXPECT_FALSE(parseSemver(""));
  EXPECT_FALSE(parseSemver("v"));
  EXPECT_FALSE(parseSemver("1.2.x"));
}

TEST(SelectAsset, ExactOSAndArch) {
  releases::Release rel;
  rel.Version = "1.2.3";
  rel.Assets = {{"windows", "arm64", "a.exe", "a", "00", 0},
                {"Windows", "amd64", "b.exe", "b", "11", 0},
                {"linux", "amd64", "orvel", "c", "22", 0},
                {"linux", "amd64", "second", "d", "33", 0}};
  auto none = SelectAsset(rel, "windows", "amd64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "qel: release 1.2.3 has no build for windows/amd64");
  auto a = SelectAsset(rel, "linux", "amd64");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->File, "orvel");  // the first match
  EXPECT_FALSE(SelectAsset(rel, "linux", "AMD64"));
}

}  // namespace
}  // namespace qel
