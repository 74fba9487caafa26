// Linux: one NETLINK_SOCK_DIAG request (an inet_diag_req_v2 naming the
// exact four-tuple) for the socket at the other end; its answer carries the
// uid that owns that socket. The kernel's socket table holds every socket
// of this machine (of its network namespace), whichever of its addresses
// the connection runs between, and no socket of another machine: a peer
// that is found is a local one. One that is not found has closed, or is on
// another machine; which, the peer's address says (a route of type local,
// asked of NETLINK_ROUTE as `ip route get` does), since a packet from
// outside that claims one of this machine's addresses is dropped on
// arrival.
#include "platform/peer_account.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/net.h"

namespace platform {

const base::Error ErrPeerNotLocal = base::Error::New("the other end of the connection is not on this machine");
const base::Error ErrNoPeerLookup = base::Error::New("this system cannot tell which account a connection comes from");
const base::Error ErrPeerClosed = base::Error::New("the other end of the connection has closed its socket");

namespace {

// One end of a connection: an IPv4 address (IPv4-mapped IPv6 addresses
// taken as the IPv4 address they map) or an IPv6 one, and its port, all
// in network byte order as the diagnostics interface writes them.
struct End {
  int family = 0;
  uint32_t addr[4] = {0, 0, 0, 0};
  uint16_t port = 0;

  bool operator==(const End&) const = default;
};

std::optional<End> endOf(const sockaddr_storage& ss) {
  End e;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    e.family = AF_INET;
    std::memcpy(&e.addr[0], &a->sin_addr, 4);
    e.port = a->sin_port;
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.port = a->sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(&e.addr[0], a->sin6_addr.s6_addr + 12, 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.addr, &a->sin6_addr, 16);
    }
    return e;
  }
  return std::nullopt;
}

// An end as the diagnostics answer names it (IPv4-mapped addresses of a
// dual-stack socket taken as IPv4, as above).
End endOf(uint8_t family, const __be32 addr[4], __be16 port) {
  End e;
  e.port = port;
  if (family == AF_INET6 && addr[0] == 0 && addr[1] == 0 && addr[2] == htonl(0xffff)) {
    e.family = AF_INET;
    e.addr[0] = addr[3];
  } else if (family == AF_INET6) {
    e.family = AF_INET6;
    std::memcpy(e.addr, addr, 16);
  } else {
    e.family = family;
    e.addr[0] = addr[0];
  }
  return e;
}

bool loopback(const End& e) {
  base::IP ip;
  if (e.family == AF_INET) {
    uint8_t b[4];
    std::memcpy(b, &e.addr[0], 4);
    ip = base::IPv4(b);
  } else if (e.family == AF_INET6) {
    std::memcpy(ip.bytes.data(), e.addr, 16);
  } else {
    return false;
  }
  return ip.IsLoopback();
}

// Errors of the netlink socket or of the request that say this kernel (or
// this process's sandbox) has no such interface, rather than a passing
// shortage.
bool unsupported(int e) {
  return e == EAFNOSUPPORT || e == EPROTONOSUPPORT || e == EACCES || e == EPERM || e == EINVAL || e == EOPNOTSUPP;
}

base::Error noLookup(std::string_view why, int e) {
  return base::Error::Wrap(ErrNoPeerLookup,
                           fmt::format("{}: {}: {}", ErrNoPeerLookup.message(), why, base::ErrnoText(e)));
}

// Sends the request `msg` of `len` bytes, numbered `seq`, to the kernel on
// the netlink socket `nl` and reads its answer into `buf`: the answer's
// length, or -1 with `*err` an errno. An answer to an earlier request
// (one that came after its wait ran out) is passed over.
ssize_t exchange(int nl, const void* msg, size_t len, uint32_t seq, char* buf, size_t size, int* err) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t sent = ::sendto(nl, msg, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(len)) break;
    if (sent < 0 && errno == EINTR) continue;
    *err = sent < 0 ? errno : EIO;
    return -1;
  }
  // The kernel answers while it takes the request; the wait is only for a
  // kernel that would not.
  ssize_t got;
  for (;;) {
    got = ::recv(nl, buf, size, MSG_DONTWAIT);
    if (got >= static_cast<ssize_t>(sizeof(nlmsghdr)) && reinterpret_cast<const nlmsghdr*>(buf)->nlmsg_seq != seq) {
      continue;
    }
    if (got >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = errno;
      return -1;
    }
    pollfd p{nl, POLLIN, 0};
    int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      *err = ETIMEDOUT;
      return -1;
    }
  }
  return got;
}

// What the kernel said of one socket.
struct Found {
  uint32_t uid = 0;
  uint32_t inode = 0;  // 0: no open file holds the socket any more
};

// Asks for the socket whose own end is `own` and whose other end is
// `other`. nullopt with `*err` 0 when there is none; `*err` an errno
// otherwise.
std::optional<Found> ask(int nl, uint32_t seq, const End& own, const End& other, int* err) {
  *err = 0;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = static_cast<uint8_t>(own.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = own.port;
  msg.req.id.idiag_dport = other.port;
  std::memcpy(msg.req.id.idiag_src, own.addr, sizeof own.addr);
  std::memcpy(msg.req.id.idiag_dst, other.addr, sizeof other.addr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  alignas(nlmsghdr) char buf[8192];
  ssize_t got = exchange(nl, &msg, sizeof msg, seq, buf, sizeof buf, err);
  if (got < 0) return std::nullopt;
  size_t left = static_cast<size_t>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int e = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (e == ENOENT) return std::nullopt;
      *err = e == 0 ? EPROTO : e;
      return std::nullopt;
    }
    if (h->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* r = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the socket asked for: never a listening socket that the
    // kernel's lookup can fall back to for the same address and port.
    if (r->idiag_state == TCP_LISTEN || endOf(r->idiag_family, r->id.idiag_src, r->id.idiag_sport) != own ||
        endOf(r->idiag_family, r->id.idiag_dst, r->id.idiag_dport) != other) {
      continue;
    }
    return Found{r->idiag_uid, r->idiag_inode};
  }
  *err = EPROTO;
  return std::nullopt;
}

// Whether the address of `e` is one of this machine's own: the kernel's
// route to it is of type local. nullopt with `*err` an errno when the
// kernel did not say.
std::optional<bool> localAddress(int nl, uint32_t seq, const End& e, int* err) {
  *err = 0;
  size_t size = e.family == AF_INET ? 4 : 16;
  struct {
    nlmsghdr nlh;
    rtmsg rtm;
    char attrs[RTA_SPACE(16)];
  } msg{};
  msg.nlh.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(size));
  msg.nlh.nlmsg_type = RTM_GETROUTE;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = seq;
  msg.rtm.rtm_family = static_cast<uint8_t>(e.family);
  msg.rtm.rtm_dst_len = static_cast<uint8_t>(size * 8);
  auto* dst = reinterpret_cast<rtattr*>(msg.attrs);
  dst->rta_type = RTA_DST;
  dst->rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(dst), e.addr, size);
  alignas(nlmsghdr) char buf[8192];
  ssize_t got = exchange(nl, &msg, msg.nlh.nlmsg_len, seq, buf, sizeof buf, err);
  if (got < 0) return std::nullopt;
  size_t left = static_cast<size_t>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != seq) continue;
    // No route at all (unreachable, no such network): not this machine's.
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int e = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (e == ENETUNREACH || e == EHOSTUNREACH || e == ENETDOWN) return false;
      *err = e == 0 ? EPROTO : e;
      return std::nullopt;
    }
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
    return reinterpret_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_type == RTN_LOCAL;
  }
  *err = EPROTO;
  return std::nullopt;
}

}  // namespace

struct PeerAccounts::Sockets {
  // A netlink socket, opened at its first question and kept for the next
  // ones, closed after a failure so that the next question starts afresh.
  class Netlink {
   public:
    explicit Netlink(int protocol) : protocol_(protocol) {}
    ~Netlink() { reset(); }
    // The socket, or -1 with errno set.
    int fd() {
      if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol_);
      return fd_;
    }
    void reset() {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    // A new number for the next request.
    uint32_t next() { return ++seq_; }

   private:
    int protocol_;
    int fd_ = -1;
    uint32_t seq_ = 0;
  };

  Netlink diag{NETLINK_SOCK_DIAG};
  Netlink routes{NETLINK_ROUTE};
};

PeerAccounts::PeerAccounts() : sockets_(std::make_unique<Sockets>()) {}
PeerAccounts::~PeerAccounts() = default;

std::string ThisAccount() { return std::to_string(::geteuid()); }

base::Result<std::string> LocalPeerAccount(int fd) { return PeerAccounts().Of(fd); }

base::Result<std::string> PeerAccounts::Of(int fd) {
  sockaddr_storage here{}, there{};
  socklen_t here_len = sizeof here, there_len = sizeof there;
  int protocol = 0;
  socklen_t protocol_len = sizeof protocol;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &here_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &there_len) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocol_len) != 0) {
    if (errno == ENOTCONN) return base::Fail(ErrPeerClosed);
    return base::Fail(base::SysError("look at the connection", errno));
  }
  auto own = endOf(here);
  auto other = endOf(there);
  if (protocol != IPPROTO_TCP || !own || !other || own->family != other->family) return base::Fail(ErrPeerNotLocal);

  int nl = sockets_->diag.fd();
  if (nl < 0) {
    int e = errno;
    if (unsupported(e)) return base::Fail(noLookup("socket diagnostics", e));
    return base::Fail(base::SysError("open socket diagnostics", e));
  }
  auto failed = [](Sockets::Netlink& socket, std::string_view what, int e) {
    socket.reset();
    if (unsupported(e)) return base::Fail(noLookup(what, e));
    return base::Fail(base::SysError(what, e));
  };
  int err = 0;
  // The other end's socket: its own end is our peer.
  auto peer = ask(nl, sockets_->diag.next(), *other, *own, &err);
  if (peer) {
    // A socket no open file holds (closed by its program, or only its
    // time-wait remnant, whose uid the kernel reports as 0) tells no
    // account.
    if (peer->inode == 0) return base::Fail(ErrPeerClosed);
    return std::to_string(peer->uid);
  }
  if (err != 0) return failed(sockets_->diag, "socket diagnostics", err);
  // Nothing found. Off loopback, a peer whose address is not this
  // machine's is on another machine, and its socket could not be here.
  if (!loopback(*other)) {
    int routes = sockets_->routes.fd();
    if (routes < 0) {
      int e = errno;
      if (unsupported(e)) return base::Fail(noLookup("routes", e));
      return base::Fail(base::SysError("open the routes", e));
    }
    auto local = localAddress(routes, sockets_->routes.next(), *other, &err);
    if (!local) return failed(sockets_->routes, "routes", err);
    if (!*local) return base::Fail(ErrPeerNotLocal);
  }
  // A peer of this machine that is not there. When this end's own socket
  // is found, the interface works and the other end is gone; when it is
  // not, the kernel cannot look TCP sockets up (it answers "not found" for
  // a protocol it lacks).
  auto self = ask(nl, sockets_->diag.next(), *own, *other, &err);
  if (self) return base::Fail(ErrPeerClosed);
  if (err != 0 && !unsupported(err)) return failed(sockets_->diag, "socket diagnostics", err);
  return base::Fail(noLookup("TCP socket diagnostics", err != 0 ? err : ENOENT));
}

}  // namespace platform
