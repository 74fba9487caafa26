/*
 * Checks the unit steps of ByteSize and which parts TransferText leaves out.
 */
#include "base/transfer_text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TransferText, ByteSizeStepsByThousandTwentyFour) {
  EXPECT_EQ(ByteSize(0), "0 B");
  EXPECT_EQ(ByteSize(1023), "1023 B");
  EXPECT_EQ(ByteSize(1024), "1.0 KB");
  EXPECT_EQ(ByteSize(1536), "1.5 KB");
  EXPECT_EQ(ByteSize(int64_t{100} << 20), "100.0 MB");
  // 3 << 30 does not fit a 32-bit int, so the shift is done in int64_t.
  EXPECT_EQ(ByteSize(int64_t{3} << 30), "3.0 GB");
}

TEST(TransferText, NamesTheTotalAndRateOnlyWhenKnown) {
  EXPECT_EQ(TransferText(1 << 20, 5 << 20, 512 * 1024), "1.0 MB of 5.0 MB (512.0 KB/s)");
  EXPECT_EQ(TransferText(10, -1, 0), "10 B");
  // A total of zero counts as known.
  EXPECT_EQ(TransferText(0, 0, -1), "0 B of 0 B");
}

}  // namespace
}  // namespace base
