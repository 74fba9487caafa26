// The orchestrator's tool definitions, tool results and text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "orvelmaster/orchestrator/orchestrator.h"
#include "qel/models/chat.h"
#include "qel/run/event.h"

namespace orvelmaster::orchestrator::internal {

// A tool result or a proposal's arguments reaches the model at most this
// long (plus the truncation note); the "tool_result" event text and a run's
// "log" event text are cut shorter.
inline constexpr size_t kResultBytes = 8192;
inline constexpr size_t kResultEventBytes = 400;
inline constexpr size_t kLogEventBytes = 4096;

// The tools that need the user's approval: run_agent and run_flow.
bool needsApproval(std::string_view tool);

// The three tool definitions, in the order offered.
std::vector<qel::ToolDef> toolDefs();

// The text whole when it has at most n bytes; otherwise its first n bytes
// (backed off to a character boundary) and "… (truncated, %d bytes total)".
std::string truncate(std::string_view text, size_t n);

// The arguments for display: "{}" when blank, the trimmed text when it is
// not JSON, else indented by two with object keys sorted. Indenting grows
// with the square of the nesting depth, so a rendering that would pass
// kPrettyArgsBytes is abandoned and the trimmed text shown instead.
std::string prettyArgs(std::string_view args);
inline constexpr size_t kPrettyArgsBytes = 1 << 20;

// The strings of a JSON array that are not blank, untrimmed, in order; an
// empty list for anything else.
std::vector<std::string> stringList(const base::Json& v);

// {"error": text}, never cut.
std::string errResult(std::string_view text);
// `v` as JSON, cut after kResultBytes.
std::string jsonResult(const base::OrderedJson& v);

// A run event callback that emits each event's text (or its stage) as a
// "log" event named `label`.
qel::EventFunc runEventEmitter(const EmitFunc& emit, std::string label);

// The tool message answering `call` with `content`.
qel::ChatMessage toolResult(const qel::ToolCall& call, std::string content);

// The content of the tool message for a call that was not run.
std::string notRunResult(std::string_view why);
inline constexpr std::string_view kNotRunBehindApproval =
    "an earlier call of the same message was waiting for the user's approval; propose this one again if it is "
    "still needed";
inline constexpr std::string_view kNotRunUserMovedOn = "the user sent a new message instead of answering the approval";
inline constexpr std::string_view kNotRunBudget = "the tool budget for this request was used up";

// The content of the tool message for a declined call.
inline constexpr std::string_view kDeclinedResult = R"({"declined":true,"note":"the user declined this action"})";
// The system message added when every round of a turn ended with calls.
inline constexpr std::string_view kBudgetNote =
    "You have used your tool budget for this request. Answer the user now with what you have, and say what "
    "remains undone.";

}  // namespace orvelmaster::orchestrator::internal
