/*
 * Turns a failed agent's raw error text into what a person is shown. TidyAgentFailure first
 * shortens run folder paths, then walks the lines and drops the wrapper's frames.
 * SplitAgentFailure cuts the tidied text, so message and traceback name paths alike and a repeated
 * message can be recognised. PlainProcessEnd words the ends that come from a signal or a closed
 * standard output, and passes the remaining stderr through the same tidying.
 */
#include "qel/run/agent_failure.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "agentrun/envelope.h"
#include "agentrun/wrapper.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/paths.h"
#include "qel/run/runner_internal.h"
#include "qel/run/wrapper_stage.h"

namespace qel {

namespace {

constexpr std::string_view kTracebackHead = "Traceback (most recent call last):";
constexpr std::string_view kFrameHead = "  File \"";
// The lines of a frame after its first (its source line, the markers
// under it) are indented further.
constexpr std::string_view kFrameMore = "    ";
constexpr std::string_view kImportMachinery = "<frozen importlib";

bool isSeparator(char c) { return c == '/' || c == '\\'; }
bool isNameChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
std::string trimRight(std::string_view s) { return base::TrimRightChars(s, " \t\r\n"); }

// Every "<temporary folder>/qel-run-<n>/" cut out, leaving the path
// relative to its run folder.
std::string relativeToRunFolders(std::string_view text) {
  const std::string prefix = base::JoinPath(platform::PrivateTempDir(), std::string(kRunDirPrefix));
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(prefix, from)) != std::string_view::npos;) {
    size_t end = at + prefix.size();
    while (end < text.size() && isNameChar(text[end])) end++;
    // A run folder needs at least one letter or digit after the prefix and then a separator.
    // Anything else is copied as it stands, and the search resumes behind it, so the loop moves
    // forward each time.
    if (end == at + prefix.size() || end >= text.size() || !isSeparator(text[end])) {
      out.append(text.substr(from, end - from));
      from = end;
      continue;
    }
    out.append(text.substr(from, at - from));
    from = end + 1;
  }
  out.append(text.substr(from));
  return out;
}

// The file a frame's first line names ("  File \"main.py\", line 2, in
// run"), or nullopt for any other line.
std::optional<std::string_view> frameFile(std::string_view line) {
  if (!base::HasPrefix(line, kFrameHead)) return std::nullopt;
  std::string_view rest = line.substr(kFrameHead.size());
  // The last match is taken, so a file name that itself contains this text stays whole.
  size_t q = rest.rfind("\", line ");
  if (q == std::string_view::npos) return std::nullopt;
  return rest.substr(0, q);
}

}  // namespace

std::string TidyAgentFailure(std::string_view text) {
  std::string relative = relativeToRunFolders(text);
  std::vector<std::string> lines = base::Split(relative, "\n");
  std::string out;
  bool dropping = false;       // inside a frame being left out
  bool after_wrapper = false;  // the frames since the wrapper's own
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = lines[i];
    // A frame's first line decides for the deeper lines under it, which leave both flags alone.
    // Wrapper, "<frozen importlib", "main.py" gives drop, drop, keep; an import machinery frame
    // after "main.py" is kept, as after_wrapper is false by then.
    if (auto file = frameFile(line)) {
      if (isStagedWrapperPath(*file)) {
        dropping = after_wrapper = true;
      } else if (after_wrapper && base::HasPrefix(*file, kImportMachinery)) {
        dropping = true;
      } else {
        dropping = after_wrapper = false;
      }
    } else if (!base::HasPrefix(line, kFrameMore)) {
      // A heading, blank line or exception line ends the frame, so each traceback of a chain
      // starts afresh.
      dropping = after_wrapper = false;
    }
    if (dropping) continue;
    out.append(line);
    if (i + 1 < lines.size()) out.push_back('\n');
  }
  return out;
}

std::optional<std::string> PlainProcessEnd(int code, int signal, std::string_view stderr_text) {
  std::string_view rest = base::TrimSpaceView(stderr_text);
  std::string what;
  // A signal wins over the exit code. The wrapper's status alone is not enough for the second
  // case: its report must also be the whole last line of stderr, since an agent may exit with the
  // same number.
  if (signal != 0) {
    what = fmt::format("the agent was killed by signal {}", signal);
  } else if (code == agentrun::WrapperStdoutGoneStatus && base::HasSuffix(rest, agentrun::WrapperStdoutGone) &&
             (rest.size() == agentrun::WrapperStdoutGone.size() ||
              rest[rest.size() - agentrun::WrapperStdoutGone.size() - 1] == '\n')) {
    what = "the agent closed its standard output, so its result could not be read";
    // The report is cut off so that it is not quoted again as stderr.
    rest = base::TrimSpaceView(rest.substr(0, rest.size() - agentrun::WrapperStdoutGone.size()));
  } else {
    return std::nullopt;
  }
  if (!rest.empty()) what += fmt::format(" (stderr: {})", agentrun::Truncate(TidyAgentFailure(rest), 512));
  return what;
}

AgentFailure SplitAgentFailure(std::string_view text) {
  std::string tidy = TidyAgentFailure(text);
  AgentFailure f;
  size_t at = 0;
  for (;; at++) {
    // For "E: x\nTraceback..." the heading is found at 5, behind the newline at 4. In a chain the
    // first heading splits, and the later tracebacks stay in Traceback.
    at = tidy.find(kTracebackHead, at);
    // A traceback that begins the text leaves no message to lead with:
    // the text is shown whole.
    if (at == std::string::npos || (at > 0 && tidy[at - 1] == '\n')) break;
  }
  if (at == std::string::npos) {
    f.Message = trimRight(tidy);
    return f;
  }
  f.Message = trimRight(std::string_view(tidy).substr(0, at));
  f.Traceback = trimRight(std::string_view(tidy).substr(at));
  if (!f.Message.empty() && base::HasSuffix(f.Traceback, "\n" + f.Message)) {
    f.Traceback.resize(f.Traceback.size() - f.Message.size() - 1);
  }
  return f;
}

}  // namespace qel
