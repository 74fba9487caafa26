#include "qel/mcp/dispatcher.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "mcpregistry/mcpregistry.h"
#include "qel/mcp/registry.h"

namespace qel {

namespace {

constexpr std::string_view kCallPath = "/v1/tools/call";
constexpr std::chrono::milliseconds kStopGrace{2000};

adapters::mcp::ToolResponse refusal(std::string error) {
  return adapters::mcp::ToolResponse{false, "", std::move(error)};
}

// The first JSON value of the body, read through kMaxToolRequestBytes: a
// value that does not end within the limit is "request body too large".
base::Result<adapters::mcp::ToolRequest> decodeToolRequest(std::string_view body) {
  bool over = body.size() > kMaxToolRequestBytes;
  if (over) body = body.substr(0, kMaxToolRequestBytes);
  auto doc = base::ParseFirstOrdered(body);
  if (!doc || (over && !doc->is_object() && !doc->is_array())) {
    if (over) return base::Fail(base::Error::New("http: request body too large"));
    return base::Fail(doc.error());
  }
  adapters::mcp::ToolRequest req;
  if (auto s = adapters::mcp::decodeJSON(*doc, req); !s) return base::Fail(s.error());
  return req;
}

}  // namespace

bool validBearer(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (header.size() < kScheme.size() || header.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view got = base::TrimSpaceView(header.substr(kScheme.size()));
  if (got.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); i++) diff |= static_cast<unsigned char>(got[i] ^ token[i]);
  return diff == 0;
}

void writeToolResponse(httpserver::ResponseWriter& w, const adapters::mcp::ToolResponse& resp) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(base::Marshal(adapters::mcp::ToJson(resp)));
  w.Write("\n");
}

httpserver::Handler toolCallHandler(std::shared_ptr<const adapters::mcp::Client> client, std::string token) {
  // The handler owns what it uses: a call still running after the
  // dispatcher has stopped keeps the client and the token alive.
  return [client = std::move(client), token = std::move(token)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // A request without the run's token proved nothing: its answer ends
    // the connection, and a peer that does not read it holds the
    // connection for seconds only.
    bool authorized = validBearer(r.header.Get("Authorization"), token);
    if (!authorized) w.MarkUnauthenticated();
    if (r.path != kCallPath) return httpserver::NotFound(w);
    if (r.method != "POST") return httpserver::Error(w, "use POST", 405);
    if (!authorized) return httpserver::Error(w, "unauthorized", 401);
    auto req = decodeToolRequest(r.body);
    if (!req) return writeToolResponse(w, refusal("invalid tool request: " + req.error().message()));
    req->TenantID = "local";
    auto resp = client->CallTool(r.ctx, *req);
    if (!resp) return writeToolResponse(w, refusal(resp.error().message()));
    writeToolResponse(w, *resp);
  };
}

base::Result<mcpDispatcher> startMCPDispatcherWith(std::shared_ptr<const adapters::mcp::Client> client) {
  auto listener = httpserver::Listener::Listen("127.0.0.1:0");
  if (!listener) return base::Fail(listener.error());
  auto random = base::ReadRandom(24);
  if (!random) return base::Fail(random.error());  // the listener closes with it
  std::string token = base::Base64URLEncode(*random);

  httpserver::ServerOptions opts;
  // Headers must arrive within 5 seconds; nothing else is timed here for
  // the agent (a forwarded call is bounded by the resolver's own
  // time-out).
  opts.read_timeout = std::chrono::seconds(5);
  opts.write_timeout = std::chrono::hours(24);
  // Anyone else gives up its connection soon.
  opts.unauthenticated_write_timeout = std::chrono::seconds(5);
  // The port is reachable by every account of the machine, and found by
  // any of them in the socket table: other accounts are refused at the
  // socket, before any request is read, so that the token is never all
  // that stands between them and the user's tool servers.
  opts.other_account_refusal = std::string(kOtherAccountRefusal);
  // One byte past the limit reaches the handler, which refuses it as a
  // tool request; larger bodies are refused while they are read.
  opts.max_body_bytes = kMaxToolRequestBytes + 1;
  auto server = std::make_shared<httpserver::Server>(toolCallHandler(std::move(client), token), opts);

  mcpDispatcher d;
  d.url = "http://127.0.0.1:" + std::to_string((*listener)->port());
  d.token = token;
  server->Start(std::move(*listener));
  auto once = std::make_shared<std::once_flag>();
  d.stop = [server, once] { std::call_once(*once, [&] { server->Shutdown(kStopGrace); }); };
  return d;
}

base::Result<std::optional<mcpDispatcher>> startMCPDispatcher() {
  auto servers = MCPServerList();
  if (!servers) {
    if (!servers.error().Is(mcpregistry::ErrRegistryDamaged)) return base::Fail(servers.error());
    // An agent that calls no tool never needs the file, so the run goes
    // on; one that does is answered by each call with the same words, as
    // the resolver reads the file again for it.
    std::fputs((servers.error().message() + " \u2014 this run has no MCP servers\n").c_str(), stderr);
  } else if (servers->empty()) {
    return std::optional<mcpDispatcher>();
  }
  auto d = startMCPDispatcherWith(LocalMCPClient());
  if (!d) return base::Fail(d.error());
  return std::optional<mcpDispatcher>(std::move(*d));
}

base::Result<std::optional<mcpDispatcher>> mcpToolDispatcher::start(const base::Context&) const {
  return startMCPDispatcher();
}

}  // namespace qel
