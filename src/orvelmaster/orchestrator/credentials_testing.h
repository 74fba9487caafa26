// The credentials table that every owner's toolbox is held to: an agent
// that declares a credential input is run through the toolbox's RunAgent
// as the model proposes it, under each combination of who gives the
// credential (the person, in the vault; the model, in its inputs) and of a
// model endpoint in the vault or none. The agent reports what reached it;
// a LangChain agent beside it reports what its runnable was handed (the
// adapter's chain input, where the previous output's entries override the
// bindings). Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agentrun/bundle.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "orvelmaster/orchestrator/orchestrator.h"
#include "qel/home/config.h"
#include "qel/library/library.h"
#include "qel/vault/vault.h"
#include "testsupport/store_testing.h"

namespace orvelmaster::orchestrator::testing {

// The agents' inputs: "text" and the credential "OPENAI_API_KEY".
inline const base::Json kCredentialAgentInputs = {
    {"type", "object"},
    {"properties",
     {{"text", {{"type", "string"}}}, {"OPENAI_API_KEY", {{"type", "string"}, {"x-qel-resource", "llm_credential"}}}}}};

// The files of the plain agent, which answers with the inputs it was
// given, the two endpoint variables of its environment and its bindings of
// those names; or of the LangChain agent, whose runnable answers with what
// it was handed under those names and its environment's.
inline base::Json CredentialAgentFiles(bool langchain) {
  if (!langchain) {
    return {{"main.py",
             "import os\n"
             "NAMES = ('OPENAI_API_KEY', 'OPENAI_BASE_URL')\n"
             "def run(inputs):\n"
             "    given = dict(inputs.get('previous_output') or {})\n"
             "    given.pop('conversation', None)\n"
             "    bound = inputs.get('bindings') or {}\n"
             "    return {'inputs': given,\n"
             "            'env': {k: os.environ[k] for k in NAMES if k in os.environ},\n"
             "            'bindings': {k: bound[k] for k in NAMES if k in bound}}\n"}};
  }
  auto sealed = agentrun::SealAdapter("langchain",
                                      {{"chain.py",
                                        "import os\n"
                                        "NAMES = ('OPENAI_API_KEY', 'OPENAI_BASE_URL')\n"
                                        "class Echo:\n"
                                        "    def invoke(self, handed):\n"
                                        "        return {'handed': {k: handed[k] for k in NAMES if k in handed},\n"
                                        "                'env': {k: os.environ[k] for k in NAMES if k in os.environ},\n"
                                        "                'output': ''}\n"
                                        "echo = Echo()\n"}},
                                      "chain.py", "chain:echo");
  EXPECT_TRUE(sealed) << sealed.error().message();
  base::Json files = base::Json::object();
  if (sealed) {
    for (const auto& [name, text] : sealed->Files) files[name] = text;
  }
  return files;
}

// The two agents ("bob/keyed" plain, "bob/keyed-chain" LangChain), added
// to `store` and installed from it with `client`.
inline constexpr const char* kCredentialAgent = "bob/keyed";
inline constexpr const char* kCredentialLangChainAgent = "bob/keyed-chain";
inline void InstallCredentialAgents(testsupport::TestStore& store, const qel::Client& client) {
  for (bool langchain : {false, true}) {
    store.AddAgent({{"agent_id", langchain ? "ag-keyed-chain" : "ag-keyed"},
                    {"owner", "bob"},
                    {"slug", langchain ? "keyed-chain" : "keyed"},
                    {"version", "1.0.0"},
                    {"description", "reports its credentials"},
                    {"inputs_schema", kCredentialAgentInputs},
                    {"files", CredentialAgentFiles(langchain)}});
    auto r =
        qel::Install(base::Context::Background(), client, langchain ? kCredentialLangChainAgent : kCredentialAgent);
    ASSERT_TRUE(r) << r.error().message();
  }
}

// What the vault holds in one case.
inline constexpr const char* kVaultKey = "sk-vault-0123456789abcdef";        // "OPENAI_API_KEY", any purpose
inline constexpr const char* kEndpointURL = "http://127.0.0.1:11434/v1";     // an endpoint for "chat"
inline constexpr const char* kEndpointKey = "sk-endpoint-0123456789abcdef";  // its key, under "OPENAI_API_KEY"
// What the model puts in its proposal when it gives credentials.
inline constexpr const char* kModelKey = "sk-model-guess";
inline constexpr const char* kModelURL = "http://127.0.0.1:9/model";

struct CredentialCase {
  bool personGives;  // the vault holds kVaultKey
  bool modelGives;   // the proposal holds kModelKey and kModelURL
  bool endpoint;     // the vault holds the endpoint
  std::string name() const {
    return std::string(personGives ? "vault key" : "no vault key") + ", " +
           (modelGives ? "model gives credentials" : "model gives none") + ", " +
           (endpoint ? "an endpoint" : "no endpoint");
  }
};

// Every combination.
inline std::vector<CredentialCase> CredentialCases() {
  std::vector<CredentialCase> out;
  for (bool person : {false, true})
    for (bool model : {false, true})
      for (bool endpoint : {false, true}) out.push_back({person, model, endpoint});
  return out;
}

// What the vault fills for the run: its key over the endpoint's, the
// endpoint's address; none when it has neither.
inline base::Json CredentialVaultVars(const CredentialCase& c) {
  base::Json vars = base::Json::object();
  if (c.personGives) {
    vars["OPENAI_API_KEY"] = kVaultKey;
  } else if (c.endpoint) {
    vars["OPENAI_API_KEY"] = kEndpointKey;
  }
  if (c.endpoint) vars["OPENAI_BASE_URL"] = kEndpointURL;
  return vars;
}

// What the plain agent must report: the model's value never under a name
// the vault fills for the run or the agent declares a credential; an
// endpoint address the model gives is only data when the vault binds no
// such variable.
inline base::Json CredentialWant(const CredentialCase& c) {
  base::Json inputs = {{"text", "hi"}};
  if (c.modelGives && !c.endpoint) inputs["OPENAI_BASE_URL"] = kModelURL;
  base::Json vars = CredentialVaultVars(c);
  return {{"inputs", inputs}, {"env", vars}, {"bindings", vars}};
}

// What the LangChain agent's runnable must report: the vault's values, and
// the model's inputs that are left (so its credential never).
inline base::Json CredentialWantLangChain(const CredentialCase& c) {
  base::Json handed = CredentialVaultVars(c);
  if (c.modelGives && !c.endpoint) handed["OPENAI_BASE_URL"] = kModelURL;
  return {{"handed", handed}, {"env", CredentialVaultVars(c)}, {"output", ""}};
}

// Makes the vault of the home in force hold what the case says, and
// nothing else.
inline void SetCredentialVault(const CredentialCase& c) {
  auto home = qel::Home();
  ASSERT_TRUE(home) << home.error().message();
  (void)base::RemoveAll(base::JoinPath(*home, "vault.json"));
  if (c.personGives) {
    auto st = qel::VaultAdd("OPENAI_API_KEY", "openai", kVaultKey, "", "any", "");
    ASSERT_TRUE(st) << st.error().message();
  }
  if (c.endpoint) {
    auto st = qel::VaultAddEndpoint("", "local", kEndpointURL, "", kEndpointKey, "", "", "chat");
    ASSERT_TRUE(st) << st.error().message();
  }
}

// Runs the table through `toolbox` over the real vault of the home in
// force: for each case the vault is set (SetCredentialVault), then
// RunAgent of both agents (InstallCredentialAgents) with the model's
// inputs.
inline void CheckCredentialTable(const Toolbox& toolbox) {
  ASSERT_TRUE(toolbox.RunAgent);
  for (const auto& c : CredentialCases()) {
    SCOPED_TRACE(c.name());
    SetCredentialVault(c);
    base::Json inputs = {{"text", "hi"}};
    if (c.modelGives) {
      inputs["OPENAI_API_KEY"] = kModelKey;
      inputs["OPENAI_BASE_URL"] = kModelURL;
    }
    for (const auto& [agent, want] : {std::pair{std::string(kCredentialAgent), CredentialWant(c)},
                                      {std::string(kCredentialLangChainAgent), CredentialWantLangChain(c)}}) {
      SCOPED_TRACE(agent);
      auto res = toolbox.RunAgent(base::Context::Background(), agent, inputs, nullptr);
      ASSERT_TRUE(res) << res.error().message();
      ASSERT_TRUE(res->OK) << res->Error;
      ASSERT_TRUE(res->Result);
      EXPECT_EQ(*res->Result, want) << res->Result->dump();
      EXPECT_EQ(res->Result->dump().find(kModelKey), std::string::npos);
    }
  }
}

}  // namespace orvelmaster::orchestrator::testing
