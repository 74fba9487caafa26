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
// 4. Over real HTTP on 127.0.0.1, with 1, 100 and 1000 installed agents:
//    the library page, the home page and an htmx fragment (an agent's chat
//    thread), each asked on one kept-alive connection and on a new
//    connection per request, side by side (medians of interleaved rounds).
// 5. The token delay of 2. with 1, 100 and 1000 event streams open (the
//    others follow runs that stay quiet), with the process's threads and
//    resident memory while they are open.
//
// With an argument of the form --only=pages or --only=streams, only that
// part runs (the rest is skipped).
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/process_wide.h"
#include "qelconsole/console.h"
#include "qelconsole/console_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

using namespace std::chrono_literals;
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
  ServedConsole c;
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

struct Proc {
  int threads = 0;
  double rss_mib = 0;
};

Proc selfStatus() {
  Proc p;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) p.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) p.rss_mib = std::stod(line.substr(6)) / 1024;
  }
  return p;
}

// The delay from a token line to the client of its run's stream while
// `open` streams are open in all (open - 1 of them on quiet runs).
void tokenDelay(int open) {
  testsupport::TempHome home;
  testsupport::TempDir dir;
  std::string agent = base::JoinPath(dir.path(), "ticker");
  (void)base::MkdirAll(agent, 0700);
  (void)base::WriteFile(base::JoinPath(agent, "agent.yaml"),
                        "name: \"ticker\"\ndescription: \"t\"\nversion: \"0.1.0\"\n", 0600);
  (void)base::WriteFile(base::JoinPath(agent, "main.py"),
                        "import time, qel_stream\n"
                        "def run(inputs):\n"
                        "    time.sleep(0.5)\n"
                        "    for i in range(40):\n"
                        "        qel_stream.token('%.6f ' % time.time())\n"
                        "        time.sleep(0.05)\n"
                        "    return {}\n",
                        0600);
  ServedConsole c;
  std::vector<std::unique_ptr<httpserver::testing::Conn>> quiet;
  std::vector<int64_t> quietRuns;
  for (int i = 1; i < open; i++) {
    std::string key = "quiet" + std::to_string(i);
    auto rec = c.store().begin("run", {key}, {key}, "", "", {});
    quietRuns.push_back(rec->ID);
    auto conn = std::make_unique<httpserver::testing::Conn>(c.port, 30s);
    conn->SendRequest("GET", "/runs/" + std::to_string(rec->ID) + "/events", {}, "", c.host());
    quiet.push_back(std::move(conn));
  }
  for (auto& q : quiet) (void)q->ReadHead();
  Proc before = selfStatus();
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
  struct rusage ru0 {
  }, ru1{};
  getrusage(RUSAGE_SELF, &ru0);
  auto t0 = std::chrono::steady_clock::now();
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
  getrusage(RUSAGE_SELF, &ru1);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  double cpu = secs(ru1.ru_utime) - secs(ru0.ru_utime) + secs(ru1.ru_stime) - secs(ru0.ru_stime);
  Stats d = stats(ms);
  fmt::print(
      "{:5} streams open: token line to stream client ({} tokens) median {:6.1f} ms, p95 {:6.1f} ms, "
      "max {:6.1f} ms; cores busy {:.2f}; threads {}, rss {:.1f} MiB\n",
      open, ms.size(), d.median_us, d.p95_us, *std::max_element(ms.begin(), ms.end()), cpu / wall, before.threads,
      before.rss_mib);
  for (int64_t id : quietRuns) c.store().finish(id, {});
  for (auto& q : quiet) {
    while (!q->ReadChunk().empty()) {
    }
  }
}

// Installs `n` agents by writing their folders as the library does.
void installAgents(const testsupport::TempHome& home, int n) {
  for (int i = 0; i < n; i++) {
    std::string id = fmt::format("ag{:04}", i);
    std::string dir = base::JoinPath(home.agents(), id);
    (void)base::MkdirAll(dir, 0700);
    (void)base::WriteFile(base::JoinPath(dir, "install.json"),
                          fmt::format("{{\n  \"agent_id\": \"{}\",\n  \"ref\": \"acme/agent-{}\",\n"
                                      "  \"version\": \"1.0.0\",\n  \"description\": \"Bench agent {}\",\n"
                                      "  \"category\": \"tools\",\n  \"bundle_sha256\": \"{}\",\n"
                                      "  \"file_count\": 2,\n  \"has_requirements\": false,\n"
                                      "  \"installed_at\": 1700000000\n}}\n",
                                      id, i, i, std::string(64, 'a')),
                          0600);
    (void)base::WriteFile(base::JoinPath(dir, "agent_manifest.json"),
                          "{\"inputs\":{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}}},"
                          "\"outputs\":{}}\n",
                          0600);
  }
}

// Microseconds of one request on `kept` (opened again, untimed, after
// the server ends it: it serves 100 requests a connection), or on a new
// connection when null.
double timedRequest(int port, const std::string& host, const std::string& path,
                    std::unique_ptr<httpserver::testing::Conn>* kept) {
  if (kept && !*kept) *kept = std::make_unique<httpserver::testing::Conn>(port, 30s);
  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<httpserver::testing::Conn> fresh;
  httpserver::testing::Conn* conn = kept ? kept->get() : nullptr;
  if (!conn) {
    fresh = std::make_unique<httpserver::testing::Conn>(port, 30s);
    conn = fresh.get();
  }
  conn->SendRequest("GET", path, {}, "", host);
  auto r = conn->ReadResponse();
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  if (r.status != 200) {
    fmt::print(stderr, "{} answered {}\n", path, r.status);
    std::exit(1);
  }
  if (kept && base::AsciiEqualFold(r.header("Connection"), "close")) kept->reset();
  return us;
}

void pageTimes(int agents) {
  testsupport::TempHome home;
  installAgents(home, agents);
  ServedConsole c;
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"library page", "/library"}, {"home page", "/"}, {"htmx fragment (chat thread)", "/agents/ag0000/chat/thread"}};
  std::unique_ptr<httpserver::testing::Conn> kept;
  std::vector<std::vector<double>> keptUs(pages.size()), freshUs(pages.size());
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds + 5; round++) {
    for (size_t p = 0; p < pages.size(); p++) {
      bool keptFirst = round % 2 == 0;
      double a = timedRequest(c.port, c.host(), pages[p].second, keptFirst ? &kept : nullptr);
      double b = timedRequest(c.port, c.host(), pages[p].second, keptFirst ? nullptr : &kept);
      if (round < 5) continue;  // warm-up
      keptUs[p].push_back(keptFirst ? a : b);
      freshUs[p].push_back(keptFirst ? b : a);
    }
  }
  for (size_t p = 0; p < pages.size(); p++) {
    Stats k = stats(keptUs[p]), f = stats(freshUs[p]);
    fmt::print(
        "{:5} agents: {:<28} kept-alive median {:7.2f} ms (p95 {:7.2f})   new connection median {:7.2f} ms "
        "(p95 {:7.2f})   ratio {:.2f}\n",
        agents, pages[p].first, k.median_us / 1000, k.p95_us / 1000, f.median_us / 1000, f.p95_us / 1000,
        k.median_us / f.median_us);
  }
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
    if (line.starts_with("VmRSS:"))
      fmt::print("idle `orvel console` resident memory: {}\n", base::TrimSpace(line.substr(6)));
  }
  (*p)->Kill();
}

}  // namespace

int main(int argc, char** argv) {
  platform::SettleProcessWide();
  std::string only, orvel;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.starts_with("--only=")) {
      only = a.substr(7);
    } else {
      orvel = a;
    }
  }
  if (only.empty()) {
    renderTimes();
    tokenDelay(1);
    if (!orvel.empty()) idleMemory(orvel);
  }
  if (only.empty() || only == "pages") {
    for (int n : {1, 100, 1000}) pageTimes(n);
  }
  if (only.empty() || only == "streams") {
    for (int n : {1, 100, 1000}) tokenDelay(n);
  }
  return 0;
}
