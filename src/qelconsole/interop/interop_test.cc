// What an interop client is told of a failed run.
#include <gtest/gtest.h>

#include "qelconsole/interop/interop_internal.h"

namespace qelconsole {
namespace {

TEST(InteropFailureText, KeepsTheMessageAndLeavesTheFoldersOut) {
  const std::string home = "/home/ada/.qel";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"the wrapper's exception, traceback and all",
       "ValueError: no thanks\nTraceback (most recent call last):\n  File \"/home/ada/.qel/runs/r1/main.py\", line 3, "
       "in run\n    raise ValueError(\"no thanks\")\nValueError: no thanks\n",
       "ValueError: no thanks"},
      {"a process that died with a traceback on its error stream",
       "qel: agent process exited 1: Traceback (most recent call last):\n  File \"/home/ada/.qel/runs/r2/w.py\", "
       "line 9\nKeyError: 'x'",
       "qel: agent process exited 1:\nKeyError: 'x'"},
      {"a path inside the home folder", "qel: open /home/ada/.qel/agents/abc/bundle.tgz: no such file",
       "qel: open bundle.tgz: no such file"},
      {"the home folder itself", "qel: cannot write /home/ada/.qel: read-only", "qel: cannot write ~: read-only"},
      {"a folder that only begins alike", "see /home/ada/.qelsewhere/x", "see /home/ada/.qelsewhere/x"},
      {"a plain message", "the model is busy", "the model is busy"},
      {"only a traceback header", "Traceback (most recent call last):\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(interopFailureText(c.text, home), c.want) << c.name;
  EXPECT_EQ(interopFailureText("open /home/ada/.qel/x", ""), "open /home/ada/.qel/x");
}

}  // namespace
}  // namespace qelconsole
