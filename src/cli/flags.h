// Command-line flags: one FlagSet per command, named after the command's
// canonical word, in the mode that hands parse errors back to the caller.
//
// Syntax: a flag is "-name" or "--name"; a value follows as the next
// argument or after "=" ("-n 5", "--n=5"); a boolean flag stands alone or
// takes "=value" only ("--quiet", "--quiet=false"; "--quiet false" leaves
// "false" as the first positional argument). Parsing stops at the first
// argument that is not a flag (a lone "-" or an empty argument counts as
// one) or just after "--". "-h" and "-help" (with one or two dashes), when
// the set does not define them, print the set's usage and fail with ErrHelp.
// Every other problem is printed on the set's output, one line followed by
// the usage, and returned as the error with that same line's text:
//   "flag provided but not defined: -x"
//   "bad flag syntax: ---x"
//   "flag needs an argument: -x"
//   "invalid value \"abc\" for flag -n: parse error"
//   "invalid boolean value \"maybe\" for -quiet: parse error"
//
// Also here: the two parsing styles the commands use around positional
// arguments, and multiFlag, the repeatable flag value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

// Returned by Parse for -h / -help; its text is "flag: help requested".
extern const base::Error ErrHelp;

// The value behind one flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The current value as text; the default shown in the listing is this
  // text at the time the flag is defined.
  virtual std::string String() const = 0;
  // Takes one occurrence of the flag. The error's text ends the line
  // "invalid value %q for flag -%s: %v".
  virtual base::Status Set(std::string_view value) = 0;
  // A boolean flag needs no value argument.
  virtual bool IsBoolFlag() const { return false; }
  // The placeholder shown after the flag name in the listing ("string",
  // "int"; empty for booleans); "value" for values of other kinds.
  virtual std::string_view TypeName() const { return "value"; }
  // Whether `def` is the value's zero text, whose default is not listed.
  virtual bool IsZeroText(std::string_view def) const { return def.empty(); }
  // Whether the listing shows the default in double quotes.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  FlagValue* value = nullptr;
  std::string defValue;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Binds a flag to a variable of the caller, which receives the default
  // at once. The help text may name the value's placeholder in back quotes
  // ("read the input from `file`"). Defining a name twice is a programming
  // error and throws std::logic_error.
  void BoolVar(bool& target, std::string name, bool value, std::string usage);
  void StringVar(std::string& target, std::string name, std::string value, std::string usage);
  void IntVar(int64_t& target, std::string name, int64_t value, std::string usage);
  void Var(FlagValue& value, std::string name, std::string usage);

  // The same, with the variable owned by the set.
  bool* Bool(std::string name, bool value, std::string usage);
  std::string* String(std::string name, std::string value, std::string usage);
  int64_t* Int(std::string name, int64_t value, std::string usage);

  // Parses flags from the front of `args`; the arguments after the flags
  // are Args() afterwards. May be called again with other arguments.
  base::Status Parse(const std::vector<std::string>& args);

  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, or "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  bool Parsed() const { return parsed_; }

  // The flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Whether the flag was given in a Parse (or through Set).
  bool IsSet(std::string_view name) const;
  // Sets a defined flag as if it had been given.
  base::Status Set(std::string_view name, std::string_view value);

  const std::string& Name() const { return name_; }
  // Where problems and the usage are printed; standard error by default.
  void SetOutput(std::FILE* out) { output_ = out; }
  std::FILE* Output() const { return output_ ? output_ : stderr; }

  // Prints every flag in name order: "  -name placeholder", then the help
  // text on a line of its own after four blanks and a tab (on the same line
  // after a tab for a one-letter boolean), then " (default ...)" unless the
  // default is the zero value.
  void PrintDefaults() const;

  // Printed for -h and before every parse error is returned; when empty,
  // "Usage of <name>:" and PrintDefaults.
  std::function<void()> Usage;

 private:
  void define(FlagValue& value, std::string name, std::string usage);
  void usage() const;
  base::Error fail(std::string message) const;
  // One step of Parse: true when a flag was consumed.
  base::Result<bool> parseOne();

  std::string name_;
  std::FILE* output_ = nullptr;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  std::deque<std::unique_ptr<FlagValue>> ownedValues_;
  std::deque<bool> ownedBools_;
  std::deque<std::string> ownedStrings_;
  std::deque<int64_t> ownedInts_;
};

// A list of texts as a flag value: every occurrence appends its value (Set
// always succeeds); the text form is the values joined with ",".
class multiFlag : public FlagValue {
 public:
  std::vector<std::string> values;

  std::string String() const override;
  base::Status Set(std::string_view value) override;
};

// Parses `args` with `fs`; the first remaining argument, trimmed of white
// space, is the positional argument ("" when none remains). When more
// arguments remain after it they are parsed again with `fs`, so flags may
// stand before and directly after the positional argument; that second
// parse stops at the next non-flag argument, and the rest is ignored.
base::Result<std::string> parseFlagsAroundArg(FlagSet& fs, const std::vector<std::string>& args);

// Parses `args` with `fs`, moves the first remaining argument (as written)
// to the positionals and parses on after it, until nothing remains: flags
// and positionals may be mixed freely and the positionals keep their order.
base::Result<std::vector<std::string>> parseFlagsCollectingArgs(FlagSet& fs, const std::vector<std::string>& args);

}  // namespace cli
