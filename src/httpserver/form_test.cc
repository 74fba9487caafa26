/*
 * Checks decoding, query parsing and encoding on literal strings, with no server running. The
 * cases cover repeated keys, dropped pairs, sorted output and the different reading of "+".
 */
#include "httpserver/form.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

TEST(ParseQuery, AsGo) {
  ParsedQuery q = ParseQuery("a=1&b=x+y&a=%32&c&&d=%E2%86%92");
  EXPECT_FALSE(q.err);
  EXPECT_EQ(q.values.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.values.Get("b"), "x y");
  EXPECT_TRUE(q.values.Has("c"));
  EXPECT_EQ(q.values.Get("c"), "");
  EXPECT_EQ(q.values.Get("d"), "\xe2\x86\x92");
  EXPECT_FALSE(q.values.Has("missing"));

  // Bad pairs are left out and the first problem is reported.
  ParsedQuery bad = ParseQuery("a=%zz&b=2&c=1;d=2&e=%4");
  // Three pairs fail here, but the message stays that of "%zz", the first. "c=1;d=2" is dropped
  // whole, not cut at the semicolon.
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(bad.values.Get("b"), "2");
  EXPECT_FALSE(bad.values.Has("a"));
  EXPECT_FALSE(bad.values.Has("c"));
  EXPECT_FALSE(bad.values.Has("e"));
}

TEST(Values, EncodeSortsKeys) {
  Values v;
  v.Add("sent", "1");
  v.Add("email", "a b@x.com");
  v.Add("flasherr", "no & yes");
  EXPECT_EQ(v.Encode(), "email=a+b%40x.com&flasherr=no+%26+yes&sent=1");
  v.Set("sent", "2");
  v.Del("email");
  EXPECT_EQ(v.Encode(), "flasherr=no+%26+yes&sent=2");
}

TEST(PathUnescape, PlusStays) {
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  // No digits follow the first "%", and "g" is not a hex digit in the second.
  EXPECT_FALSE(PathUnescape("%"));
  EXPECT_FALSE(PathUnescape("%g0"));
}

}  // namespace
}  // namespace httpserver
