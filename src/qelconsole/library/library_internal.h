// The everyday pages: home, library, flows builder, agent and store pages,
// and the row builders they (and the shared-agent pages) use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "html/html.h"
#include "manifest/manifest.h"
#include "qel/library/library.h"
#include "qelconsole/core/runs/runstore.h"
#include "qelconsole/core/view/agent_row.h"
#include "qelconsole/core/view/render.h"
#include "qelconsole/shared/shared.h"

namespace qelconsole {

struct recentEntry {
  std::string Title, Sub, State, ChatURL;
  int Seed = 0;
};

struct detailInput {
  std::string Name, Type;
  bool Required = false;
  std::string Description, WhereToGet;
};

struct storeRow {
  std::string ID, Ref, Name, Owner, Description, Category, Version;
  int64_t Downloads = 0;
  bool Installed = false;
  std::string InstalledID;
  bool Upgradable = false;
  int Seed = 0;
};

struct homeData {
  pageMeta meta;
  std::string Flash, FlashErr, UpdateBanner;
  std::vector<recentEntry> Recent;
  int Installed = 0;
};

// The library page and the flows builder. What they show of each installed
// agent is made once per installed list and kept (see agentCards and
// composeScript).
struct libraryData {
  pageMeta meta;
  std::string Flash, FlashErr;
  size_t Agents = 0;                            // how many are installed
  std::shared_ptr<const html::Fragment> Cards;  // the library's agent cards
  bool FlowForm = false;
  sharedSection Shared;
  // The flows builder's agent list, a script element of JSON.
  std::shared_ptr<const html::Fragment> EligibleScript;
};

struct agentDetailData {
  pageMeta meta;
  agentRow Agent;
  std::vector<detailInput> Inputs;
  bool LLMDeclared = false, LLMLocalCapable = false, WantsMemory = false;
  std::string WebURL;
};

struct storeData {
  pageMeta meta;
  std::string Flash, FlashErr, Query, Sort, Offline;
  std::vector<storeRow> Rows;
  std::string WebBase;
};

std::vector<detailInput> detailInputs(const manifest::Manifest* m);
recentEntry recentCard(const runRecord& r);
// "members=a&members=b", each escaped as a query value.
std::string flowMembersQuery(const std::vector<std::string>& refs);
// The flows builder's agent list.
base::Json composeAgentsJSON(const std::vector<agentRow>& rows);
// The library page's card of each agent.
void agentCards(html::Builder& b, const std::vector<agentRow>& rows);
// The flows builder's agent list as the page carries it:
// <script type="application/json" id="compose-agents">.
void composeScript(html::Builder& b, const std::vector<agentRow>& rows);
// Trimmed; longer than n characters: the first n, trimmed again, and "…".
std::string clampText(std::string_view s, size_t n);
// The first character (code point) of the text; "?" when it is empty or
// does not begin with valid UTF-8.
std::string avatarLetter(std::string_view name);
// The class that colours an avatar or a store card's art by the hue
// `seed` (0..359): "hue-" and the hue in steps of 10 degrees, 0..35.
std::string hueClass(int seed);
// An avatar: the name's first character on its hue's gradient.
void avatarView(html::Builder& b, int seed, std::string_view name);

base::Status homeView(html::Builder& b, const homeData& d);
base::Status libraryView(html::Builder& b, const libraryData& d);
base::Status composeView(html::Builder& b, const libraryData& d);
base::Status agentDetailView(html::Builder& b, const agentDetailData& d);
base::Status storeView(html::Builder& b, const storeData& d);

struct Runtime;
base::Result<storeData> buildStoreData(const std::shared_ptr<Runtime>& rt, const base::Context& ctx,
                                       const std::string& query, const std::string& sort, const std::string& flash,
                                       const std::string& flashErr);
// The store's web page of an agent; "" without a store address or ref.
std::string agentWebURL(const std::shared_ptr<Runtime>& rt, const std::string& ref);

}  // namespace qelconsole
