// One installed agent as the pages show it.
#include "qelconsole/core/view/agent_row.h"

#include "base/text.h"

namespace qelconsole {

namespace {

std::string typeOr(const std::string& modality) {
  std::string t = base::TrimSpace(modality);
  return t.empty() ? "text" : t;
}

}  // namespace

// Unsigned bytes and wrapping 32-bit arithmetic give a string the same seed on every platform. An
// empty string gives 2166136261 % 360 = 61.
int avatarSeed(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int>(h % 360);
}

agentRow buildAgentRow(const qel::InstalledAgent& a) {
  const qel::InstallManifest& m = a.Manifest;
  agentRow r;
  r.ID = m.AgentID;
  r.Ref = m.Ref;
  r.Name = m.Name().empty() ? m.AgentID : m.Name();
  r.Owner = m.Owner();
  r.Version = m.Version;
  r.Description = m.Description;
  r.Category = m.Category;
  // Seeded from the ID and not the name, so a renamed agent keeps its seed.
  r.Seed = avatarSeed(m.AgentID);
  // An agent without a spec counts as text in and text out, and its formats stay empty.
  r.InputType = a.Spec ? typeOr(a.Spec->Inputs.Media.Modality) : "text";
  r.OutputType = a.Spec ? typeOr(a.Spec->Outputs.Media.Modality) : "text";
  if (a.Spec) {
    r.InputFormat = a.Spec->Inputs.Media.Format;
    r.OutputFormat = a.Spec->Outputs.Media.Format;
  }
  if (m.IsShared()) {
    r.Shared = true;
    r.SharedBy = m.SharedByLabel();
    r.NeedsAck = m.NeedsAcknowledgement();
    r.Removed = m.AccessRemoved;
  }
  return r;
}

bool linkAllowed(std::string_view url) {
  std::string u = base::AsciiLower(base::TrimSpace(url));
  if (u.starts_with("http://") || u.starts_with("https://")) return true;
  // Relative: no scheme before the first "/", "?" or "#".
  size_t colon = u.find(':');
  size_t stop = u.find_first_of("/?#");
  // A colon after the first stop character is part of the path: "docs/a:b" passes (stop 4, colon
  // 8), while "mailto:x" has no stop and is refused.
  return colon == std::string::npos || (stop != std::string::npos && stop < colon);
}

}  // namespace qelconsole
