// The hand-written checks of agent.yaml names, entries and the run
// contract against the patterns they stand for.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "agentspec/internal.h"

namespace agentspec {
namespace {

// Searches anywhere in the text, so each pattern has to carry its own ^ and $. In RE2 a plain $
// holds at the very end of the text alone, which is why "abc\n" does not match the name pattern.
bool matches(const char* pattern, const std::string& text) {
  RE2 re(pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  return RE2::PartialMatch(text, re);
}

TEST(Patterns, NameAndEntryChecksAgreeWithTheirPatterns) {
  // Covers both sides of the length limit: 64 letters are accepted and 65 are refused. The NUL
  // sample gives its length, since a plain literal would end at the "a" and be accepted.
  const std::vector<std::string> names = {
      "a",
      "demo",
      "pdf-summarizer",
      "a1-",
      std::string(64, 'a'),
      std::string(65, 'a'),
      "a" + std::string(63, '9'),
      "",
      "A",
      "1a",
      "-a",
      "a_b",
      "a.b",
      "a b",
      "abc\n",
      "\nabc",
      "caf\xc3\xa9",
      "a\xff",
      std::string("a\0b", 3),
      "demo\r",
  };
  for (const auto& n : names) {
    EXPECT_EQ(validName(n), matches("^[a-z][a-z0-9-]{0,63}$", n)) << n;
  }
  // ".py" has the suffix but nothing before it for the + to match, while "..py", one character
  // longer, is accepted.
  const std::vector<std::string> entries = {
      "a.py",   "main.py", "..py",   "_x-1.Y.py", ".py",         "py",       "a.PY", "a.pyc",
      "a b.py", "a/b.py",  "a.py\n", "\na.py",    "\xc3\xa9.py", "a\xff.py", "",     std::string("a\0.py", 5),
  };
  for (const auto& e : entries) {
    EXPECT_EQ(validEntry(e), matches("^[A-Za-z0-9_.-]+\\.py$", e)) << e;
  }
}

TEST(Patterns, RunContractScanAgreesWithItsPattern) {
  // With (?m), ^ matches after "\n" but not after a lone "\r", so "x\rdef run(" is refused while
  // "x\r\ndef run(" is accepted.
  const std::vector<std::string> sources = {
      "def run(inputs):\n",
      "def  run (x)",
      "def\trun\t(",
      "import os\ndef run(x):",
      "x\r\ndef run(",
      "\ndef run(",
      "\xff\ndef run(",
      "caf\xc3\xa9\ndef run(",
      "def run(",
      "defrun(",
      "def run2(",
      "  def run(",
      "x\rdef run(",
      "def run",
      "def run\n(",
      "# def run(",
      "def run:(",
      "def ru(",
      "def runn(",
      "class A:\n    def run(self):\n",
      "def\xc2\xa0run(",
      "def \nrun(",
      "",
      "def",
      "def ",
      "def run ",
      "def r",
      std::string("a\0\ndef run(", 11),
      "x = 1\n\n\ndef run(\n",
  };
  for (const auto& s : sources) {
    EXPECT_EQ(definesRun(s), matches("(?m)^def[ \\t]+run[ \\t]*\\(", s)) << s;
  }
}

}  // namespace
}  // namespace agentspec
