// The serving side of MCP: the JSON-RPC 2.0 records through which this
// program offers its installed agents to local MCP clients as tools, and
// the rules that turn an agent into a tool (its name, its input schema)
// and a tool call's arguments into the agent's inputs. No HTTP here: the
// console's endpoint reads the body, dispatches and writes these.
//
// Request ids are kept as the raw JSON text that the client sent and are
// written back unchanged: 0 stays 0 (it is not an absent id), 1.0 stays
// 1.0, "x" stays "x", null stays null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace adapters::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The most request body the endpoint reads.
inline constexpr size_t kMaxRequestBytes = 4194304;

// The protocol version every initialize is answered with.
inline constexpr std::string_view kExportProtocolVersion = "2024-11-05";

// The input schema of an agent that declares no inputs (122 bytes).
inline constexpr std::string_view DefaultToolSchema =
    R"({"type":"object","properties":{"message":{"type":"string","description":"what to ask this agent"}},)"
    R"("required":["message"]})";

// One JSON-RPC request.
struct Request {
  std::string JSONRPC;  // "jsonrpc": read, never checked
  std::string ID;       // "id": the raw JSON text (white space between tokens dropped); "" when absent
  std::string Method;   // "method"
  std::string Params;   // "params": the raw JSON text; "" when absent

  // True when the id is absent or is the literal null.
  bool IsNotification() const;
};

// Reads the first JSON value of `body` (what follows it is not read) as a
// Request. Errors: text that is not JSON, a value that is not an object (a
// batch array, null, a scalar), "jsonrpc" or "method" that is not a string.
base::Result<Request> DecodeRequest(std::string_view body);

struct RPCError {
  int64_t Code = 0;                // "code"
  std::string Message;             // "message"
  std::optional<base::Json> Data;  // "data", omitted when absent (never set here)
};

// One JSON-RPC reply: a result or an error.
struct Response {
  std::string JSONRPC = "2.0";              // "jsonrpc"
  std::string ID;                           // "id": raw JSON text, omitted when empty
  std::optional<base::OrderedJson> Result;  // "result", omitted when absent
  std::optional<RPCError> Error;            // "error", omitted when absent
};

Response NewResult(std::string_view id, base::OrderedJson result);
Response NewError(std::string_view id, int64_t code, std::string_view message);

// The reply as compact JSON, keys in the order jsonrpc, id, result, error,
// the id's bytes as they came.
std::string MarshalResponse(const Response& r);

struct ServerInfo {
  std::string Name;     // "name"
  std::string Version;  // "version"
};

struct InitializeResult {
  std::string ProtocolVersion;             // "protocolVersion"
  std::optional<base::Json> Capabilities;  // "capabilities": an object of name to value
  mcp::ServerInfo ServerInfo;              // "serverInfo"
};

// "protocolVersion" "2024-11-05", the tools capability only (its list
// never changes), server "orvel-store (local)" version "1.0.0".
InitializeResult NewInitializeResult();

struct ExportedTool {
  std::string Name;                       // "name"
  std::string Description;                // "description", omitted when empty
  std::string InputSchema;                // "inputSchema": raw JSON, a JSON Schema object
  std::optional<base::Json> Annotations;  // "annotations", omitted when absent
};

struct ToolsListResult {
  std::vector<ExportedTool> Tools;  // "tools": an empty list is written as []
};

struct ToolCallParams {
  std::string Name;                     // "name"
  std::optional<base::Json> Arguments;  // "arguments": an object, omitted when absent
};

struct ToolContent {
  std::string Type;  // "type": "text"
  std::string Text;  // "text": always written, also when empty (clients refuse a text item without it)
};

struct ToolCallResult {
  std::vector<ToolContent> Content;  // "content": one item here
  bool IsError = false;              // "isError", omitted when false
};

// A result with one text item; ErrorResult sets IsError as well.
ToolCallResult TextResult(std::string_view text);
ToolCallResult ErrorResult(std::string_view text);

// The codec of the records (base/record.h).
base::Status decodeJSON(const base::OrderedJson& v, ToolCallParams& out);
base::OrderedJson ToJson(const InitializeResult& in);
base::OrderedJson ToJson(const ExportedTool& in);
base::OrderedJson ToJson(const ToolsListResult& in);
base::OrderedJson ToJson(const ToolCallParams& in);
base::OrderedJson ToJson(const ToolCallResult& in);

// Reads a request's raw params into `out`: "params are required" when they
// are absent or null, else the decoding's error.
base::Status DecodeParams(std::string_view raw, ToolCallParams& out);

// A tool name for an agent id: trimmed of white space; every character
// (code point; an invalid byte counts as one) other than an ASCII letter,
// digit, "_" or "-" replaced by one "_"; "_" trimmed from both ends;
// "agent" when nothing is left; at most 64 bytes.
std::string SanitizeToolName(std::string_view agentID);

// The tool names of a list of agent ids, one per id and in its order, all
// distinct: an id keeps SanitizeToolName of itself unless an earlier id in
// the list has the same one; a later one gets that name followed by "_2",
// "_3", ... (the first such name that no other id's tool takes; the name
// cut so that the whole stays within 64 bytes). The same list gives the
// same names, so a listing and a later call agree.
std::vector<std::string> UniqueToolNames(const std::vector<std::string>& agentIDs);

// The input schema of a tool made from the JSON text of an agent's inputs
// side: its properties, except those with a resource kind ("x-qel-
// resource", files, knowledge handles and credentials), without their
// "x-qel-" members and typed "string" when untyped; "required" keeps the
// names that remain, in order. DefaultToolSchema when the text is empty,
// not an object, has no properties or none remain. Compact JSON, keys in
// sorted order.
std::string ToolSchemaFromManifest(std::string_view inputsSchema);

// An agent's inputs from a tool call's arguments: every argument, plus
// "message" when the arguments have none: the first string argument (by
// name) that is not blank, else "". A "message" that is null becomes "";
// one of another type stays as it is.
base::Json ToolArgumentsToRunInput(const std::optional<base::Json>& arguments);

}  // namespace adapters::mcp
