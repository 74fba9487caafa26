// The master command: a conversation with orvel-master in the terminal.
#include "cmd/qel/master_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "base/text.h"
#include "cli/flags.h"
#include "cmd/qel/commands.h"
#include "orvelmaster/orchestrator/credentials.h"
#include "qel/library/library.h"
#include "qel/models/chat.h"
#include "qel/qel.h"
#include "qel/vault/endpoints.h"
#include "qel/vault/vault.h"

namespace qelcli {

using base::Fail;
using orvelmaster::orchestrator::MasterEvent;

namespace {

// A tool name for people: "run_agent" reads "run agent".
std::string spoken(std::string_view tool) {
  // The name comes from the model, so control characters are made visible as well: "run_agent"
  // followed by a raw escape sequence reads "run agent\x1b[2K".
  std::string out = base::EscapeUnprintable(tool);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

const base::Error errNoChatEndpoint = base::Error::New(
    "orvel-master needs a model to think with — add a chat endpoint or key to your vault (`orvel console` → Vault, "
    "purpose: chat)");

}  // namespace

// The first failure is kept and returned again without touching the reader. After an over-long
// line, nothing that follows it can therefore be taken for a new message or for the answer to an
// approval question.
base::Result<std::string> chatInput::next() {
  if (failed_) return Fail(failed_);
  auto line = in_.ReadLine(ctx_, kMaxChatLine);
  if (!line) {
    failed_ = line.error();
    return Fail(failed_);
  }
  return line;
}

// Flushed at every write, so that text shows up while the turn is still running.
void masterPrinter::write(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), w);
  std::fflush(w);
}

// Does nothing when no token line is open, so it may be called repeatedly. The token writer is
// flushed before the newline, so that anything it still holds lands on the line it belongs to.
void masterPrinter::breakLine() {
  if (!inTokens) return;
  tokens.flush();
  write("\n");
  inTokens = false;
}

// Kinds not named here, such as "state", "tool_result" and "approval_required", print nothing and
// leave an open token line open.
void masterPrinter::onEvent(const MasterEvent& e) {
  if (e.Kind == "token") {
    // Only the first token of a run writes the prefix: "Let me " and "look." come out as one line.
    if (!inTokens) {
      write("\norvel-master> ");
      inTokens = true;
    }
    tokens.write(e.Text);
  } else if (e.Kind == "tool_call") {
    breakLine();
    write(fmt::format("  · {}\n", spoken(e.Name)));
  } else if (e.Kind == "log") {
    breakLine();
    write(fmt::format("  │ {}\n", cli::visible(e.Text)));
  } else if (e.Kind == "error") {
    breakLine();
    write(fmt::format("  ! {}\n", cli::visible(e.Text)));
  }
}

bool confirmAction(chatInput& in, std::FILE* out, const orvelmaster::orchestrator::PendingApproval& p) {
  // The proposal comes from the model: nothing in it may move the cursor,
  // rewrite a line or change the terminal, so it is shown escaped.
  std::string text = cli::isTerminal(out) ? std::string(cli::resetAttributes) : std::string();
  text += fmt::format("\n\n  orvel-master wants to {}\n", spoken(p.Name));
  // Split before escaping, so that the line breaks of indented JSON stay real line breaks while
  // every other control character in a line is shown as text.
  for (const auto& line : base::Split(p.ArgsRaw, "\n")) text += fmt::format("    {}\n", base::EscapeUnprintable(line));
  text += "\n  Run this? [y/N] ";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  // Read through the same input as the chat's messages: if the input ends or fails here, the
  // action is declined and the next prompt finds the same failure and ends the chat.
  auto answer = in.next();
  if (!answer) return false;
  std::string a = base::ToLower(base::TrimSpace(*answer));
  return a == "y" || a == "yes";
}

std::vector<std::string> secretInputNames(const std::vector<std::string>& refs) {
  return orvelmaster::orchestrator::CredentialInputNames(refs, qel::ResolveInstalled);
}

// Single runs and chains both get their options here, so the rules on credentials are the same for
// both.
base::Result<qel::RunOptions> toolboxRunOptions(const std::vector<std::string>& refs,
                                                const std::optional<base::Json>& inputs,
                                                const qel::EventFunc& onEvent) {
  orvelmaster::orchestrator::RunVault vault{
      .Resolve = qel::ResolveInstalled, .Keys = qel::VaultResolve, .RunEnv = qel::VaultRunEnv};
  return orvelmaster::orchestrator::ProposedRunOptions(vault, refs, inputs, onEvent);
}

// The functions capture nothing, so the toolbox can outlive this call. Installed agents and vault
// are consulted at each call, not when the toolbox is built.
orvelmaster::orchestrator::Toolbox cliToolbox() {
  orvelmaster::orchestrator::Toolbox tb;
  tb.ListAgents = [](const base::Context&) -> base::Result<std::vector<orvelmaster::orchestrator::AgentSummary>> {
    auto agents = qel::ListInstalled();
    if (!agents) return Fail(agents.error());
    std::vector<orvelmaster::orchestrator::AgentSummary> out;
    for (const auto& a : *agents) {
      orvelmaster::orchestrator::AgentSummary s;
      s.Ref = a.Manifest.AgentID;
      s.Name = a.Manifest.Name();
      // An agent without a spec is still listed, with its inputs and outputs left unset.
      if (a.Spec) {
        s.Inputs = a.Spec->Inputs.Encode();
        s.Outputs = a.Spec->Outputs.Encode();
      }
      out.push_back(std::move(s));
    }
    return out;
  };
  tb.RunAgent = [](const base::Context& ctx, const std::string& ref, const std::optional<base::Json>& inputs,
                   const qel::EventFunc& onEvent) -> base::Result<qel::RunResult> {
    auto opts = toolboxRunOptions({ref}, inputs, onEvent);
    if (!opts) return Fail(opts.error());
    return qel::Run(ctx, ref, *opts);
  };
  tb.RunChain = [](const base::Context& ctx, const std::vector<std::string>& refs,
                   const std::optional<base::Json>& inputs,
                   const qel::EventFunc& onEvent) -> base::Result<qel::FlowResult> {
    auto opts = toolboxRunOptions(refs, inputs, onEvent);
    if (!opts) return Fail(opts.error());
    // RunFlow reports a failure inside its outcome, not as a Result, so it is converted here; the
    // outcome's result is dropped in that case.
    auto outcome = qel::RunFlow(ctx, refs, *opts, nullptr);
    if (outcome.Err) return Fail(outcome.Err);
    return outcome.Result;
  };
  return tb;
}

// Runs the chat loop: read a line, send it, then settle each action the model proposes before
// prompting again. A failed turn is reported and the chat goes on; the end of input, "exit",
// "quit", an over-long line or Ctrl-C ends it.
base::Status cmdMaster(const Invocation& inv) {
  cli::FlagSet fs("master");
  std::string model;
  int64_t max_turns = 0;
  bool yes = false;
  fs.StringVar(model, "model", "", "model to think with (default: the one on your chat vault endpoint)");
  fs.IntVar(max_turns, "max-turns", 0, "maximum tool rounds per message (default 8)");
  fs.BoolVar(yes, "yes", false, "approve every proposed action without asking (use with care)");
  if (auto st = fs.Parse(inv.args); !st) return st;

  // Read once, before the loop: the model calls of the whole chat use this copy of the endpoint
  // settings.
  auto env = qel::VaultEnvForPurpose("chat");
  if (!env) return Fail(env.error());
  if (base::IsBlank((*env)["OPENAI_BASE_URL"])) return Fail(errNoChatEndpoint);

  orvelmaster::orchestrator::Orchestrator o;
  o.Chat = [env = *env, model](const base::Context& ctx, const std::vector<qel::ChatMessage>& messages,
                               const std::vector<qel::ToolDef>& tools, const qel::TokenFunc& onToken) {
    return qel::StreamChatCompletion(ctx, env, model, messages, onToken, tools);
  };
  o.Toolbox = cliToolbox();
  // Anything below 1, the flag's default included, is passed as 0. Larger values are capped before
  // the cast, which could otherwise change them: 5000000000 becomes 2147483647.
  o.MaxRounds = max_turns < 1 ? 0 : static_cast<int>(std::min<int64_t>(max_turns, INT_MAX));
  auto session = orvelmaster::orchestrator::NewSession(model);

  chatInput input(inv.in, inv.ctx);
  std::fprintf(inv.out, "orvel-master — describe what you want done. Ctrl-D or `exit` to leave.\n");
  masterPrinter printer(inv.out);
  // Once Ctrl-C has stopped a turn, its failures are the stop's echoes:
  // main says "interrupted" once.
  const orvelmaster::orchestrator::EmitFunc emit = [&printer, &inv](const MasterEvent& e) {
    if (e.Kind == "error" && inv.ctx.Done()) return;
    printer.onEvent(e);
  };
  auto failed = [&](const base::Error& err) {
    // A turn stopped by Ctrl-C ends the chat with one line, said by main.
    if (inv.ctx.Done()) return;
    fmt::print(inv.err, "\norvel-master: {}\n", cli::visible(err.message()));
    std::fflush(inv.err);
  };

  for (;;) {
    std::fprintf(inv.out, "\nyou> ");
    std::fflush(inv.out);
    auto line = input.next();
    if (!line) {
      std::fprintf(inv.out, "\n");
      std::fflush(inv.out);
      // Ctrl-C also shows up as a failed read, so it is tested first and returned as an error. A
      // plain end of input reaches the last return and counts as success.
      if (inv.ctx.Done()) return Fail(inv.ctx.Err());
      // An over-long line ends the chat too, but not silently.
      if (line.error().Is(cli::ErrLineTooLong))
        return Fail(base::Errorf("orvel-master: a line longer than {} bytes ends the chat", kMaxChatLine));
      return {};
    }
    std::string text = base::TrimSpace(*line);
    if (text.empty()) continue;
    // Compared after trimming but with case kept, so "Exit" is sent to the model as a message.
    if (text == "exit" || text == "quit") return {};

    if (auto st = o.Send(inv.ctx, *session, text, emit); !st) {
      failed(st.error());
      if (inv.ctx.Done()) return Fail(inv.ctx.Err());
      continue;
    }
    // Resolving one call can lead the model to propose another, so the snapshot is taken anew
    // after each round until nothing is pending.
    for (auto snap = session->Snapshot(); snap.State == orvelmaster::orchestrator::kAwaitingApproval && snap.Pending;
         snap = session->Snapshot()) {
      // With --yes the question is skipped altogether, so the proposal card is not shown either.
      bool approve = yes || confirmAction(input, inv.out, *snap.Pending);
      // The card was written past the printer, which may still take its token line for open.
      // Closing it makes the next tokens start behind a new "orvel-master> ".
      printer.reset();
      if (inv.ctx.Done()) break;  // interrupted at the question: nothing is resolved
      // Called for a refusal as well as for an approval. A failure leaves only this inner loop;
      // the chat itself goes on.
      if (auto st = o.Resolve(inv.ctx, *session, snap.Pending->CallID, approve, emit); !st) {
        failed(st.error());
        break;
      }
    }
    if (inv.ctx.Done()) return Fail(inv.ctx.Err());
    printer.finish();
  }
}

}  // namespace qelcli
