// The row builders and small texts of the everyday pages.
#include <set>

#include "base/text.h"
#include "httpclient/url.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/library/library_internal.h"

namespace qelconsole {

// Turns run records, manifests and agent rows into the small values the pages show: letters,
// colour classes, input lists, links and shortened texts. The functions keep no state and depend
// only on their arguments. recentCard draws on two of the others, flowMembersQuery for a flow's
// link and clampText for an agent's prompt.
std::string avatarLetter(std::string_view name) {
  if (name.empty()) return "?";
  size_t size = 0;
  char32_t r = base::DecodeRune(name, 0, size);
  // A replacement rune of at most one byte means the name didn't decode; a real U+FFFD takes three
  // bytes and is kept.
  if (r == 0xFFFD && size <= 1) return "?";
  return std::string(name.substr(0, size));
}

std::string hueClass(int seed) {
  // The second modulo lifts negative seeds into 0 to 359: -10 becomes 350.
  int h = ((seed % 360) + 360) % 360;
  // Rounds to the nearest ten degrees and wraps: 350 gives hue-35, while 355 gives 36 and so
  // hue-0.
  return "hue-" + std::to_string((h + 5) / 10 % 36);
}

std::vector<detailInput> detailInputs(const manifest::Manifest* m) {
  std::vector<detailInput> out;
  if (m == nullptr) return out;
  std::set<std::string> required(m->Inputs.Required.begin(), m->Inputs.Required.end());
  for (const auto& name : m->SortedInputs()) {
    // at() throws for an unknown name, so SortedInputs may only return keys of Properties.
    const manifest::Property& p = m->Inputs.Properties.at(name);
    out.push_back(
        {name, p.Resource.empty() ? "text" : p.Resource, required.count(name) > 0, p.Description, p.WhereToGet});
  }
  return out;
}

std::string flowMembersQuery(const std::vector<std::string>& refs) {
  std::vector<std::string> parts;
  for (const auto& r : refs) parts.push_back("members=" + httpclient::QueryEscape(r));
  return base::Join(parts, "&");
}

recentEntry recentCard(const runRecord& r) {
  recentEntry e;
  e.Seed = avatarSeed(r.ChatKey);
  e.State = r.State;
  if (r.Kind == "flow") {
    e.Title = "Flow";
    e.Sub = base::Join(r.Refs, " \u2192 ");
    e.ChatURL = "/flows/chat?" + flowMembersQuery(r.Refs);
  } else {
    e.Title = r.Refs.empty() ? "" : r.Refs.front();
    e.Sub = clampText(r.Prompt, 80);
    e.ChatURL = "/agents/" + httpclient::PathEscape(e.Title) + "/chat";
  }
  return e;
}

base::Json composeAgentsJSON(const std::vector<agentRow>& rows) {
  base::Json out = base::Json::array();
  for (const auto& r : rows) {
    base::Json a = {{"id", r.ID}, {"name", r.Name}, {"ref", r.Ref}, {"inType", r.InputType}, {"outType", r.OutputType}};
    // An empty format is left out, so readers must expect the key to be missing.
    if (!r.InputFormat.empty()) a["inFmt"] = r.InputFormat;
    if (!r.OutputFormat.empty()) a["outFmt"] = r.OutputFormat;
    out.push_back(std::move(a));
  }
  return out;
}

std::string clampText(std::string_view s, size_t n) {
  std::string t = base::TrimSpace(s);
  if (base::RuneCount(t) <= n) return t;
  size_t i = 0;
  // chars counts runes while i counts bytes, so the cut never splits a character: "añb" with n = 2
  // stops at byte 3 and gives "añ…".
  for (size_t chars = 0; chars < n && i < t.size(); chars++) {
    size_t size = 0;
    base::DecodeRune(t, i, size);
    i += size;
  }
  return base::TrimSpace(t.substr(0, i)) + "\u2026";
}

}  // namespace qelconsole
