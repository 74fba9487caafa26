// The console's dependencies for orvel-master: its model call (the
// default in the console's deps_defaults.cc).
#pragma once

#include <functional>
#include <vector>

#include "qel/models/chat.h"
#include "qelconsole/core/deps_common.h"

namespace qelconsole {

// The chat records of the model calls.
using qel::ChatMessage;
using qel::ToolCall;
using qel::ToolDef;

struct MasterDeps : depsNames {
  // Made last by New: it captures the VaultEnvForPurpose in force then.
  std::function<R<ChatMessage>(const Ctx&, const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                               const qel::TokenFunc& onText)>
      MasterLLM;
};

}  // namespace qelconsole
