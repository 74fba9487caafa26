// The publishing commands: new, push, releases.
#include "cmd/qel/publish_cmds.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "agentspec/agentspec.h"
#include "base/files.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cli/outside_text.h"
#include "cli/table.h"
#include "cmd/qel/clients.h"
#include "cmd/qel/commands.h"
#include "platform/shell_words.h"
#include "qel/home/config.h"
#include "qel/store/store_client.h"

namespace qelcli {

using base::Fail;

namespace {

// Both patterns read bytes (Latin-1), so that every byte of a character
// outside ASCII, and every invalid byte, is a character other than a-z.
RE2::Options bytePatterns() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// Compiled once, at first use. It matches a whole run of unwanted bytes, so a run becomes a single
// dash.
const RE2& slugJunk() {
  static const RE2 re("[^a-z0-9-]+", bytePatterns());
  return re;
}

const RE2& agentNamePattern() {
  // One letter plus up to 63 more characters makes 64 at most. In RE2 "$" matches only at the very
  // end of the text, so a name with a trailing newline is refused.
  static const RE2 re("^[a-z][a-z0-9-]{0,63}$", bytePatterns());
  return re;
}

std::string trimDashes(std::string_view s) { return base::TrimRightChars(base::TrimLeftChars(s, "-"), "-"); }

// One file the new command writes.
struct scaffoldFile {
  std::string name;
  std::string body;
};

// The scaffold's files in the order they are written; names the scaffold
// did not produce are skipped.
std::vector<scaffoldFile> orderedScaffold(const std::map<std::string, std::string>& files) {
  std::vector<scaffoldFile> out;
  // The list also selects: a scaffold file whose name is missing here is not written, so a new one
  // has to be added in this place too.
  for (const char* name : {"agent.yaml", "inference.py", "chain.py", "requirements.txt", "README.md"}) {
    if (auto it = files.find(name); it != files.end()) out.push_back(scaffoldFile{it->first, it->second});
  }
  return out;
}

// Something (a file, a folder, a link, even a dangling one) is at path.
bool entryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Turns free text into a name that validAgentName accepts. " My Agent! " is trimmed and
// lower-cased to "my agent!", becomes "my-agent-" and ends as "my-agent".
std::string slugify(std::string_view text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  RE2::GlobalReplace(&s, slugJunk(), "-");
  s = trimDashes(s);
  // Text with no usable character, such as "!!!", shrinks to a single dash and then to nothing, so
  // it gets a fixed name.
  if (s.empty()) return "my-agent";
  // With the dashes trimmed, the first character is a letter or a digit, so only a digit gets
  // here: "3d-viewer" becomes "a3d-viewer".
  if (s[0] < 'a' || s[0] > 'z') s = "a" + s;
  // The cut comes after the added letter, so that the letter counts towards the 64. Cutting may
  // leave a dash at the end, hence the second trim.
  if (s.size() > 64) s = trimDashes(std::string_view(s).substr(0, 64));
  return s;
}

// The pattern is anchored at both ends, so a partial match covers the whole name.
bool validAgentName(std::string_view name) {
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), agentNamePattern());
}

// Needed to name an agent after its folder: for "." the last path element says nothing until the
// path is absolute. If that fails, the path is used as written.
std::string mustAbs(std::string_view path) {
  auto abs = base::AbsPath(path);
  return abs ? *abs : std::string(path);
}

// Describes the locally packed bundle and needs no connection. The sections for inputs and MCP
// servers appear only when there are some, and an input without a type is shown as "string".
void printPushPlan(std::FILE* out, const agentspec::Package& pkg) {
  const agentspec::Spec& spec = pkg.AgentSpec;
  std::string agent = "Agent:    " + spec.Name;
  if (!spec.Version.empty()) agent += " (v" + spec.Version + ")";
  fmt::print(out, "{}\n", agent);
  fmt::print(out, "Entry:    {}\n", pkg.EntryFile);
  fmt::print(out, "Bundle:   {} file(s), {} bytes, sha256 {}\n", pkg.SourceFiles.size(), pkg.Bundle.size(),
             cli::shortDigest(pkg.BundleDigest));
  for (const auto& name : agentspec::SortedFileNames(pkg)) fmt::print(out, "            - {}\n", name);
  if (!spec.Inputs.empty()) {
    fmt::print(out, "Inputs the person running it supplies:\n");
    for (const auto& in : spec.Inputs) {
      fmt::print(out, "            - {} ({}, {})\n", in.Name, in.Type.empty() ? "string" : in.Type,
                 in.Required ? "required" : "optional");
    }
  }
  if (!spec.MCP.empty()) {
    fmt::print(out, "MCP servers they connect:\n");
    for (const auto& m : spec.MCP) fmt::print(out, "            - {}\n", m.Name);
  }
}

// Arguments are checked before the folder is created, and conflicts before the first file is
// written. A write that fails midway leaves the files already written in place.
base::Status cmdNew(const Invocation& inv) {
  cli::FlagSet fs("new");
  std::string name, runtime, adapter, description;
  bool force = false;
  fs.StringVar(name, "name", "", "agent name (lowercase slug); defaults to the folder name");
  fs.StringVar(runtime, "runtime", "3.12", "Python version");
  fs.StringVar(adapter, "adapter", "", "framework adapter: langchain (omit for plain Python)");
  fs.StringVar(description, "description", "", "one-line description");
  fs.BoolVar(force, "force", false, "overwrite existing files in the folder");
  auto dir = cli::parseFlagsAroundArg(fs, inv.args);
  if (!dir) return Fail(dir.error());
  if (dir->empty()) return Fail(base::Error::New("usage: orvel new <dir> [--name slug] [--adapter langchain]"));

  // A name given with --name is checked but not reshaped: "My Agent" is refused there, while a
  // folder of that name yields "my-agent".
  std::string agentName = base::TrimSpace(name);
  if (agentName.empty()) agentName = slugify(base::BaseName(mustAbs(*dir)));
  if (!validAgentName(agentName))
    return Fail(base::Errorf("agent name {} must be a lowercase slug like pdf-summarizer — pass --name",
                             base::Quote(agentName)));
  if (!adapter.empty() && adapter != "langchain")
    return Fail(base::Errorf("unknown adapter {} (supported: langchain)", base::Quote(adapter)));

  // Recorded before the folder is made, because afterwards a new folder can't be told from an old
  // one.
  const bool existed = base::IsDir(*dir);
  if (auto st = base::MkdirAll(*dir, 0755); !st) return Fail(base::Wrap(st.error(), "create {}", *dir));
  // The mode given to mkdir is reduced by the umask, so a new folder gets its exact mode here. A
  // folder that was already there keeps its own.
  if (!existed) ::chmod(dir->c_str(), 0755);

  const auto files = orderedScaffold(agentspec::Scaffold(agentName, runtime, adapter, base::TrimSpace(description)));
  // Every conflict is found before the first write, so a refusal leaves
  // the folder exactly as it was.
  if (!force) {
    for (const auto& f : files) {
      std::string path = base::JoinPath(*dir, f.name);
      if (entryExists(path)) return Fail(base::Errorf("{} already exists — pass --force to overwrite", path));
    }
  }
  // Each file replaces the entry at its path, so --force never writes
  // through a symbolic link to a file outside the folder.
  std::vector<std::string> written;
  for (const auto& f : files) {
    std::string path = base::JoinPath(*dir, f.name);
    if (auto st = base::WriteFileAtomic(path, f.body, 0644); !st) return Fail(base::Wrap(st.error(), "write {}", path));
    written.push_back(f.name);
  }
  // Loads the result with the same function that push uses, so the message below that it validates
  // has been checked.
  if (auto pkg = agentspec::LoadDir(*dir); !pkg)
    return Fail(base::Wrap(pkg.error(), "the scaffold did not validate (this is a bug, please report it)"));

  fmt::print(inv.out, "Created {} ({})\n", agentName, *dir);
  for (const auto& n : written) fmt::print(inv.out, "  + {}\n", n);
  fmt::print(inv.out, "\nIt validates and runs already. Next:\n");
  // The next steps are meant to be pasted: a folder that the shell would
  // split or expand is quoted.
  const std::string word = platform::ShellArgument(*dir);
  fmt::print(inv.out, "  orvel run {}            # try it on this machine\n", word);
  fmt::print(inv.out, "  orvel push {} --dry-run # check what would be published\n", word);
  return {};
}

// Validates and packs the folder, prints the plan, and only then signs in and uploads. A folder
// that does not load ends the command before any of that.
base::Status cmdPush(const Invocation& inv) {
  cli::FlagSet fs("push");
  bool dryRun = false, wait = false;
  fs.BoolVar(dryRun, "dry-run", false, "validate and pack only; do not upload");
  fs.BoolVar(wait, "wait", false, "accepted for compatibility: a push is processed before it returns");
  auto dir = cli::parseFlagsAroundArg(fs, inv.args);
  if (!dir) return Fail(dir.error());
  const std::string folder = dir->empty() ? "." : *dir;

  auto pkg = agentspec::LoadDir(folder);
  if (!pkg)
    return Fail(base::Wrapf(pkg.error(),
                            "{}\n\nThe folder didn't validate. The full contract (inference.py + agent.yaml) is at\n"
                            "{}/developers/guide",
                            pkg.error(), qel::PublicStoreURL));
  printPushPlan(inv.out, *pkg);
  // Returns before a client is made, so a dry run works without being signed in.
  if (dryRun) {
    fmt::print(inv.out, "\nDry run — validated and packed, nothing uploaded.\n");
    return {};
  }
  // Brings the plan to the screen before the upload starts, and ahead of any error it may end in.
  std::fflush(inv.out);

  auto client = authClient(inv.globals);
  if (!client) return Fail(client.error());
  auto res = qel::Push(inv.ctx, *client, *pkg);
  if (!res) return Fail(res.error());
  // The reference, version and page address come from the store's answer, so they are made visible
  // as single lines before printing.
  fmt::print(inv.out, "\nPushed {} {} (release {}).\n", cli::visibleLine(res->Ref), cli::visibleLine(res->Version),
             res->Seq);
  // Tested before Live, so a shared release is described as private even when it is marked live as
  // well.
  if (res->Visibility == "shared") {
    fmt::print(inv.out,
               "  It is private: only you can use it until you share it with people by email (the app's Studio).\n"
               "  Listing it in the public store needs a linked GitHub account with more than 100 stars.\n");
  } else if (res->Live) {
    fmt::print(inv.out, "  It is live: anyone who installs it now gets this release.\n");
  } else {
    fmt::print(inv.out,
               "  It is a draft — nobody can see it yet. Open the page below and press Publish to list it in the "
               "store.\n");
  }
  if (!res->URL.empty()) fmt::print(inv.out, "  {}\n", cli::visibleLine(res->URL));
  return {};
}

// Lists an agent's releases. The agent is the argument, or else the one in the current folder, and
// a name without an owner is taken to belong to the signed-in user.
base::Status cmdReleases(const Invocation& inv) {
  cli::FlagSet fs("releases");
  int64_t n = 0;
  fs.IntVar(n, "n", 10, "maximum number of releases to show");
  auto arg = cli::parseFlagsAroundArg(fs, inv.args);
  if (!arg) return Fail(arg.error());

  // The client comes first, so a sign-in problem is reported before a missing agent name.
  auto client = authClient(inv.globals);
  if (!client) return Fail(client.error());
  std::string ref = *arg;
  if (ref.empty()) {
    // Inside an agent folder its own agent is meant; a folder that does
    // not load names nothing.
    if (auto pkg = agentspec::LoadDir("."); pkg) ref = pkg->AgentSpec.Name;
  }
  if (ref.empty()) return Fail(base::Error::New("usage: orvel releases <owner/name>"));
  // Holds for a typed name and for one read from the folder: for the user "bob", "pdf-tools"
  // becomes "bob/pdf-tools". A full reference skips the extra request.
  if (ref.find('/') == std::string::npos) {
    auto me = client->Me(inv.ctx);
    if (!me) return Fail(me.error());
    ref = me->Login + "/" + ref;
  }
  auto res = client->ListReleases(inv.ctx, ref);
  if (!res) return Fail(res.error());

  fmt::print(inv.out, "{} — {}\n", cli::visibleLine(res->Ref), cli::visibleLine(res->Status));
  // An agent without releases is a normal answer: the status line is followed by a note, and the
  // command succeeds.
  if (res->Releases.empty()) {
    fmt::print(inv.out, "  no releases yet\n");
    return {};
  }
  cli::tableWriter tw(inv.out);
  tw.Write("  RELEASE\tVERSION\tSIZE\tPUSHED\t\n");
  int64_t shown = 0;
  for (const auto& r : res->Releases) {
    // The limit applies to the printed rows, in the order the store sent them: with 12 releases
    // and the default of 10, the last two are left out. A limit of zero or less leaves only the
    // header.
    if (shown >= n) break;
    tw.Printf("  {}\t{}\t{} B\t{}\t{}\n", r.Seq, cli::visibleLine(r.Version), r.Size, cli::visibleLine(r.CreatedAt),
              r.Live ? "live" : "");
    shown++;
  }
  return tw.Flush();
}

}  // namespace qelcli
