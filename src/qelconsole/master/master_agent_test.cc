// orvel-master in the console end to end: a scripted local model server
// over HTTP, the default model call, and a real agent installed from the
// test store and run by python3 once approved.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "orvelmaster/orchestrator/credentials_testing.h"
#include "qel/qel.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/browser_testing.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/master/master_internal.h"
#include "qelconsole/master/master_state.h"
#include "qelconsole/vault/vault_deps.h"
#include "testsupport/model_testing.h"
#include "testsupport/store_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Vars = std::map<std::string, std::string>;
using testsupport::ModelReply;

// Plays whole conversations against a served console, with a scripted model server and an agent
// installed from the test store. Replies are pushed before the posts that use them up, one for
// each model request, so their order is the script of the test. The fixture wires the console's
// dependencies to the fake model, to fixed keys and to the real runner. A marker file written by
// the agent tells whether it truly ran. One test reads pages and events over HTTP, another drives
// a browser, and the last checks a table of credential cases.
Json toolCallChunk(const std::string& id, const std::string& name, const std::string& args) {
  return {{"choices",
           {{{"index", 0},
             {"delta",
              {{"tool_calls",
                {{{"index", 0},
                  {"id", id},
                  {"type", "function"},
                  {"function", {{"name", name}, {"arguments", args}}}}}}}}}}}};
}
// One piece of answer text. Pieces in the same reply join, so "It says " and "HI <THERE>." become
// one message.
Json textChunk(const std::string& text) { return {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}; }

class MasterWithAgent : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The x-qel-resource entry makes API_KEY a credential rather than an ordinary input, which is
    // what the card and key checks below rely on.
    const Json inputs = {
        {"type", "object"},
        {"properties",
         {{"text", {{"type", "string"}}}, {"API_KEY", {{"type", "string"}, {"x-qel-resource", "api_secret"}}}}}};
    const Json outputs = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
    // The agent streams a token, prints a line, waits if GO is set, and only then appends to the
    // marker file. It returns the key from its environment and the one from its inputs separately,
    // so a test can tell where each came from.
    store().AddAgent({{"agent_id", "ag1"},
                      {"owner", "bob"},
                      {"slug", "shout"},
                      {"version", "1.0.0"},
                      {"description", "Shouts"},
                      {"inputs_schema", inputs},
                      {"outputs_schema", outputs},
                      {"files",
                       {{"main.py",
                         "import os, time\n"
                         "import qel_stream\n"
                         "def run(inputs):\n"
                         "    prev = inputs['previous_output']\n"
                         "    text = prev['text'].upper()\n"
                         "    qel_stream.token(text)\n"
                         "    print('plain line')\n"
                         "    go = os.environ.get('GO', '')\n"
                         "    end = time.time() + 60\n"
                         "    while go and not os.path.exists(go) and time.time() < end:\n"
                         "        time.sleep(0.02)\n"
                         "    open(os.environ['MARKER'], 'a').write('ran\\n')\n"
                         "    return {'text': text, 'key': os.environ.get('API_KEY', ''),\n"
                         "            'model_key': prev.get('API_KEY', '')}\n"}}}});
    auto r = qel::Install(base::Context::Background(), alice(), "bob/shout");
    ASSERT_TRUE(r) << r.error().message();
    // The path reaches the agent as MARKER; the file exists once a run has got past its wait.
    marker = home().path() + "/ran.txt";

    DepsOf<RunDeps, VaultDeps> d;
    // Sends the console's model calls to the fake server. The key differs from all the others so
    // that the authorization header shows which one was used.
    d.VaultEnvForPurpose = [this](const std::string&) {
      return base::Result<Vars>(Vars{{"OPENAI_BASE_URL", model.BaseURL()}, {"OPENAI_API_KEY", "sk-chat"}});
    };
    d.VaultResolve = [](const std::vector<std::string>& names) {
      Vars out;
      // Only API_KEY is known; other names are simply absent from the result.
      for (const auto& n : names)
        if (n == "API_KEY") out[n] = "sk-vault";
      return base::Result<Vars>(out);
    };
    d.VaultRunEnv = [this] {
      // API_KEY is set here too, with a different value, so the result shows which source wins.
      Vars v{{"API_KEY", "sk-endpoint"}, {"MARKER", marker}};
      // Read on each call, so a test may set goFile after SetUp has built the console.
      if (!goFile.empty()) v["GO"] = goFile;
      return base::Result<Vars>(v);
    };
    // The real runner, with the base interpreter (no environment to build).
    d.Run = [](const base::Context& ctx, const std::string& ref, const qel::RunOptions& o) {
      qel::RunOptions opts = o;
      opts.SkipDeps = true;
      return qel::Run(ctx, ref, opts);
    };
    console = std::make_unique<ServedConsole>(d, sseTimings{20ms, 15000ms, 35min});
  }
  void TearDown() override {
    // The console goes first, because its callbacks use this fixture and its turns use the model
    // server and the store.
    console.reset();
    StoreTest::TearDown();
  }

  httpserver::testing::RawResponse post(std::string_view path, std::string_view body) {
    return console->fetch("POST", path, kForm, body);
  }
  // The stream from `after`, to its end (the turn's end).
  std::string follow(int64_t after) {
    // The fetch returns when the stream closes, which makes this the way to wait for a turn before
    // looking at its effects.
    auto r = console->fetch("GET", "/master/events?after=" + std::to_string(after));
    EXPECT_TRUE(r.body.ends_with("event: done\ndata: {\"state\":\"done\"}\n\n")) << r.body;
    return r.body;
  }
  // Taken before a post, this lets follow return only the events that the post causes.
  int64_t seq() { return ServerPeer::runtime(*console->console)->master->snapshotView().seq; }
  bool ran() { return base::ReadFile(marker).has_value(); }
  // The tool message that answers `id` in the model's last request.
  std::string toolAnswerSent(const std::string& id) {
    // Looks only at the last request, so call it after the turn that sends the answer. The two
    // placeholder texts tell a missing request from a missing answer when a check fails.
    auto reqs = model.Requests();
    if (reqs.empty()) return "<no request>";
    const Json body = reqs.back().json();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return m.value("content", "");
    return "<none>";
  }

  testsupport::FakeModelServer model;
  std::unique_ptr<ServedConsole> console;
  std::string marker;
  std::string goFile;  // the agent waits for this file when set
};

TEST_F(MasterWithAgent, AnApprovedRunAndADeclinedOne) {
  // The first two replies serve a single post: list_agents runs without asking and its result goes
  // back to the model, while run_agent stops for approval. The third is used only after the
  // approval.
  model.Push("/chat/completions", ModelReply::Events({toolCallChunk("c0", "list_agents", "{}")}));
  model.Push("/chat/completions",
             ModelReply::Events({toolCallChunk(
                 "c1", "run_agent", R"({"ref":"bob/shout","inputs":{"text":"hi <there>","API_KEY":"sk-model"}})")}));
  model.Push("/chat/completions", ModelReply::Events({textChunk("It says "), textChunk("HI <THERE>.")}));

  ASSERT_EQ(post("/master/send", "text=shout+hi").status, 303);
  follow(0);
  // One request carried the user's message and one the list of agents. A third would mean the turn
  // hadn't stopped at the card.
  ASSERT_EQ(model.Requests().size(), 2u);
  EXPECT_EQ(model.Requests()[0].header("authorization"), "Bearer sk-chat");
  EXPECT_NE(toolAnswerSent("c0").find("\"ref\":\"ag1\""), std::string::npos) << toolAnswerSent("c0");
  // The card: the agent's name, its inputs without the credential.
  auto page = console->fetch("GET", "/master").body;
  EXPECT_NE(page.find("<strong>Run shout?</strong>"), std::string::npos);
  EXPECT_NE(page.find("<dt class=\"mono\">text</dt><dd class=\"mono\">hi &lt;there&gt;</dd>"), std::string::npos);
  // The model did supply an API_KEY, but the card must not list it as an input.
  EXPECT_EQ(page.find("<dt class=\"mono\">API_KEY</dt>"), std::string::npos);
  EXPECT_FALSE(ran());

  // Read before the approval, so the turn's first event is expected at exactly one more than this.
  int64_t at = seq();
  ASSERT_EQ(post("/master/approve", "call_id=c1&decision=run").status, 303);
  std::string events = follow(at);
  EXPECT_NE(events.find("event: state\ndata: {\"seq\":" + std::to_string(at + 1) +
                        ",\"kind\":\"state\",\"text\":\"executing\"}"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("\"kind\":\"log\",\"text\":\"HI \\u003cTHERE\\u003e\",\"name\":\"bob/shout\""),
            std::string::npos)
      << events;
  // Ordinary printed output reaches the log as well, not only streamed tokens.
  EXPECT_NE(events.find("\"kind\":\"log\",\"text\":\"plain line\",\"name\":\"bob/shout\""), std::string::npos)
      << events;
  EXPECT_NE(events.find("\"kind\":\"token\",\"text\":\"HI \\u003cTHERE\\u003e.\""), std::string::npos) << events;
  EXPECT_TRUE(ran());
  // The agent got the vault's key (over the endpoint variable of that
  // name), never the model's.
  std::string result = toolAnswerSent("c1");
  EXPECT_NE(result.find("\"key\":\"sk-vault\""), std::string::npos) << result;
  EXPECT_NE(result.find("\"model_key\":\"\""), std::string::npos) << result;
  page = console->fetch("GET", "/master").body;
  // Once decided, the call is no longer pending, so it moves from the card into the conversation
  // as a plain turn.
  EXPECT_NE(page.find("<div class=\"msg master hint\">Run shout?</div>"), std::string::npos);
  EXPECT_NE(page.find("It says HI &lt;THERE&gt;."), std::string::npos);

  // Start over; this time the user says no and nothing runs.
  ASSERT_EQ(post("/master/reset", "").status, 303);
  // Without this the marker of the first run would make the last ran() check fail. remove returns
  // true only if the file was there, which confirms that run again.
  ASSERT_TRUE(std::filesystem::remove(marker));
  // With no turn running and the log emptied, the stream ends at once with nothing but its closing
  // event.
  EXPECT_EQ(console->fetch("GET", "/master/events").body, "event: done\ndata: {\"state\":\"done\"}\n\n");
  model.Push("/chat/completions",
             ModelReply::Events({toolCallChunk("c2", "run_agent", R"({"ref":"bob/shout","inputs":{"text":"no"}})")}));
  model.Push("/chat/completions", ModelReply::Events({textChunk("Okay, I won't.")}));
  ASSERT_EQ(post("/master/send", "text=shout+no").status, 303);
  follow(0);
  // The fresh conversation: the system prompt and this message only.
  auto sent = model.Requests().back().json()["messages"];
  // Two messages prove that nothing of the first conversation is sent to the model after a reset.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["content"], "shout no");
  at = seq();
  // Declining is a turn as well: the model is told and answers, which uses up the last reply.
  ASSERT_EQ(post("/master/approve", "call_id=c2&decision=cancel").status, 303);
  events = follow(at);
  // Log events come from the agent's output, so there must be none when it didn't run.
  EXPECT_EQ(events.find("\"kind\":\"log\""), std::string::npos) << events;
  EXPECT_EQ(toolAnswerSent("c2"), R"({"declined":true,"note":"the user declined this action"})");
  EXPECT_FALSE(ran());
  EXPECT_NE(console->fetch("GET", "/master").body.find("Okay, I won&#39;t."), std::string::npos);
}

// The same in Debian's chromium, driven by playwright-core
// (tests/browser/master_chat.mjs). Screenshots land in
// <build>/test-output/master-browser/.
TEST_F(MasterWithAgent, InARealBrowser) {
  // Makes the agent wait after its first output, for at most 60 seconds, so the browser can see
  // the run while it is still going. The path is handed to the driver script below.
  goFile = home().path() + "/go";

  // Five replies for four turns: two for the first message, one after its approval, one for the
  // second message and one after its cancellation.
  model.Push("/chat/completions", ModelReply::Events({toolCallChunk("c0", "list_agents", "{}")}));
  model.Push(
      "/chat/completions",
      ModelReply::Events({textChunk("Let me run shout. "),
                          toolCallChunk("c1", "run_agent", R"({"ref":"bob/shout","inputs":{"text":"hi <there>"}})")}));
  model.Push("/chat/completions", ModelReply::Events({textChunk("It says "), textChunk("HI <THERE>.")}));
  model.Push("/chat/completions",
             ModelReply::Events({toolCallChunk("c2", "run_agent", R"({"ref":"bob/shout","inputs":{"text":"no"}})")}));
  model.Push("/chat/completions", ModelReply::Events({textChunk("Okay, I won't.")}));

  BrowserDriver driver("master_chat.mjs", "master-browser");
  ASSERT_NO_FATAL_FAILURE(driver.start("http://" + console->host(), {goFile}));

  std::string card = driver.next(90s);
  // The driver reports its steps in a fixed order, each line starting with the step's name. A
  // wrong step stops the test, since the checks after it would read the wrong text.
  ASSERT_TRUE(card.starts_with("card ")) << card;
  EXPECT_NE(card.find("Run shout?"), std::string::npos) << card;
  EXPECT_NE(card.find("hi <there>"), std::string::npos) << card;
  EXPECT_FALSE(ran());
  std::string live = driver.next(60s);
  ASSERT_TRUE(live.starts_with("live ")) << live;
  // The agent prints this line before it waits, so it can be seen before the answer exists.
  EXPECT_NE(live.find("plain line"), std::string::npos) << live;
  std::string answer = driver.next(60s);
  ASSERT_TRUE(answer.starts_with("answer ")) << answer;
  // The settled page holds the whole exchange in one text: the user's message, the approved action
  // and the model's answer.
  EXPECT_NE(answer.find("shout hi <there>"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Run shout?"), std::string::npos) << answer;
  EXPECT_NE(answer.find("It says HI <THERE>."), std::string::npos) << answer;
  EXPECT_TRUE(ran());
  // The first run is over by now, so if the marker exists at the end, the cancelled call must have
  // run.
  ASSERT_TRUE(std::filesystem::remove(marker));
  std::string reset = driver.next(60s);
  ASSERT_TRUE(reset.starts_with("reset ")) << reset;
  // Both the user's message and the action title contain "shout", so its absence shows the thread
  // is empty.
  EXPECT_EQ(reset.find("shout"), std::string::npos) << reset;
  std::string cancelled = driver.next(60s);
  ASSERT_TRUE(cancelled.starts_with("cancelled ")) << cancelled;
  EXPECT_NE(cancelled.find("Okay, I won't."), std::string::npos) << cancelled;
  // The answer from before the reset must not come back with the new conversation.
  EXPECT_EQ(cancelled.find("It says"), std::string::npos) << cancelled;
  EXPECT_FALSE(ran());
  EXPECT_TRUE(driver.wait());
  driver.expectScreenshots({"master-card.png", "master-running.png", "master-answer.png", "master-cancelled.png"});
}

// The credentials table through the console's toolbox, with the console's
// own dependencies: the real vault and real runs of an installed agent.
class MasterCredentials : public testsupport::StoreTest {};

TEST_F(MasterCredentials, NeverComeFromTheModel) {
  namespace table = orvelmaster::orchestrator::testing;
  // Installs the agents that the table's cases refer to, so it has to come before the check.
  table::InstallCredentialAgents(store(), alice());
  ServedConsole c{DepsOf<RunDeps>{}};
  auto rt = ServerPeer::runtime(*c.console);
  // The helpers object is a temporary that lives until this statement ends, which covers the whole
  // check; rt keeps the runtime it refers to alive.
  table::CheckCredentialTable(masterHelpers(*rt).masterToolbox());
}

}  // namespace
}  // namespace qelconsole
