/*
 * Checks the JSON writer and the parser wrappers by comparing exact bytes, parsed values and error
 * messages with what Go's encoding/json would give. Most tests are tables: a local struct holds
 * input and expected output, and a loop runs each row, often through both the sorted and the
 * insertion-ordered value type, since both share one template. The streaming tests collect the
 * pieces handed to a write callback and compare their concatenation with the one-string form.
 * Tests share no state, so they can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "base/text_cut.h"

namespace base {
namespace {

TEST(Marshal, EscapesStringsAsGoDoes) {
  struct Case {
    std::string in, html, plain;
  } cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")", R"("line\u2028para\u2029")"},
      {"\\ \" /", R"("\\ \" /")", R"("\\ \" /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"é😀", "\"é😀\"", "\"é😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},  // a real U+FFFD is kept as it is
      // Each byte that is not UTF-8 becomes \ufffd.
      {"a\xe3\x80"
       "b\xff",
       R"("a\ufffd\ufffdb\ufffd")", R"("a\ufffd\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(Json(c.in)), c.html) << Quote(c.in);
    EXPECT_EQ(MarshalNoEscape(Json(c.in)), c.plain) << Quote(c.in);
    EXPECT_EQ(Marshal(OrderedJson(c.in)), c.html) << Quote(c.in);
    EXPECT_EQ(MarshalNoEscape(OrderedJson(c.in)), c.plain) << Quote(c.in);
  }
  // Keys are escaped the same way.
  Json keys = {{"<k>", 1}, {"\xff", 2}};
  // Keys sort by their raw bytes, before escaping: '<' is 0x3C and comes ahead of 0xFF.
  EXPECT_EQ(Marshal(keys), R"({"\u003ck\u003e":1,"\ufffd":2})");
}

TEST(Marshal, SortsMapKeysByBytesAndKeepsOrderedFields) {
  // The bytes decide the order, not the alphabet: the empty key first, then B (0x42), _ (0x5F), a
  // (0x61), a2, b, z (0x7A), and é last because its first byte is 0xC3.
  Json m = {{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"z", 5}, {"_", 6}, {"a2", 7}, {"", 8}};
  EXPECT_EQ(Marshal(m), R"({"":8,"B":3,"_":6,"a":2,"a2":7,"b":1,"z":5,"é":4})");
  OrderedJson o;
  // The keys go in against alphabetical order, so a sorted container would put "inputs" first and
  // fail the comparison.
  o["version"] = "1.0";
  o["name"] = "x";
  o["inputs"] = OrderedJson::object();
  EXPECT_EQ(Marshal(o), R"({"version":"1.0","name":"x","inputs":{}})");
}

TEST(Marshal, IndentsLikeGoMarshalIndent) {
  Json v = Json::parse(R"({"name":"x","list":[1,"two",{"k":null}],"empty_obj":{},"empty_arr":[],
                           "nested":{"a":{"b":[]}},"t":true,"html":"<&>"})");
  // The line breaks and blanks inside this raw string are part of the expected bytes; reformatting
  // it breaks the test.
  const char* want = R"({
  "empty_arr": [],
  "empty_obj": {},
  "html": "\u003c\u0026\u003e",
  "list": [
    1,
    "two",
    {
      "k": null
    }
  ],
  "name": "x",
  "nested": {
    "a": {
      "b": []
    }
  },
  "t": true
})";
  EXPECT_EQ(Marshal(v, 2), want);
  // Without an indent the writer adds no line break and no blank after the colon.
  EXPECT_EQ(Marshal(v), R"({"empty_arr":[],"empty_obj":{},"html":"\u003c\u0026\u003e","list":[1,"two",{"k":null}],)"
                        R"("name":"x","nested":{"a":{"b":[]}},"t":true})");
  // An empty container is written in one go and never pushed on the writer's stack, so no line
  // break appears between its brackets, whatever the indent.
  EXPECT_EQ(Marshal(Json::object(), 2), "{}");
  EXPECT_EQ(Marshal(Json::array(), 2), "[]");
  EXPECT_EQ(Marshal(Json(nullptr), 2), "null");
  // The inner array sits at depth 1 and gets two blanks; the closing bracket is written at depth 0
  // and gets none.
  EXPECT_EQ(Marshal(Json::array({Json::array()}), 2), "[\n  []\n]");
  EXPECT_NE(MarshalNoEscape(v, 2).find("\n  \"html\": \"<&>\",\n"), std::string::npos);
}

// The rows sit on both sides of the notation limits: 1e-6 is still fixed and 1e-7 is not, 1e20 is
// fixed and 1e21 is not. The C++ library writes "1e-07", from which writeFloat drops the padding
// zero to get "1e-7". Negative zero keeps its sign, and the two 64-bit extremes must not pass
// through a double, which would round them.
TEST(Marshal, WritesNumbersAsGo) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-5, "-5"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.0, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {2.5e-3, "0.0025"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-2.5e21, "-2.5e+21"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.in.dump();
  // Parsed floats come back as Go writes them.
  EXPECT_EQ(Marshal(*Parse("[1.0, 1e2, 2.50, -0.0, 1E-7]")), "[1,100,2.5,-0,1e-7]");
}

// Collects what MarshalTo hands on, piece by piece.
struct Pieces {
  // One entry per call of the writer, so its size is also the number of writes.
  std::vector<std::string> got;
  JsonWriteFunc fn() {
    // The callback captures this object's address, so the object must stay in place and outlive
    // the encoding.
    return [this](std::string_view s) -> Status {
      // The text is copied because the view points into the encoder's buffer, which is cleared as
      // soon as the call returns.
      got.emplace_back(s);
      return {};
    };
  }
  std::string joined() const {
    std::string all;
    for (const auto& p : got) all += p;
    return all;
  }
  size_t largest() const {
    size_t n = 0;
    for (const auto& p : got) n = std::max(n, p.size());
    return n;
  }
};

TEST(MarshalTo, WritesTheSameBytesAsMarshal) {
  // At 200000 bytes this is about three times the 64 KiB chunk, so the values that hold it need
  // several writes. A single string is still handed on whole, because the size is checked only
  // between elements.
  std::string big(200000, 'x');
  big += "<&>\xe2\x80\xa8\xff";
  const Json values[] = {
      Json(nullptr),
      Json(true),
      Json(-12),
      Json(18446744073709551615ull),
      Json(1e21),
      Json(0.000001),
      Json("<a>&\xe2\x80\xa9\xc3"),
      Json::object(),
      Json::array(),
      Json::parse(R"({"name":"x","list":[1,"two",{"k":null}],"empty_obj":{},"empty_arr":[],
                      "nested":{"a":{"b":[]}},"t":true,"html":"<&>","b":2.5,"B":[[],[{}]]})"),
      Json{{"big", big}, {"also", Json::array({big, big})}},
  };
  for (const Json& v : values) {
    for (int indent : {-1, 2}) {
      // A fresh collector for each round, since the pieces pile up.
      Pieces p;
      ASSERT_TRUE(MarshalTo(v, indent, p.fn()));
      EXPECT_EQ(p.joined(), Marshal(v, indent)) << Marshal(v).substr(0, 80) << " indent " << indent;
      OrderedJson o = OrderedJson::parse(Marshal(v));
      Pieces po;
      ASSERT_TRUE(MarshalTo(o, indent, po.fn()));
      EXPECT_EQ(po.joined(), Marshal(o, indent));
    }
  }
  // Ordered fields keep their order.
  OrderedJson o;
  o["z"] = 1;
  o["a"] = OrderedJson::array({"<"});
  Pieces p;
  ASSERT_TRUE(MarshalTo(o, 2, p.fn()));
  EXPECT_EQ(p.joined(), "{\n  \"z\": 1,\n  \"a\": [\n    \"\\u003c\"\n  ]\n}");
}

TEST(MarshalTo, StreamsADeepValueInBoundedPieces) {
  // 3000 nested arrays around an object: the indented text is about 18 MB
  // (two blanks per level on every line) for a value of a few kilobytes.
  const int depth = 3000;
  // 3000 levels pass the default limit of 10000.
  auto deep = Parse(std::string(depth, '[') + R"({"k":"v"})" + std::string(depth, ']'));
  ASSERT_TRUE(deep) << deep.error().message();
  Pieces p;
  ASSERT_TRUE(MarshalTo(*deep, 2, p.fn()));
  std::string want = Marshal(*deep, 2);
  // Line indents run up to 2 * 3000 blanks and down again, which adds up to about 2 * 3000 * 3001
  // = 18006000 bytes.
  EXPECT_GT(want.size(), 17000000u);
  EXPECT_EQ(p.joined(), want);
  EXPECT_GT(p.got.size(), 100u);
  // A piece is one chunk plus at most one line of indentation.
  EXPECT_LE(p.largest(), 64u * 1024 + 2 * depth + 64);
}

TEST(MarshalTo, StopsAtTheFirstFailedWrite) {
  // Indented, this is about 8 MB, or over a hundred pieces, so the first failure comes long before
  // the end of the value.
  auto deep = Parse(std::string(2000, '[') + std::string(2000, ']'));
  ASSERT_TRUE(deep);
  int calls = 0;
  auto st = MarshalTo(*deep, 2, [&](std::string_view) -> Status {
    calls++;
    return Fail(SysError("write /dev/stdout", ENOSPC));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write /dev/stdout: no space left on device");
  // A count above 1 would mean the encoder went on writing after an error.
  EXPECT_EQ(calls, 1);
  // A small value is written in one piece at the end, and its failure is
  // returned too.
  calls = 0;
  EXPECT_FALSE(MarshalTo(Json{{"a", 1}}, 2, [&](std::string_view) -> Status {
    calls++;
    return Fail(Error::New("closed"));
  }));
  EXPECT_EQ(calls, 1);
}

// The depth and surrogate scan that runs first does not judge syntax, so these texts are refused
// by the library's parser. Comments, trailing commas, single quotes and leading zeros count as
// errors too.
TEST(Parse, RefusesBadDocumentsAndTrailingText) {
  for (std::string bad : {"", "   ", "{} x", "{}{}", "1 2", "[1,]", "{'a':1}", "{\"a\" 1}", "nul", "[1", "// c\n{}",
                          "\"unterminated", "{\"a\":1,}", "01", "\"\\x41\""}) {
    auto r = Parse(bad);
    EXPECT_FALSE(r) << Quote(bad);
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
      // The library's exception tag must be stripped from the message callers see.
      EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos) << r.error().message();
    }
  }
  auto ok = Parse(" \n\t{\"a\": [1, true, null]}\r\n ");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["a"][0], 1);
  EXPECT_TRUE(ParseOrdered("[]"));
}

TEST(Parse, ReadsBadTextAsGoDoes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe3\x80\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      // Escaped surrogates that are not a pair become U+FFFD.
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\uDC00")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("\u00e9\"\\")", "é\"\\"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_TRUE(r) << Quote(c.in) << ": " << r.error().message();
    EXPECT_EQ(r->get<std::string>(), c.want) << Quote(c.in);
  }
  // The repair works on the raw text, so it reaches object keys and nested strings as well as a
  // top-level string.
  auto keys = Parse(R"({"\udfff": "\ud800", "k": ["\udbff"]})");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(Marshal(*keys), "{\"k\":[\"\xef\xbf\xbd\"],\"\xef\xbf\xbd\":\"\xef\xbf\xbd\"}");
}

TEST(Parse, RefusesDeepNestingWithoutCrashing) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto ok = Parse(nest(10000));
  ASSERT_TRUE(ok) << ok.error().message();
  // Marshal keeps its own stack instead of recursing, so the deepest accepted value can be written
  // back: 10000 brackets each way.
  EXPECT_EQ(Marshal(*ok).size(), 20000u);
  EXPECT_FALSE(Parse(nest(10001)));
  // The scan refuses this before the library's parser sees it, so nothing is built for a million
  // levels.
  EXPECT_FALSE(Parse(nest(1000000)));
  EXPECT_FALSE(Parse(std::string(1000000, '{')));
  EXPECT_FALSE(Compact(nest(1000000)));
  // A caller's own limit.
  EXPECT_TRUE(Parse("{\"a\":" + nest(4) + "}", 5));
  // The object is level 1 and the prefix fills bytes 0 to 4, so the arrays open at bytes 5 to 9
  // and the fifth one, at byte 9, makes level 6.
  auto deep = Parse("{\"a\":" + nest(5) + "}", 5);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "exceeded max depth of 5 at byte 9");
  // Brackets inside strings do not count.
  std::string in_string = "[\"" + std::string(20000, '[') + "\\\"{\"]";
  auto s = Parse(in_string);
  ASSERT_TRUE(s) << s.error().message();
  // 20000 brackets, the quote that was escaped, and one brace. The escaped quote must not end the
  // string in the depth scan either.
  EXPECT_EQ((*s)[0].get<std::string>().size(), 20002u);
}

// Every record reader words a type error alike, naming our record and field.
TEST(JsonTypeError, NamesTheRecordAndField) {
  // A number is named with its text, while other types are named by type alone.
  EXPECT_EQ(JsonTypeError("Release", "size", Json(1.5), "an integer").message(),
            "json: cannot read number 1.5 into field Release.size (an integer)");
  EXPECT_EQ(JsonTypeError("", "ok", Json("yes"), "a boolean").message(),
            "json: cannot read string into field ok (a boolean)");
  // With an empty key the error is about the record's own value, so the word "field" goes too.
  EXPECT_EQ(JsonTypeError("Config", "", Json::array(), "an object").message(),
            "json: cannot read array into Config (an object)");
  EXPECT_EQ(JsonTypeError("Agent", "tags", OrderedJson(true), "an array").message(),
            "json: cannot read boolean into field Agent.tags (an array)");
}

TEST(Compact, KeepsTheTextAndDropsOnlyWhiteSpace) {
  // The repeated "b" and the 23-digit number show that the output is cut from the text: a parsed
  // value would keep one "b" and round the number to a double.
  auto c =
      Compact(" {\n  \"b\" : 1.0 ,\t\"a\" : [ 1e2 , \"x y\\n\\u003c<\" , 12345678901234567890123 ],\r\n \"b\": 2 } ");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, R"({"b":1.0,"a":[1e2,"x y\n\u003c<",12345678901234567890123],"b":2})");
  // The parser skips a leading byte order mark, so Compact has to drop it from the text itself.
  EXPECT_EQ(*Compact("\xef\xbb\xbf [ ]"), "[]");
  EXPECT_FALSE(Compact("{\"a\":}"));
  EXPECT_FALSE(Compact("[] []"));
}

TEST(JsonGet, TypedReadsFollowGoDecoding) {
  // "max" is 2^63 - 1, the largest value GetInt takes, and "big" is 2^64 - 1, which fits only an
  // unsigned integer. "whole" and "exp" are parsed as floats and accepted because they have no
  // fraction.
  Json obj = *Parse(R"({"s":"x","b":true,"i":42,"neg":-7,"whole":3.0,"f":1.5,"n":null,"arr":[],"o":{},
                        "big":18446744073709551615,"max":9223372036854775807,"huge":1e300,"exp":1e3})");
  std::string s = "default";
  bool b = false;
  long long i = -1;

  ASSERT_TRUE(GetString(obj, "s", s));
  EXPECT_EQ(s, "x");
  s = "default";
  ASSERT_TRUE(GetString(obj, "missing", s));
  ASSERT_TRUE(GetString(obj, "n", s));
  EXPECT_EQ(s, "default") << "absent and null leave the default";
  ASSERT_TRUE(GetBool(obj, "b", b));
  EXPECT_TRUE(b);
  // b is already true here, so a null that reset it to false would show.
  ASSERT_TRUE(GetBool(obj, "n", b));
  EXPECT_TRUE(b);

  struct IntCase {
    const char* key;
    long long want;
  } ints[] = {{"i", 42}, {"neg", -7}, {"whole", 3}, {"max", 9223372036854775807LL}, {"exp", 1000}};
  for (const auto& c : ints) {
    i = -1;
    auto st = GetInt(obj, c.key, i);
    ASSERT_TRUE(st) << c.key << ": " << st.error().message();
    EXPECT_EQ(i, c.want) << c.key;
  }
  i = -1;
  ASSERT_TRUE(GetInt(obj, "n", i));
  EXPECT_EQ(i, -1);

  // The reads run while the table is being built and share s, b and i, so the checks after the
  // loop cover all the failed reads at once.
  struct ErrCase {
    const char* what;
    Status st;
    std::string want;
  } errs[] = {
      {"string from number", GetString(obj, "i", s), "json: cannot read number 42 into field i (a string)"},
      {"string from array", GetString(obj, "arr", s), "json: cannot read array into field arr (a string)"},
      {"bool from string", GetBool(obj, "s", b), "json: cannot read string into field s (a boolean)"},
      {"bool from object", GetBool(obj, "o", b), "json: cannot read object into field o (a boolean)"},
      {"int from bool", GetInt(obj, "b", i), "json: cannot read boolean into field b (an integer)"},
      {"int from fraction", GetInt(obj, "f", i), "json: cannot read number 1.5 into field f (an integer)"},
      {"int overflow", GetInt(obj, "big", i),
       "json: cannot read number 18446744073709551615 into field big (an integer)"},
      {"int out of range", GetInt(obj, "huge", i), "json: cannot read number 1e+300 into field huge (an integer)"},
  };
  for (const auto& e : errs) {
    ASSERT_FALSE(e.st) << e.what;
    EXPECT_EQ(e.st.error().message(), e.want) << e.what;
  }
  EXPECT_EQ(s, "default") << "a failed read leaves the value alone";
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -1);

  // Not an object: nothing to read, nothing changed.
  ASSERT_TRUE(GetString(Json::array({1}), "s", s));
  EXPECT_EQ(s, "default");
}

// The end of the first value is found before parsing. For {"a":[1,"}"]} the brace inside the
// string is skipped and the value ends after 13 bytes, so the garbage behind it is never parsed. A
// scalar runs up to white space, so "5}" goes to the parser whole and is refused.
TEST(ParseFirst, ReadsOneValueAsADecoderDoes) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;  // the value as compact JSON; "" when refused
  } cases[] = {
      {"object then garbage", R"({"a":[1,"}"]} trailing {{{)", R"({"a":[1,"}"]})"},
      {"object then a second one", " \n{\"a\":1}{\"b\":2}", R"({"a":1})"},
      {"array then text", "[1,[2]]xyz", "[1,[2]]"},
      {"brackets and escapes inside strings", R"({"k\"}":"]\\"} x)", R"({"k\"}":"]\\"})"},
      {"scalar ended by white space", "null {", "null"},
      {"string ended by white space", "\"s\" 1", R"("s")"},
      {"invalid UTF-8 read as U+FFFD", "{\"a\":\"\xff\"}\xff", "{\"a\":\"\xEF\xBF\xBD\"}"},
      {"empty", "", ""},
      {"only white space", " \t\n", ""},
      {"object not closed", R"({"a":1)", ""},
      {"broken inside", R"({"a":} ok)", ""},
      {"scalar glued to garbage", "nullx", ""},
      {"number glued to a bracket", "5}", ""},
      {"string glued to garbage", "\"s\"x", ""},
  };
  // Both forms must agree; each row has at most one key per object, so sorting cannot make them
  // differ.
  for (const auto& c : cases) {
    auto j = ParseFirstOrdered(c.in);
    auto u = ParseFirst(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(j) << c.label;
      EXPECT_FALSE(u) << c.label;
      continue;
    }
    ASSERT_TRUE(j) << c.label << ": " << j.error().message();
    ASSERT_TRUE(u) << c.label << ": " << u.error().message();
    EXPECT_EQ(Marshal(*j), c.want) << c.label;
    EXPECT_EQ(Marshal(*u), c.want) << c.label;
  }
  // Depth is limited as in Parse.
  EXPECT_FALSE(ParseFirst(std::string(20, '[') + std::string(20, ']'), 10));
  // Key order is kept by the ordered form.
  auto ordered = ParseFirstOrdered(R"({"b":1,"a":2} ,)");
  ASSERT_TRUE(ordered);
  // The comma after the object is ignored, and "b" stays ahead of "a".
  EXPECT_EQ(Marshal(*ordered), R"({"b":1,"a":2})");
}

TEST(Parse, ErrorsQuoteAtMostAShortFragmentOfTheText) {
  // An unterminated string the size of a cut-off release list: the
  // parser's "last read" would be all of it.
  const std::string huge = R"({"releases": [{"version": ")" + std::string(1 << 20, 'x');
  // Three ways to make the parser quote a long token: a string that never ends, a 300-digit number
  // with a broken exponent, and a long string stopped by a raw control byte.
  for (const std::string& text :
       {huge, "[" + std::string(300, '7') + "e]", "[\"" + std::string(5000, 'z') + "\x01\"]"}) {
    auto got = Parse(text);
    ASSERT_FALSE(got);
    const std::string msg = got.error().message();
    // The bound leaves room for the parser's own wording around the shortened fragment.
    EXPECT_LT(msg.size(), 400u) << msg.substr(0, 400);
    EXPECT_NE(msg.find("last read: '"), std::string::npos) << msg;
    EXPECT_NE(msg.find("…"), std::string::npos) << msg;
  }
  // A short fragment is quoted whole, as the parser wrote it.
  auto small = Parse(R"({"a": nope})");
  ASSERT_FALSE(small);
  // The parser gives up at the "o", the eighth character, where "null" would need a "u".
  EXPECT_EQ(
      small.error().message(),
      "parse error at line 1, column 8: syntax error while parsing value - invalid literal; last read: '\"a\": no'");
  // Time values quoted in record errors are cut the same way.
  EXPECT_EQ(QuoteShort(std::string(150, 'y')), "\"" + std::string(kQuotedFragmentBytes, 'y') + "\"…");
  // The input has 101 bytes because é takes two; the kept part is 2 + 98 = 100 bytes, so the limit
  // counts bytes, not characters.
  EXPECT_EQ(QuoteShort("é" + std::string(99, 'y')), "\"é" + std::string(98, 'y') + "\"…");  // no half character
  EXPECT_EQ(QuoteShort("short"), "\"short\"");
}

}  // namespace
}  // namespace base
