// The run and run-flow commands and the live event printer.
#include "cmd/qel/run_cmd.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cli/prompt.h"
#include "cli/table.h"
#include "cmd/qel/commands.h"
#include "platform/interrupt.h"
#include "qel/flow/flow.h"
#include "qel/library/library.h"
#include "qel/library/shared.h"
#include "qel/qel.h"
#include "qel/run/agent_failure.h"
#include "qel/run/runner.h"

namespace qelcli {

using base::Fail;

// A negative Pct means no percentage is known and leaves it out, while 0 is still shown: "loading"
// with 40 gives "loading (40%)", and a blank stage with -1 gives just "working".
std::string progressText(const qel::Event& e) {
  std::string stage = base::TrimSpace(e.Stage);
  stage = stage.empty() ? "working" : cli::visibleLine(stage);
  if (e.Pct >= 0) return fmt::format("{} ({}%)", stage, e.Pct);
  return stage;
}

// The stream is flushed even when nothing was gathered. clear() keeps the string's storage for the
// next burst, so storage above twice kMaxGathered (128 KiB) is offered back, which can only work
// once the text is gone.
void streamPrinter::flush() {
  if (!gathered_.empty()) std::fwrite(gathered_.data(), 1, gathered_.size(), w_);
  std::fflush(w_);
  gathered_.clear();
  if (gathered_.capacity() > kMaxGathered * 2) gathered_.shrink_to_fit();
}

// Only adds to gathered_ and leaves the writing to the caller, so the line's end can share one
// write with what follows. The bytes tokens_ still holds, such as a lone "\xc3" whose character
// never completed, must come out before the newline or they would turn up in a later line.
void streamPrinter::closeTokenLine() {
  if (inTokens_) {
    gathered_ += tokens_.takeHeld();
    gathered_ += '\n';
    inTokens_ = false;
  }
}

// Closing comes first so that the newline leaves in the same write as the tokens before it.
void streamPrinter::breakTokens() {
  closeTokenLine();
  flush();
}

// Opens a token line, or carries on the open one when the same member is still speaking. "one"
// from a/x and then "two" from b/y gather as "[a/x] one", a newline and "[b/y] two". After a log
// line the same member gets its prefix again, because inTokens_ is false by then.
void streamPrinter::startTokens(const qel::Event& e) {
  if (inTokens_ && e.MemberRef == lastRef_) return;
  closeTokenLine();
  if (!e.MemberRef.empty()) {
    gathered_ += '[';
    gathered_ += cli::visibleLine(e.MemberRef);
    gathered_ += "] ";
  }
  inTokens_ = true;
  lastRef_ = e.MemberRef;
}

void streamPrinter::onEvent(const qel::Event& e) {
  if (e.Kind == "token") {
    startTokens(e);
    // A character split between two tokens is held back until it is whole: "caf\xc3" adds "caf",
    // and a following "\xa9!" adds "é!".
    gathered_ += tokens_.take(e.Text);
    // The size is checked after the token is added, so a write can be larger than the limit: with
    // 1000-byte tokens it happens at the 66th, with 66000 bytes against 65536.
    if (gathered_.size() >= kMaxGathered) flush();
    return;
  }
  // The open token line joins gathered_ ahead of this line, so both go out in order and in one
  // write at the flush below.
  closeTokenLine();
  std::string prefix = e.MemberRef.empty() ? "" : "[" + cli::visibleLine(e.MemberRef) + "] ";
  if (e.Kind == "progress") {
    gathered_ += fmt::format("{}· {}\n", prefix, progressText(e));
  } else {
    gathered_ += fmt::format("{}{} {}\n", prefix, e.Stream == "stderr" ? "!" : "·", cli::visible(e.Text));
  }
  flush();
}

void streamPrinter::finish() { breakTokens(); }

// There are two kinds of empty answer, and callers pass the difference on: no path or blank
// content gives an empty object, while a literal null gives an optional without a value. An array,
// number or string is refused.
base::Result<std::optional<base::Json>> readInputs(const std::string& path_in) {
  std::string path = base::TrimSpace(path_in);
  if (path.empty()) return std::optional<base::Json>(base::Json::object());
  // Any file will do (a pipe from the shell, /dev/stdin), but no more of
  // it than an input object could sensibly be.
  auto data = path == "-" ? base::ReadAll(0, "/dev/stdin", kMaxInputBytes)
                          : base::ReadFileLimit(path, kMaxInputBytes, base::FileKind::kAny);
  if (!data) return Fail(base::Wrap(data.error(), "read inputs"));
  std::string content = std::move(*data);
  if (base::IsBlank(content)) return std::optional<base::Json>(base::Json::object());
  auto parsed = base::Parse(content);
  if (!parsed) return Fail(base::Wrap(parsed.error(), "inputs must be a JSON object"));
  if (parsed->is_null()) return std::optional<base::Json>();
  if (!parsed->is_object()) {
    auto e = base::JsonTypeError("inputs", "", *parsed, "an object");
    return Fail(base::Wrap(e, "inputs must be a JSON object"));
  }
  return std::optional<base::Json>(std::move(*parsed));
}

// An empty list gives no map at all, which lets runOptionsFor leave opts.Vars at its default.
base::Result<std::optional<std::map<std::string, std::string>>> parseVars(const std::vector<std::string>& values) {
  if (values.empty()) return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> out;
  for (const auto& v : values) {
    auto eq = v.find('=');
    // Only the key must be more than blanks, so "=x" is refused while "K=" binds K to an empty
    // value.
    if (eq == std::string::npos || base::IsBlank(v.substr(0, eq)))
      return Fail(base::Errorf("invalid --var {}: want KEY=VALUE", base::Quote(v)));
    // The first "=" splits the pair, so "URL=a=b" binds URL to "a=b". Blanks around the key are
    // kept, and when a key is repeated the last value wins.
    out[v.substr(0, eq)] = v.substr(eq + 1);
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

// cmdRun calls this after a run was refused for want of an acknowledgement, and runs again only if
// it succeeds. With `accept` the notice is still printed and just the question is skipped.
base::Status confirmSharedAgent(const Invocation& inv, const std::string& ref, bool accept) {
  // Ctrl-C must reach the question's wait and the library lock's.
  platform::WatchInterruptsOnThread();
  auto agent = qel::ResolveInstalled(ref);
  if (!agent) return Fail(agent.error());
  std::string by = agent->Manifest.SharedByLabel();
  if (by.empty()) by = "someone";
  fmt::print(inv.err, "{} was shared with you by {}.\n", cli::visibleLine(agent->Manifest.Ref), cli::visibleLine(by));
  std::fprintf(inv.err,
               "orvel-store has not reviewed it. It runs on this computer, with the keys you give it and any files "
               "you hand it.\n");
  if (!accept) {
    std::fprintf(inv.err, "Run it anyway? You will only be asked once. [y/N] ");
    std::fflush(inv.err);
    auto line = inv.in.ReadLine(inv.ctx);
    // An interrupted wait is reported as the interruption. Any other failed read, such as the end
    // of the input, falls through as an empty answer and so counts as no.
    if (!line && inv.ctx.Done()) {
      std::fputc('\n', inv.err);
      return Fail(inv.ctx.Err());
    }
    std::string answer = base::ToLower(base::TrimSpace(line ? *line : std::string()));
    if (answer != "y" && answer != "yes")
      return Fail(
          base::Error::New("not run: pass --accept-shared (or answer y) once you trust the person who shared it"));
  }
  // Reached only after a yes or with `accept`; a failure here goes back to the caller, which then
  // does not run the agent.
  return qel::AcknowledgeShared(ref);
}

namespace {

// Writes the result object indented on `out` as it is encoded, so that a
// large result is never held twice; a failed write ends the command.
base::Status writeResult(std::FILE* out, const std::optional<base::Json>& result) {
  // A run without a result prints null. Being a named constant of the same type as *result, it
  // lets the choice below refer to either one without copying the result.
  static const base::Json absent(nullptr);
  auto st = base::MarshalTo(result ? *result : absent, 2,
                            [out](std::string_view piece) { return cli::writeOut(out, piece); });
  // The closing newline is written only after the whole value went out, and its own failure is
  // reported in the same way.
  if (st) st = cli::writeOut(out, "\n");
  if (!st) return Fail(base::Wrap(st.error(), "encode result"));
  return {};
}

// The run options both commands fill; the rest keeps the core's defaults.
qel::RunOptions runOptionsFor(const std::optional<base::Json>& inputs,
                              const std::optional<std::map<std::string, std::string>>& bindings, bool skip_deps,
                              const std::string& python, streamPrinter* printer) {
  // The callbacks keep the bare `printer` pointer, so the printer must outlive every run made with
  // these options. A null printer, as --quiet passes, leaves both callbacks unset.
  qel::RunOptions opts;
  opts.Inputs = inputs;
  if (bindings) opts.Vars = *bindings;
  opts.SkipDeps = skip_deps;
  opts.Python = base::TrimSpace(python);
  if (printer) {
    opts.OnEvent = [printer](const qel::Event& e) { printer->onEvent(e); };
    opts.OnEventsRead = [printer] { printer->flush(); };
  }
  return opts;
}

}  // namespace

base::Status cmdRun(const Invocation& inv) {
  cli::FlagSet fs("run");
  std::string in, python;
  bool skip = false, quiet = false, accept = false;
  cli::multiFlag vars;
  fs.StringVar(in, "in", "", "JSON file whose object is the agent's input; '-' reads stdin");
  fs.BoolVar(skip, "skip-deps", false, "use the base interpreter, skipping the managed environment / pip install");
  fs.StringVar(python, "python", "", "base interpreter to use (overrides QEL_PYTHON)");
  fs.BoolVar(quiet, "quiet", false, "suppress the agent's live output (tokens, logs, progress)");
  fs.BoolVar(accept, "accept-shared", false,
             "for an agent someone shared with you: accept the \"not reviewed by orvel-store\" notice without asking");
  fs.Var(vars, "var", "binding as KEY=VALUE (repeatable)");
  auto target = cli::parseFlagsAroundArg(fs, inv.args);
  if (!target) return Fail(target.error());
  if (target->empty())
    return Fail(base::Error::New(
        "usage: orvel run <owner/name | folder> [--in input.json] [--var K=V] [--skip-deps] [--quiet]"));
  // The agent's own waits take Ctrl-C as they wait (interruptWatch::kPolled);
  // input read from a pipe or a terminal, and an environment's
  // preparation (a lock another run holds, pip), wait elsewhere.
  if (!skip || (!base::TrimSpace(in).empty() && !base::IsRegularFile(base::TrimSpace(in))))
    platform::WatchInterruptsOnThread();
  // Inputs and bindings are checked before anything runs, so a bad file or --var fails without
  // starting the agent.
  auto inputs = readInputs(in);
  if (!inputs) return Fail(inputs.error());
  auto bindings = parseVars(vars.values);
  if (!bindings) return Fail(bindings.error());

  // Declared before the options that point to it, so it is destroyed after them.
  streamPrinter printer(inv.err);
  qel::RunOptions opts = runOptionsFor(*inputs, *bindings, skip, python, quiet ? nullptr : &printer);

  base::Result<qel::RunResult> r = qel::RunResult{};
  // A target that is an agent folder runs directly; anything else is run as an installed agent's
  // reference, and only that path can lead to the shared-agent question.
  if (qel::IsAgentFolder(*target)) {
    r = qel::RunFolder(inv.ctx, *target, opts);
  } else {
    r = qel::Run(inv.ctx, *target, opts);
    // This one error is not final: the notice is shown, the consent recorded, and the same run
    // tried a second time with the same options. If the second try fails, its error is reported
    // below like any other.
    if (!r && r.error().Is(qel::ErrSharedNotAcknowledged)) {
      printer.finish();
      if (auto st = confirmSharedAgent(inv, *target, accept); !st) return st;
      r = qel::Run(inv.ctx, *target, opts);
    }
  }
  // Ends a token line left open before any error or result is printed, on the failing paths too.
  printer.finish();
  // A run cut short by Ctrl-C has had its agent killed and its run folder
  // removed; the interruption, not the kill, is the reason to report.
  if (!r) return Fail(inv.ctx.Done() ? inv.ctx.Err() : r.error());
  // The traceback names the agent's own files, not the wrapper and the
  // run folder that is gone by now.
  if (!r->OK) return Fail(base::Errorf("the agent raised an error:\n{}", qel::TidyAgentFailure(r->Error)));
  return writeResult(inv.out, r->Result);
}

base::Status cmdRunFlow(const Invocation& inv) {
  cli::FlagSet fs("run-flow");
  std::string in, python;
  bool skip = false, quiet = false;
  cli::multiFlag vars;
  fs.StringVar(in, "in", "", "JSON file whose object is the first agent's input; '-' reads stdin");
  fs.BoolVar(skip, "skip-deps", false, "use the base interpreter, skipping the managed environment / pip install");
  fs.StringVar(python, "python", "", "base interpreter to use (overrides QEL_PYTHON)");
  fs.BoolVar(quiet, "quiet", false, "suppress each member's live output");
  fs.Var(vars, "var", "binding as KEY=VALUE (repeatable); applied to every member");
  auto refs = cli::parseFlagsCollectingArgs(fs, inv.args);
  if (!refs) return Fail(refs.error());
  // Checked before the input is read, so a wrong command line does not wait on standard input
  // first.
  if (refs->size() < 2)
    return Fail(
        base::Error::New("usage: orvel run-flow <agent> <agent> [<agent> …] [--in input.json] [--var K=V]\n"
                         "  a flow needs at least two installed agents (for one agent use `orvel run`)"));
  auto inputs = readInputs(in);
  if (!inputs) return Fail(inputs.error());
  auto bindings = parseVars(vars.values);
  if (!bindings) return Fail(bindings.error());

  std::fprintf(inv.err, "Running flow: %s\n", base::Join(*refs, " → ").c_str());
  streamPrinter printer(inv.err);
  qel::RunOptions opts = runOptionsFor(*inputs, *bindings, skip, python, quiet ? nullptr : &printer);

  // Called with each member's place in the flow. The member line goes straight to inv.err, past
  // the printer's gathered text, so the tokens before it must be written out first or they would
  // appear below it.
  auto outcome = qel::RunFlow(inv.ctx, *refs, opts, [&](int order, int total, const std::string& ref) {
    if (!quiet) printer.breakTokens();
    std::fprintf(inv.err, "  → [%d/%d] %s\n", order, total, ref.c_str());
    std::fflush(inv.err);
  });
  printer.finish();
  // An error of the flow itself ends here, with an interruption taking precedence; a flow that ran
  // but did not succeed is reported from its member results further down.
  if (outcome.Err) return Fail(inv.ctx.Done() ? inv.ctx.Err() : outcome.Err);
  const auto& res = outcome.Result;
  if (res.OK) {
    // The completion line follows the output, so that it is never shown
    // for an output that could not be written.
    if (auto st = writeResult(inv.out, res.Output); !st) return st;
    std::fprintf(inv.err, "Flow completed (%zu agents).\n", refs->size());
    return {};
  }
  // back() on an empty list is undefined, so a flow that stopped with no member result gets its
  // own message.
  if (res.Members.empty()) return Fail(base::Error::New("flow stopped before any member ran"));
  // The last recorded member is taken as the one that stopped the flow, and its order, name and
  // error make up the message.
  const auto& last = res.Members.back();
  return Fail(
      base::Errorf("flow stopped at member {} ({}):\n{}", last.Order, last.Ref, qel::TidyAgentFailure(last.Error)));
}

}  // namespace qelcli
