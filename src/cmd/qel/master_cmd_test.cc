/*
 * Drives the chat's terminal parts without a terminal or a model: events go into a captured file,
 * answers come from a temporary file, and agents are installed from a local test store. The
 * printer and approval tests compare the exact text written, so a change in spacing or escaping
 * shows up here. The toolbox tests share a fixture with three installed agents and fill or damage
 * the vault themselves, to check which credentials reach a run.
 */
#include "cmd/qel/master_cmd.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/files.h"
#include "base/text.h"
#include "orvelmaster/orchestrator/credentials_testing.h"
#include "qel/library/library.h"
#include "qel/vault/vault.h"
#include "testsupport/store_testing.h"
#include "testsupport/stream_testing.h"

namespace qelcli {
namespace {

using orvelmaster::orchestrator::MasterEvent;
using orvelmaster::orchestrator::PendingApproval;
using qel::testing::CapturedFile;

// A prompt input that reads the given text and then ends.
class typed {
 public:
  // The line reader works on the file descriptor, so the text must have left the stdio buffer and
  // the position must be back at the start before the first read. Otherwise the input would look
  // empty or already ended.
  explicit typed(const std::string& text) : file_(std::tmpfile()) {
    EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file_), text.size());
    std::fflush(file_);
    std::rewind(file_);
    reader_ = std::make_unique<cli::lineReader>(fileno(file_));
    input_ = std::make_unique<chatInput>(*reader_);
  }
  ~typed() { std::fclose(file_); }
  chatInput& in() { return *input_; }

 private:
  // Declaration order matters: members are destroyed in reverse, so input_, which holds a
  // reference to the reader, goes before reader_.
  std::FILE* file_;
  std::unique_ptr<cli::lineReader> reader_;
  std::unique_ptr<chatInput> input_;
};

// Silent kinds are mixed in on purpose. "approval_required" after "Found" prints nothing, and it
// is the following log event that ends the token line.
TEST(MasterPrinter, TokensRunOnAndEverythingElseTakesALine) {
  CapturedFile out;
  masterPrinter p(out.get());
  for (const auto& e : std::vector<MasterEvent>{
           {0, "state", "thinking", "", ""},
           {0, "token", "Let me ", "", ""},
           {0, "token", "look.", "", ""},
           {0, "tool_call", "", "list_agents", "c1"},
           {0, "tool_result", "{\"agents\":[]}", "list_agents", "c1"},
           {0, "token", "Found", "", ""},
           {0, "approval_required", "{}", "run_agent", "c2"},
           {0, "log", "HELLO", "bob/shout", ""},
           {0, "log", "done", "bob/shout", ""},
           {0, "token", "Ran it.", "", ""},
           {0, "error", "model endpoint error: overloaded", "", ""},
       })
    p.onEvent(e);
  p.finish();
  EXPECT_EQ(out.text(),
            "\norvel-master> Let me look.\n"
            "  · list agents\n"
            "\norvel-master> Found\n"
            "  │ HELLO\n"
            "  │ done\n"
            "\norvel-master> Ran it.\n"
            "  ! model endpoint error: overloaded\n");
  // Ending a line that is not open prints nothing.
  p.finish();
  p.reset();
  EXPECT_TRUE(out.text().ends_with("overloaded\n"));
}

// The whole trimmed word must match, so "yep" declines. A "yes" cut off by the end of input still
// approves, while an input with no text at all declines.
TEST(ConfirmAction, Answers) {
  const std::pair<std::string, bool> cases[] = {
      {"y\n", true},  {"Y\n", true}, {"  yes \n", true}, {"YES\n", true}, {"yep\n", false},
      {"n\n", false}, {"\n", false}, {"", false},        {"yes", true},
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(base::Quote(answer));
    typed t(answer);
    CapturedFile out;
    EXPECT_EQ(confirmAction(t.in(), out.get(), PendingApproval{"c1", "run_agent", "{}", {}}), want);
  }
}

// The captured file is not a terminal, so the expected text starts with the blank lines and not
// with an attribute reset.
TEST(ConfirmAction, ShowsTheProposalIndentedAndEscaped) {
  typed t("n\n");
  CapturedFile out;
  PendingApproval p{"c1", "run_flow", "{\n  \"refs\": [\n    \"a\"\n  ]\n}", {}};
  EXPECT_FALSE(confirmAction(t.in(), out.get(), p));
  EXPECT_EQ(out.text(),
            "\n\n  orvel-master wants to run flow\n"
            "    {\n"
            "      \"refs\": [\n"
            "        \"a\"\n"
            "      ]\n"
            "    }\n"
            "\n  Run this? [y/N] ");

  // Arguments that are not JSON reach the screen as they are, so control
  // characters in them must not.
  typed t2("n\n");
  CapturedFile out2;
  PendingApproval sly{"c2", "run_agent\x1b[2K", "harmless\r\x1b[1A\x1b[2K  Run this? [y/N] y\xc2\x9b", {}};
  EXPECT_FALSE(confirmAction(t2.in(), out2.get(), sly));
  EXPECT_EQ(out2.text(),
            "\n\n  orvel-master wants to run agent\\x1b[2K\n"
            "    harmless\\r\\x1b[1A\\x1b[2K  Run this? [y/N] y\\u009b\n"
            "\n  Run this? [y/N] ");
}

// The first line is one byte over the limit. The second read must repeat the error and not deliver
// the "exit" waiting behind it.
TEST(ChatInput, AnOverLongLineEndsTheInputForGood) {
  std::string text(kMaxChatLine + 1, 'x');
  text += "\nexit\n";
  typed t(text);
  auto first = t.in().next();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(cli::ErrLineTooLong));
  auto second = t.in().next();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(cli::ErrLineTooLong));
}

// Agents installed from the local test store, some declaring credential
// inputs, and a vault holding keys and a chat endpoint.
class ToolboxTest : public testsupport::StoreTest {
 protected:
  // Puts an agent of bob's into the test store and installs it through alice's client, so the
  // tests resolve it the way a run would. The properties become its input schema, where
  // "x-qel-resource" marks the special inputs.
  void add(const std::string& id, const std::string& slug, base::Json properties) {
    store().AddAgent({{"agent_id", id},
                      {"owner", "bob"},
                      {"slug", slug},
                      {"version", "1.0.0"},
                      {"description", slug},
                      {"inputs_schema", {{"type", "object"}, {"properties", properties}}},
                      {"files", {{"main.py", "def run(inputs):\n    return {}\n"}}}});
    auto r = qel::Install(base::Context::Background(), alice(), "bob/" + slug);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The base class is set up first because add uses its store and client. Agents "one" and "two"
  // both declare GROQ_API_KEY, to test merging; "text" has no resource mark and "doc" is a file,
  // so neither counts as a credential; "plain" declares nothing.
  void SetUp() override {
    StoreTest::SetUp();
    const base::Json secret = {{"type", "string"}, {"x-qel-resource", "api_secret"}};
    add("ag1", "one", {{"GROQ_API_KEY", secret}, {"text", {{"type", "string"}}}});
    add("ag2", "two",
        {{"GROQ_API_KEY", secret},
         {"DB_URL", {{"type", "string"}, {"x-qel-resource", "db_connection"}}},
         {"OPENAI_API_KEY", {{"type", "string"}, {"x-qel-resource", "llm_credential"}}},
         {"doc", {{"type", "string"}, {"x-qel-resource", "file_url"}}}});
    add("ag3", "plain", base::Json::object());
  }
};

// GROQ_API_KEY is declared by two agents but listed once, the unknown reference is passed over
// without an error, and the order is by bytes, not by agent.
TEST_F(ToolboxTest, CredentialInputNames) {
  EXPECT_EQ(secretInputNames({"bob/one", "bob/two", "nobody/none", "bob/plain"}),
            (std::vector<std::string>{"DB_URL", "GROQ_API_KEY", "OPENAI_API_KEY"}));
  EXPECT_EQ(secretInputNames({"bob/one"}), (std::vector<std::string>{"GROQ_API_KEY"}));
  // The agents of an inline group are looked at too.
  EXPECT_EQ(secretInputNames({"bob/plain", "flow: bob/one + bob/two"}),
            (std::vector<std::string>{"DB_URL", "GROQ_API_KEY", "OPENAI_API_KEY"}));
  // An empty group and a group with an unknown member give an empty list, not a failure.
  EXPECT_TRUE(secretInputNames({"bob/plain", "flow:", "flow:bob/plain+nobody/none"}).empty());
}

// Four sources meet here: keys the agents declare, a key no agent declares, a chat endpoint, and
// values proposed by the model. UNUSED_KEY must be missing from Vars, since a run gets only what
// its agents ask for plus the endpoint's settings.
TEST_F(ToolboxTest, RunOptionsCarryTheVaultsKeysInPlaceOfTheModels) {
  ASSERT_TRUE(qel::VaultAdd("GROQ_API_KEY", "groq", "gsk_0123456789abcdef0123", "", "any", ""));
  ASSERT_TRUE(qel::VaultAdd("OPENAI_API_KEY", "openai", "sk-own-0123456789", "", "any", ""));
  ASSERT_TRUE(qel::VaultAdd("UNUSED_KEY", "openai", "never-sent", "", "any", ""));
  ASSERT_TRUE(qel::VaultAddEndpoint("", "ollama", "http://127.0.0.1:11434/v1", "", "", "", "", "chat"));
  // Of these three proposed values only "text" is an ordinary input, so it alone may survive.
  const base::Json inputs = {{"GROQ_API_KEY", "guessed"}, {"OPENAI_BASE_URL", "http://127.0.0.1:9/x"}, {"text", "hi"}};
  int events = 0;
  auto opts = toolboxRunOptions({"bob/one", "bob/two"}, inputs, [&](const qel::Event&) { ++events; });
  ASSERT_TRUE(opts) << opts.error().message();
  // The model's guesses at a credential and at the endpoint are dropped.
  EXPECT_EQ(opts->Inputs, (base::Json{{"text", "hi"}}));
  // The agent's own credential wins over the endpoint's key variable.
  EXPECT_EQ(opts->Vars, (std::map<std::string, std::string>{{"GROQ_API_KEY", "gsk_0123456789abcdef0123"},
                                                            {"OPENAI_API_KEY", "sk-own-0123456789"},
                                                            {"OPENAI_BASE_URL", "http://127.0.0.1:11434/v1"}}));
  // Calling the stored callback once and counting it shows that the caller's own function was
  // passed on.
  ASSERT_TRUE(opts->OnEvent);
  opts->OnEvent(qel::Event{});
  EXPECT_EQ(events, 1);
  EXPECT_FALSE(opts->SkipDeps);
  EXPECT_TRUE(opts->Files.empty());
}

// The vault file is deliberately invalid JSON. Agent "one" declares a credential, so preparing its
// run fails; "plain" declares none, so its options are built with no variables.
TEST_F(ToolboxTest, AVaultThatCannotBeReadStopsOnlyRunsThatNeedCredentials) {
  ASSERT_TRUE(base::MkdirAll(home().path(), 0700));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home().path(), "vault.json"), "{broken", 0600));
  auto needs = toolboxRunOptions({"bob/one"}, std::nullopt, nullptr);
  ASSERT_FALSE(needs);
  EXPECT_TRUE(base::HasPrefix(needs.error().message(), "qel: ")) << needs.error().message();
  auto plain = toolboxRunOptions({"bob/plain"}, std::nullopt, nullptr);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->Vars.empty());
}

// The credentials table through this toolbox, with real runs of an
// installed agent over the real vault.
TEST_F(ToolboxTest, CredentialsNeverComeFromTheModel) {
  namespace table = orvelmaster::orchestrator::testing;
  // The table's agents have to be installed before the check, because the toolbox resolves only
  // installed ones.
  table::InstallCredentialAgents(store(), alice());
  table::CheckCredentialTable(cliToolbox());
}

}  // namespace
}  // namespace qelcli
