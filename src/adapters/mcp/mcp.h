// The client side of tool calls to the user's MCP servers: the request
// and reply records, the Client interface, and the Resolver that turns a
// tool request naming a registered server into a call on that server.
//
// The Resolver loads the server from its Source on every call (nothing is
// cached), checks the server's address with the outbound URL guard,
// attaches the server's credential and forwards the request through the
// program's HTTP client. A refusal is a ToolResponse with Success false and
// no error; only a failed transfer is an error. The agent that asked never
// learns the server's address or credential from either.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcpregistry/mcpregistry.h"

namespace adapters::mcp {

// A tool call as an agent posts it and as it is forwarded to the server.
struct ToolRequest {
  std::string TenantID;              // "tenant_id"
  std::string Server;                // "server", left out when empty: a registered server's label
  std::string Toolset;               // "toolset"
  std::string ToolName;              // "tool_name"
  std::optional<base::Json> Params;  // "params": an object, written as null when absent
};

// The reply of a tool call.
struct ToolResponse {
  bool Success = false;  // "success", always written
  std::string Data;      // "data": raw JSON text, left out when empty
  std::string Error;     // "error", left out when empty
};

base::Status decodeJSON(const base::OrderedJson& v, ToolRequest& out);
base::OrderedJson ToJson(const ToolRequest& in);
base::Status decodeJSON(const base::OrderedJson& v, ToolResponse& out);
base::OrderedJson ToJson(const ToolResponse& in);

// `text`, an error's text that is about to reach an agent, with the
// network addresses it names left out: the request part of a transfer
// error (`Post "http://host/path": `), the address of a dial, a lookup or
// a read ("dial tcp 10.0.0.1:443: "); any other URL and each of `hosts`
// (names or "host:port" texts, met as whole words) are written as `as`.
// The agent learns why a call failed, never where the server is.
std::string WithoutAddresses(std::string_view text, const std::vector<std::string>& hosts = {},
                             std::string_view as = "the server");

class Client {
 public:
  virtual ~Client() = default;
  // Answers one tool request. Safe to call from several threads at once.
  virtual base::Result<ToolResponse> CallTool(const base::Context& ctx, const ToolRequest& req) const = 0;
};

// The whole of one forwarded tool call, as the local registry's client
// sets it.
inline constexpr std::chrono::seconds ToolCallTimeout{60};

// The most bytes of a server's reply that a call reads; a longer reply is
// an error.
inline constexpr int64_t MaxReplyBytes = 16 * 1024 * 1024;

// How forwarded calls travel.
struct HTTPClient {
  // The whole call, reply included; 0 leaves only the caller's context.
  std::chrono::milliseconds Timeout{0};
  // Redirects followed per call. Credentials never follow one to another
  // scheme, host or port.
  int MaxRedirects = 10;
  int64_t MaxReply = MaxReplyBytes;
  // A PEM file of authorities to trust in place of the system's.
  std::string CAFile;
};

class Resolver : public Client {
 public:
  // `source` may be null (no registered servers can be reached); `fallback`
  // answers the requests that name no server.
  Resolver(std::shared_ptr<const mcpregistry::Source> source, std::shared_ptr<const Client> fallback, HTTPClient http);

  // In order: a request whose "server" is blank after trimming goes to the
  // fallback; then without a source "bring-your-own MCP servers are not
  // enabled"; a blank tenant "tenant is required to resolve a registered
  // MCP server"; a label the source does not know "mcp server %q not
  // found", a registry that cannot be read (its error wraps
  // mcpregistry::ErrRegistryDamaged) that error's own text, another load
  // failure "mcp server %q cannot be used: <cause>";
  // a server of another tenant "mcp server tenant mismatch"; a base URL
  // the guard refuses, the guard's message. Otherwise the request is
  // forwarded as it came (POST of its JSON to the base URL joined with the
  // call path, credential header attached) and the reply decoded. Errors:
  // "call mcp server %q: <reason>" when no reply arrived, "read mcp server
  // response: %w" when the reply could not be read whole (or passed
  // HTTPClient::MaxReply).
  base::Result<ToolResponse> CallTool(const base::Context& ctx, const ToolRequest& req) const override;

 private:
  base::Result<ToolResponse> callServer(const base::Context& ctx, const ToolRequest& req,
                                        const mcpregistry::Server& server) const;

  std::shared_ptr<const mcpregistry::Source> source_;
  std::shared_ptr<const Client> fallback_;
  HTTPClient http_;
};

std::shared_ptr<Resolver> NewResolverWithHTTPClient(std::shared_ptr<const mcpregistry::Source> source,
                                                    std::shared_ptr<const Client> fallback, HTTPClient http);

}  // namespace adapters::mcp
