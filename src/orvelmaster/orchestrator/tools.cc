// The three tools: their definitions for the model, their execution
// through the owner's Toolbox, and the texts of their results.
#include <fmt/format.h>

#include <exception>

#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "orvelmaster/orchestrator/orchestrator.h"
#include "orvelmaster/orchestrator/orchestrator_internal.h"

namespace orvelmaster::orchestrator {

namespace {

using base::Json;
using base::kOmitEmpty;
using base::OrderedJson;
using base::RawJson;

// Turns a tool call from the model into work done by the Toolbox, and the outcome into text the
// model can read. toolDefs advertises the tools; execute parses a call's arguments, picks the
// Toolbox function by tool name and encodes the answer with jsonResult or errResult. During a run,
// runEventEmitter passes progress on as log events. execute does not consult needsApproval, so its
// caller has to settle approval first. The tool names are repeated as plain strings in toolDefs,
// needsApproval and execute and must stay the same in all three.
template <typename V, typename R>
void visitMasterEvent(V& v, R& r) {
  v("seq", r.Seq);
  v("kind", r.Kind);
  v("text", r.Text, kOmitEmpty);
  v("name", r.Name, kOmitEmpty);
  v("id", r.ID, kOmitEmpty);
}

// Only ref is written without kOmitEmpty, so an agent's entry carries it even when it is empty; it
// is the value the model has to hand back to run_agent or run_flow.
template <typename V, typename R>
void visitAgentSummary(V& v, R& r) {
  v("ref", r.Ref);
  v("name", r.Name, kOmitEmpty);
  v("description", r.Description, kOmitEmpty);
  v("inputs", RawJson(r.Inputs), kOmitEmpty);
  v("outputs", RawJson(r.Outputs), kOmitEmpty);
}

}  // namespace

BASE_JSON_RECORD(MasterEvent, visitMasterEvent)
BASE_JSON_RECORD(AgentSummary, visitAgentSummary)

namespace internal {

// Any other name gives false, including an unknown one, which execute answers with an error. A new
// tool with real effects has to be added here, or it will not be reported as needing approval.
bool needsApproval(std::string_view tool) { return tool == "run_agent" || tool == "run_flow"; }

namespace {

qel::ToolDef tool(std::string name, std::string description, Json parameters) {
  qel::ToolDef d;
  d.Type = "function";
  d.Function.Name = std::move(name);
  d.Function.Description = std::move(description);
  d.Function.Parameters = std::move(parameters);
  return d;
}

}  // namespace

std::vector<qel::ToolDef> toolDefs() {
  std::vector<qel::ToolDef> defs;
  defs.push_back(tool("list_agents",
                      "List the agents installed on this machine, with the inputs each one accepts and the outputs it "
                      "produces. Call this before proposing a run so you use real agent references.",
                      Json{{"type", "object"}, {"properties", Json::object()}}));
  defs.push_back(tool(
      "run_agent",
      "Run one installed agent. This has real effects and always requires the user's approval first. Any API keys the "
      "agent needs are filled in by the app — you neither supply nor see them.",
      Json{{"type", "object"},
           {"properties",
            {{"ref", {{"type", "string"}, {"description", "the agent reference from list_agents"}}},
             {"inputs",
              {{"type", "object"}, {"description", "the agent's declared inputs, excluding any credentials"}}}}},
           {"required", Json::array({"ref"})}}));
  // The schema does not state the minimum of two refs; execute enforces it. A nested "flow:a+b" is
  // one array entry, so on its own it does not make a flow.
  defs.push_back(tool(
      "run_flow",
      "Run several installed agents in order, each one's output feeding the next. Requires the user's approval first. "
      "Credentials are filled in by the app.",
      Json{{"type", "object"},
           {"properties",
            {{"refs",
              {{"type", "array"},
               {"items", {{"type", "string"}}},
               {"description",
                "agent references in order. A step may be a nested sub-flow written \"flow:<ref>+<ref>\", which runs "
                "its agents in order and passes on its final output as that step's result."}}},
             {"inputs",
              {{"type", "object"}, {"description", "inputs for the first agent, excluding any credentials"}}}}},
           {"required", Json::array({"refs"})}}));
  return defs;
}

// The limit n applies to the kept text, not to the result: the note is added on top, so a
// shortened string can be longer than n bytes. The total in the note is the size of the original
// text.
std::string truncate(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  std::string out(base::CutUTF8(text, n));
  out += fmt::format("… (truncated, {} bytes total)", text.size());
  return out;
}

// Blank arguments show as "{}", and text that does not parse is shown trimmed but otherwise
// unchanged, so there is something to display for whatever the model sent.
std::string prettyArgs(std::string_view args) {
  std::string trimmed = base::TrimSpace(args);
  if (trimmed.empty()) return "{}";
  auto v = base::Parse(trimmed);
  if (!v) return trimmed;
  // Deep nesting indents out of all proportion to the text (a few MB of
  // brackets would take far more memory than the machine has): past the
  // cap the rendering stops and the text is shown as it came.
  static const base::Error tooLarge = base::Error::New("indented arguments too large");
  std::string out;
  try {
    auto st = base::MarshalTo(*v, 2, [&out](std::string_view piece) -> base::Status {
      // out never grows past the cap, so the subtraction cannot wrap below zero. With a cap of 100
      // and 90 bytes written, a piece of 10 still fits and a piece of 11 stops the rendering.
      if (piece.size() > kPrettyArgsBytes - out.size()) return base::Fail(tooLarge);
      out.append(piece);
      return {};
    });
    // The partly indented text is dropped, and the whole trimmed input is returned instead,
    // whatever its length.
    if (!st) return trimmed;
  } catch (const std::exception&) {
    return trimmed;
  }
  return out;
}

// Entries that are not strings or are blank are skipped without an error: ["a", 3, " ", "b"] gives
// "a" and "b". Anything but an array gives an empty list.
std::vector<std::string> stringList(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (item.is_string() && !base::IsBlank(item.get_ref<const std::string&>())) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string errResult(std::string_view text) {
  OrderedJson obj = OrderedJson::object();
  obj["error"] = std::string(text);
  return base::Marshal(obj);
}

// The cut is made after encoding, so a result over kResultBytes is no longer complete JSON and has
// to be treated as plain text. A value that cannot be encoded becomes an error result instead of
// an exception.
std::string jsonResult(const OrderedJson& v) {
  std::string text;
  try {
    text = base::Marshal(v);
  } catch (const std::exception& e) {
    return errResult(std::string("could not encode the result: ") + e.what());
  }
  return truncate(text, kResultBytes);
}

// The returned function keeps its own copies of emit and label, so it does not depend on the
// caller's references. An event without text falls back to its stage, and one with neither is
// dropped.
qel::EventFunc runEventEmitter(const EmitFunc& emit, std::string label) {
  return [emit, label = std::move(label)](const qel::Event& e) {
    const std::string& text = e.Text.empty() ? e.Stage : e.Text;
    if (text.empty()) return;
    MasterEvent ev;
    ev.Kind = "log";
    ev.Text = truncate(text, kLogEventBytes);
    ev.Name = label;
    emit(ev);
  };
}

// ToolCallID ties the answer to its call, and the "tool" role is what Session::appendLocked looks
// for when it trims the history.
qel::ChatMessage toolResult(const qel::ToolCall& call, std::string content) {
  qel::ChatMessage m;
  m.Role = "tool";
  m.Content = std::move(content);
  m.ToolCallID = call.ID;
  m.Name = call.Function.Name;
  return m;
}

// Marks a skipped call with not_run instead of error, so that the model can tell it from a call
// that was tried and failed.
std::string notRunResult(std::string_view why) {
  OrderedJson obj = OrderedJson::object();
  obj["not_run"] = true;
  obj["note"] = std::string("this call was not run: ") + std::string(why);
  return base::Marshal(obj);
}

}  // namespace internal

using namespace internal;

std::string Orchestrator::execute(const base::Context& ctx, const EmitFunc& emit, const qel::ToolCall& call) const {
  // The arguments come first, for every tool: an object, null or nothing.
  Json args = Json::object();
  std::string text = base::TrimSpace(call.Function.Arguments);
  if (!text.empty()) {
    auto parsed = base::Parse(text);
    if (!parsed) return errResult("the arguments were not valid JSON: " + parsed.error().message());
    if (parsed->is_object()) {
      args = std::move(*parsed);
    } else if (!parsed->is_null()) {
      return errResult("the arguments were not valid JSON: " +
                       base::JsonTypeError("arguments", "", *parsed, "an object").message());
    }
  }
  // Inputs of another type, such as a string, count as absent and the run still goes ahead. An
  // empty object is passed on as an empty object, not as nullopt.
  auto inputsOf = [&args]() -> std::optional<Json> {
    auto it = args.find("inputs");
    if (it != args.end() && it->is_object()) return *it;
    return std::nullopt;
  };

  const std::string& name = call.Function.Name;
  if (name == "list_agents") {
    if (!Toolbox.ListAgents) return errResult("listing agents isn't available");
    auto agents = Toolbox.ListAgents(ctx);
    if (!agents) return errResult(agents.error().message());
    OrderedJson list = OrderedJson::array();
    for (const auto& a : *agents) list.push_back(ToJson(a));
    OrderedJson obj = OrderedJson::object();
    obj["agents"] = std::move(list);
    return jsonResult(obj);
  }
  if (name == "run_agent") {
    if (!Toolbox.RunAgent) return errResult("running agents isn't available");
    std::string ref;
    // A ref that is missing or not a string leaves the variable empty, so both cases end in the
    // same error as a blank one.
    if (auto it = args.find("ref"); it != args.end() && it->is_string()) ref = it->get<std::string>();
    if (base::IsBlank(ref)) return errResult("ref is required");
    auto r = Toolbox.RunAgent(ctx, ref, inputsOf(), runEventEmitter(emit, ref));
    // This covers a call that gave no outcome at all. A run that came back with OK false is still
    // encoded below, with its own error text.
    if (!r) return errResult(r.error().message());
    // Keys in sorted order, as a map is written.
    OrderedJson obj = OrderedJson::object();
    obj["error"] = r->Error;
    obj["ok"] = r->OK;
    // A missing result is written as null, so the key is present either way.
    obj["result"] = r->Result ? OrderedJson(*r->Result) : OrderedJson();
    return jsonResult(obj);
  }
  if (name == "run_flow") {
    if (!Toolbox.RunChain) return errResult("running flows isn't available");
    std::vector<std::string> refs;
    if (auto it = args.find("refs"); it != args.end()) refs = stringList(*it);
    // Counted after stringList has filtered the array, so ["a", ""] is one agent and is refused.
    if (refs.size() < 2) return errResult("a flow needs at least two agents");
    // The log events of a flow carry the whole chain as their name, for example "a→b".
    auto r = Toolbox.RunChain(ctx, refs, inputsOf(), runEventEmitter(emit, base::Join(refs, "→")));
    if (!r) return errResult(r.error().message());
    OrderedJson obj = OrderedJson::object();
    obj["failed_at"] = r->FailedAt;
    obj["ok"] = r->OK;
    obj["output"] = r->Output ? OrderedJson(*r->Output) : OrderedJson();
    return jsonResult(obj);
  }
  return errResult("unknown tool " + name);
}

}  // namespace orvelmaster::orchestrator
