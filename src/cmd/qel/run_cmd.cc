// The run and run-flow commands and the live event printer.
#include "cmd/qel/run_cmd.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/qel/commands.h"
#include "cmd/qel/flags.h"
#include "cmd/qel/prompt.h"
#include "cmd/qel/table.h"
#include "qel/flow/flow.h"
#include "qel/library/library.h"
#include "qel/qel.h"
#include "qel/run/runner.h"
#include "qel/library/shared.h"

namespace qelcli {

using base::Fail;

std::string progressText(const qel::Event& e) {
  std::string stage = base::TrimSpace(e.Stage);
  if (stage.empty()) stage = "working";
  if (e.Pct >= 0) return fmt::format("{} ({}%)", stage, e.Pct);
  return stage;
}

void streamPrinter::write(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), w_);
  std::fflush(w_);
}

void streamPrinter::breakTokens() {
  if (inTokens_) {
    write("\n");
    inTokens_ = false;
  }
}

void streamPrinter::startTokens(const qel::Event& e) {
  if (inTokens_ && e.MemberRef == lastRef_) return;
  breakTokens();
  if (!e.MemberRef.empty()) write("[" + e.MemberRef + "] ");
  inTokens_ = true;
  lastRef_ = e.MemberRef;
}

void streamPrinter::onEvent(const qel::Event& e) {
  std::string prefix = e.MemberRef.empty() ? "" : "[" + e.MemberRef + "] ";
  if (e.Kind == "token") {
    startTokens(e);
    write(e.Text);
    return;
  }
  breakTokens();
  if (e.Kind == "progress") {
    write(fmt::format("{}· {}\n", prefix, progressText(e)));
    return;
  }
  write(fmt::format("{}{} {}\n", prefix, e.Stream == "stderr" ? "!" : "·", e.Text));
}

void streamPrinter::finish() { breakTokens(); }

base::Result<std::optional<base::Json>> readInputs(const std::string& path_in) {
  std::string path = base::TrimSpace(path_in);
  if (path.empty()) return std::optional<base::Json>(base::Json::object());
  auto data = path == "-" ? base::ReadAll(0, "/dev/stdin") : base::ReadFile(path);
  if (!data) return Fail(base::Wrapf(data.error(), "read inputs: {}", data.error()));
  std::string content = std::move(*data);
  if (base::IsBlank(content)) return std::optional<base::Json>(base::Json::object());
  auto parsed = base::Parse(content);
  if (!parsed) return Fail(base::Wrapf(parsed.error(), "inputs must be a JSON object: {}", parsed.error()));
  if (parsed->is_null()) return std::optional<base::Json>();
  if (!parsed->is_object()) {
    auto e = base::JsonTypeError("inputs", "", *parsed, "an object");
    return Fail(base::Wrapf(e, "inputs must be a JSON object: {}", e));
  }
  return std::optional<base::Json>(std::move(*parsed));
}

base::Result<std::optional<std::map<std::string, std::string>>> parseVars(const std::vector<std::string>& values) {
  if (values.empty()) return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> out;
  for (const auto& v : values) {
    auto eq = v.find('=');
    if (eq == std::string::npos || base::IsBlank(v.substr(0, eq)))
      return Fail(base::Errorf("invalid --var {}: want KEY=VALUE", base::Quote(v)));
    out[v.substr(0, eq)] = v.substr(eq + 1);
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

base::Status confirmSharedAgent(const std::string& ref, bool accept) {
  auto agent = qel::ResolveInstalled(ref);
  if (!agent) return Fail(agent.error());
  std::string by = agent->Manifest.SharedByLabel();
  if (by.empty()) by = "someone";
  std::fprintf(stderr, "%s was shared with you by %s.\n", agent->Manifest.Ref.c_str(), by.c_str());
  std::fprintf(stderr,
               "orvel-store has not reviewed it. It runs on this computer, with the keys you give it and any files "
               "you hand it.\n");
  if (!accept) {
    std::fprintf(stderr, "Run it anyway? You will only be asked once. [y/N] ");
    std::fflush(stderr);
    auto line = promptReader().ReadLine();
    std::string answer = base::ToLower(base::TrimSpace(line ? *line : std::string()));
    if (answer != "y" && answer != "yes")
      return Fail(base::Error::New(
          "not run: pass --accept-shared (or answer y) once you trust the person who shared it"));
  }
  return qel::AcknowledgeShared(ref);
}

namespace {

// Writes the result object indented on standard output as it is encoded,
// so that a large result is never held twice; a failed write ends the
// command.
base::Status writeResult(const std::optional<base::Json>& result) {
  static const base::Json absent(nullptr);
  auto st = base::MarshalTo(result ? *result : absent, 2,
                            [](std::string_view piece) { return writeOut(stdout, piece); });
  if (st) st = writeOut(stdout, "\n");
  if (!st) return Fail(base::Wrapf(st.error(), "encode result: {}", st.error()));
  return {};
}

// The run options both commands fill; the rest keeps the core's defaults.
qel::RunOptions runOptionsFor(const std::optional<base::Json>& inputs,
                              const std::optional<std::map<std::string, std::string>>& bindings, bool skip_deps,
                              const std::string& python, streamPrinter* printer) {
  qel::RunOptions opts;
  opts.Inputs = inputs;
  if (bindings) opts.Vars = *bindings;
  opts.SkipDeps = skip_deps;
  opts.Python = base::TrimSpace(python);
  if (printer) opts.OnEvent = [printer](const qel::Event& e) { printer->onEvent(e); };
  return opts;
}

}  // namespace

base::Status cmdRun(const base::Context& ctx, const std::vector<std::string>& args) {
  FlagSet fs("run");
  std::string in, python;
  bool skip = false, quiet = false, accept = false;
  multiFlag vars;
  fs.StringVar(in, "in", "", "JSON file whose object is the agent's input; '-' reads stdin");
  fs.BoolVar(skip, "skip-deps", false, "use the base interpreter, skipping the managed environment / pip install");
  fs.StringVar(python, "python", "", "base interpreter to use (overrides QEL_PYTHON)");
  fs.BoolVar(quiet, "quiet", false, "suppress the agent's live output (tokens, logs, progress)");
  fs.BoolVar(accept, "accept-shared", false,
             "for an agent someone shared with you: accept the \"not reviewed by orvel-store\" notice without asking");
  fs.Var(vars, "var", "binding as KEY=VALUE (repeatable)");
  auto target = parseFlagsAroundArg(fs, args);
  if (!target) return Fail(target.error());
  if (target->empty())
    return Fail(base::Error::New(
        "usage: orvel run <owner/name | folder> [--in input.json] [--var K=V] [--skip-deps] [--quiet]"));
  auto inputs = readInputs(in);
  if (!inputs) return Fail(inputs.error());
  auto bindings = parseVars(vars.values);
  if (!bindings) return Fail(bindings.error());

  streamPrinter printer(stderr);
  qel::RunOptions opts = runOptionsFor(*inputs, *bindings, skip, python, quiet ? nullptr : &printer);

  base::Result<qel::RunResult> r = qel::RunResult{};
  if (qel::IsAgentFolder(*target)) {
    r = qel::RunFolder(ctx, *target, opts);
  } else {
    r = qel::Run(ctx, *target, opts);
    if (!r && r.error().Is(qel::ErrSharedNotAcknowledged)) {
      printer.finish();
      if (auto st = confirmSharedAgent(*target, accept); !st) return st;
      r = qel::Run(ctx, *target, opts);
    }
  }
  printer.finish();
  // A run cut short by Ctrl-C has had its agent killed and its run folder
  // removed; the interruption, not the kill, is the reason to report.
  if (!r) return Fail(ctx.Done() ? ctx.Err() : r.error());
  if (!r->OK) return Fail(base::Errorf("the agent raised an error:\n{}", r->Error));
  return writeResult(r->Result);
}

base::Status cmdRunFlow(const base::Context& ctx, const std::vector<std::string>& args) {
  FlagSet fs("run-flow");
  std::string in, python;
  bool skip = false, quiet = false;
  multiFlag vars;
  fs.StringVar(in, "in", "", "JSON file whose object is the first agent's input; '-' reads stdin");
  fs.BoolVar(skip, "skip-deps", false, "use the base interpreter, skipping the managed environment / pip install");
  fs.StringVar(python, "python", "", "base interpreter to use (overrides QEL_PYTHON)");
  fs.BoolVar(quiet, "quiet", false, "suppress each member's live output");
  fs.Var(vars, "var", "binding as KEY=VALUE (repeatable); applied to every member");
  auto refs = parseFlagsCollectingArgs(fs, args);
  if (!refs) return Fail(refs.error());
  if (refs->size() < 2)
    return Fail(base::Error::New(
        "usage: orvel run-flow <agent> <agent> [<agent> …] [--in input.json] [--var K=V]\n"
        "  a flow needs at least two installed agents (for one agent use `orvel run`)"));
  auto inputs = readInputs(in);
  if (!inputs) return Fail(inputs.error());
  auto bindings = parseVars(vars.values);
  if (!bindings) return Fail(bindings.error());

  std::fprintf(stderr, "Running flow: %s\n", base::Join(*refs, " → ").c_str());
  streamPrinter printer(stderr);
  qel::RunOptions opts = runOptionsFor(*inputs, *bindings, skip, python, quiet ? nullptr : &printer);

  auto outcome = qel::RunFlow(ctx, *refs, opts, [&](int order, int total, const std::string& ref) {
    if (!quiet) printer.breakTokens();
    std::fprintf(stderr, "  → [%d/%d] %s\n", order, total, ref.c_str());
    std::fflush(stderr);
  });
  printer.finish();
  if (outcome.Err) return Fail(ctx.Done() ? ctx.Err() : outcome.Err);
  const auto& res = outcome.Result;
  if (res.OK) {
    // The completion line follows the output, so that it is never shown
    // for an output that could not be written.
    if (auto st = writeResult(res.Output); !st) return st;
    std::fprintf(stderr, "Flow completed (%zu agents).\n", refs->size());
    return {};
  }
  if (res.Members.empty()) return Fail(base::Error::New("flow stopped before any member ran"));
  const auto& last = res.Members.back();
  return Fail(base::Errorf("flow stopped at member {} ({}):\n{}", last.Order, last.Ref, last.Error));
}

}  // namespace qelcli
