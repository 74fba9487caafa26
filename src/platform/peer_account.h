// Which account of this machine is at the other end of a TCP connection
// between two of this machine's own addresses. A server on a loopback
// port is reachable by every account of the machine, and so is one on a
// wildcard address over each of the machine's addresses; the kernel knows
// which account owns each end of such a connection, since both ends are
// its own sockets, and this asks it (on Linux through the
// socket-diagnostics netlink interface, as `ss -e` does; a Windows build
// would take the owning process of the connection's row in the TCP table
// and that process's account). Only a peer on another machine has no
// account here.
//
// Accounts are named by text: the user id's digits on Linux ("1000"); a
// Windows build names them by their security identifier. Only equality of
// two names means anything.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

// The other end of the connection is on another machine (its address is
// none of this machine's), or the socket is no TCP connection: no account
// is told for it.
extern const base::Error ErrPeerNotLocal;
// This system cannot tell connections' accounts at all (no such kernel
// interface, or not allowed to use it); wrapped with the reason. The same
// for every connection of this process.
extern const base::Error ErrNoPeerLookup;
// The other end's socket is closed already (its program let it go): there
// is no account left to tell, and no one to read an answer.
extern const base::Error ErrPeerClosed;

// The account this process runs as, named as LocalPeerAccount names
// accounts.
std::string ThisAccount();

// The account that owns the socket at the other end of the connected TCP
// socket `fd`, when that end is on this machine: on a loopback address
// or on any other address of the machine's own (a connection to a
// wildcard listener over its network address). One question to the
// kernel for a peer that is there. When it finds none: off loopback, one
// to ask whether the peer's address is this machine's (it is not: the
// peer is on another machine); then one to tell a peer that has gone from
// a kernel that cannot look sockets up. No wait beyond the kernel's
// answers. Errors: ErrPeerNotLocal,
// ErrNoPeerLookup, ErrPeerClosed, and any other failure (out of
// descriptors or memory, an answer that does not fit the question), which
// tells nothing either way.
base::Result<std::string> LocalPeerAccount(int fd);

// Asks as LocalPeerAccount does, through sockets to the kernel that it
// opens at its first question and keeps for the next ones, so that a
// thread that looks at every connection of a server pays for them once.
// One thread at a time; its sockets ask in the network namespace that
// was the caller's at the first question.
class PeerAccounts {
 public:
  PeerAccounts();
  ~PeerAccounts();
  PeerAccounts(const PeerAccounts&) = delete;
  PeerAccounts& operator=(const PeerAccounts&) = delete;

  base::Result<std::string> Of(int fd);

 private:
  struct Sockets;
  std::unique_ptr<Sockets> sockets_;
};

}  // namespace platform
