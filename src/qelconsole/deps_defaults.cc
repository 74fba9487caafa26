// The default of every Deps field that the caller left empty: each topic's
// own defaults, then the fields of no topic, the model call last; and the
// account fields of WithLiveAccount.
#include "qel/home/config.h"
#include "qel/models/chat.h"
#include "qel/models/media.h"
#include "qelconsole/console.h"
#include "qelconsole/core/http/guard.h"
#include "qelconsole/deps_internal.h"
#include "qelconsole/settings/settings.h"

namespace qelconsole {

void fillDefaults(Deps& d) {
  using Ctx = base::Context;
  fillRunDefaults(d);
  fillStoreDefaults(d);
  fillVaultDefaults(d);
  fillMCPDefaults(d);
  fillSyncDefaults(d);
  fillUpdateDefaults(d);
  // A key without a browser session (tests, programs that embed the
  // console): one of this launch.
  if (!d.LaunchSecret.empty() && d.Browser.empty()) d.Browser = NewBrowserSession();
  orDefault(d.HomeDir, []() -> std::string {
    auto h = qel::Home();
    return h ? *h : std::string();
  });

  orDefault(d.Transcribe, [](const Ctx& ctx, const std::string& audio, const std::map<std::string, std::string>& vars) {
    return qel::TranscribeAudio(ctx, audio, vars);
  });

  // Last: the model call captures the VaultEnvForPurpose in force now.
  orDefault(d.MasterLLM,
            [env = d.VaultEnvForPurpose](const Ctx& ctx, const std::vector<ChatMessage>& messages,
                                         const std::vector<ToolDef>& tools,
                                         const qel::TokenFunc& onText) -> base::Result<ChatMessage> {
              ORVEL_ASSIGN_OR_RETURN(auto vars, env("chat"));
              return qel::StreamChatCompletion(ctx, vars, "", messages, onText, tools);
            });
}

Deps WithLiveAccount(Deps d) {
  setLiveAccount(d);
  return d;
}

}  // namespace qelconsole
