/*
 * Checks token masking, device labels and code clean-up on literal inputs at the edges of their
 * rules.
 */
#include "cmd/qel/account_cmds.h"

#include <gtest/gtest.h>

#include <string>

namespace qelcli {
namespace {

TEST(MaskToken, ShowsTheEndsOfLongTokensOnly) {
  EXPECT_EQ(maskToken("abcdefghijkl"), "****");
  // Sixteen bytes as given but twelve once trimmed, so trimming must precede the length check.
  EXPECT_EQ(maskToken("  abcdefghijkl  "), "****");
  EXPECT_EQ(maskToken(""), "****");
  EXPECT_EQ(maskToken("qel_pat_0123456789wxyz"), "qel_pat_…wxyz");
  EXPECT_EQ(maskToken("abcdefghijklm"), "abcdefgh…jklm");
  // A cut inside a character backs off to its boundary.
  EXPECT_EQ(maskToken("abcdefgéhijklmné"), "abcdefg…mné");
}

TEST(CliDeviceName, HostOrTerminal) {
  EXPECT_EQ(cliDeviceName(" box \n"), "box (cli)");
  EXPECT_EQ(cliDeviceName(""), "terminal (cli)");
  EXPECT_EQ(cliDeviceName("  "), "terminal (cli)");
  // The host name varies by machine, so only the suffix is fixed.
  EXPECT_TRUE(cliDeviceName().ends_with(" (cli)"));
}

TEST(NormalizeCode, RemovesEveryBlank) {
  EXPECT_EQ(normalizeCode(" 123 456\t\n"), "123456");
  // No-break and ideographic spaces take several bytes in UTF-8, so a bytewise ASCII check would
  // miss them.
  EXPECT_EQ(normalizeCode("1\u00a02\u30003"), "123");
  EXPECT_EQ(normalizeCode("   "), "");
}

}  // namespace
}  // namespace qelcli
