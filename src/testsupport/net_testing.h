// This machine's network as tests meet it: its own addresses off
// loopback, and a second machine to reach it from.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// This machine's own addresses of `family` (AF_INET or AF_INET6) that are
// not loopback ones (nor IPv6 link-local ones, which need a zone), as
// text, from its interfaces: a connection to one of them never leaves
// the machine. Empty when it has none.
std::vector<std::string> LocalNetworkAddresses(int family);

// The addresses of the two machines of RunAcrossMachines.
inline constexpr const char* kHereAddress = "10.231.0.1";
inline constexpr const char* kThereAddress = "10.231.0.2";

// Two machines joined by a cable: network namespaces of their own,
// joined by a virtual Ethernet pair, kHereAddress in the first and
// kThereAddress in the second; both go away with the processes.
//
// `here` runs in a child in the first namespace and calls `ready` once
// the other machine may reach it (it listens); `there` then runs in a
// child in the second. Each gives back a text of what it saw, and this
// returns them as "here: <text>\nthere: <text>\n". Where the namespaces
// or the cable cannot be made (not root, no veth support, no `ip`), it
// returns "" and sets `*skip` to the reason. Bounded by `bound_seconds`
// in all; a side that does not end in time is killed and said so.
std::string RunAcrossMachines(const std::function<std::string(const std::function<void()>& ready)>& here,
                              const std::function<std::string()>& there, std::string* skip, int bound_seconds = 60);

}  // namespace testsupport
