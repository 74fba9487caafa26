/*
 * Pins the JSON text of tool requests and responses, the reading of requests, the turning of an
 * HTTP reply into a ToolResponse, and the capitalising of header names. Responses are mostly
 * compared in encoded form, so the decoding table exercises decodeToolResponse and the record
 * writer together. A change to the member list in either visitor therefore shows up here as a text
 * difference.
 */
#include <gtest/gtest.h>

#include "adapters/mcp/mcp.h"
#include "adapters/mcp/mcp_internal.h"
#include "base/json.h"

namespace adapters::mcp {
namespace {

// Comparing the whole text also checks the member order and which empty members are left out.
std::string encode(const ToolResponse& r) { return base::Marshal(ToJson(r)); }

TEST(ToolRequest, WritesParamsAsNullWhenAbsent) {
  ToolRequest r{.TenantID = "local", .Toolset = "ts"};
  EXPECT_EQ(base::Marshal(ToJson(r)), R"({"tenant_id":"local","toolset":"ts","tool_name":"","params":null})");
  r.Server = " Docs ";
  // The keys of Params come out sorted at each level, whatever order they were parsed in, and
  // angle brackets are escaped. Server keeps its spaces: Resolver::CallTool trims only its own
  // copy for the lookup.
  r.Params = base::Json::parse(R"({"z":1,"a":{"y":[1,2],"b":"<x>"}})");
  EXPECT_EQ(
      base::Marshal(ToJson(r)),
      R"({"tenant_id":"local","server":" Docs ","toolset":"ts","tool_name":"","params":{"a":{"b":"\u003cx\u003e","y":[1,2]},"z":1}})");
}

// The unknown member "extra" is ignored rather than refused.
TEST(ToolRequest, ReadsAsTheDispatcherDoes) {
  auto doc = base::ParseOrdered(
      R"({"tenant_id":"t","server":"s","toolset":"a","tool_name":"b","params":{"k":"v"},"extra":1})");
  ASSERT_TRUE(doc);
  ToolRequest r;
  ASSERT_TRUE(decodeJSON(*doc, r));
  EXPECT_EQ(r.Server, "s");
  ASSERT_TRUE(r.Params);
  EXPECT_EQ((*r.Params)["k"], "v");

  // A wrong type in a single member fails the whole decode, as does a document that is not an
  // object.
  for (const char* bad : {R"({"params":[1]})", R"({"params":"x"})", R"({"tool_name":3})", R"([])"}) {
    auto d = base::ParseOrdered(bad);
    ASSERT_TRUE(d);
    ToolRequest out;
    EXPECT_FALSE(decodeJSON(*d, out)) << bad;
  }
  // Null reads as absent, which matches how absent Params are written.
  auto null_params = base::ParseOrdered(R"({"params":null})");
  ToolRequest out;
  ASSERT_TRUE(decodeJSON(*null_params, out));
  EXPECT_FALSE(out.Params);
}

TEST(ToolResponse, SuccessAlwaysWritten) {
  EXPECT_EQ(encode({}), R"({"success":false})");
  // Data holds JSON text and is embedded as it stands, so it appears as an object and not as a
  // quoted string.
  EXPECT_EQ(encode({true, R"({"a":[1,2]})", ""}), R"({"success":true,"data":{"a":[1,2]}})");
  EXPECT_EQ(encode({false, "", "why"}), R"({"success":false,"error":"why"})");
}

// A body counts as a tool response only if it decodes and has success true, an error or data. A
// bare {"success":false} has none of these, so it becomes plain data at 200 and a generic failure
// at 404. {"data":null} does count, because the raw text "null" is not empty.
TEST(DecodeToolResponse, Table) {
  struct Case {
    int status;
    std::string body, want;
  };
  const Case cases[] = {
      // A tool response that says something is the answer.
      {200, R"({"success":true,"data":{"b":1, "a":[1, 2]}})", R"({"success":true,"data":{"b":1,"a":[1,2]}})"},
      {200, R"({"success":false,"error":"bad input"})", R"({"success":false,"error":"bad input"})"},
      {200, R"({"data":null})", R"({"success":false,"data":null})"},
      {200, R"({"success":false,"data":0})", R"({"success":false,"data":0})"},
      // ... made a failure at 400 and above, with the status text when it has no error.
      {500, R"({"success":true,"data":1})", R"({"success":false,"data":1,"error":"500 Internal Server Error"})"},
      {400, R"({"error":"nope"})", R"({"success":false,"error":"nope"})"},
      {503, R"({"success":true,"error":"busy"})", R"({"success":false,"error":"busy"})"},
      // Anything else below 400 is success with the body as data.
      {200, "", R"({"success":true})"},
      {200, "{}", R"({"success":true,"data":{}})"},
      {200, R"({"success":false})", R"({"success":true,"data":{"success":false}})"},
      {200, R"({"success":"yes"})", R"({"success":true,"data":{"success":"yes"}})"},
      {201, "[1, 2]", R"({"success":true,"data":[1,2]})"},
      {200, "null", R"({"success":true,"data":null})"},
      {204, " 7 ", R"({"success":true,"data":7})"},
      // A body that is not JSON travels as a JSON string.
      {200, "plain words", R"({"success":true,"data":"plain words"})"},
      {200, R"({"success":true} trailing)", R"({"success":true,"data":"{\"success\":true} trailing"})"},
      {200, "<b>&", R"({"success":true,"data":"\u003cb\u003e\u0026"})"},
      {302, "moved", R"({"success":true,"data":"moved"})"},
      // Otherwise a failure naming the status.
      {502, "<html>Bad Gateway</html>", R"({"success":false,"error":"mcp toolbox returned 502 Bad Gateway"})"},
      {404, R"({"success":false})", R"({"success":false,"error":"mcp toolbox returned 404 Not Found"})"},
      {500, "", R"({"success":false,"error":"mcp toolbox returned 500 Internal Server Error"})"},
      {599, "x", R"({"success":false,"error":"mcp toolbox returned 599"})"},
  };
  // The status text comes from the same helper the resolver uses; for 599 it is the bare number,
  // hence "returned 599".
  for (const auto& c : cases) {
    EXPECT_EQ(encode(decodeToolResponse(c.status, statusText(c.status), c.body)), c.want) << c.status << " " << c.body;
  }
}

TEST(DecodeToolResponse, InvalidTextStaysValidJSON) {
  // The body does not parse as JSON, so it is carried as a string. The bytes FF and FE each become
  // one U+FFFD, written EF BF BD in UTF-8.
  auto r = decodeToolResponse(200, "200 OK", "\xff\xfe not json");
  EXPECT_TRUE(r.Success);
  auto back = base::Parse(encode(r));
  ASSERT_TRUE(back) << encode(r);
  EXPECT_EQ((*back)["data"], "\xEF\xBF\xBD\xEF\xBF\xBD not json");
}

// A name holding a character not allowed in a header token, such as a space, a colon or a
// non-ASCII byte, comes back unchanged.
TEST(CanonicalHeaderKey, CapitalisesEachWord) {
  struct Case {
    std::string in, want;
  };
  // Only a hyphen starts a new word, so "x_y-z" keeps its small y. In "x--y" the second hyphen
  // leaves the capital pending, which gives "X--Y".
  const Case cases[] = {
      {"x-api-key", "X-Api-Key"},
      {"AUTHORIZATION", "Authorization"},
      {"x--y", "X--Y"},
      {"-x", "-X"},
      {"x_y-z", "X_y-Z"},
      {"a b", "a b"},
      {"x-api:key", "x-api:key"},
      {"", ""},
      {"ünï", "ünï"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace adapters::mcp
