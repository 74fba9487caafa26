// What it costs to tell which account a loopback connection comes from:
//
//   build/src/httpserver/peer_check_bench [rounds]
//
// 1. The lookup alone: LocalPeerAccount on one accepted connection,
//    10000 times, then as often through one PeerAccounts that keeps its
//    sockets; median and 95th percentile per lookup.
// 2. A new connection per request, end to end over 127.0.0.1: connect,
//    a small GET, the whole answer, close; against two servers with the
//    same handler, one that checks each connection's account and one that
//    does not, in interleaved rounds (so the machine's load falls on both
//    alike); medians and the difference.
// 3. The same on one kept-alive connection: the check runs once per
//    connection, so the two should agree.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "httpserver/httpserver.h"
#include "platform/peer_account.h"

namespace {

using Clock = std::chrono::steady_clock;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  double median, p95;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on `fd`, read to the end of its (small, Content-Length)
// answer.
void get(int fd) {
  static const std::string req = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() >= end + 4 + 2) break;  // body "ok"
  }
}

struct Served {
  std::unique_ptr<httpserver::Server> server;
  int port = 0;
};

Served serve(bool check) {
  httpserver::ServerOptions o;
  if (check) o.other_account_refusal = "owner only";
  auto l = httpserver::Listener::Listen("127.0.0.1:0");
  if (!l) {
    fmt::print(stderr, "{}\n", l.error().message());
    std::exit(1);
  }
  Served s;
  s.port = (*l)->port();
  s.server = std::make_unique<httpserver::Server>(
      [](httpserver::ResponseWriter& w, httpserver::Request&) {
        w.header().Set("Content-Type", "text/plain");
        w.Write("ok");
      },
      o);
  s.server->Start(std::move(*l));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;

  // 1. The lookup alone.
  {
    int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ln, 4);
    socklen_t len = sizeof a;
    ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
    int c = connectTo(ntohs(a.sin_port));
    int s = ::accept(ln, nullptr, nullptr);
    platform::PeerAccounts kept;
    for (bool keep : {false, true}) {
      std::vector<double> t;
      for (int i = 0; i < 10000; i++) {
        auto t0 = Clock::now();
        auto r = keep ? kept.Of(s) : platform::LocalPeerAccount(s);
        t.push_back(us(Clock::now() - t0));
        if (!r) {
          fmt::print(stderr, "lookup failed: {}\n", r.error().message());
          return 1;
        }
      }
      auto f = figures(t);
      fmt::print("lookup of the peer's account ({}): median {:.1f} us, p95 {:.1f} us (10000 lookups)\n",
                 keep ? "sockets kept, as a server's accepting threads keep them" : "sockets opened for each", f.median,
                 f.p95);
    }
    ::close(c);
    ::close(s);
    ::close(ln);
  }

  // 2 and 3. Through the server.
  Served plain = serve(false), checked = serve(true);
  std::vector<double> fresh_plain, fresh_checked, kept_plain, kept_checked;
  int kp = connectTo(plain.port), kc = connectTo(checked.port);
  for (int i = 0; i < 50; i++) {
    get(kp);
    get(kc);
  }
  for (int i = 0; i < rounds; i++) {
    // A connection serves at most 100 requests: a fresh one well before,
    // outside the timing.
    if (i % 40 == 0) {
      ::close(kp);
      ::close(kc);
      kp = connectTo(plain.port);
      kc = connectTo(checked.port);
      get(kp);
      get(kc);
    }
    for (int which = 0; which < 2; which++) {
      bool check = (i + which) % 2 == 1;
      int port = check ? checked.port : plain.port;
      auto t0 = Clock::now();
      int fd = connectTo(port);
      get(fd);
      ::close(fd);
      (check ? fresh_checked : fresh_plain).push_back(us(Clock::now() - t0));
      t0 = Clock::now();
      get(check ? kc : kp);
      (check ? kept_checked : kept_plain).push_back(us(Clock::now() - t0));
    }
  }
  auto fp = figures(fresh_plain), fc = figures(fresh_checked);
  auto kpf = figures(kept_plain), kcf = figures(kept_checked);
  fmt::print(
      "new connection per request: unchecked median {:.1f} us (p95 {:.1f}), checked median {:.1f} us (p95 {:.1f}),"
      " difference {:+.1f} us ({} rounds)\n",
      fp.median, fp.p95, fc.median, fc.p95, fc.median - fp.median, rounds);
  fmt::print("kept-alive connection: unchecked median {:.1f} us (p95 {:.1f}), checked median {:.1f} us (p95 {:.1f})\n",
             kpf.median, kpf.p95, kcf.median, kcf.p95);
  ::close(kp);
  ::close(kc);
  (void)plain.server->Shutdown(std::chrono::milliseconds(1000));
  (void)checked.server->Shutdown(std::chrono::milliseconds(1000));
  return 0;
}
