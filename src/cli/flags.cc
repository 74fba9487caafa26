/*
 * Parses command-line flags written with one or two dashes and stores their values straight into
 * variables bound beforehand. Defining a flag records a Flag that points to a FlagValue; parseOne
 * finds it by name and hands the text to its Set, and Parse repeats this until an argument is not
 * a flag. Consumed arguments are removed from the front of args_, so what remains starts at the
 * first positional. The two helpers at the end call Parse again on that remainder, which lets
 * flags follow positionals. Flags have to be defined before parsing, or they count as unknown.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "base/strconv.h"
#include "base/text.h"

namespace cli {

// Returned for -h or -help when no flag of that name is defined. The usage text has been printed
// by then.
const base::Error ErrHelp = base::Error::New("flag: help requested");

namespace {

// Only the cause; parseOne puts the flag and the quoted value in front, as in: invalid value "x"
// for flag -n: parse error.
const base::Error errParse = base::Error::New("parse error");
const base::Error errRange = base::Error::New("value out of range");

// Keeps a reference, so the bound variable must outlive the flag set. The same holds for the
// string and integer values below.
class boolValue : public FlagValue {
 public:
  explicit boolValue(bool& target) : target_(target) {}
  std::string String() const override { return target_ ? "true" : "false"; }
  base::Status Set(std::string_view value) override {
    auto v = base::ParseBool(value);
    // Text that is not a boolean leaves the target false, not at its earlier value.
    target_ = v.value_or(false);
    if (!v) return base::Fail(errParse);
    return {};
  }
  // Makes parseOne accept the bare flag as true and leave the next argument alone: after "-v
  // false", "false" is a positional.
  bool IsBoolFlag() const override { return true; }
  // Empty, so the help text shows no placeholder after the flag's name.
  std::string_view TypeName() const override { return ""; }
  bool IsZeroText(std::string_view def) const override { return def == "false"; }

 private:
  bool& target_;
};

class stringValue : public FlagValue {
 public:
  explicit stringValue(std::string& target) : target_(target) {}
  std::string String() const override { return target_; }
  base::Status Set(std::string_view value) override {
    target_ = std::string(value);
    return {};
  }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string& target_;
};

class intValue : public FlagValue {
 public:
  explicit intValue(int64_t& target) : target_(target) {}
  std::string String() const override { return std::to_string(target_); }
  base::Status Set(std::string_view value) override {
    base::IntResult r = base::ParseInt(value, 0, 64);
    // Stored before the error is examined, so after a failure the target holds the value ParseInt
    // returned along with it.
    target_ = r.value;
    if (r.err == base::NumError::Syntax) return base::Fail(errParse);
    if (r.err == base::NumError::Range) return base::Fail(errRange);
    return {};
  }
  std::string_view TypeName() const override { return "int"; }
  bool IsZeroText(std::string_view def) const override { return def == "0"; }

 private:
  int64_t& target_;
};

// The placeholder named in back quotes in the help text, with the quotes
// removed from the text; else the value's own placeholder.
std::pair<std::string, std::string> unquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  // For "write to `file` now" the result is the placeholder "file" and the text "write to file
  // now". Only the first pair of quotes is removed; a single unpaired one leaves the text as it
  // is.
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  return {std::string(flag.value->TypeName()), usage};
}

// Works from left to right and does not search inserted text again. The searched text must not be
// empty, since pos would then never advance.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(from, pos);
    if (next == std::string_view::npos) break;
    out.append(s.substr(pos, next - pos));
    out.append(to);
    pos = next + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// Throws logic_error because a bad definition is a mistake in the program, not in the user's
// input. A name containing "=" could never be matched, as parseOne splits there.
void FlagSet::define(FlagValue& value, std::string name, std::string usage) {
  if (base::HasPrefix(name, "-")) throw std::logic_error(fmt::format("flag {} begins with -", name));
  if (name.find('=') != std::string::npos) throw std::logic_error(fmt::format("flag {} contains =", name));
  if (formal_.contains(name)) {
    throw std::logic_error(name_.empty() ? fmt::format("flag redefined: {}", name)
                                         : fmt::format("{} flag redefined: {}", name_, name));
  }
  // The current text of the value is recorded as the default for the help, so the target must
  // already hold it. The name is copied here because the next statement moves it into the key.
  Flag flag{name, std::move(usage), &value, value.String()};
  formal_.emplace(std::move(name), std::move(flag));
}

void FlagSet::BoolVar(bool& target, std::string name, bool value, std::string usage) {
  // Assigned before define, which reads the default back from the target.
  target = value;
  // The Flag holds a plain pointer; ownership stays here, and the object keeps its address as the
  // list grows.
  ownedValues_.push_back(std::make_unique<boolValue>(target));
  define(*ownedValues_.back(), std::move(name), std::move(usage));
}

void FlagSet::StringVar(std::string& target, std::string name, std::string value, std::string usage) {
  target = std::move(value);
  ownedValues_.push_back(std::make_unique<stringValue>(target));
  define(*ownedValues_.back(), std::move(name), std::move(usage));
}

void FlagSet::IntVar(int64_t& target, std::string name, int64_t value, std::string usage) {
  target = value;
  ownedValues_.push_back(std::make_unique<intValue>(target));
  define(*ownedValues_.back(), std::move(name), std::move(usage));
}

// The value stays the caller's and must outlive the flag set; its default is whatever String()
// gives at this moment.
void FlagSet::Var(FlagValue& value, std::string name, std::string usage) {
  define(value, std::move(name), std::move(usage));
}

// The returned pointer refers to an element of ownedBools_, so that container has to keep its
// elements in place when it grows. String and Int rely on the same.
bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  ownedBools_.push_back(false);
  BoolVar(ownedBools_.back(), std::move(name), value, std::move(usage));
  return &ownedBools_.back();
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  ownedStrings_.emplace_back();
  StringVar(ownedStrings_.back(), std::move(name), std::move(value), std::move(usage));
  return &ownedStrings_.back();
}

int64_t* FlagSet::Int(std::string name, int64_t value, std::string usage) {
  ownedInts_.push_back(0);
  IntVar(ownedInts_.back(), std::move(name), value, std::move(usage));
  return &ownedInts_.back();
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// True once a value was accepted, even one equal to the default.
bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

// Unlike parsing, this prints nothing; a rejected value does not mark the flag as set.
base::Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return base::Fail(base::Errorf("no such flag -{}", name));
  if (auto s = it->second.value->Set(value); !s) return s;
  actual_[std::string(name)] = true;
  return {};
}

void FlagSet::PrintDefaults() const {
  std::FILE* out = Output();
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    auto [placeholder, text] = unquoteUsage(flag);
    if (!placeholder.empty()) line += " " + placeholder;
    // A one-letter boolean keeps its help text on the same line.
    if (line.size() <= 4) {
      // "  -v" is exactly four characters; a longer name or a placeholder moves the text to a line
      // of its own.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += replaceAll(text, "\n", "\n    \t");
    if (!flag.value->IsZeroText(flag.defValue)) {
      if (flag.value->QuoteDefault()) {
        line += " (default " + base::Quote(flag.defValue) + ")";
      } else {
        line += " (default " + flag.defValue + ")";
      }
    }
    line += "\n";
    std::fputs(line.c_str(), out);
  }
}

void FlagSet::usage() const {
  // A custom Usage replaces the whole output, including the list of flags.
  if (Usage) {
    Usage();
    return;
  }
  if (name_.empty()) {
    std::fputs("Usage:\n", Output());
  } else {
    fmt::print(Output(), "Usage of {}:\n", name_);
  }
  PrintDefaults();
}

// The message and the usage are already printed when the caller receives the error.
base::Error FlagSet::fail(std::string message) const {
  fmt::print(Output(), "{}\n", message);
  usage();
  return base::Error::New(std::move(message));
}

// True means one flag was consumed, false that parsing stops here.
base::Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, because the front element is erased below while the text is still needed.
  const std::string s = args_.front();
  // An empty argument, a lone "-" or a word without a dash stays in args_ as a positional.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail(fail("bad flag syntax: " + s));

  // Removed before the value is looked for, so that args_.front() is then the argument after the
  // flag.
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // The name cannot begin with "=", so an "=" found here splits it.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    // Taken before the name is cut. "-o=a=b" gives the name "o" and the value "a=b".
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only for undefined names, so a program may define its own -h.
    if (name == "help" || name == "h") {
      usage();
      return base::Fail(ErrHelp);
    }
    return base::Fail(fail("flag provided but not defined: -" + name));
  }
  FlagValue& fv = *it->second.value;
  if (fv.IsBoolFlag()) {
    if (hasValue) {
      if (auto st = fv.Set(value); !st)
        return base::Fail(
            fail(fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name, st.error())));
    } else {
      if (auto st = fv.Set("true"); !st)
        return base::Fail(fail(fmt::format("invalid boolean flag {}: {}", name, st.error())));
    }
  } else {
    // The next argument is taken whatever it looks like: "-n -5" sets n to -5.
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) return base::Fail(fail("flag needs an argument: -" + name));
    if (auto st = fv.Set(value); !st)
      return base::Fail(fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, st.error())));
  }
  actual_[name] = true;
  return true;
}

// Replaces the arguments but keeps the record of flags already set, so repeated calls add up.
base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  while (true) {
    auto seen = parseOne();
    if (!seen) return base::Fail(seen.error());
    if (!*seen) return {};
  }
}

std::string multiFlag::String() const { return base::Join(values, ","); }

base::Status multiFlag::Set(std::string_view value) {
  // Each use of the flag appends: values a and b are shown as "a,b".
  values.emplace_back(value);
  return {};
}

base::Result<std::string> parseFlagsAroundArg(FlagSet& fs, const std::vector<std::string>& args) {
  if (auto st = fs.Parse(args); !st) return base::Fail(st.error());
  // Copied, since the second Parse replaces the stored arguments. A second positional ends that
  // pass and is not returned.
  std::vector<std::string> rest = fs.Args();
  std::string arg;
  if (!rest.empty()) arg = base::TrimSpace(rest.front());
  if (rest.size() > 1) {
    if (auto st = fs.Parse(std::vector<std::string>(rest.begin() + 1, rest.end())); !st) return base::Fail(st.error());
  }
  return arg;
}

base::Result<std::vector<std::string>> parseFlagsCollectingArgs(FlagSet& fs, const std::vector<std::string>& args) {
  std::vector<std::string> positionals;
  std::vector<std::string> next = args;
  // Each round takes one positional off the remainder, so the loop ends.
  while (true) {
    if (auto st = fs.Parse(next); !st) return base::Fail(st.error());
    const auto& rest = fs.Args();
    if (rest.empty()) break;
    positionals.push_back(rest.front());
    next.assign(rest.begin() + 1, rest.end());
  }
  return positionals;
}

}  // namespace cli
