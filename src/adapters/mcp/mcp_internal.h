// Helpers of package mcp that its own code and tests use.
#pragma once

#include <string>
#include <string_view>

#include "adapters/mcp/discovery.h"
#include "adapters/mcp/mcp.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "mcpregistry/mcpregistry.h"

namespace adapters::mcp {

// The outbound URL guard's settings of the MCP client side, the same for
// every caller: plain http and private or loopback addresses are allowed.
inline constexpr bool kRequireHTTPS = false;
inline constexpr bool kAllowPrivate = true;

// Checks a server's base URL with the guard in hosted mode and the
// settings above; the guard's error unchanged.
base::Status validateBaseURL(std::string_view baseURL);

// Adds the server's credential header to `req` (the choice of
// mcpoauth::Resolve without override), its name in canonical form, and
// keeps that header from following a redirect to another origin. A
// credential that cannot travel in a header is refused with Resolve's error.
base::Status applyServerAuth(httpclient::Request& req, const mcpregistry::Server& server);

// A header name with each dash-separated word capitalised ("x-api-key"
// gives "X-Api-Key"); a name holding a character that no header name may
// hold is returned as it is.
std::string canonicalHeaderKey(std::string_view name);

// The status line text of a code: "502 Bad Gateway"; the code alone when it
// has no standard reason phrase.
std::string statusText(int code);

// Turns a server's reply into the answer of a call: a JSON tool response
// that says something (success true, an error or data) is taken as it is,
// made a failure when the status is 400 or more (its empty error becoming
// the status text); otherwise a status below 400 is success with the body
// as data (JSON kept as compact JSON, any other body as a JSON string, no
// data for an empty body), and a higher one a failure "mcp toolbox
// returned %s" with the status text.
ToolResponse decodeToolResponse(int status, std::string_view statusText, std::string_view body);

// The URL that the tools/list probe posts to: the server's base URL,
// trimmed and without trailing "/", followed by "/mcp". A blank base URL
// fails with "this server has no base URL", one the guard refuses with the
// guard's message.
base::Result<std::string> discoveryEndpoint(const mcpregistry::Server& server);

// The settings of a probe or OAuth request: the time-out (OAuthRequestTimeout
// when `http` sets none), redirects and authorities of `http`, and a body
// cut at the request's max_body with Response::truncated set.
httpclient::Request boundedRequest(const HTTPClient& http);
HTTPClient withRequestTimeout(HTTPClient http);

}  // namespace adapters::mcp
