// What the loopback interop endpoints (the OpenAI-compatible chat
// completions, the A2A card and message, MCP) share: running the agent,
// the request checks that come before any JSON is read, the failure text
// a client is told, the error reply of the chat-completions endpoint and
// the small text helpers.
//
// A run of these endpoints uses the request's context, which ends when
// the client closes its connection: the agent is stopped then, and what
// it answered is not kept.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/httpserver.h"
#include "qel/library/library.h"
#include "qel/run/run_options.h"

namespace openaicompat {
struct Request;
}
namespace adapters::mcp {
struct ExportedTool;
struct Request;
}  // namespace adapters::mcp

namespace qelconsole {

struct HostDeps;
struct RunDeps;

// What the endpoints answer for a body that is not JSON, and for a run
// that ended without the agent's answer.
constexpr std::string_view kNotParsed = "could not parse the request body as JSON";
constexpr std::string_view kDidNotComplete = "the agent did not complete";

// RunDeps::Run of `agent`, which the endpoint found, by its id: a run that
// no longer finds it is told as toldAsRemoved says, and an exception
// thrown by the run turned into its error ("the run stopped unexpectedly:
// ...").
base::Result<qel::RunResult> runInteropAgent(const RunDeps& deps, const base::Context& ctx,
                                             const qel::InstalledAgent& agent, const qel::RunOptions& opts);

// True when the request's body is declared as JSON: Content-Type
// "application/json" in any letter case, parameters allowed. A page of
// another site can send text/plain, form and multipart bodies without
// asking first, never JSON; every client of these endpoints sends it.
bool jsonRequest(const httpserver::Request& r);

// Reads the request's body within kInteropBody: nullopt when it was read,
// else the status to answer in the endpoint's own shape (413 past the
// limit, 400 for a broken body).
std::optional<int> readInteropBody(httpserver::Request& r);

// The failure text of a run as a client of these endpoints is told it:
// the agent's own message and the last line of a Python traceback, never
// the traceback's frames, and every path inside the home folder `home`
// cut to its last element (the whole text stays in the run's own log).
std::string interopFailureText(std::string_view text, std::string_view home);

// Why a run of these endpoints did not complete, as its client is told
// (interopFailureText): the run's error, or the agent's own failure text
// when it ran; `fallback` when that is blank.
std::string interopRunFailure(const HostDeps& deps, const base::Result<qel::RunResult>& res, std::string_view fallback);

// The first text that is not blank after trimming, returned unchanged; ""
// when none.
std::string firstNonEmptyLocal(std::initializer_list<std::string_view> texts);

// The chat-completions error reply: Content-Type "application/json", the
// status, {"error": {"message", "type", "param", "code"}} ("param" and
// "code" left out when empty) and a newline.
void writeCompatError(httpserver::ResponseWriter& w, int status, std::string_view message, std::string_view type,
                      std::string_view code, std::string_view param);

// "host:port" of the address the request came in on ("[v6]:port" for an
// IPv6 one); "" when the server did not say.
std::string listenAddressOf(const httpserver::Request& r);

struct Runtime;
// The streamed reply: the headers at once, then the run as a task of the
// console with each token sent as a chunk by the server's writers, the
// closing chunks and "data: [DONE]"; a client that leaves, or stops
// reading for the write time-out, ends the run, and a server that stops
// ends it as a failed run.
void streamCompatRun(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r,
                     const std::string& key, const openaicompat::Request& req, const qel::InstalledAgent& agent,
                     qel::RunOptions opts);
// Stores the exchange under `key` when the agent's manifest asks for
// memory: the last "user" message's text and the answer.
void recordCompatExchange(const std::shared_ptr<Runtime>& rt, const std::string& key, const std::string& answer,
                          const manifest::Manifest* m, const openaicompat::Request& req);
// The installed agents that may run as MCP tools, sorted by name, and the
// answer of one tool call.
base::Result<std::vector<adapters::mcp::ExportedTool>> localTools(const std::shared_ptr<Runtime>& rt);
void localToolsCall(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r,
                    const adapters::mcp::Request& req);

}  // namespace qelconsole
