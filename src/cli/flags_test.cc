/*
 * Runs flag parsing against a set with one flag of each value kind and a captured output, so that
 * bound variables, leftover arguments and printed text can all be compared. The tables build a new
 * fixture for each row, because values, given flags and output pile up in it. Later tests cover
 * the printed listing, the repeatable value and the two helpers that parse around positional
 * arguments.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testsupport/stream_testing.h"

namespace cli {
namespace {

// A flag set shaped like a command's: a boolean, a text, a number and a
// repeatable value.
struct runFlags {
  FlagSet fs{"run"};
  bool quiet = false;
  std::string in;
  int64_t n = 0;
  multiFlag vars;
  qel::testing::CapturedFile out;

  // The set writes to these members while parsing, so the fixture has to stay where it was built;
  // FlagSet's deleted copy already keeps it from being copied.
  runFlags() {
    fs.BoolVar(quiet, "quiet", false, "print only the result");
    fs.StringVar(in, "in", "", "read the input object from `file`");
    // The back-quoted word becomes the placeholder, and "in" sorts before "n", "quiet" and "var",
    // so the listing opens with "  -in file", which the help test expects.
    fs.IntVar(n, "n", 0, "how many");
    fs.Var(vars, "var", "bind a value (repeatable)");
    fs.SetOutput(out.get());
  }
};

TEST(FlagSetParse, FollowsTheFlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // "" for success
    // Fields a row leaves out keep these defaults, so a successful row also checks that the flags
    // it doesn't mention were left alone.
    bool quiet = false;
    std::string in;
    int64_t n = 0;
    std::vector<std::string> rest;
    std::vector<std::string> vars;
  };
  // Numbers follow their prefix: 0x10 is 16, 010 is octal 8 and 1_000 is 1000. A leading blank is
  // a parse error, while a number too large for int64_t has its own message. Error rows need only
  // the arguments and the text, since the values are not compared after a failure.
  const std::vector<Case> cases = {
      {{"-quiet"}, "", true},
      {{"--quiet"}, "", true},
      {{"-quiet=false"}, "", false},
      {{"--quiet=0"}, "", false},
      {{"--quiet=T"}, "", true},
      // A boolean takes its value only after "=": "false" is positional.
      {{"-quiet", "false"}, "", true, "", 0, {"false"}},
      {{"-quiet=maybe"}, "invalid boolean value \"maybe\" for -quiet: parse error"},
      {{"-quiet="}, "invalid boolean value \"\" for -quiet: parse error"},
      {{"-in", "x.json"}, "", false, "x.json"},
      {{"--in=x.json"}, "", false, "x.json"},
      {{"--in=a=b"}, "", false, "a=b"},
      {{"-in="}, "", false, ""},
      // The next argument is the value even when it looks like a flag.
      {{"-in", "-n"}, "", false, "-n"},
      {{"-in"}, "flag needs an argument: -in"},
      {{"-n", "0x10"}, "", false, "", 16},
      {{"-n", "010"}, "", false, "", 8},
      {{"-n=1_000"}, "", false, "", 1000},
      {{"-n", "-5"}, "", false, "", -5},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", " 5"}, "invalid value \" 5\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--url=https://x"}, "flag provided but not defined: -url"},
      {{"-Quiet"}, "flag provided but not defined: -Quiet"},
      {{"---quiet"}, "bad flag syntax: ---quiet"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--", "-quiet"}, "", false, "", 0, {"-quiet"}},
      {{"--", "--"}, "", false, "", 0, {"--"}},
      {{"a", "-quiet"}, "", false, "", 0, {"a", "-quiet"}},
      {{"-", "-quiet"}, "", false, "", 0, {"-", "-quiet"}},
      {{"", "-quiet"}, "", false, "", 0, {"", "-quiet"}},
      {{"-quiet", "-in", "f", "pos", "-n", "3"}, "", true, "f", 0, {"pos", "-n", "3"}},
      {{"-var", "a=1", "--var=b=2", "-var="}, "", false, "", 0, {}, {"a=1", "b=2", ""}},
      {{"-in", "a", "-in", "b"}, "", false, "b"},
  };
  for (const Case& c : cases) {
    runFlags f;
    auto st = f.fs.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    if (c.err.empty()) {
      // A wrong outcome ends the whole test here, before values that mean nothing are compared;
      // the label tells which row it was.
      ASSERT_TRUE(st) << label << ": " << st.error().message();
      EXPECT_EQ(f.quiet, c.quiet) << label;
      EXPECT_EQ(f.in, c.in) << label;
      EXPECT_EQ(f.n, c.n) << label;
      EXPECT_EQ(f.fs.Args(), c.rest) << label;
      EXPECT_EQ(f.vars.values, c.vars) << label;
      EXPECT_EQ(f.out.text(), "") << label;
    } else {
      ASSERT_FALSE(st) << label;
      EXPECT_EQ(st.error().message(), c.err) << label;
      // The problem, then the set's listing, on the set's output.
      std::string printed = f.out.text();
      // Only the start is compared, as the full layout of a listing has its own test below.
      EXPECT_TRUE(printed.starts_with(c.err + "\nUsage of run:\n")) << label << "\n" << printed;
    }
  }
}

TEST(FlagSetParse, HelpPrintsTheListingAndFailsWithErrHelp) {
  // The last row shows that help ends the parse at once: the undefined -x after it is never
  // reported. In "-help=1" the value makes no difference.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-help"}, {"-help=1"}, {"-quiet", "-h", "-x"}}) {
    runFlags f;
    auto st = f.fs.Parse(args);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrHelp));
    EXPECT_EQ(st.error().message(), "flag: help requested");
    // Unlike other failures, help prints no problem line ahead of the usage.
    EXPECT_TRUE(f.out.text().starts_with("Usage of run:\n  -in file\n")) << f.out.text();
  }
  // Where the set defines h itself, -h is that flag.
  FlagSet fs("x");
  bool* h = fs.Bool("h", false, "halt");
  ASSERT_TRUE(fs.Parse({"-h"}));
  EXPECT_TRUE(*h);
}

TEST(FlagSetParse, CustomUsageReplacesTheListing) {
  runFlags f;
  // Writes to the same stream as the set, so the comparison below also proves the order: the
  // problem line first, then the custom text.
  f.fs.Usage = [&] { std::fputs("custom\n", f.out.get()); };
  ASSERT_FALSE(f.fs.Parse({"-nope"}));
  EXPECT_EQ(f.out.text(), "flag provided but not defined: -nope\ncustom\n");
}

TEST(FlagSetParse, RecordsWhichFlagsWereGiven) {
  runFlags f;
  // Both flags are given the values they already had, so IsSet must record that a flag was given,
  // not that its value changed.
  ASSERT_TRUE(f.fs.Parse({"-in=", "-quiet=false"}));
  EXPECT_TRUE(f.fs.IsSet("in"));
  EXPECT_TRUE(f.fs.IsSet("quiet"));
  EXPECT_FALSE(f.fs.IsSet("n"));
  ASSERT_TRUE(f.fs.Set("n", "7"));
  EXPECT_EQ(f.n, 7);
  EXPECT_TRUE(f.fs.IsSet("n"));
  EXPECT_FALSE(f.fs.Set("nope", "1"));
  EXPECT_THROW(f.fs.Bool("quiet", true, "again"), std::logic_error);
}

TEST(FlagSetPrintDefaults, ListsFlagsInNameOrderWithNonZeroDefaults) {
  FlagSet fs("search");
  qel::testing::CapturedFile out;
  fs.SetOutput(out.get());
  // Defined out of name order on purpose: "sort" comes first here but after "q" in the listing.
  fs.String("sort", "new", "order: new or popular");
  fs.String("category", "", "only agents of this `category`");
  fs.Int("n", 25, "number of results");
  fs.Bool("q", false, "quiet");
  multiFlag vars;
  fs.Var(vars, "var", "a binding\nrepeatable");
  fs.Bool("yes", true, "assume yes");
  fs.Int("max-turns", 0, "turn limit");
  fs.String("in", "", "input");
  // This set has no flag "h", so -h prints the listing and fails.
  ASSERT_FALSE(fs.Parse({"-h"}));
  // Defaults of 0, false and empty text are left out; 25 and true are shown bare, and the text
  // "new" in quotes. The line feed in the help of "var" continues under the same indent.
  EXPECT_EQ(out.text(),
            "Usage of search:\n"
            "  -category category\n"
            "    \tonly agents of this category\n"
            "  -in string\n"
            "    \tinput\n"
            "  -max-turns int\n"
            "    \tturn limit\n"
            "  -n int\n"
            "    \tnumber of results (default 25)\n"
            "  -q\tquiet\n"
            "  -sort string\n"
            "    \torder: new or popular (default \"new\")\n"
            "  -var value\n"
            "    \ta binding\n"
            "    \trepeatable\n"
            "  -yes\n"
            "    \tassume yes (default true)\n");
}

TEST(MultiFlag, AppendsEveryOccurrenceAndJoinsWithCommas) {
  multiFlag m;
  EXPECT_EQ(m.String(), "");
  ASSERT_TRUE(m.Set("a=1"));
  ASSERT_TRUE(m.Set("b=x,y"));
  // The comma inside "b=x,y" is not escaped, so the joined text can't be split back into the two
  // values; code that needs them apart reads the vector.
  EXPECT_EQ(m.String(), "a=1,b=x,y");
  EXPECT_EQ(m.values, (std::vector<std::string>{"a=1", "b=x,y"}));
}

TEST(ParseFlagsAroundArg, FlagsBeforeAndDirectlyAfterThePositional) {
  struct Case {
    std::vector<std::string> args;
    std::string arg;
    bool quiet;
    std::string in;
  };
  // In the last row "--" ends only the first parse. That leaves "-agent" as the positional, and
  // the second parse, starting after it, takes "--quiet" as a flag again.
  const std::vector<Case> cases = {
      {{}, "", false, ""},
      {{"agent"}, "agent", false, ""},
      {{" owner/agent \t"}, "owner/agent", false, ""},
      {{"agent", "--quiet"}, "agent", true, ""},
      {{"--quiet", "agent", "-in", "x.json"}, "agent", true, "x.json"},
      // A second positional stops the second parse; what follows is ignored.
      {{"agent", "other", "--quiet"}, "agent", false, ""},
      {{"agent", "-in", "x", "other", "--quiet"}, "agent", false, "x"},
      {{"--", "-agent", "--quiet"}, "-agent", true, ""},
  };
  for (const Case& c : cases) {
    runFlags f;
    auto arg = parseFlagsAroundArg(f.fs, c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(arg) << label << ": " << arg.error().message();
    EXPECT_EQ(*arg, c.arg) << label;
    EXPECT_EQ(f.quiet, c.quiet) << label;
    EXPECT_EQ(f.in, c.in) << label;
  }

  // Here the first parse succeeds and stops at "agent"; the error comes from the second one and is
  // passed on.
  runFlags bad;
  auto r = parseFlagsAroundArg(bad.fs, {"agent", "-x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "flag provided but not defined: -x");

  runFlags help;
  r = parseFlagsAroundArg(help.fs, {"-h"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHelp));
  EXPECT_TRUE(help.out.text().starts_with("Usage of run:\n"));
}

TEST(ParseFlagsCollectingArgs, MixesFlagsAndPositionalsInOrder) {
  runFlags f;
  // Each parse stops at a positional and the next resumes behind it: "a", then -n 3 up to "b", and
  // so on. Values add up over the parses, and " c " keeps its blanks, unlike in
  // parseFlagsAroundArg.
  auto pos = parseFlagsCollectingArgs(f.fs, {"a", "-n", "3", "b", "--quiet", " c ", "-var", "k=v", "d"});
  ASSERT_TRUE(pos) << pos.error().message();
  EXPECT_EQ(*pos, (std::vector<std::string>{"a", "b", " c ", "d"}));
  EXPECT_EQ(f.n, 3);
  EXPECT_TRUE(f.quiet);
  EXPECT_EQ(f.vars.values, (std::vector<std::string>{"k=v"}));

  runFlags none;
  pos = parseFlagsCollectingArgs(none.fs, {});
  ASSERT_TRUE(pos);
  EXPECT_TRUE(pos->empty());

  runFlags dash;
  // "--" shields just the argument after it: "-b" is taken as a positional and parsing starts
  // anew, where "-" is no flag anyway.
  pos = parseFlagsCollectingArgs(dash.fs, {"a", "--", "-b", "-"});
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (std::vector<std::string>{"a", "-b", "-"}));

  // An error after two positionals fails the whole call, so the caller gets no partial list.
  runFlags bad;
  pos = parseFlagsCollectingArgs(bad.fs, {"a", "b", "-n", "x"});
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().message(), "invalid value \"x\" for flag -n: parse error");
}

}  // namespace
}  // namespace cli
