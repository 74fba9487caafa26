/*
 * Checks that records are read from JSON and written back through one field table per type.
 * visitPart and visitBox pair each key with a member, the macros bind those tables to types,
 * decode parses text and fills a record, and ToJson with Marshal goes the other way. The same two
 * tables are bound again to types that differ only in how errors name a field. Most expectations
 * compare whole messages or whole output texts, so a change of wording or key order shows up here.
 */
#include "base/record.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace base {
namespace {

// One fixture record with a field of every kind.
struct Part {
  std::string Name;
  int64_t Size = 0;
  bool operator==(const Part&) const = default;
};

// The part as a record named by path or by key when it sits in such a box.
struct PathPart : Part {};
// Adds nothing to Part, but a type of its own can be bound to the same table with another naming
// style.
struct KeyPart : Part {};

// The part type is a parameter so that the nested records use the same naming style as the box
// around them.
template <typename P>
struct BoxOf {
  std::string Title;
  bool Open = false;
  int64_t Count = 0;
  int Small = 0;
  SysTime At{};
  std::string Raw;
  std::optional<Json> Extra;
  P Main;
  std::vector<P> Parts;
  std::vector<std::string> Tags;
  std::map<std::string, P> ByName;
  std::optional<int64_t> Maybe;
  // Lets a test compare a whole box at once, so a field changed by accident is noticed too.
  bool operator==(const BoxOf&) const = default;
};
using Box = BoxOf<Part>;
using PathBox = BoxOf<PathPart>;
using KeyBox = BoxOf<KeyPart>;

// The record type is deduced, so one body serves Part and the types derived from it. A size of 0
// is left out when writing: a part "p" of size 0 becomes {"name":"p"}.
template <typename V, typename R>
void visitPart(V& v, R& r) {
  v("name", r.Name);
  v("size", r.Size, kOmitEmpty);
}

// The order of these calls is the key order of the written text and also the order in which fields
// are read, so it decides which of several errors is reported. Moving a line changes both.
template <typename V, typename R>
void visitBox(V& v, R& r) {
  v("title", r.Title);
  v("open", r.Open, kOmitEmpty);
  v("count", r.Count);
  v("small", r.Small, kOmitEmpty);
  v("at", r.At);
  // The wrapper makes the string stand for JSON text of its own, embedded as it is and not as a
  // quoted string.
  v("raw", RawJson(r.Raw));
  // Only an object or null is accepted here; an array such as [1] is refused.
  v("extra", AnyObject(r.Extra), kOmitEmpty);
  v("main", r.Main);
  v("parts", r.Parts);
  v("tags", r.Tags, kOmitEmpty);
  v("by_name", r.ByName, kOmitEmpty);
  // Omitted when there is no value; a held 0 still counts as a value and is written.
  v("maybe", r.Maybe, kOmitEmpty);
}

BASE_JSON_RECORD(Part, visitPart)
BASE_JSON_RECORD(Box, visitBox)
// The same tables with their fields named by path or by key alone.
BASE_JSON_RECORD_NAMED(PathPart, "PathPart", FieldNames::kPath, visitPart)
BASE_JSON_RECORD_NAMED(PathBox, "paths", FieldNames::kPath, visitBox)
BASE_JSON_RECORD_NAMED(KeyPart, "KeyPart", FieldNames::kKey, visitPart)
BASE_JSON_RECORD_NAMED(KeyBox, "keys", FieldNames::kKey, visitBox)

// A record whose table is written in the macro.
struct Pair {
  std::string Key;
  std::vector<Part> Parts;
  bool operator==(const Pair&) const = default;
};
// The second argument is the body of the table itself, using the names v and r as the visitor
// functions above do.
BASE_JSON_FIELDS(Pair, v("key", r.Key); v("parts", r.Parts, kOmitEmpty);)

template <typename T>
Status decode(std::string_view json, T& out) {
  // Key order has to survive parsing, because the raw field is expected to give back its keys as
  // they stood in the text.
  auto doc = ParseOrdered(json);
  if (!doc) return Fail(doc.error());
  // Fills the caller's object in place without resetting it, which the tests on absent keys and on
  // partial reads rely on.
  return decodeJSON(*doc, out);
}

// Takes the value without looking at an error, so it is meant for literals that are known to
// parse.
SysTime timeAt(std::string_view text) { return ParseRFC3339(text).value(); }

TEST(RecordDecode, ReadsEveryKindAndIgnoresUnknownKeys) {
  // The text holds the limits of each integer type, a second key that differs only in case, and
  // nulls inside collections. "Title" comes after "title", so a reader that ignored case would
  // overwrite "t".
  Box b;
  auto st = decode(R"({"title":"t","Title":"other case","open":true,"count":-9223372036854775808,
    "small":2147483647,"at":"2026-12-01T09:00:00.5+01:00","raw":{ "b" : 1, "a" : [ 1.5, "<" ] },
    "extra":{"k":[1,{"z":null}]},"main":{"name":"m","size":3,"more":1},
    "parts":[{"name":"p","size":9223372036854775807},null],"tags":["x",null],
    "by_name":{"k":{"name":"n"},"e":null},"maybe":0,"unknown":{"deep":[[[]]]}})",
                   b);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(b.Title, "t");
  EXPECT_TRUE(b.Open);
  EXPECT_EQ(b.Count, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(b.Small, std::numeric_limits<int>::max());
  // The offset is applied: 09:00:00.5 at +01:00 is 08:00:00.5 in UTC.
  EXPECT_EQ(b.At, timeAt("2026-12-01T08:00:00.5Z"));
  EXPECT_EQ(b.Raw, R"({"b":1,"a":[1.5,"\u003c"]})") << "raw JSON keeps its key order, compacted";
  EXPECT_EQ(b.Extra, Json::parse(R"({"k":[1,{"z":null}]})"));
  EXPECT_EQ(b.Main, (Part{"m", 3}));
  // A null element is not dropped; it becomes a default part, so the array keeps its length of
  // two. Tags and map entries follow the same rule.
  EXPECT_EQ(b.Parts, (std::vector<Part>{{"p", std::numeric_limits<int64_t>::max()}, {}}));
  EXPECT_EQ(b.Tags, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(b.ByName, (std::map<std::string, Part>{{"e", {}}, {"k", {"n", 0}}}));
  // An optional compares equal to 0 only when it holds a value, so this also proves that it was
  // set.
  EXPECT_EQ(b.Maybe, 0);
}

TEST(RecordDecode, AbsentAndNullLeaveFieldsAndEmptyCollections) {
  // Starts from values other than the defaults, so that a field reset by mistake would differ.
  Box filled;
  filled.Title = "kept";
  filled.Open = true;
  filled.Count = 5;
  filled.At = timeAt("2026-01-01T00:00:00Z");
  filled.Raw = "[1]";
  filled.Extra = Json::object({{"a", 1}});
  filled.Main = {"main", 1};
  filled.Parts = {{"p", 1}};
  filled.Tags = {"t"};
  filled.ByName = {{"k", {}}};
  filled.Maybe = 7;

  Box b = filled;
  ASSERT_TRUE(decode("{}", b));
  EXPECT_EQ(b, filled) << "absent keys change nothing";
  ASSERT_TRUE(decode("null", b));
  EXPECT_EQ(b, filled) << "a null record changes nothing";

  // Null splits the fields into two groups: plain values and the nested record stay as they were,
  // while optionals and collections are emptied.
  ASSERT_TRUE(decode(R"({"title":null,"open":null,"count":null,"at":null,"main":null,"raw":null,
                         "extra":null,"parts":null,"tags":null,"by_name":null,"maybe":null})",
                     b));
  Box want = filled;
  want.Raw = "null";  // a raw field keeps the text it was given
  want.Extra.reset();
  want.Parts.clear();
  want.Tags.clear();
  want.ByName.clear();
  want.Maybe.reset();
  EXPECT_EQ(b, want);
}

TEST(RecordDecode, WrongTypesNameTheRecordAndKey) {
  // Each row holds one wrong value. An error inside a nested record names that record, as in
  // Part.name and not Box.main.name. A part of the wrong type is named with its index,
  // Box.parts[1], but a wrong tag only as Box.tags. Integers must be written as such: 3.0 and 1e3
  // are refused although their values are whole, and the latter is shown as 1000.0.
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {R"([])", "json: cannot read array into Box (an object)"},
      {R"("box")", "json: cannot read string into Box (an object)"},
      {R"({"title":1})", "json: cannot read number 1 into field Box.title (a string)"},
      {R"({"title":{}})", "json: cannot read object into field Box.title (a string)"},
      {R"({"open":"yes"})", "json: cannot read string into field Box.open (a boolean)"},
      {R"({"open":0})", "json: cannot read number 0 into field Box.open (a boolean)"},
      {R"({"count":"7"})", "json: cannot read string into field Box.count (an integer)"},
      {R"({"count":true})", "json: cannot read boolean into field Box.count (an integer)"},
      {R"({"count":1.5})", "json: cannot read number 1.5 into field Box.count (an integer)"},
      {R"({"count":3.0})", "json: cannot read number 3.0 into field Box.count (an integer)"},
      {R"({"count":1e3})", "json: cannot read number 1000.0 into field Box.count (an integer)"},
      {R"({"count":9223372036854775808})",
       "json: cannot read number 9223372036854775808 into field Box.count (an integer)"},
      {R"({"count":-1e19})", "json: cannot read number -10000000000000000000.0 into field Box.count (an integer)"},
      {R"({"small":2147483648})", "json: cannot read number 2147483648 into field Box.small (an integer)"},
      {R"({"small":-2147483649})", "json: cannot read number -2147483649 into field Box.small (an integer)"},
      {R"({"at":5})", "json: cannot read number 5 into field Box.at (a string)"},
      {R"({"at":"yesterday"})", "parsing time \"yesterday\": "},
      {R"({"extra":[1]})", "json: cannot read array into field Box.extra (an object)"},
      {R"({"main":"m"})", "json: cannot read string into field Box.main (an object)"},
      {R"({"main":{"name":["n"]}})", "json: cannot read array into field Part.name (a string)"},
      {R"({"parts":{}})", "json: cannot read object into field Box.parts (an array)"},
      {R"({"parts":[{},2]})", "json: cannot read number 2 into field Box.parts[1] (an object)"},
      {R"({"parts":[{"size":"1"}]})", "json: cannot read string into field Part.size (an integer)"},
      {R"({"tags":"t"})", "json: cannot read string into field Box.tags (an array)"},
      {R"({"tags":["t",1]})", "json: cannot read number 1 into field Box.tags (a string)"},
      {R"({"by_name":[]})", "json: cannot read array into field Box.by_name (an object)"},
      {R"({"by_name":{"k":1}})", "json: cannot read number 1 into field Box.by_name.k (an object)"},
      {R"({"by_name":{"k":{"size":false}}})", "json: cannot read boolean into field Part.size (an integer)"},
      {R"({"maybe":"1"})", "json: cannot read string into field Box.maybe (an integer)"},
  };
  for (const auto& c : cases) {
    // A fresh box for each row keeps one partial read from affecting the next.
    Box b;
    auto st = decode(c.json, b);
    ASSERT_FALSE(st) << c.json;
    // An expected text ending in ": " is only a prefix; what follows comes from the time parser
    // and is not pinned here.
    if (HasSuffix(c.want, ": ")) {
      EXPECT_TRUE(HasPrefix(st.error().message(), c.want)) << c.json << " -> " << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.want) << c.json;
    }
  }
}

TEST(RecordDecode, StopsAtTheFirstError) {
  Box b;
  // "maybe" is wrong too and stands first in the text, but "count" comes earlier in the table, so
  // its error is the one returned. The title, read before it, stays set.
  auto st = decode(R"({"maybe":"also wrong","title":"t","count":"x","small":3})", b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot read string into field Box.count (an integer)");
  EXPECT_EQ(b.Title, "t");
  EXPECT_EQ(b.Small, 0) << "nothing is read after the first error in table order";
}

TEST(RecordDecode, FieldsNamedByPathOrByKey) {
  // With paths, the name grows from the outermost field, as in parts[1].size; with keys, only the
  // innermost field is named, here size. An element that is itself of the wrong type reads
  // parts[0] in both. The record's own name appears only when the whole value is wrong.
  struct Case {
    const char* json;
    std::string by_path, by_key;
  } cases[] = {
      {R"([])", "json: cannot read array into paths (an object)", "json: cannot read array into keys (an object)"},
      {R"({"count":"1"})", "json: cannot read string into field count (an integer)",
       "json: cannot read string into field count (an integer)"},
      {R"({"main":{"name":1}})", "json: cannot read number 1 into field main.name (a string)",
       "json: cannot read number 1 into field name (a string)"},
      {R"({"parts":[1]})", "json: cannot read number 1 into field parts[0] (an object)",
       "json: cannot read number 1 into field parts[0] (an object)"},
      {R"({"parts":[{},{"size":"1"}]})", "json: cannot read string into field parts[1].size (an integer)",
       "json: cannot read string into field size (an integer)"},
      {R"({"by_name":{"k":2}})", "json: cannot read number 2 into field by_name.k (an object)",
       "json: cannot read number 2 into field by_name.k (an object)"},
      {R"({"by_name":{"k":{"size":false}}})", "json: cannot read boolean into field by_name.k.size (an integer)",
       "json: cannot read boolean into field size (an integer)"},
  };
  for (const auto& c : cases) {
    PathBox p;
    KeyBox k;
    auto sp = decode(c.json, p);
    auto sk = decode(c.json, k);
    ASSERT_FALSE(sp) << c.json;
    ASSERT_FALSE(sk) << c.json;
    EXPECT_EQ(sp.error().message(), c.by_path);
    EXPECT_EQ(sk.error().message(), c.by_key);
  }
}

TEST(RecordDecode, ObjectTextRefusesNullAndOtherValues) {
  // Goes from text to a new record in one call. Unlike decode, where a null leaves the record
  // unchanged, null is an error here, since there is no earlier record to keep.
  auto ok = DecodeObjectText<Box>(R"({"title":"t"})", "Box");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Title, "t");
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"null", "json: cannot read null into Box (an object)"},
      {"[]", "json: cannot read array into Box (an object)"},
      {R"({"title":1})", "json: cannot read number 1 into field Box.title (a string)"},
  };
  for (const auto& c : cases) {
    auto r = DecodeObjectText<Box>(c.text, "Box");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
  // Text that does not parse fails as well; only the failure is checked, not its message.
  EXPECT_FALSE(DecodeObjectText<Box>("{", "Box"));
  EXPECT_FALSE(DecodeObjectText<Box>("", "Box"));
}

TEST(RecordEncode, TableOrderAndOmitRules) {
  // Shows which fields are written even when empty: those without kOmitEmpty. The default time is
  // the Unix epoch, and an empty raw text becomes null because it is not a JSON value.
  EXPECT_EQ(Marshal(ToJson(Box{})),
            R"({"title":"","count":0,"at":"1970-01-01T00:00:00Z","raw":null,"main":{"name":""},"parts":[]})");

  Box b;
  b.Title = "<t>";
  b.Open = true;
  b.Count = -1;
  b.Small = 4;
  // The trailing zero of the fraction is dropped on writing, giving 08:00:00.25Z.
  b.At = timeAt("2026-12-01T08:00:00.250Z");
  b.Raw = R"({"z": 1, "a": [ ]})";
  // Given as b, a but written as a, b: a parsed object is sorted by key, whereas the raw text
  // above keeps z before a.
  b.Extra = Json::object({{"b", 2}, {"a", 1}});
  b.Main = {"m", 2};
  b.Parts = {{"p", 0}, {"q", 1}};
  b.Tags = {"x", ""};
  b.ByName = {{"z", {"last", 0}}, {"a", {"first", 0}}};
  b.Maybe = 0;
  std::string text = Marshal(ToJson(b));
  EXPECT_EQ(text, R"({"title":"\u003ct\u003e","open":true,"count":-1,"small":4,"at":"2026-12-01T08:00:00.25Z",)"
                  R"("raw":{"z":1,"a":[]},"extra":{"a":1,"b":2},"main":{"name":"m","size":2},)"
                  R"("parts":[{"name":"p"},{"name":"q","size":1}],"tags":["x",""],)"
                  R"("by_name":{"a":{"name":"first"},"z":{"name":"last"}},"maybe":0})");

  // What was written reads back the same; the raw text comes back compacted.
  Box back;
  ASSERT_TRUE(decode(text, back));
  // Records compare the raw text as a string, so the spaces of the original must go before the two
  // can be equal.
  b.Raw = R"({"z":1,"a":[]})";
  EXPECT_EQ(back, b);

  // A raw text that is not JSON is written as null.
  Box broken;
  // The bad text must not reach the output, or the whole document would stop being JSON.
  broken.Raw = "{oops";
  EXPECT_NE(Marshal(ToJson(broken)).find(R"("raw":null)"), std::string::npos);
}

TEST(RecordFields, TheTableInTheMacroReadsAndWritesAlike) {
  // The empty key is written and the empty list is left out, as the table's flags say.
  EXPECT_EQ(Marshal(ToJson(Pair{})), R"({"key":""})");
  Pair p{"k", {{"a", 1}}};
  std::string text = Marshal(ToJson(p));
  EXPECT_EQ(text, R"({"key":"k","parts":[{"name":"a","size":1}]})");
  Pair back;
  ASSERT_TRUE(decode(text, back));
  EXPECT_EQ(back, p);
  // Errors use the record's type name here, just as for Box.
  auto st = decode(R"({"key":1})", back);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot read number 1 into field Pair.key (a string)");
}

}  // namespace
}  // namespace base
