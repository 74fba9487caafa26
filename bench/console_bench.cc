// Benchmarks of the console:
//
//   build/src/qelconsole/console_bench [path/to/orvel]
//
// 1. Server time of the run page (a finished run with 500 events, 64 KiB of
//    streamed text and a members table) and of "/" (the layout page), through
//    the whole handler chain (guard, stamp, gate, router, render), median
//    and 95th percentile over 2000 requests each, no network.
// 2. The delay from an agent's token line to a client of
//    "/runs/{id}/events": a real agent writes 40 token lines 50 ms apart,
//    each carrying the time it was written; a client on 127.0.0.1 notes when
//    each frame arrives. The stream's 200 ms tick is woken by the run store
//    when an event is appended.
// 3. With the orvel binary given: the resident memory of an idle
//    `orvel console` after start and one request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"
#include "qelconsole/console_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

using namespace std::chrono_literals;
using qelconsole::Deps;
using qelconsole::ServedConsole;

namespace {

struct Stats {
  double median_us, p95_us;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 95 / 100]};
}

Stats timeHandler(const httpserver::Handler& h, const std::string& path, int port, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; i++) {
    httpserver::Request r;
    r.method = "GET";
    r.target = r.path = path;
    r.host = "127.0.0.1:" + std::to_string(port);
    httpserver::ResponseWriter w;
    auto t0 = std::chrono::steady_clock::now();
    h(w, r);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (w.status() != 200) {
      fmt::print(stderr, "{} answered {}\n", path, w.status());
      std::exit(1);
    }
  }
  return stats(us);
}

void renderTimes() {
  ServedConsole c{Deps{}};
  auto& store = c.store();
  auto rec = store.begin("flow", {"acme/a", "acme/b"}, {"a", "b"}, "acme/a\u2192acme/b", "prompt", {});
  for (int i = 0; i < 600; i++) store.appendEvent(rec->ID, "token", std::string(120, 'x') + "\n", "acme/a");
  store.finish(rec->ID, [](qelconsole::runRecord& r) {
    r.State = "succeeded";
    r.Members = {{1, "acme/a", true, std::nullopt, ""}, {2, "acme/b", true, std::nullopt, ""}};
    base::Json out = base::Json::object();
    for (int i = 0; i < 50; i++) out["key" + std::to_string(i)] = std::string(60, 'v');
    r.Output = out;
  });
  httpserver::Handler h = c.console->Handler();
  timeHandler(h, "/runs/1", c.port, 200);  // warm up
  Stats run = timeHandler(h, "/runs/1", c.port, 2000);
  Stats home = timeHandler(h, "/", c.port, 2000);
  fmt::print("run page (500 events, 64 KiB text): median {:.0f} us, p95 {:.0f} us\n", run.median_us, run.p95_us);
  fmt::print("\"/\" (layout page):                  median {:.0f} us, p95 {:.0f} us\n", home.median_us, home.p95_us);
}

void tokenDelay() {
  testsupport::TempHome home;
  testsupport::TempDir dir;
  std::string agent = base::JoinPath(dir.path(), "ticker");
  (void)base::MkdirAll(agent, 0700);
  (void)base::WriteFile(base::JoinPath(agent, "agent.yaml"), "name: \"ticker\"\ndescription: \"t\"\nversion: \"0.1.0\"\n",
                        0600);
  (void)base::WriteFile(base::JoinPath(agent, "main.py"),
                        "import time, qel_stream\n"
                        "def run(inputs):\n"
                        "    time.sleep(0.5)\n"
                        "    for i in range(40):\n"
                        "        qel_stream.token('%.6f ' % time.time())\n"
                        "        time.sleep(0.05)\n"
                        "    return {}\n",
                        0600);
  ServedConsole c{Deps{}};
  qelconsole::runRequest req{"run", {"ticker"}, {"ticker"}, "", "", {}};
  auto rec = qelconsole::ServerPeer::startRun(*c.console, req, [&](const base::Context& ctx, int64_t id) {
    qel::RunOptions o;
    o.SkipDeps = true;
    o.OnEvent = qelconsole::eventRecorder(std::shared_ptr<qelconsole::runStore>(&c.store(), [](auto*) {}), id);
    return qelconsole::outcomeOf(qelconsole::ServerPeer::deps(*c.console).RunFolder(ctx, agent, o));
  });
  httpserver::testing::Conn conn(c.port, 30s);
  conn.SendRequest("GET", "/runs/" + std::to_string(rec->ID) + "/events", {}, "", c.host());
  conn.ReadHead();
  std::vector<double> ms;
  std::string buf;
  for (;;) {
    std::string chunk = conn.ReadChunk();
    if (chunk.empty()) break;
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    buf += chunk;
    size_t at;
    while ((at = buf.find("\n\n")) != std::string::npos) {
      std::string frame = buf.substr(0, at);
      buf.erase(0, at + 2);
      size_t t = frame.find("\"text\":\"");
      if (frame.starts_with("event: token") && t != std::string::npos) {
        ms.push_back((now - std::stod(frame.substr(t + 8))) * 1000);
      }
    }
  }
  Stats d = stats(ms);
  fmt::print("token line to stream client ({} tokens): median {:.1f} ms, p95 {:.1f} ms, max {:.1f} ms\n", ms.size(),
             d.median_us, d.p95_us, *std::max_element(ms.begin(), ms.end()));
}

void idleMemory(const std::string& orvel) {
  testsupport::TempHome home;
  platform::ProcessSpec spec;
  spec.program = orvel;
  spec.args = {"console", "--listen", "127.0.0.1:0"};
  spec.env = platform::CurrentEnviron();
  auto p = platform::Process::Start(std::move(spec));
  if (!p) {
    fmt::print(stderr, "{}\n", p.error().message());
    return;
  }
  std::string out;
  char b[512];
  while (out.find("Ctrl+C") == std::string::npos) {
    ssize_t n = (*p)->ReadOutput((*p)->stdout_fd(), b, sizeof b);
    if (n <= 0) return;
    out.append(b, static_cast<size_t>(n));
  }
  int port = std::stoi(out.substr(out.find("127.0.0.1:") + 10));
  (void)httpserver::testing::Fetch(port, "GET", "/ping", {}, "", "127.0.0.1:" + std::to_string(port));
  std::this_thread::sleep_for(500ms);
  std::ifstream status("/proc/" + std::to_string((*p)->pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) fmt::print("idle `orvel console` resident memory: {}\n", base::TrimSpace(line.substr(6)));
  }
  (*p)->Kill();
}

}  // namespace

int main(int argc, char** argv) {
  renderTimes();
  tokenDelay();
  if (argc > 1) idleMemory(argv[1]);
  return 0;
}
