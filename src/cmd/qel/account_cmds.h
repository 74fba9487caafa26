// The account commands' parts that tests reach.
#pragma once

#include <string>
#include <string_view>

namespace qelcli {

// A token as whoami shows it: trimmed; longer than 12 bytes, its first 8
// bytes, "…" and its last 4 bytes; otherwise "****". Cuts back off to
// character boundaries.
std::string maskToken(std::string_view token);

// The device label sent with a code sign-in: the host name, trimmed, or
// "terminal" when that is empty or unknown, followed by " (cli)".
std::string cliDeviceName();
// The same rule for a given host name.
std::string cliDeviceName(std::string_view hostName);

// The e-mail code as sent: every white-space character removed.
std::string normalizeCode(std::string_view code);

}  // namespace qelcli
