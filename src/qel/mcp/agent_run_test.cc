// A real agent, run by the orvel binary, calling the user's MCP servers
// through the run's dispatcher.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/mcp/scripted_server_testing.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "httpserver/testclient.h"
#include "platform/process.h"
#include "qel/mcp/agent_testing.h"
#include "qel/mcp/damaged_testing.h"
#include "qel/mcp/dispatcher.h"
#include "qel/mcp/registry.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/unprivileged_testing.h"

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

// An agent that says where it runs, waits for the word to go, then makes
// one tool call and says how long its answer took. Its folder for all of
// that is its input's "dir".
constexpr std::string_view kWaitingAgent = R"PY(import json, os, time, urllib.request

def put(path, value):
    with open(path + ".tmp", "w") as f:
        json.dump(value, f)
    os.chmod(path + ".tmp", 0o644)
    os.rename(path + ".tmp", path)

def run(inputs):
    d = inputs["previous_output"]["dir"]
    put(os.path.join(d, "agent.json"), {"pid": os.getpid(), "ppid": os.getppid()})
    deadline = time.monotonic() + 120
    while not os.path.exists(os.path.join(d, "go")):
        if time.monotonic() > deadline:
            raise RuntimeError("no word to go")
        time.sleep(0.01)
    body = json.dumps({"server": "files", "toolset": "fs", "tool_name": "read"})
    req = urllib.request.Request(os.environ["QEL_MCP_URL"] + "/v1/tools/call", data=body.encode(),
                                 headers={"Authorization": "Bearer " + os.environ["QEL_MCP_TOKEN"]})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    started = time.monotonic()
    with opener.open(req, timeout=60) as r:
        reply = json.loads(r.read())
    out = {"reply": reply, "took": time.monotonic() - started}
    put(os.path.join(d, "done.json"), out)
    return out
)PY";

// The threads of process `pid`, from /proc (readable by every account).
int threadsOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The ports that sockets of `uid` listen on at 127.0.0.1, as any account
// of the machine reads them from /proc/net/tcp.
std::vector<int> loopbackListeners(unsigned uid) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the column names
  std::vector<int> ports;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned owner = 0;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner;
    if (state == "0A" && local.starts_with("0100007F:") && owner == uid) {
      ports.push_back(std::stoi(local.substr(9), nullptr, 16));
    }
  }
  return ports;
}

// The process whose socket listens on 127.0.0.1:`port` (its inode in
// /proc/net/tcp, then the descriptors of every process, as root reads
// them); -1 when none does.
int listeningProcess(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the column names
  std::string inode;
  while (inode.empty() && std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, node;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> node;
    if (state == "0A" && local.starts_with("0100007F:") && std::stoi(local.substr(9), nullptr, 16) == port) {
      inode = node;
    }
  }
  if (inode.empty()) return -1;
  const std::string want = "socket:[" + inode + "]";
  auto isPid = [](std::string_view name, base::DirEntryType) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
  };
  for (const std::string& pid : base::ReadDirNames("/proc", isPid).value_or(std::vector<std::string>{})) {
    std::string fds = "/proc/" + pid + "/fd";
    for (const std::string& fd : base::ReadDirNames(fds).value_or(std::vector<std::string>{})) {
      char target[64];
      ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) return std::stoi(pid);
    }
  }
  return -1;
}

// What a variable of process `pid`'s environment holds, as root reads it.
std::string environOf(int pid, std::string_view name) {
  auto env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return "";
  std::string prefix = std::string(name) + "=";
  for (size_t at = 0; at < env->size();) {
    size_t end = env->find('\0', at);
    if (end == std::string::npos) end = env->size();
    std::string_view entry(env->data() + at, end - at);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    at = end + 1;
  }
  return "";
}

// Another account of the machine finds the run's dispatcher in the socket
// table and holds the run's token (taken from the agent's environment):
// still it is refused at the socket. Then it opens 1,100 connections that
// pipeline calls and never read, and holds them: the agent's own tool
// call is answered at once, and the run gains no thread for any of them.
TEST_F(AgentRunTest, AnotherAccountNeitherReachesNorHoldsUpTheRunsDispatcher) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another account";
  adapters::mcp::testing::ScriptedServer srv;
  srv.On("/call", {200, R"({"success":true,"data":{"text":"from files"}})"});
  ASSERT_TRUE(MCPServerAdd("files", srv.URL(""), "/call", "bearer", "", "files-secret").has_value());
  std::string folder = base::JoinPath(home_.root(), "waiting");
  ASSERT_TRUE(base::MkdirAll(folder, 0700).has_value());
  ASSERT_TRUE(base::WriteFile(base::JoinPath(folder, "agent.yaml"),
                              "name: \"waiting\"\ndescription: \"Waits\"\nversion: \"0.1.0\"\n", 0600)
                  .has_value());
  ASSERT_TRUE(base::WriteFile(base::JoinPath(folder, "main.py"), kWaitingAgent, 0600).has_value());
  // A folder the agent and the other account share: the agent's words
  // and the word to go.
  testsupport::TempDir shared("orvel-dispatcher-");
  ASSERT_EQ(::chmod(shared.path().c_str(), 0711), 0);
  std::string dir = shared.file("words");
  ASSERT_TRUE(base::MkdirAll(dir, 0755).has_value());
  ASSERT_EQ(::chown(dir.c_str(), testsupport::kUnprivilegedID, testsupport::kUnprivilegedID), 0);

  base::Json input = {{"dir", dir}};
  auto run = std::async(std::launch::async, [&] { return testing::orvelRun(folder, home_.root(), input.dump()); });
  base::Json where;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);;) {
    if (auto text = base::ReadFile(base::JoinPath(dir, "agent.json"))) {
      where = base::Json::parse(*text);
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent did not start";
    ASSERT_NE(run.wait_for(std::chrono::milliseconds(10)), std::future_status::ready) << run.get().out;
  }
  int agent = where["pid"];
  std::string url = environOf(agent, "QEL_MCP_URL"), token = environOf(agent, "QEL_MCP_TOKEN");
  ASSERT_TRUE(base::HasPrefix(url, "http://127.0.0.1:")) << url;
  ASSERT_FALSE(token.empty());
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  // The run's own process, whose threads the dispatcher's are (the
  // agent's parent may be a keeper of its process tree between them).
  int orvel = listeningProcess(port);
  ASSERT_GT(orvel, 0) << "nothing listens on " << port;
  ASSERT_EQ(base::TrimSpace(base::ReadFile("/proc/" + std::to_string(orvel) + "/comm").value_or("")), "orvel");
  int threads = threadsOf(orvel);
  ASSERT_GT(threads, 0);

  testsupport::RunUnprivileged([&](const std::string&) {
    // The run's account listens on its port, for anyone to read.
    auto found = loopbackListeners(0);
    ASSERT_NE(std::find(found.begin(), found.end(), port), found.end());
    const std::string call = "POST /v1/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Length: 18\r\n\r\n{\"server\":\"files\"}";
    {
      httpserver::testing::Conn c(port);
      c.Send(call);
      auto r = c.ReadResponse();
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, std::string(kOtherAccountRefusal) + "\n");
      EXPECT_TRUE(c.ClosedByPeer());
    }
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    constexpr int kHeld = 1100;
    std::string pipelined;
    for (int i = 0; i < 16; i++) pipelined += call;
    std::vector<std::unique_ptr<httpserver::testing::Conn>> held;
    int most = 0;
    for (int i = 0; i < kHeld; i++) {
      held.push_back(std::make_unique<httpserver::testing::Conn>(port));
      (void)::send(held.back()->fd(), pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (i % 50 == 0) most = std::max(most, threadsOf(orvel));
    }
    // With all of them open, the agent calls.
    ASSERT_TRUE(base::WriteFile(base::JoinPath(dir, "go"), "", 0644).has_value());
    std::string done;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
      most = std::max(most, threadsOf(orvel));
      if (auto text = base::ReadFile(base::JoinPath(dir, "done.json"))) {
        done = *text;
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent's call was not answered";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto answer = base::Json::parse(done);
    EXPECT_EQ(answer["reply"], base::Json::parse(R"({"success":true,"data":{"text":"from files"}})"));
    EXPECT_LT(answer["took"].get<double>(), 5.0) << done;
    std::printf("the agent's call beside %d held connections took %.1f ms; the run had %d threads, at most %d\n", kHeld,
                answer["took"].get<double>() * 1000, threads, most);
    std::fflush(stdout);
    // At most the three accepting threads that join the first while
    // connections come faster than it takes them, the agent's call's
    // connection, the server's watch of the clients of requests in flight,
    // and one to spare.
    EXPECT_LE(most, threads + 6) << "the run had " << threads << " threads before";
    // Each held connection was refused, as the first was.
    for (size_t i = 0; i < held.size(); i += 100) {
      auto r = held[i]->ReadResponse();
      EXPECT_EQ(r.status, 403);
      EXPECT_TRUE(held[i]->ClosedByPeer());
    }
  });
  auto r = run.get();
  ASSERT_EQ(r.error, "") << r.out;
  // Only the agent's call reached the tool server.
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].Header("Authorization"), "Bearer files-secret");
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
