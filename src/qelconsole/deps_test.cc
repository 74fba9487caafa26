// New's defaults of the dependency record.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "qelconsole/console_testing.h"

namespace qelconsole {
namespace {

TEST(Deps, EachTopicIsDefaultedAndGivenFieldsStay) {
  Deps given;
  int envCalls = 0;
  given.VaultEnvForPurpose = [&](const std::string& purpose) -> base::Result<std::map<std::string, std::string>> {
    envCalls++;
    EXPECT_EQ(purpose, "chat");
    return base::Fail(base::Error::New("vault locked"));
  };
  given.ServerURL = [] { return std::string("http://given"); };
  auto s = New(given);
  const Deps& d = ServerPeer::deps(*s);
  // Field by field, so that a topic's defaults file that forgets one is
  // named. The shell's own fields have no default.
  const std::vector<std::pair<const char*, bool>> filled = {
      {"ListInstalled", bool(d.ListInstalled)},
      {"Resolve", bool(d.Resolve)},
      {"Run", bool(d.Run)},
      {"RunFlow", bool(d.RunFlow)},
      {"RunFolder", bool(d.RunFolder)},
      {"Me", bool(d.Me)},
      {"MyAgents", bool(d.MyAgents)},
      {"PushFolder", bool(d.PushFolder)},
      {"Grants", bool(d.Grants)},
      {"UpdateGrants", bool(d.UpdateGrants)},
      {"SetVisibility", bool(d.SetVisibility)},
      {"Handoff", bool(d.Handoff)},
      {"SharedList", bool(d.SharedList)},
      {"InstallShared", bool(d.InstallShared)},
      {"SyncShared", bool(d.SyncShared)},
      {"Acknowledge", bool(d.Acknowledge)},
      {"Search", bool(d.Search)},
      {"Install", bool(d.Install)},
      {"Remove", bool(d.Remove)},
      {"ServerURL", bool(d.ServerURL)},
      {"VaultList", bool(d.VaultList)},
      {"VaultKeyCheck", bool(d.VaultKeyCheck)},
      {"VaultAdd", bool(d.VaultAdd)},
      {"VaultDelete", bool(d.VaultDelete)},
      {"VaultDeleteEntry", bool(d.VaultDeleteEntry)},
      {"VaultResolve", bool(d.VaultResolve)},
      {"VaultAddEndpoint", bool(d.VaultAddEndpoint)},
      {"VaultRunEnv", bool(d.VaultRunEnv)},
      {"VaultEnvForPurpose", bool(d.VaultEnvForPurpose)},
      {"TestEndpoint", bool(d.TestEndpoint)},
      {"MCPServers", bool(d.MCPServers)},
      {"MCPServerAdd", bool(d.MCPServerAdd)},
      {"MCPServerDelete", bool(d.MCPServerDelete)},
      {"MCPTestTool", bool(d.MCPTestTool)},
      {"MCPConnectStart", bool(d.MCPConnectStart)},
      {"MCPConnectComplete", bool(d.MCPConnectComplete)},
      {"MCPConnectRefused", bool(d.MCPConnectRefused)},
      {"MCPDisconnect", bool(d.MCPDisconnect)},
      {"SyncStatus", bool(d.SyncStatus)},
      {"SyncEnable", bool(d.SyncEnable)},
      {"SyncNow", bool(d.SyncNow)},
      {"SyncOff", bool(d.SyncOff)},
      {"SyncDeleteCopy", bool(d.SyncDeleteCopy)},
      {"Releases", bool(d.Releases)},
      {"ApplyUpdate", bool(d.ApplyUpdate)},
      {"HomeDir", bool(d.HomeDir)},
      {"Transcribe", bool(d.Transcribe)},
      {"MasterLLM", bool(d.MasterLLM)},
      {"Session (shell)", !d.Session},
      {"SignInStart (shell)", !d.SignInStart},
      {"SignInVerify (shell)", !d.SignInVerify},
      {"SignOut (shell)", !d.SignOut},
      {"OpenURL (shell)", !d.OpenURL},
      {"RequestRestart (shell)", !d.RequestRestart},
  };
  for (const auto& [name, ok] : filled) EXPECT_TRUE(ok) << name;
  EXPECT_EQ(d.ServerURL(), "http://given");
  // The model call uses the VaultEnvForPurpose it was given, and its error.
  auto reply = d.MasterLLM(base::Context::Background(), {}, {}, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "vault locked");
  EXPECT_EQ(envCalls, 1);
  // Dictation is the models' own transcription.
  auto heard = d.Transcribe(base::Context::Background(), "", {});
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error().message(), "orvel master STT: no audio to transcribe");
  EXPECT_TRUE(d.VaultResolve({}));  // nothing to look up
}

}  // namespace
}  // namespace qelconsole
