// The orvel-master page: the conversation, the answer being streamed, the
// proposed run as an approval card; and the orchestrator's toolbox for the
// console (installed agents, runs with the vault's credentials).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "html/html.h"
#include "orvelmaster/orchestrator/credentials.h"
#include "orvelmaster/orchestrator/orchestrator.h"
#include "qel/run/run_options.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/runtime.h"
#include "qelconsole/core/view/render.h"
#include "qelconsole/master/master_deps.h"
#include "qelconsole/vault/vault_deps.h"

namespace qelconsole {

// The refusal of a message or decision while a turn runs.
inline constexpr std::string_view kMasterBusy = "orvel-master is still working on the last message";

// One bubble of the transcript.
struct masterTurn {
  std::string Role;  // "you", "orvel-master" or "tool"
  std::string Text;
  std::string ToolNam;  // for "tool": the run tool's label
};

struct approvalInput {
  std::string Name;
  std::string Value;  // display text, at most 300 bytes and "…"
};

struct masterApprovalView {
  std::string CallID;
  std::string Stamp;  // the pause's stamp, posted back as "proposal"
  std::string Name;
  std::string Args;  // as the orchestrator pretty-printed them
  std::string Title;
  std::string Detail;
  std::vector<approvalInput> Inputs;
};

struct masterData {
  pageMeta meta;
  std::vector<masterTurn> Turns;
  std::optional<masterApprovalView> Approval;
  std::string Streaming;
  std::string Status;  // the live status line as the events have set it
  int64_t Seq = 0;
  bool Live = false;
  std::string FlashErr;
  bool NoModel = false;
};

// A display value: a text as it is, anything else as compact JSON;
// trimmed; cut to 300 bytes (on a character boundary) and "…".
std::string truncateValue(const base::Json& v);
// "Each agent's output feeds the next. ..." for run_flow, else the
// one-agent sentence.
std::string approvalDetail(std::string_view tool);
// "run an agent" / "run several agents in order", "" for other tools.
std::string effectfulToolLabel(std::string_view tool);
bool isPending(const qel::ToolCall& call, const std::optional<orvelmaster::orchestrator::PendingApproval>& p);

// The operations that read the installed agents through the runtime's
// dependencies.
class masterHelpers {
 public:
  masterHelpers(const RunDeps& r, const VaultDeps& v, const MasterDeps& m) : run(r), vault(v), master(m) {}
  explicit masterHelpers(const Runtime& rt) : masterHelpers(*rt.runDeps, *rt.vaultDeps, *rt.masterDeps) {}
  // The install's name, or the reference itself.
  std::string agentDisplayName(const std::string& ref) const;
  // "Run <name>?", "Run a → b?", "Run a chain of agents?", ...
  std::string approvalTitle(std::string_view tool, std::string_view argsJSON) const;
  // The proposed inputs to show: sorted, the inputs the run withholds
  // from the model (orchestrator::WithheldInputNames) left out.
  std::vector<approvalInput> approvalInputs(std::string_view argsJSON) const;
  // The credential inputs that the agents declare (the members of an
  // inline group "flow:a+b" included), each once, sorted.
  std::vector<std::string> declaredSecretLabels(const std::vector<std::string>& refs) const;
  // The installed agents and the vault through the runtime's dependencies.
  orvelmaster::orchestrator::RunVault runVault() const;
  // The options of a proposed run: orchestrator::ProposedRunOptions over
  // runVault().
  base::Result<qel::RunOptions> masterRunOptions(const std::vector<std::string>& refs,
                                                 const std::optional<base::Json>& inputs,
                                                 const qel::EventFunc& onEvent) const;
  orvelmaster::orchestrator::Toolbox masterToolbox() const;
  // The orchestrator of one turn: the model call of MasterDeps, the
  // toolbox.
  orvelmaster::orchestrator::Orchestrator orchestrator() const;

 private:
  const RunDeps& run;
  const VaultDeps& vault;
  const MasterDeps& master;
};

base::Status masterPageView(html::Builder& b, const masterData& d);
base::Status masterThreadView(html::Builder& b, const masterData& d);

struct Runtime;
// Starts a turn task (a send or a decision) unless one runs; false when
// one does. The task runs `turn` with the turn's own context and event
// callback.
using masterTurnBody = std::function<void(
    const base::Context& ctx, const std::function<void(const orvelmaster::orchestrator::MasterEvent&)>& emit)>;
bool startMasterTurn(const std::shared_ptr<Runtime>& rt, masterTurnBody turn);

}  // namespace qelconsole
