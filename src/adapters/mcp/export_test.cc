/*
 * Checks request decoding, reply text, tool names, schemas and run inputs against expected values
 * written out in full. Most tests walk a table and print the case's name or input when a check
 * fails. The id cases go the whole way round, from the body through DecodeRequest and NewResult to
 * MarshalResponse, so an id is compared both as stored and as sent back. Replies and schemas are
 * compared as exact text, which also fixes key order and escaping, while run inputs are compared
 * as JSON values.
 */
#include "adapters/mcp/export.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"

namespace adapters::mcp {
namespace {

// Many of the ids are ones that a parse and rewrite could change: 1.0, -1E+3, a number beyond 64
// bits, an escaped string. Other cases aim at the scan for raw members, with brackets inside a
// string, an escaped key, a repeated key, an id nested in params and text after the first value.
TEST(DecodeRequest, IdsAreKeptByteForByte) {
  struct Case {
    const char* name;
    const char* body;
    const char* id;  // the raw id kept
    // Stated apart from the id, because "" and null both make a notification while their replies
    // differ: the first has no id key, the second has a null one.
    bool notification;
    const char* reply;  // MarshalResponse(NewResult(id, {}))
  };
  const Case cases[] = {
      // The key order a real client sends, with the first id it uses.
      {"zero", R"({"method":"ping","params":{},"jsonrpc":"2.0","id":0})", "0", false,
       R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {"string", R"({"jsonrpc":"2.0","id":"x","method":"ping"})", R"("x")", false,
       R"({"jsonrpc":"2.0","id":"x","result":{}})"},
      {"null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "null", true,
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"absent", R"({"jsonrpc":"2.0","method":"ping"})", "", true, R"({"jsonrpc":"2.0","result":{}})"},
      {"float stays float", R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", "1.0", false,
       R"({"jsonrpc":"2.0","id":1.0,"result":{}})"},
      {"exponent and sign", R"({"id":-1E+3,"method":"ping"})", "-1E+3", false,
       R"({"jsonrpc":"2.0","id":-1E+3,"result":{}})"},
      {"beyond 64 bits", R"({"id":123456789012345678901234567890,"method":"ping"})", "123456789012345678901234567890",
       false, R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
      {"escapes kept", R"({"id":"\u0078 \"y\"","method":"ping"})", R"("\u0078 \"y\"")", false,
       R"({"jsonrpc":"2.0","id":"\u0078 \"y\"","result":{}})"},
      {"white space around", "{ \"id\" :\n 7 , \"method\":\"ping\" }", "7", false,
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"string with brackets", R"({"id":"}]{[,","method":"ping"})", R"("}]{[,")", false,
       R"({"jsonrpc":"2.0","id":"}]{[,","result":{}})"},
      {"repeated key: the last", R"({"id":1,"method":"ping","id":2})", "2", false,
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"escaped key", R"({"\u0069d":5,"method":"ping"})", "5", false, R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      {"id inside params is not the id", R"({"params":{"id":9},"method":"ping"})", "", true,
       R"({"jsonrpc":"2.0","result":{}})"},
      {"what follows the value is not read", R"({"id":3,"method":"ping"} trailing [)", "3", false,
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
  };
  for (const Case& c : cases) {
    auto req = DecodeRequest(c.body);
    ASSERT_TRUE(req) << c.name << ": " << req.error().message();
    EXPECT_EQ(req->ID, c.id) << c.name;
    EXPECT_EQ(req->Method, "ping") << c.name;
    EXPECT_EQ(req->IsNotification(), c.notification) << c.name;
    EXPECT_EQ(MarshalResponse(NewResult(req->ID, base::OrderedJson::object())), c.reply) << c.name;
  }
}

TEST(DecodeRequest, ParamsAreRawAndRefusalsAreErrors) {
  // The white space between tokens goes, but 1.50 keeps its last zero, which shows that params are
  // not rebuilt from parsed numbers.
  auto req = DecodeRequest(R"({"id":1,"method":"tools/call","params":{ "name" : "a", "arguments":{"n":1.50} }})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Params, R"({"name":"a","arguments":{"n":1.50}})");
  // Bodies that must be refused: no JSON at all, a batch array, null and scalars, a method or
  // jsonrpc of the wrong type, and an object cut off after a comma.
  for (const char* body : {"", "not json", "[{\"id\":1,\"method\":\"ping\"}]", "null", "42", "\"ping\"",
                           R"({"id":1,"method":7})", R"({"id":1,"jsonrpc":2,"method":"ping"})", R"({"id":1,)"}) {
    EXPECT_FALSE(DecodeRequest(body)) << body;
  }
  // JSON null leaves a text field empty, as the decoder does.
  auto nulls = DecodeRequest(R"({"jsonrpc":null,"method":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Method, "");
}

TEST(Records, RepliesAsClientsReadThem) {
  // With an empty id the reply carries no id key at all, rather than a null one.
  EXPECT_EQ(MarshalResponse(NewError("", kInvalidRequest, "method not allowed, use POST")),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"method not allowed, use POST"}})");
  EXPECT_EQ(base::Marshal(ToJson(NewInitializeResult())),
            R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},)"
            R"x("serverInfo":{"name":"orvel-store (local)","version":"1.0.0"}})x");
  // A text item always carries its text, also an empty one.
  EXPECT_EQ(base::Marshal(ToJson(TextResult(""))), R"({"content":[{"type":"text","text":""}]})");
  EXPECT_EQ(base::Marshal(ToJson(ErrorResult("no <such> agent"))),
            R"({"content":[{"type":"text","text":"no \u003csuch\u003e agent"}],"isError":true})");
  EXPECT_EQ(base::Marshal(ToJson(ToolsListResult{})), R"({"tools":[]})");
  // The empty description and the absent annotations must both vanish, and the schema must appear
  // as an object rather than as a quoted string.
  ExportedTool bare{"t", "", std::string(DefaultToolSchema), std::nullopt};
  EXPECT_EQ(base::Marshal(ToJson(bare)),
            std::string(R"({"name":"t","inputSchema":)") + std::string(DefaultToolSchema) + "}");
  // The size check catches an edit that changes the length of the schema text, and the parse below
  // one that breaks its syntax.
  EXPECT_EQ(DefaultToolSchema.size(), 122u);
  EXPECT_TRUE(base::Parse(DefaultToolSchema));
}

// Error rows give the full message, which names the record, the field if there is one, and the
// type expected. Success rows tell absent arguments, given as "", from an empty object, given as
// {}; null arguments count as absent.
TEST(DecodeParams, Table) {
  struct Case {
    const char* raw;
    const char* err;  // "" for success
    const char* name;
    const char* arguments;  // compact JSON, "" when absent
  };
  const Case cases[] = {
      {"", "params are required", "", ""},
      {"null", "params are required", "", ""},
      {R"({"name":"a_b","arguments":{"x":1}})", "", "a_b", R"({"x":1})"},
      {R"({"name":"a_b","arguments":null})", "", "a_b", ""},
      {R"({"arguments":{}})", "", "", "{}"},
      {R"({"name":1})", "json: cannot read number 1 into field ToolCallParams.name (a string)", "", ""},
      {R"({"name":"a","arguments":[1]})", "json: cannot read array into field ToolCallParams.arguments (an object)", "",
       ""},
      {"[]", "json: cannot read array into ToolCallParams (an object)", "", ""},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so that a value left from an earlier one cannot hide a member
    // that was not set.
    ToolCallParams p;
    auto st = DecodeParams(c.raw, p);
    // Looks at the first character: an empty err means success. After an expected error the
    // contents of `p` are not checked.
    if (*c.err) {
      ASSERT_FALSE(st) << c.raw;
      EXPECT_EQ(st.error().message(), c.err) << c.raw;
      continue;
    }
    ASSERT_TRUE(st) << c.raw << ": " << st.error().message();
    EXPECT_EQ(p.Name, c.name) << c.raw;
    EXPECT_EQ(p.Arguments ? base::Marshal(*p.Arguments) : "", c.arguments) << c.raw;
  }
}

TEST(SanitizeToolName, Table) {
  // Six bytes over the limit, so the result must be cut to 64. Where it stands between "_" and
  // "!", both ends must be trimmed before the cut; cutting first would leave 63 letters.
  const std::string seventy(70, 'a');
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"ada-upper", "ada-upper"},
      {"ada.upper", "ada_upper"},
      {"__edge__", "edge"},
      {"  spaced\t", "spaced"},
      {"***", "agent"},
      {"", "agent"},
      {"___", "agent"},
      {seventy, std::string(64, 'a')},
      {"xé-y", "x_-y"},        // one code point, one underscore
      {"x\xff\xfey", "x__y"},  // each invalid byte counts as one
      {"a b/c", "a_b_c"},
      {"\u00a0x\u3000", "x"},  // Unicode white space is trimmed
      {"_" + seventy + "!", std::string(64, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeToolName(c.id), c.want) << c.id;
}

TEST(UniqueToolNames, CollisionsGetDistinctNames) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  // With one digit added this makes exactly 64 bytes, so the first two names need no cut. The
  // third id's dot becomes an underscore and is trimmed, which makes it equal to the first; it
  // then keeps 62 bytes to fit _2.
  const std::string long63 = std::string(63, 'z');
  const Case cases[] = {
      {"no collision", {"a", "b.c"}, {"a", "b_c"}},
      {"the first keeps its name", {"a.b", "a_b", "a-b"}, {"a_b", "a_b_2", "a-b"}},
      {"three ways", {"x.y", "x y", "x_y"}, {"x_y", "x_y_2", "x_y_3"}},
      // A numbered name never takes another agent's own name.
      {"numbered name taken", {"a.b", "a_b", "a_b_2"}, {"a_b", "a_b_3", "a_b_2"}},
      {"nothing left", {"***", "!!!", "agent"}, {"agent", "agent_2", "agent_3"}},
      {"cut to 64",
       {long63 + "1", long63 + "2", long63 + "1."},
       {long63 + "1", long63 + "2", std::string(62, 'z') + "_2"}},
  };
  for (const Case& c : cases) {
    auto got = UniqueToolNames(c.ids);
    EXPECT_EQ(got, c.want) << c.name;
    // Checks distinctness and length apart from the expected column, so a mistaken `want` in a new
    // row shows up as well.
    std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), got.size()) << c.name;
    for (const auto& n : got) EXPECT_LE(n.size(), 64u) << c.name;
  }
}

TEST(ToolSchemaFromManifest, Table) {
  const std::string def(DefaultToolSchema);
  struct Case {
    const char* name;
    const char* inputs;
    std::string want;
  };
  // The first cases fall back to the default schema because nothing usable is left; the others
  // filter the properties. In the case on required names, 1 is not a string, "" is empty and k is
  // hidden, so b, a, b remains with its repeat. Sorted keys put required between properties and
  // type.
  const Case cases[] = {
      {"no bytes", "", def},
      {"not JSON", "{", def},
      {"not an object", "[]", def},
      {"no properties", R"({"type":"object"})", def},
      {"empty properties", R"({"type":"object","properties":{}})", def},
      {"properties not an object", R"({"properties":[1]})", def},
      {"only resource kinds",
       R"({"properties":{"key":{"x-qel-resource":"api_secret"},)"
       R"("f":{"type":"string","x-qel-resource":"file"}},"required":["key"]})",
       def},
      {"only non-object properties", R"({"properties":{"a":1,"b":"x"}})", def},
      {"a hidden and a plain input, both required",
       R"({"type":"object","properties":{"key":{"type":"string","x-qel-resource":"api_secret"},)"
       R"("question":{"description":"what to ask"}},"required":["key","question"],"media":{"modality":"text"}})",
       R"({"properties":{"question":{"description":"what to ask","type":"string"}},"required":["question"],)"
       R"("type":"object"})"},
      {"x-qel members go, other members stay, keys sorted",
       R"({"properties":{"z":{"type":"string","x-qel-where-to-get-url":"https://e.example","enum":["a"]},)"
       R"("a":{"type":"string","x-qel-resource":""}}})",
       R"({"properties":{"a":{"type":"string"},"z":{"enum":["a"],"type":"string"}},"type":"object"})"},
      {"required: only non-empty texts not hidden, in order",
       R"({"properties":{"b":{},"a":{},"k":{"x-qel-resource":"db_connection"}},"required":["b",1,"","k","a","b"]})",
       R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["b","a","b"],"type":"object"})"},
      {"no required left", R"({"properties":{"a":{}},"required":[]})",
       R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      {"a non-text resource kind does not hide", R"({"properties":{"a":{"x-qel-resource":5}}})",
       R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolSchemaFromManifest(c.inputs), c.want) << c.name;
}

TEST(ToolArgumentsToRunInput, Table) {
  struct Case {
    const char* name;
    std::optional<base::Json> args;
    base::Json want;
  };
  // A missing message is filled from the first usable argument by name: among a, b, c and d, a is
  // blank, b is a number, and c wins over d with its spaces intact. A null message becomes empty
  // instead of taking the text of q.
  const Case cases[] = {
      {"none", std::nullopt, {{"message", ""}}},
      {"empty", base::Json::object(), {{"message", ""}}},
      {"one text under another name", base::Json{{"question", "hi"}}, {{"question", "hi"}, {"message", "hi"}}},
      {"blank texts and others are passed over",
       base::Json{{"a", " "}, {"b", 3}, {"c", " x "}, {"d", "y"}},
       {{"a", " "}, {"b", 3}, {"c", " x "}, {"d", "y"}, {"message", " x "}}},
      {"message kept", base::Json{{"message", "m"}, {"q", "other"}}, {{"message", "m"}, {"q", "other"}}},
      {"message null", base::Json{{"message", nullptr}, {"q", "other"}}, {{"message", ""}, {"q", "other"}}},
      {"message of another type stays", base::Json{{"message", 5}}, {{"message", 5}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolArgumentsToRunInput(c.args), c.want) << c.name;
}

}  // namespace
}  // namespace adapters::mcp
