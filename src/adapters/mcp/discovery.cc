/*
 * Asks an MCP server for its tools with a single JSON-RPC POST and turns each kind of failure into
 * a message of its own. ListTools works out the endpoint, takes the limits from boundedRequest,
 * adds the credentials and sends, then judges the reply by size, status and content in that order.
 * Decoding takes two steps: the envelope keeps its result as raw JSON, which is then read as a
 * tool list.
 */
#include "adapters/mcp/discovery.h"

#include "adapters/mcp/mcp_internal.h"
#include "base/record.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/urlref.h"

namespace adapters::mcp {

namespace {

struct jsonRPCError {
  int64_t Code = 0;     // "code"
  std::string Message;  // "message"
};

struct jsonRPCResponse {
  std::string JSONRPC;                // "jsonrpc"
  std::string ID;                     // "id": raw JSON
  // Being raw, it tells an absent result (empty text, an error later on) from a null one (the text
  // "null", read as no tools).
  std::string Result;                 // "result": raw JSON, empty when absent
  std::optional<jsonRPCError> Error;  // "error"
};

template <typename V, typename R>
void visitJSONRPCError(V& v, R& r) {
  v("code", r.Code);
  v("message", r.Message);
}

template <typename V, typename R>
void visitJSONRPCResponse(V& v, R& r) {
  v("jsonrpc", r.JSONRPC);
  v("id", base::RawJson(r.ID));
  v("result", base::RawJson(r.Result));
  v("error", r.Error);
}

}  // namespace

template <typename V, typename R>
void visitDiscoveredTool(V& v, R& r) {
  v("name", r.Name);
  v("description", r.Description);
  v("inputSchema", base::RawJson(r.InputSchema), base::kOmitEmpty);
  v("annotations", base::RawJson(r.Annotations), base::kOmitEmpty);
}

BASE_JSON_RECORD(DiscoveredTool, visitDiscoveredTool)

namespace {

BASE_JSON_RECORD(jsonRPCError, visitJSONRPCError)
BASE_JSON_RECORD(jsonRPCResponse, visitJSONRPCResponse)

struct toolsListResult {
  std::vector<DiscoveredTool> Tools;  // "tools"
};

template <typename V, typename R>
void visitToolList(V& v, R& r) {
  v("tools", r.Tools);
}

BASE_JSON_RECORD_NAMED(toolsListResult, "ToolList", ::base::FieldNames::kRecord, visitToolList)

// Reads one JSON document into a record as a JSON decoder does: null
// leaves the record empty, anything but an object is an error.
template <typename T>
base::Result<T> decodeDocument(std::string_view text) {
  // Caught ahead of the parser to give a fixed message; a reply that has neither error nor result
  // ends up here.
  if (text.empty()) return base::Fail(base::Errorf("unexpected end of JSON input"));
  auto doc = base::ParseOrdered(text);
  if (!doc) return base::Fail(doc.error());
  T out{};
  if (auto st = decodeJSON(*doc, out); !st) return base::Fail(st.error());
  return out;
}

}  // namespace

bool DiscoveredTool::ReadOnly() const {
  if (Annotations.empty()) return false;
  auto doc = base::Parse(Annotations);
  // Unreadable annotations are no error, just no promise: the tool then counts as one that may
  // write.
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("readOnlyHint");
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

std::string ChallengeError::Message() const {
  if (!WWWAuthenticate.empty()) {
    return fmt::format("the server requires authorization ({}) — connect an account to use it", Status);
  }
  return fmt::format("the server rejected our credentials ({}) — check this server's auth settings", Status);
}

std::string Truncate(std::string_view text) {
  constexpr size_t kMax = 200;
  if (text.size() <= kMax) return std::string(text);
  // The cut may fall short of kMax: after 199 one-byte letters a two-byte character would straddle
  // byte 200, so 199 bytes are kept. The mark comes on top, which makes 203 bytes the longest
  // result.
  std::string out(base::CutUTF8(text, kMax));
  out += "…";
  return out;
}

base::Result<std::string> discoveryEndpoint(const mcpregistry::Server& server) {
  // Spaces go first, as a slash in front of a trailing space would otherwise survive. A base
  // ending in "///" thus gets exactly one slash before "mcp".
  std::string base = base::TrimRight(base::TrimSpace(server.BaseURL), '/');
  if (base.empty()) return base::Fail(base::Errorf("this server has no base URL"));
  ORVEL_TRY(validateBaseURL(base));
  return base + "/mcp";
}

// Sets just the limits; the method, URL, headers and max_body are left for the caller to fill in.
httpclient::Request boundedRequest(const HTTPClient& http) {
  httpclient::Request req;
  req.timeout = http.Timeout;
  req.redirects = httpclient::RedirectPolicy::Follow(http.MaxRedirects);
  req.ca_file = http.CAFile;
  // An overlong body then comes back cut and flagged as truncated, which lets ListTools word the
  // error itself.
  req.truncate_body = true;
  return req;
}

HTTPClient withRequestTimeout(HTTPClient http) {
  // Zero and negative both count as no time-out set.
  if (http.Timeout.count() <= 0) http.Timeout = OAuthRequestTimeout;
  return http;
}

Discoverer::Discoverer(HTTPClient http) : http_(withRequestTimeout(std::move(http))) {}

Discoverer NewDiscovererWithHTTPClient(HTTPClient http) { return Discoverer(std::move(http)); }

base::Result<std::vector<DiscoveredTool>> Discoverer::ListTools(const base::Context& ctx,
                                                                const mcpregistry::Server& server) const {
  ORVEL_ASSIGN_OR_RETURN(const std::string endpoint, discoveryEndpoint(server));

  auto target = httpclient::ParseURLReference(endpoint);
  if (!target) return base::Fail(base::Wrap(target.error(), "could not build the discovery request"));
  httpclient::Request req = boundedRequest(http_);
  req.method = "POST";
  req.url = target->String();
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})";
  req.max_body = MaxToolListBytes;
  if (auto st = applyServerAuth(req, server); !st) {
    return base::Fail(base::Wrap(st.error(), "could not build the discovery request"));
  }

  auto resp = httpclient::Do(ctx, req);
  if (!resp) {
    // A failure within the body means that the server was reached, so it must not be reported as
    // unreachable.
    if (httpclient::InBody(resp.error())) {
      return base::Fail(base::Wrap(resp.error(), "could not read the server's reply"));
    }
    return base::Fail(base::Wrap(resp.error(), "could not reach the server at {}", endpoint));
  }
  // Tested before the status, so an oversized 401 yields this error and no challenge.
  if (resp->truncated) {
    return base::Fail(base::Errorf("the server's tool list exceeds {} bytes", MaxToolListBytes));
  }
  const std::string status = statusText(resp->status);
  if (resp->status == 401 || resp->status == 403) {
    ChallengeError ce{status, resp->Header("WWW-Authenticate"), endpoint};
    // The text must be made before ce is moved into the payload on the next line.
    std::string text = ce.Message();
    return base::Fail(base::Error::WithPayload(std::move(text), std::move(ce)));
  }
  if (resp->status == 404) {
    return base::Fail(base::Errorf("no MCP endpoint at {} ({}) — check the server's URL", endpoint, status));
  }
  if (resp->status >= 400) {
    return base::Fail(base::Errorf("the server returned {}: {}", status, Truncate(resp->body)));
  }

  // The reply's id is not compared with the request's: a reply with id 7 to request 1 is accepted.
  auto reply = decodeDocument<jsonRPCResponse>(resp->body);
  if (!reply) return base::Fail(base::Errorf("the server's reply was not JSON-RPC: {}", Truncate(resp->body)));
  if (reply->Error) return base::Fail(base::Errorf("the server refused tools/list: {}", reply->Error->Message));
  auto result = decodeDocument<toolsListResult>(reply->Result);
  if (!result) return base::Fail(base::Wrap(result.error(), "could not read the server's tool list"));

  std::vector<DiscoveredTool> tools;
  for (auto& tool : result->Tools) {
    // Trimmed before the test, so a name of spaces only is dropped like an empty or missing one.
    tool.Name = base::TrimSpace(tool.Name);
    if (tool.Name.empty()) continue;
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace adapters::mcp
