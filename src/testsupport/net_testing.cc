/*
 * Lists the machine's own network addresses, and runs two callbacks as if on two machines joined
 * by a cable. For the latter the test process forks a child, which forks another; each moves to
 * its own network namespace, and a veth pair joins them. Single bytes over pipes keep the order:
 * second namespace made, cable in place, first side ready. The callbacks' texts travel back over
 * pipes too, and one deadline bounds the waits on these pipes.
 */
#include "testsupport/net_testing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/net.h"

namespace testsupport {

std::vector<std::string> LocalNetworkAddresses(int family) {
  std::vector<std::string> out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family || (i->ifa_flags & IFF_UP) == 0) continue;
    // The address sits at a different place in each family's structure, so the cast must follow
    // the family checked just above.
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                          : &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    std::string text = base::SocketIPText(family, raw);
    auto ip = base::ParseIP(text);
    if (!ip || ip->IsLoopback()) continue;
    // IPv6 link-local (fe80::/10) needs a zone; a mapped one is IPv4's.
    if (family == AF_INET6 && (ip->Is4() || (ip->bytes[0] == 0xfe && (ip->bytes[1] & 0xc0) == 0x80))) continue;
    // An address found on two interfaces is listed once, at its first place.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  ::freeifaddrs(all);
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Runs `ip` with `args`; its output when it fails, "" when it succeeds.
std::string ip(const std::string& args) {
  // The text goes through a shell, so `args` is split at spaces there, and error output is joined
  // to what the pipe returns.
  std::string cmd = "ip " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return fmt::format("{}: {}", cmd, std::strerror(errno));
  std::string said;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  int status = ::pclose(p);
  if (status == 0) return "";
  return fmt::format("ip {}: {}", args, said.empty() ? "failed" : said);
}

void writeAll(int fd, const std::string& s) {
  // A write may take only part of the text, so the loop goes on from `done`; on an error the rest
  // is dropped without a report.
  for (size_t done = 0; done < s.size();) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads `fd` to its end or until `deadline`; false when the time ran out.
bool readAll(int fd, Clock::time_point deadline, std::string* out) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Checked before poll, for which a negative timeout means no limit. Less than a millisecond
    // left is cut to 0 and counts as expired.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error counts as the end as well, so true means only that nothing more will come.
    if (n <= 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// One byte from `fd` before `deadline`.
bool waitByte(int fd, Clock::time_point deadline) {
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char b;
    ssize_t n = ::read(fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    // False also when the pipe ended without a byte.
    return n == 1;
  }
}

// The ends have no destructor and stay open until closed by hand or until the process exits.
// Close-on-exec keeps them out of the `ip` commands, and a failed pipe2 leaves both at -1.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
};

// The second machine: its own namespace, its end of the cable, then
// `there`, whose text goes back on `result`.
[[noreturn]] void thereMachine(Pipe& ns, Pipe& cable, Pipe& go, Pipe& result, Clock::time_point deadline,
                               const std::function<std::string()>& there) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::unshare(CLONE_NEWNET) != 0) {
    writeAll(result.w, fmt::format("no namespace: {}", std::strerror(errno)));
    ::_exit(3);
  }
  // Sent only after unshare, because the first machine puts the cable's far end into whatever
  // namespace this process is in at that time.
  writeAll(ns.w, "n");
  // Until this byte comes, orvel-there does not exist and the commands below would fail.
  if (!waitByte(cable.r, deadline)) ::_exit(4);
  for (const char* args : {"link set lo up", "addr add 10.231.0.2/24 dev orvel-there", "link set orvel-there up"}) {
    if (std::string why = ip(args); !why.empty()) {
      writeAll(result.w, why);
      ::_exit(4);
    }
  }
  // If `here` never calls `ready`, this waits until the deadline and the process exits without
  // running `there`.
  if (!waitByte(go.r, deadline)) ::_exit(4);
  writeAll(result.w, there());
  ::_exit(0);
}

// The first machine, in the child: its text (or "skip: " and the reason)
// goes to `out`.
[[noreturn]] void hereMachine(int out, Clock::time_point deadline,
                              const std::function<std::string(const std::function<void()>& ready)>& here,
                              const std::function<std::string()>& there) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Done in the forked child, so the test process keeps its own network.
  if (::unshare(CLONE_NEWNET) != 0) {
    writeAll(out, fmt::format("skip: cannot make a network namespace: {}", std::strerror(errno)));
    ::_exit(0);
  }
  if (std::string why = ip("link set lo up"); !why.empty()) {
    writeAll(out, "skip: " + why);
    ::_exit(0);
  }
  // Made before the fork so that both processes hold the same four pipes.
  Pipe ns, cable, go, result;
  pid_t other = ::fork();
  if (other == 0) thereMachine(ns, cable, go, result, deadline, there);
  ::close(result.w);
  if (other < 0 || !waitByte(ns.r, deadline)) {
    writeAll(out, "skip: the second machine did not start");
    ::_exit(0);
  }
  std::string pid = std::to_string(other);
  // Naming the other process by pid creates the peer directly in its namespace; only the near end
  // is set up here.
  for (std::string args :
       {"link add orvel-here type veth peer name orvel-there netns " + pid,
        std::string("addr add 10.231.0.1/24 dev orvel-here"), std::string("link set orvel-here up")}) {
    if (std::string why = ip(args); !why.empty()) {
      ::kill(other, SIGKILL);
      writeAll(out, "skip: " + why);
      ::_exit(0);
    }
  }
  writeAll(cable.w, "c");
  std::string said = here([&] { writeAll(go.w, "g"); });
  std::string there_said;
  // The read can reach its end only because this process closed its own copy of `result.w` after
  // the fork.
  if (!readAll(result.r, deadline, &there_said)) there_said += " <did not end in time>";
  ::kill(other, SIGKILL);
  // The second machine inherited `out` as well, so while it lived the caller could not see that
  // pipe end.
  while (::waitpid(other, nullptr, 0) < 0 && errno == EINTR) {
  }
  writeAll(out, fmt::format("here: {}\nthere: {}\n", said, there_said));
  ::_exit(0);
}

}  // namespace

// Both callbacks run in forked processes: changes they make to captured variables, and test
// failures they record, do not reach the caller. Only the returned text does. `skip` must not be
// null.
std::string RunAcrossMachines(const std::function<std::string(const std::function<void()>& ready)>& here,
                              const std::function<std::string()>& there, std::string* skip, int bound_seconds) {
  skip->clear();
  if (::geteuid() != 0) {
    *skip = "needs root, to make network namespaces";
    return "";
  }
  // A fixed point on the steady clock stays valid across fork, so the three processes share one
  // limit instead of each starting its own.
  auto deadline = Clock::now() + std::chrono::seconds(bound_seconds);
  Pipe out;
  // Unflushed output would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out.r);
    hereMachine(out.w, deadline, here, there);
  }
  ::close(out.w);
  std::string got;
  bool ended = child > 0 && readAll(out.r, deadline, &got);
  ::close(out.r);
  if (child > 0) {
    // Killing the first machine also ends the second, which asked for SIGKILL on its parent's
    // death.
    if (!ended) ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // A finished run starts with "here: ", so this prefix cannot be mistaken for a callback's text.
  if (got.starts_with("skip: ")) {
    *skip = got.substr(6);
    return "";
  }
  if (!ended) got += "<the machines did not end within " + std::to_string(bound_seconds) + " s>";
  return got;
}

}  // namespace testsupport
