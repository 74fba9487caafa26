// The run commands' parts that tests reach.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/outside_text.h"
#include "cmd/qel/commands.h"
#include "qel/run/event.h"

namespace qelcli {

// Prints live run events for a person at the terminal: streamed tokens
// run on in one line, progress and log lines each take a line of their own.
// What the agent wrote is shown with its control characters made visible
// (cli/outside_text.h).
//
// Tokens are gathered and written together: at flush (which the run calls
// after each read of the agent's output, RunOptions::OnEventsRead), before
// any other line, at finish, and whenever kMaxGathered bytes are waiting.
// Every other line is written at once.
class streamPrinter {
 public:
  explicit streamPrinter(std::FILE* w) : w_(w), tokens_(nullptr) {}
  void onEvent(const qel::Event& e);
  void startTokens(const qel::Event& e);
  // Closes an open token line and writes everything gathered.
  void breakTokens();
  void finish();
  // Writes what has been gathered, in one write.
  void flush();

  static constexpr size_t kMaxGathered = 64 << 10;

 private:
  void closeTokenLine();
  std::FILE* w_;
  cli::untrustedWriter tokens_;
  std::string gathered_;
  bool inTokens_ = false;
  std::string lastRef_;
};

// The stage of a progress event ("working" when blank) and its
// percentage, made visible.
std::string progressText(const qel::Event& e);

// The most `--in` reads, from a file or standard input.
inline constexpr int64_t kMaxInputBytes = 16 << 20;

// The input object of `--in`: empty for no path or blank content; none
// for the literal null. More than kMaxInputBytes is refused.
base::Result<std::optional<base::Json>> readInputs(const std::string& path);

// The `--var` bindings; none when no value was given.
base::Result<std::optional<std::map<std::string, std::string>>> parseVars(const std::vector<std::string>& values);

// Shows the shared-agent notice on `inv.err` and, unless `accept`, asks
// once, reading the answer from `inv.in`.
base::Status confirmSharedAgent(const Invocation& inv, const std::string& ref, bool accept);

}  // namespace qelcli
