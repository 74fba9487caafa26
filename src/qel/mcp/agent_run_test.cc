// A real agent, run by the orvel binary, calling the user's MCP servers
// through the run's dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adapters/mcp/scripted_server_testing.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/process.h"
#include "qel/mcp/agent_testing.h"
#include "qel/mcp/damaged_testing.h"
#include "qel/mcp/registry.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qel {
namespace {

constexpr std::string_view kInput =
    R"({"question": "what is in a.txt?", "servers": {"static": "Static", "header": " HDR "}})";

class AgentRunTest : public ::testing::Test {
 protected:
  std::string agentFolder() { return testing::writeAgentFolder(home_.root()); }
  testsupport::TempHome home_{"home"};
};

// The servers see their credentials; the agent sees neither a credential
// nor a server's address, in its environment or its input.
TEST_F(AgentRunTest, AgentCallsRegisteredServersWithoutSeeingThem) {
  adapters::mcp::testing::ScriptedServer srv;
  srv.On("/static/call", {200, R"({"success":true,"data":{"text":"from static"}})"});
  srv.On("/hdr/call", {200, R"({"success":true,"data":{"text":"from header"}})"});
  ASSERT_TRUE(MCPServerAdd("static", srv.URL("/static"), "/call", "bearer", "", "s3cret-static-token").has_value());
  ASSERT_TRUE(MCPServerAdd("hdr", srv.URL("/hdr/"), "call", "header", "X-Api-Key", " hdr-secret-value ").has_value());

  auto r = testing::orvelRun(agentFolder(), home_.root(), kInput);
  ASSERT_EQ(r.error, "") << r.out;
  auto result = base::Parse(r.out);
  ASSERT_TRUE(result.has_value()) << r.out;
  EXPECT_EQ((*result)["static"], base::Json::parse(R"({"success":true,"data":{"text":"from static"}})"));
  EXPECT_EQ((*result)["header"], base::Json::parse(R"({"success":true,"data":{"text":"from header"}})"));
  EXPECT_EQ((*result)["inputs"]["previous_output"]["question"], "what is in a.txt?");
  const auto& env = (*result)["env"];
  EXPECT_TRUE(base::HasPrefix(env.value("QEL_MCP_URL", ""), "http://127.0.0.1:"));
  EXPECT_FALSE(env.value("QEL_MCP_TOKEN", "").empty());
  EXPECT_EQ(r.out.find("s3cret-static-token"), std::string::npos);
  EXPECT_EQ(r.out.find("hdr-secret-value"), std::string::npos);
  EXPECT_EQ(r.out.find(srv.HostPort()), std::string::npos);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The agent makes its calls in the order of its input's keys.
  std::sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) { return a.path > b.path; });
  EXPECT_EQ(reqs[0].path, "/static/call");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer s3cret-static-token");
  EXPECT_FALSE(reqs[0].HasHeader("X-Api-Key"));
  EXPECT_EQ(reqs[1].path, "/hdr/call");
  EXPECT_EQ(reqs[1].Header("X-Api-Key"), "hdr-secret-value");
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  for (const auto& q : reqs) EXPECT_NE(q.body.find("\"tenant_id\":\"local\""), std::string::npos) << q.body;
  EXPECT_NE(reqs[1].body.find("\"server\":\" HDR \""), std::string::npos) << reqs[1].body;
}

TEST_F(AgentRunTest, NoServerNoToolVariables) {
  auto r = testing::orvelRun(agentFolder(), home_.root(), kInput);
  ASSERT_EQ(r.error, "") << r.out;
  auto result = base::Parse(r.out);
  ASSERT_TRUE(result.has_value()) << r.out;
  EXPECT_FALSE((*result)["env"].contains("QEL_MCP_URL"));
  EXPECT_FALSE((*result)["env"].contains("QEL_MCP_TOKEN"));
  EXPECT_FALSE(result->contains("static"));
}

// Each way mcp-servers.json is found damaged: an agent that calls no tool
// runs as usual, with one line on standard error saying why it has no
// servers; one that needs a server fails with the registry's words, which
// name the file and the way out. The file is left as it was.
TEST_F(AgentRunTest, ADamagedRegistryStopsOnlyTheRunsThatNeedIt) {
  const std::string file = base::JoinPath(home_.path(), "mcp-servers.json");
  ASSERT_TRUE(base::MkdirAll(home_.path(), 0700).has_value());
  const std::string folder = agentFolder();
  for (const auto& kind : testing::damagedRegistries()) {
    testing::makeDamaged(kind, file);
    auto before = testsupport::Snapshot(home_.path(), {"dev", "runner"});

    auto plain = testing::orvelRun(folder, home_.root(), R"({"question": "no tools"})");
    EXPECT_EQ(plain.error, "") << kind.kind << ": " << plain.err;
    auto result = base::Parse(plain.out);
    ASSERT_TRUE(result.has_value()) << kind.kind << ": " << plain.out << plain.err;
    EXPECT_EQ((*result)["inputs"]["previous_output"]["question"], "no tools") << kind.kind;
    auto lines = base::Split(base::TrimRight(plain.err, '\n'), "\n");
    ASSERT_EQ(lines.size(), 1u) << kind.kind << ": " << plain.err;
    EXPECT_TRUE(base::HasSuffix(lines[0], "): fix it or remove it \u2014 this run has no MCP servers")) << lines[0];
    testing::expectDamagedText(lines[0].substr(0, lines[0].rfind(" \u2014 ")), kind.kind);

    auto needing = testing::orvelRun(folder, home_.root(), R"({"servers": {"files": "Files"}, "strict": true})");
    EXPECT_NE(needing.error, "") << kind.kind << ": " << needing.out;
    EXPECT_NE(needing.err.find("Error: the agent raised an error:"), std::string::npos) << kind.kind << needing.err;
    EXPECT_NE(needing.err.find("RuntimeError: qel: mcp-servers.json is damaged ("), std::string::npos)
        << kind.kind << ": " << needing.err;
    EXPECT_NE(needing.err.find("): fix it or remove it"), std::string::npos) << kind.kind << ": " << needing.err;

    EXPECT_EQ(testsupport::Snapshot(home_.path(), {"dev", "runner"}), before) << kind.kind;
  }
}

}  // namespace
}  // namespace qel
