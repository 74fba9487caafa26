// Closing the console while a chat run's body is still working: the body
// outlives the cancel (its agent ignores SIGTERM for a while), then goes on
// using the run store and the dependencies it holds. Close must wait for
// it, and nothing it touches may have been freed (scripts/test.sh runs
// this test under AddressSanitizer as well).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/text.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/run_deps.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

extern char** environ;

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Starts python3 with `code`; -1 when it could not be started.
pid_t startPython(const std::string& code) {
  std::string prog = "python3", flag = "-c";
  char* argv[] = {prog.data(), flag.data(), const_cast<char*>(code.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

TEST(ConsoleShutdown, CloseWaitsForARunBodyThatOutlivesTheCancel) {
  testsupport::TempHome home;
  testsupport::TempDir tmp;
  std::string marker = tmp.path() + "/started";
  std::atomic<bool> cancelSeen{false}, bodyReturned{false};

  DepsOf<RunDeps> d;
  d.Resolve = [](const std::string& ref) -> base::Result<qel::InstalledAgent> {
    qel::InstalledAgent a;
    a.Manifest.AgentID = "id-stubborn";
    a.Manifest.Ref = "acme/stubborn";
    if (ref != "id-stubborn" && ref != "acme/stubborn") return base::Fail(base::Error::New("no such agent"));
    return a;
  };
  // The agent: a Python process that ignores SIGTERM and ends by itself a
  // second after it started. The body forwards the cancel as SIGTERM, as a
  // runner would, then waits for the process (bounded) and reports a token
  // and its result after the console has begun to close.
  d.Run = [&, marker](const base::Context& ctx, const std::string&,
                      const qel::RunOptions& o) -> base::Result<qel::RunResult> {
    pid_t pid = startPython(
        "import signal, time\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "open(" +
        base::Quote(marker) +
        ", 'w').close()\n"
        "time.sleep(1.0)\n");
    if (pid < 0) return base::Fail(base::Error::New("python3 did not start"));
    bool termSent = false;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (ctx.Done() && !termSent) {
        cancelSeen = true;
        kill(pid, SIGTERM);  // ignored
        termSent = true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      (void)ctx.WaitFor(10ms);
    }
    qel::Event ev;
    ev.Kind = "token";
    ev.Text = "late";
    o.OnEvent(ev);
    qel::RunResult r;
    r.OK = true;
    r.Result = base::Json{{"answer", "done anyway"}};
    bodyReturned = true;
    return r;
  };

  std::shared_ptr<runStore> store;
  {
    ServedConsole c{d};
    store = ServerPeer::storePtr(*c.console);
    auto r = c.fetch("POST", "/agents/acme%2Fstubborn/chat", {"Content-Type: multipart/form-data; boundary=XB"},
                     "--XB\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nhi\r\n--XB--\r\n");
    ASSERT_EQ(r.status, 303) << r.body;
    // Bounded wait for the agent process to be up.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(exists(marker));
    EXPECT_FALSE(bodyReturned.load());
    // The console is destroyed here: HTTP shutdown, Close, ~Server.
  }
  EXPECT_TRUE(cancelSeen.load());
  EXPECT_TRUE(bodyReturned.load()) << "Close returned before the run body did";
  auto rec = store->get(1);
  ASSERT_TRUE(rec);
  EXPECT_NE(rec->State, "running");
  EXPECT_FALSE(store->anyActive());
}

// The console's timers are tasks of its group: a pending debounced sync and
// the memory trim that follows a load's end with Close instead of running
// out their delays. Were Close to wait for them, it would take minutes and
// fail the bound below.
TEST(ConsoleShutdown, CloseEndsPendingTimersWithoutWaitingForThem) {
  testsupport::TempHome home;
  constexpr auto kTimer = 180s;
  ServedConsole c{DepsOf<>{}};
  base::TaskGroup& tasks = *ServerPeer::runtime(*c.console)->tasks;
  std::atomic<int> synced{0};
  std::atomic<int> trimmed{0};
  ServerPeer::syncer(*c.console).arm(kTimer, [&] { synced++; });
  ServerPeer::setMemoryTrim(*c.console, {kTimer, kTimer}, [&] { trimmed++; });
  // The streams of a load have ended: the trim waits for its settle time.
  ServerPeer::trimmer(*c.console).streamEnded(100);
  ServerPeer::trimmer(*c.console).streamEnded(0);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (tasks.Running() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(tasks.Running(), 2) << "the sync timer and the memory trim";

  auto t0 = std::chrono::steady_clock::now();
  c.http->Shutdown(std::chrono::milliseconds(5000));
  ServerPeer::close(*c.console);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_EQ(tasks.Running(), 0);
  EXPECT_EQ(synced.load(), 0);
  EXPECT_EQ(trimmed.load(), 0);
  EXPECT_FALSE(ServerPeer::syncer(*c.console).pending());
}

}  // namespace
}  // namespace qelconsole
