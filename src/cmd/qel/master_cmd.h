// The master command's parts that tests reach: the printer of the
// orchestrator's events, the approval question, and the toolbox over the
// installed agents with the vault's credentials.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/outside_text.h"
#include "cli/prompt.h"
#include "orvelmaster/orchestrator/orchestrator.h"
#include "qel/run/run_options.h"

namespace qelcli {

// The longest line the chat reads.
inline constexpr size_t kMaxChatLine = 1048576;

// The chat's lines from the prompt input. Once the input has ended, a
// line was too long or `ctx` has ended (Ctrl-C, which ends a waiting read
// at once), every later read fails the same way.
class chatInput {
 public:
  explicit chatInput(cli::lineReader& in, base::Context ctx = base::Context::Background())
      : in_(in), ctx_(std::move(ctx)) {}
  base::Result<std::string> next();

 private:
  cli::lineReader& in_;
  base::Context ctx_;
  base::Error failed_;
};

// Prints the orchestrator's events for a person at the terminal: the
// model's tokens run on after "orvel-master> ", tool calls, run output and
// errors take a line each. Every text of the model or an agent is written
// with its control characters made visible (cli/outside_text.h).
class masterPrinter {
 public:
  explicit masterPrinter(std::FILE* w) : w(w), tokens(w) {}
  void onEvent(const orvelmaster::orchestrator::MasterEvent& e);
  // End an open token line.
  void breakLine();
  void reset() { breakLine(); }
  void finish() { breakLine(); }

 private:
  void write(std::string_view s);
  std::FILE* w;
  cli::untrustedWriter tokens;
  bool inTokens = false;
};

// Shows the proposed call on `out` (name and indented arguments, with
// unprintable characters escaped) and asks "Run this? [y/N]"; "y" or "yes"
// in any case approves. The end of input, or a failed read, declines. On
// a terminal the card starts with a reset of the character attributes, so
// that nothing printed before it can hide or disguise it.
bool confirmAction(chatInput& in, std::FILE* out, const orvelmaster::orchestrator::PendingApproval& p);

// The names of the credential inputs that the installed agents declare
// (the agents of an inline group "flow:a+b" included), each once, in byte
// order; references that do not resolve or declare no inputs are skipped.
std::vector<std::string> secretInputNames(const std::vector<std::string>& refs);

// The options of a toolbox run: orchestrator::ProposedRunOptions over the
// installed agents and the vault, as the console's toolbox has them (no
// credential comes from the model).
base::Result<qel::RunOptions> toolboxRunOptions(const std::vector<std::string>& refs,
                                                const std::optional<base::Json>& inputs, const qel::EventFunc& onEvent);

// The toolbox over the installed agents.
orvelmaster::orchestrator::Toolbox cliToolbox();

}  // namespace qelcli
