// Which account of this machine is at the other end of a loopback TCP
// connection. A server on a loopback port is reachable by every account of
// the machine; the kernel knows which one owns each end of a connection,
// and this asks it (on Linux through the socket-diagnostics netlink
// interface, as `ss -e` does; a Windows build would take the owning process
// of the connection's row in the TCP table and that process's account).
//
// Accounts are named by text: the user id's digits on Linux ("1000"); a
// Windows build names them by their security identifier. Only equality of
// two names means anything.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// Either end of the connection is not a loopback address (127.0.0.0/8,
// ::1 or an IPv4-mapped form of 127.0.0.0/8), or the socket is no TCP
// connection: no account is told for it.
extern const base::Error ErrPeerNotLoopback;
// This system cannot tell connections' accounts at all (no such kernel
// interface, or not allowed to use it); wrapped with the reason. The same
// for every connection of this process.
extern const base::Error ErrNoPeerLookup;
// The other end's socket is closed already (its program let it go): there
// is no account left to tell, and no one to read an answer.
extern const base::Error ErrPeerClosed;

// The account this process runs as, named as LoopbackPeerAccount names
// accounts.
std::string ThisAccount();

// The account that owns the socket at the other end of the connected TCP
// socket `fd`, when both of its ends are loopback addresses. One question
// to the kernel (a second one only when the first finds nothing), with no
// wait beyond the kernel's answer. Errors: ErrPeerNotLoopback,
// ErrNoPeerLookup, ErrPeerClosed, and any other failure (out of
// descriptors or memory, an answer that does not fit the question), which
// tells nothing either way.
base::Result<std::string> LoopbackPeerAccount(int fd);

}  // namespace platform
