// Test helper: one test of this test binary run again in a copy of it under
// strace, which kills the copy on entering its first call of a chosen set,
// so that a test can look at what a process killed at that point left.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// How the copy ended.
struct KilledCopy {
  // Why it could not be run or waited for: strace missing, a failed fork,
  // or the copy still running after a minute (it is killed then). Empty
  // when the copy ended by itself.
  std::string failure;
  // Ended by the injected kill (strace ends as its tracee did: by the same
  // signal, or with 128 + it).
  bool killed = false;
  // Otherwise the exit status, strace's, which is the copy's.
  int exit_code = -1;
};

// Runs the test `test` ("Suite.Name") of this binary in a copy under strace,
// killed on entering the first of the system calls `calls`
// ("rename,renameat,renameat2"), with `env` ("KEY=VALUE" entries) added to
// this process's environment and its standard output and error on
// /dev/null. The test tells the copy by that environment that it is the
// copy.
KilledCopy RunThisTestKilledAt(std::string_view test, std::string_view calls, const std::vector<std::string>& env);

}  // namespace testsupport
