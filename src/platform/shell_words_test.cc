/*
 * Checks ShellArgument twice for each case: against the exact text expected, and by letting
 * /bin/sh read that text back. The second check shows that the quoting works, not just that it
 * looks as planned.
 */
#include "platform/shell_words.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "base/files.h"
#include "testsupport/files_testing.h"

namespace platform {
namespace {

// What a real shell makes of `word`: the one argument it passes on, each
// argument printed between brackets.
std::string shellReads(const std::string& word) {
  testsupport::TempDir dir("shell-words-test-");
  std::string script = dir.file("s.sh");
  // printf repeats its format for every argument, so a word that splits shows: Bad Name unquoted
  // would print "[Bad][Name]". The cd lets a bare a* or ?b match the file "ab".
  EXPECT_TRUE(base::WriteFile(script, "cd " + dir.path() + " && printf '[%s]' " + word + "\n", 0600));
  // Files the shell could match a wildcard against.
  EXPECT_TRUE(base::WriteFile(dir.file("ab"), "", 0600));
  // With x set, an unquoted $x would print "[expanded]" and fail the comparison.
  std::string cmd = "HOME=/nonexistent-home x=expanded /bin/sh " + script;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ShellArgument, AShellReadsItBackAsTheOneWordGiven) {
  struct Case {
    std::string arg, written;
  } cases[] = {
      {"hello", "hello"},
      {"my-agent_2/sub.dir", "my-agent_2/sub.dir"},
      {"./a,b:c@d%e+f", "./a,b:c@d%e+f"},
      {"café/日本語", "café/日本語"},
      {"Bad Name", "'Bad Name'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"$x", "'$x'"},
      {"~x", "'~x'"},
      {"a*", "'a*'"},
      {"?b", "'?b'"},
      {"#x", "'#x'"},
      {"x=y", "'x=y'"},
      {"!bang", "'!bang'"},
      {"back\\slash", "'back\\slash'"},
      {"semi;colon&(p)|<r>", "'semi;colon&(p)|<r>'"},
      {"{a,b}", "'{a,b}'"},
      {"tab\there", "'tab\there'"},
      {"two\nlines", "'two\nlines'"},
      {"\"quoted\" `cmd`", "'\"quoted\" `cmd`'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(ShellArgument(c.arg), c.written);
    // The brackets also make the empty argument visible, as "[]".
    EXPECT_EQ(shellReads(ShellArgument(c.arg)), "[" + c.arg + "]");
  }
}

}  // namespace
}  // namespace platform
