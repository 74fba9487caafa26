// The A2A card and message handlers over real HTTP with stand-in agents.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/run_deps.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

// Sends requests to a served console whose agents are replaced by A2AAgents, and checks the
// status, headers and body that come back. A2AAgents supplies the list, resolve and run functions
// from one list that a test can change between requests, and notes each run, so a test can also
// tell whether a request reached an agent and with which options. Its functions hold a pointer to
// it, so it has to be declared before the console and outlive it. The first test covers the card,
// the second the messages.
qel::InstalledAgent installed(std::string id, std::string ref) {
  qel::InstalledAgent a;
  a.Manifest.AgentID = std::move(id);
  a.Manifest.Ref = std::move(ref);
  return a;
}

// Installed stand-ins: "echo" answers with its input message, "boom" fails
// with its own text, "broken" cannot be carried out, "empty" returns {}.
struct A2AAgents {
  std::mutex mu;
  std::vector<qel::InstalledAgent> list;
  // Fails the listing only; Resolve and Run do not look at it. It is read on each call, so it can
  // be set after the console has started.
  bool listFails = false;
  std::vector<std::pair<std::string, qel::RunOptions>> runs;

  DepsOf<RunDeps> deps() {
    DepsOf<RunDeps> d;
    d.ListInstalled = [this]() -> base::Result<std::vector<qel::InstalledAgent>> {
      if (listFails) return base::Fail(base::Error::New("qel: read agents: permission denied"));
      return list;
    };
    d.Resolve = [this](const std::string& ref) -> base::Result<qel::InstalledAgent> {
      for (const auto& a : list) {
        // Either name finds the agent, but the handler goes on with the manifest's id, so Run
        // below compares ids only.
        if (ref == a.Manifest.AgentID || ref == a.Manifest.Ref) return a;
      }
      return base::Fail(base::Error::New("no such agent"));
    };
    d.Run = [this](const base::Context&, const std::string& id,
                   const qel::RunOptions& o) -> base::Result<qel::RunResult> {
      {
        std::lock_guard<std::mutex> l(mu);
        // Noted before the outcome is chosen, so failed runs are in the list as well.
        runs.emplace_back(id, o);
      }
      qel::RunResult r;
      // The error text is blank, which makes interopRunFailure take its fallback.
      if (id == "broken") return base::Fail(base::Error::New(" "));
      if (id == "boom") {
        // Here the Result holds a value that carries the failure, unlike "broken", where the
        // Result itself is the error. The handler has to treat both as a failed task.
        r.Error = "boom";
        return r;
      }
      r.OK = true;
      // The input's "message" comes back as "answer", so the text of the reply shows what the
      // agent was given.
      r.Result = id == "empty" ? base::Json::object() : base::Json{{"answer", o.Inputs->value("message", "")}};
      return r;
    };
    return d;
  }
};

TEST(A2ACard, MethodsHostsAndSkills) {
  testsupport::TempHome home;
  A2AAgents agents;
  // b2 stands first, so the order a1, b2 expected below cannot come from the list itself.
  agents.list = {installed("b2", "alice/beta"), installed("a1", "alice/alpha")};
  qel::InstalledAgent removed = installed("c3", "bob/gone");
  removed.Manifest.Source = "shared";
  // Blocked because access was removed; the next agent is shared with nothing more set, which
  // leaves its notice pending.
  removed.Manifest.AccessRemoved = true;
  qel::InstalledAgent pending = installed("d4", "bob/new");
  pending.Manifest.Source = "shared";
  agents.list.push_back(removed);
  agents.list.push_back(pending);
  ServedConsole c{agents.deps()};
  constexpr std::string_view kCard = "/.well-known/agent-card.json";

  for (const char* method : {"HEAD", "POST", "PUT"}) {
    auto r = c.fetch(method, kCard, {}, std::string_view(method) == "HEAD" ? "" : "{}");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.header("Allow"), "GET") << method;
    // A reply to HEAD carries no body, so only its status and Allow header are compared.
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(r.body, "method not allowed\n");
    }
  }

  // "{id}" is literal text in the card: one address pattern serves all skills, and the client
  // fills in the id.
  const std::string own = "http://" + c.host() + "/v1/interop/a2a/{id}/message";
  struct Case {
    std::string host;
    std::string url;
  };
  // A loopback name with a port is used as sent, even when the port is not the one served, as with
  // localhost:7777. Without a port the card falls back to the address of the connection.
  const std::vector<Case> cases = {
      {"localhost:7777", "http://localhost:7777/v1/interop/a2a/{id}/message"},
      {c.host(), own},
      {"[::1]:" + std::to_string(c.port), "http://[::1]:" + std::to_string(c.port) + "/v1/interop/a2a/{id}/message"},
      // A loopback name without a port: the address the request came in on.
      {"localhost", own},
      {"127.0.0.1", own},
  };
  for (const auto& k : cases) {
    auto r = httpserver::testing::Fetch(c.port, "GET", kCard, {}, "", k.host);
    ASSERT_EQ(r.status, 200) << k.host;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto card = base::Parse(r.body);
    ASSERT_TRUE(card) << r.body;
    EXPECT_EQ((*card)["url"], k.url) << k.host;
    EXPECT_EQ((*card)["protocolVersion"], "0.3.0");
    EXPECT_EQ((*card)["capabilities"]["stateTransitionHistory"], false);
    std::vector<std::string> ids;
    for (const auto& s : (*card)["skills"]) {
      ids.push_back(s["id"].get<std::string>() + " " + s["name"].get<std::string>());
      EXPECT_EQ(s["tags"], base::Json::array());
    }
    // Sorted by id; the blocked shared agents are left out.
    EXPECT_EQ(ids, (std::vector<std::string>{"a1 alice/alpha", "b2 alice/beta"}));
    // The card is written as marshalled, while a task reply gets a newline added.
    EXPECT_FALSE(base::HasSuffix(r.body, "\n"));
    // Compares the raw text, since parsing would hide the indentation and which member comes
    // first.
    EXPECT_TRUE(base::HasPrefix(r.body, "{\n  \"protocolVersion\": \"0.3.0\",\n"));
  }

  agents.list.clear();
  auto none = base::Parse(c.fetch("GET", kCard).body);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["skills"], base::Json::array());

  agents.listFails = true;
  auto failed = c.fetch("GET", kCard);
  EXPECT_EQ(failed.status, 500);
  // The client gets a fixed sentence; the "permission denied" of the underlying error stays out of
  // the reply.
  EXPECT_EQ(failed.body, "could not read your installs\n");
}

// The order of the steps matters, as they share one record of runs: the refusals come first and
// must leave it empty, the completed task is then its only entry, and later steps look at the last
// one.
TEST(A2AMessage, RefusalsAndTasks) {
  testsupport::TempHome home;
  A2AAgents agents;
  agents.list = {installed("echo", "acme/echo"), installed("boom", "acme/boom"), installed("broken", "acme/broken"),
                 installed("empty", "acme/empty")};
  ServedConsole c{agents.deps()};
  // The id goes into the path as given, so callers percent-encode it: a plain slash in "acme/echo"
  // would split the path. The content type is fixed to JSON, so the 415 reply is not reached from
  // here.
  auto send = [&](std::string_view id, std::string_view body, std::string_view method = "POST") {
    return c.fetch(method, "/v1/interop/a2a/" + std::string(id) + "/message", {"Content-Type: application/json"}, body);
  };
  const std::string text = R"({"message":{"role":"user","parts":[{"kind":"text","text":"hi"}]}})";

  struct Refusal {
    std::string name, method, id, body;
    int status;
    std::string want;
  };
  // Each case ends before Run is called: at the method, the body's size, the decoding, the text
  // check or the lookup. The oversized body is "{" plus 4194304 blanks plus "}", 4194306 bytes and
  // so two past 4 MiB; it gets 413 but the same sentence as a body that does not parse. A part
  // counts as text only when its kind is exactly "text", so "Text" is passed over.
  const std::vector<Refusal> refusals = {
      {"GET", "GET", "echo", "", 405, "method not allowed"},
      {"not JSON", "POST", "echo", "{\"message\":", 400, "could not parse the request body as JSON"},
      {"wrong type", "POST", "echo", R"({"message":{"parts":"hi"}})", 400, "could not parse the request body as JSON"},
      {"over 4 MiB", "POST", "echo", "{" + std::string(4194304, ' ') + "}", 413,
       "could not parse the request body as JSON"},
      {"no parts", "POST", "echo", R"({"message":{"role":"user"}})", 400, "message.parts must contain text"},
      {"only files and data", "POST", "echo",
       R"({"message":{"parts":[{"kind":"file","text":"x"},{"kind":"data"},{"kind":"Text","text":"y"}]}})", 400,
       "message.parts must contain text"},
      {"blank text", "POST", "echo", R"({"message":{"parts":[{"kind":"text","text":" \n"},{"kind":"text"}]}})", 400,
       "message.parts must contain text"},
      {"unknown agent", "POST", "%20nobody%20", text, 404, "no agent installed on this machine matches nobody"},
  };
  for (const auto& k : refusals) {
    auto r = send(k.id, k.body, k.method);
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.body, k.want + "\n") << k.name;
    // Refusals of the bare form are plain text; JSON is kept for tasks.
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << k.name;
    if (k.status == 405) {
      EXPECT_EQ(r.header("Allow"), "POST");
    }
  }
  EXPECT_TRUE(agents.runs.empty());

  // A completed task; blanks around the id are trimmed; the input is the
  // text parts joined and the role as sent.
  auto done =
      send("%20acme%2Fecho%20", R"({"message":{"role":" User ","parts":[{"kind":"text","text":"a"},{"kind":"data"},)"
                                R"({"kind":"text","text":"b"}],"messageId":"m1"},"configuration":{"blocking":false}})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.header("Content-Type"), "application/json");
  EXPECT_TRUE(base::HasSuffix(done.body, "}\n"));
  auto task = base::Parse(done.body);
  ASSERT_TRUE(task);
  // The request named the agent "acme/echo", yet the task carries the resolved id. With no taskId
  // in the message, the context is that id too.
  EXPECT_EQ((*task)["id"], "echo");
  EXPECT_EQ((*task)["contextId"], "echo");
  EXPECT_EQ((*task)["kind"], "task");
  EXPECT_EQ((*task)["status"]["state"], "completed");
  // A completed task has its answer in the artifacts and no status message; a failed one, further
  // down, is the reverse.
  EXPECT_FALSE((*task)["status"].contains("message"));
  // The parts "a" and "b" are joined with a newline and the data part between them is dropped; the
  // agent then echoed "a\nb".
  EXPECT_EQ((*task)["artifacts"],
            (base::Json::array({{{"artifactId", "echo-result"},
                                 {"name", "result"},
                                 {"parts", base::Json::array({{{"kind", "text"}, {"text", "a\nb"}}})}}})));
  EXPECT_EQ((*task)["metadata"], (base::Json{{"agent_id", "echo"}, {"local", true}}));
  ASSERT_EQ(agents.runs.size(), 1u);
  EXPECT_EQ(*agents.runs[0].second.Inputs,
            (base::Json{{"message", "a\nb"}, {"messages", {{{"role", " User "}, {"content", "a\nb"}}}}}));
  // The handler sets only the inputs: no earlier turns go along, and no events are asked for, as
  // the reply is written once the run has ended.
  EXPECT_EQ(agents.runs[0].second.History, nullptr);
  EXPECT_FALSE(agents.runs[0].second.OnEvent);

  // A "taskId" becomes the context; no role reaches the agent as "user".
  auto withTask = base::Parse(send("echo", R"({"message":{"taskId":"t1","parts":[{"kind":"text","text":"x"}]}})").body);
  ASSERT_TRUE(withTask);
  // The taskId changes the context only; the task's id is still the agent's.
  EXPECT_EQ((*withTask)["id"], "echo");
  EXPECT_EQ((*withTask)["contextId"], "t1");
  EXPECT_EQ(agents.runs.back().second.Inputs->at("messages")[0]["role"], "user");

  // An empty result still carries a text part.
  auto empty = base::Parse(send("empty", text).body);
  ASSERT_TRUE(empty);
  // The agent returned {}, so the answer text is empty, but the artifact keeps its one part.
  EXPECT_EQ((*empty)["artifacts"][0]["parts"], (base::Json::array({{{"kind", "text"}, {"text", ""}}})));

  // Failures are failed tasks under 200, with a status message.
  struct Failure {
    std::string id, text;
  };
  // "boom" is told in the agent's own words; the blank error of "broken" is replaced by the
  // fallback sentence.
  for (const auto& f : std::vector<Failure>{{"boom", "boom"}, {"broken", "the agent did not complete"}}) {
    auto r = send(f.id, text);
    ASSERT_EQ(r.status, 200) << f.id;
    auto t = base::Parse(r.body);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)["status"]["state"], "failed") << f.id;
    EXPECT_FALSE(t->contains("artifacts"));
    const auto& m = (*t)["status"]["message"];
    EXPECT_EQ(m["role"], "agent");
    EXPECT_EQ(m["kind"], "message");
    EXPECT_TRUE(base::HasPrefix(m.value("messageId", ""), "msg-")) << m;
    EXPECT_EQ(m["parts"], (base::Json::array({{{"kind", "text"}, {"text", f.text}}}))) << f.id;
    // Failed tasks carry the same metadata as completed ones.
    EXPECT_EQ((*t)["metadata"]["agent_id"], f.id);
  }
}

}  // namespace
}  // namespace qelconsole
