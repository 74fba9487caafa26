// What the loopback interop endpoints (the OpenAI-compatible chat
// completions, the A2A card and message) share: the body limit's check,
// the error reply of the chat-completions endpoint and the small text
// helpers.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/httpserver.h"
#include "qel/run/run_options.h"

namespace qelconsole {

struct Deps;

// Deps::Run of the agent `agentID`, with an exception thrown by the run
// turned into its error ("the run stopped unexpectedly: ...").
base::Result<qel::RunResult> runInteropAgent(const Deps& deps, const base::Context& ctx, const std::string& agentID,
                                             const qel::RunOptions& opts);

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

}  // namespace qelconsole
