// The chat page of an agent or a flow: the composer built from the agent's
// declared inputs, the binding of a posted message into a run's inputs,
// credentials and staged attachments, and the thread of turns.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "html/html.h"
#include "httpserver/multipart.h"
#include "manifest/manifest.h"
#include "qel/flow/flow.h"
#include "qel/library/library.h"
#include "qelconsole/core/runs/history.h"
#include "qelconsole/core/runs/runstore.h"
#include "qelconsole/core/view/render.h"

namespace qelconsole {

// Sizes of a chat post and of a dictation post.
inline constexpr int64_t kChatMemoryBudget = 32 << 20;
// All file parts of one chat post together (a composer has few file
// fields, each at most kMaxAttachment).
inline constexpr int64_t kChatFilesBudget = 32 << 20;
inline constexpr int64_t kMaxAttachment = 5242880;
inline constexpr int64_t kVoiceMemoryBudget = 20 << 20;
inline constexpr int64_t kVoiceMaxRecording = 20971520;
// Runes kept of a prompt in the run record, and of a status line.
inline constexpr size_t kChatPromptRunes = 600;
inline constexpr size_t kChatStatusRunes = 160;
inline constexpr size_t kChatThreadRuns = 50;

struct composerField {
  std::string Name;
  std::string Description;
  bool Required = false;
  std::string WhereToGet;
  bool InVault = false;
};

struct composer {
  bool FreeForm = false;
  composerField Prompt;  // Name empty when there is none
  std::vector<composerField> TextFields;
  std::vector<composerField> FileFields;
  std::vector<composerField> SecretFields;
  bool AcceptsAudio = false;
  std::string AudioTarget;
};

// The keys a free-form message is given under, in order.
inline const std::vector<std::string>& freeFormPromptKeys() {
  static const std::vector<std::string> k = {"prompt", "query", "question", "message", "text", "input"};
  return k;
}

composer buildComposer(const manifest::Manifest* m);

// Files staged for one run; deleted when the owner is done with them
// (release() hands them over), or by the destructor.
class stagedFiles {
 public:
  stagedFiles() = default;
  ~stagedFiles() { removeAll(); }
  stagedFiles(const stagedFiles&) = delete;
  stagedFiles& operator=(const stagedFiles&) = delete;
  void add(std::string path) { paths_.push_back(std::move(path)); }
  void removeAll();
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

// Stages one uploaded file as "qel-attach-" and random digits in the
// temporary folder (created exclusively, mode 0600).
base::Result<std::string> saveUpload(const httpserver::SpilledFile& part);

// A posted chat form bound for a run.
struct boundPost {
  base::Json inputs = base::Json::object();
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> files;
  // The media type of each attachment as the upload gave it (may be empty).
  std::map<std::string, std::string> fileTypes;
  std::vector<std::string> attachments;
  std::string promptText;
  std::shared_ptr<stagedFiles> staged = std::make_shared<stagedFiles>();
};

// The vault operations the binding reads.
struct bindingVault {
  std::function<base::Result<std::map<std::string, std::string>>(const std::vector<std::string>&)> resolve;
  std::function<base::Result<std::map<std::string, std::string>>()> runEnv;
};

// Binds a posted form: inputs, bindings, staged attachments, or the
// refusal text (every file staged for it already deleted).
base::Result<boundPost> bindPost(const httpserver::MultipartForm& form, const composer& c, const bindingVault& vault);

// The answer of an output as text.
std::string declaredOutputText(const manifest::Manifest* m, const base::Json& output);
std::string fallbackOutputText(const base::Json& output);
std::string outputText(const manifest::Manifest* m, const base::Json& output);

// Stores a finished chat run's exchange (nothing without a history or a
// chat key); the thread's note when it could not be stored, else empty.
std::string recordHistory(chatHistory* history, const manifest::Manifest* spec, const runRecord& rec);

std::vector<chatStep> buildChatSteps(const std::vector<qel::FlowMemberResult>& members);

// The chat target: the references and the install whose manifest drives
// the page.
struct chatTarget {
  std::vector<std::string> refs;
  qel::InstalledAgent agent;
  bool flow = false;
};
// The references joined by "→".
std::string chatKeyFor(const std::vector<std::string>& refs);

struct chatData {
  pageMeta meta;
  std::string Heading;
  std::string SubHeading;
  std::string AgentLabel = "agent";
  std::string FlashErr;
  std::string PostPath;
  std::string ThreadPath;
  std::vector<std::string> Members;
  composer Composer;
  std::vector<chatMsg> Msgs;
  bool Live = false;
  std::string StrategyMode;
  int StrategyTurns = 0;
  std::string StrategySummary;
};

base::Status chatPageView(html::Builder& b, const chatData& d);
// The thread fragment alone ("chat_thread").
base::Status chatThreadView(html::Builder& b, const chatData& d);

struct Runtime;
// The target of a chat page; nothing when it has answered already.
std::optional<chatTarget> resolveChatTarget(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w,
                                            httpserver::Request& r, const httpserver::Values& form);
void renderChat(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r,
                const chatTarget& t, const std::string& flashErr, const httpserver::Values& form);
// The thread of a chat key: the restored turns, then the key's runs.
std::vector<chatMsg> buildThread(const std::shared_ptr<Runtime>& rt, const std::string& key,
                                 const manifest::Manifest* spec, bool& live);
void markVaultBackedSecrets(const std::shared_ptr<Runtime>& rt, composer& c);

}  // namespace qelconsole
