/*
 * Checks which credential names a list of agent references asks for, against an in-memory map of
 * agents. One table drives one loop: each case's references go to CredentialInputNames with a
 * resolver that logs its lookups, then both the returned names and that log are compared. The
 * order of lookups is therefore held fixed along with the result.
 */
#include "orvelmaster/orchestrator/credentials.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace orvelmaster::orchestrator {
namespace {

using L = std::vector<std::string>;

// Spec has to be emplaced before Inputs can be reached through it; "bob/nospec" below skips this
// and so has none.
qel::InstalledAgent agentWith(const std::map<std::string, std::string>& kinds) {
  qel::InstalledAgent a;
  a.Spec.emplace();
  for (const auto& [name, kind] : kinds) a.Spec->Inputs.Properties[name].Resource = kind;
  return a;
}

TEST(CredentialInputNames, Table) {
  std::map<std::string, qel::InstalledAgent> installed = {
      {"bob/keys", agentWith({{"GROQ_API_KEY", "api_secret"}, {"text", ""}, {"DB_URL", "db_connection"}})},
      {"bob/model", agentWith({{"LLM", "llm_credential"}, {"GROQ_API_KEY", "api_secret"}})},
      {"bob/files", agentWith({{"doc", "file_url"}, {"kb", "knowledge_handle"}, {"note", "API_SECRET"}})},
      {"bob/lower", agentWith({{"a_key", "api_secret"}, {"Z_KEY", "api_secret"}})},
      {"bob/nospec", qel::InstalledAgent{}},
  };
  std::vector<std::string> asked;
  AgentResolver resolve = [&](const std::string& ref) -> base::Result<qel::InstalledAgent> {
    // Logged before the lookup, so references that fail to resolve show up in the log too.
    asked.push_back(ref);
    auto it = installed.find(ref);
    if (it == installed.end()) return base::Fail(base::Errorf("qel: agent {} is not installed", ref));
    return it->second;
  };
  struct Case {
    std::string name;
    L refs;
    L want;
    L asked;
  };
  // In "flow: bob/keys + bob/model " the prefix and blanks are dropped, leaving two lookups;
  // "flow:" alone still makes one, of the empty reference.
  const Case cases[] = {
      {"none", {}, {}, {}},
      {"one agent", {"bob/keys"}, {"DB_URL", "GROQ_API_KEY"}, {"bob/keys"}},
      {"each name once, byte order",
       {"bob/model", "bob/keys", "bob/lower"},
       {"DB_URL", "GROQ_API_KEY", "LLM", "Z_KEY", "a_key"},
       {"bob/model", "bob/keys", "bob/lower"}},
      {"files and unknown kinds are no credentials", {"bob/files"}, {}, {"bob/files"}},
      {"unknown and spec-less agents count for nothing",
       {"acme/missing", "bob/nospec", "bob/model"},
       {"GROQ_API_KEY", "LLM"},
       {"acme/missing", "bob/nospec", "bob/model"}},
      {"an inline group counts with every member",
       {"flow: bob/keys + bob/model "},
       {"DB_URL", "GROQ_API_KEY", "LLM"},
       {"bob/keys", "bob/model"}},
      {"groups and agents together",
       {"bob/lower", "flow:bob/files+acme/missing"},
       {"Z_KEY", "a_key"},
       {"bob/lower", "bob/files", "acme/missing"}},
      {"an empty group", {"flow:"}, {}, {""}},
      {"only lower-case flow: makes a group", {"FLOW:bob/keys"}, {}, {"FLOW:bob/keys"}},
  };
  for (const auto& c : cases) {
    // The cases share one log, so it is emptied before each.
    asked.clear();
    EXPECT_EQ(CredentialInputNames(c.refs, resolve), c.want) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

}  // namespace
}  // namespace orvelmaster::orchestrator
