// One installed agent as the console's pages show it: the library's cards,
// the agent page, the flows builder and the shared agent's trust and
// blocked pages (agent_row.cc).
#pragma once

#include <string>
#include <string_view>

#include "qel/library/library.h"

namespace qelconsole {

struct agentRow {
  std::string ID, Ref, Name, Owner, Version, Description, Category;
  int Seed = 0;
  std::string InputType, OutputType, InputFormat, OutputFormat;
  bool Shared = false;
  // Set for shared installs only.
  std::string SharedBy;
  bool NeedsAck = false;
  bool Removed = false;
};

agentRow buildAgentRow(const qel::InstalledAgent& a);
// The 32-bit FNV-1a hash of the bytes, modulo 360.
int avatarSeed(std::string_view s);
// True for an http or https address or a relative one: the links from an
// agent's manifest that a page may show as links.
bool linkAllowed(std::string_view url);

}  // namespace qelconsole
