// Loading an agent folder into a Package.

#include <sys/stat.h>

#include <cerrno>

#include "agentrun/runtime.h"
#include "agentspec/agentspec.h"
#include "agentspec/internal.h"
#include "base/files.h"
#include "base/text.h"
#include "crypto/sha256.h"

namespace agentspec {

namespace {

constexpr std::string_view kRequirements = "requirements.txt";

bool collected(const bundlestore::Files& files, const std::string& name) { return files.contains(name); }

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The contract pattern (?m)^def[ \t]+run[ \t]*\( scanned by hand: every
// run of a folder checks its entry, and compiling the pattern on first use
// costs more than loading the folder.
bool definesRun(std::string_view source) {
  // Each pass tests one line start, so an indented method or "async def run(" does not match. The
  // view runs to the end of the source, but blank() excludes newlines, so a definition split over
  // lines does not match either.
  for (size_t line = 0; line < source.size();) {
    std::string_view s = source.substr(line);
    if (base::HasPrefix(s, "def") && s.size() > 3 && blank(s[3])) {
      size_t i = 3;
      while (i < s.size() && blank(s[i])) i++;
      if (base::HasPrefix(s.substr(i), "run")) {
        i += 3;
        while (i < s.size() && blank(s[i])) i++;
        // Requiring the parenthesis here also rejects longer names: in "def runner(" the character
        // after "run" is "n".
        if (i < s.size() && s[i] == '(') return true;
      }
    }
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) break;
    // In "x = 1\ndef run(i):" the first newline is at 5, so the next pass starts at 6 and matches.
    // A trailing newline moves line to source.size(), which ends the loop.
    line += nl + 1;
  }
  return false;
}

std::string sha256Hex(std::string_view data) { return crypto::Sha256Hex(data); }

base::Result<collectedFiles> collectFiles(const std::string& dir) {
  // The filter goes by name alone and ignores the listed entry type; the lstat below decides what
  // is a regular file.
  auto listed = base::ReadDirNames(
      dir, [](std::string_view name, base::DirEntryType) { return name.ends_with(".py") || name == kRequirements; });
  if (!listed) return base::Fail(base::Wrap(listed.error(), "agentspec: read dir"));
  std::vector<std::string> names;  // in the listing's order
  for (std::string& name : *listed) {
    // Only regular files are collected: a symbolic link is not followed
    // into the bundle, and folders, pipes and devices stay out.
    const std::string path = base::JoinPath(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      auto cause = base::PathError("lstat", path, errno);
      return base::Fail(base::Wrap(cause, "agentspec: read {}", name));
    }
    if (!S_ISREG(st.st_mode)) continue;
    names.push_back(std::move(name));
  }

  collectedFiles out;
  for (const auto& name : names) {
    // The file can change after the lstat, so the read again asks for a regular file that is not a
    // link. A failure here ends the whole load instead of skipping the file.
    auto data = base::ReadFileLimit(base::JoinPath(dir, name), MaxSourceFileBytes, base::FileKind::kRegularNoLink);
    if (!data) return base::Fail(base::Wrap(data.error(), "agentspec: read {}", name));
    // Copied before the next line moves the data away. The requirements text is thus kept twice,
    // on its own and among the files to bundle.
    if (name == kRequirements) out.requirements = *data;
    out.files.emplace(name, std::move(*data));
  }
  return out;
}

bool IsAgentFolder(const std::string& path) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return false;
  struct stat st;
  // This stat follows links, and failures of it read as false. A true result does not promise a
  // successful load: a pipe named agent.yaml passes here but LoadDir refuses it.
  return ::stat(base::JoinPath(p, SpecFileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The steps run in order and the first failure ends the load, so a caller never gets a partly
// filled Package. Later steps build on earlier ones: the entry is looked up among the collected
// files, and the contract check then reads its text.
base::Result<Package> LoadDir(const std::string& dir, Bundling bundling) {
  const std::string specName(SpecFileName);

  // 1. agent.yaml. Its text never enters the bundle, so a link is followed
  // here, but only to a regular file (a pipe would block the read).
  const std::string specPath = base::JoinPath(dir, specName);
  // Failures of the stat, the type check and the read all land in raw, so the block below words
  // them in one place.
  base::Result<std::string> raw;
  struct stat st;
  if (::stat(specPath.c_str(), &st) != 0)
    raw = base::Fail(base::PathError("stat", specPath, errno));
  else if (!S_ISREG(st.st_mode))
    raw = base::Fail(base::Errorf("{} is not a regular file", specPath));
  else
    raw = base::ReadFileLimit(specPath, MaxSpecBytes, base::FileKind::kRegular);
  if (!raw) {
    // A dangling link also counts as not found here, because stat follows it and reports the
    // missing target.
    if (raw.error().Is(base::ErrNotExist))
      return base::Fail(
          base::Wrapf(raw.error(), "agentspec: {} not found in {} — every pushable agent needs one", specName, dir));
    return base::Fail(base::Wrap(raw.error(), "agentspec: read {}", specName));
  }

  // 2. Parse and validate.
  auto spec = Parse(*raw);
  // Passed on without a wrap because Parse already starts its errors with "agent.yaml: ".
  if (!spec) return base::Fail(spec.error());
  ORVEL_TRY(Validate(*spec));

  // 3. Sources.
  auto sources = collectFiles(dir);
  if (!sources) return base::Fail(sources.error());
  if (sources->files.empty()) return base::Fail(base::Errorf("agentspec: no .py files found in the agent folder"));
  // A reference, not a copy: the checks and the packing below read through it, so sources->files
  // must not be moved before the package is filled.
  const auto& files = sources->files;

  // 4. The entry.
  const bool adapter = UsesAdapter(*spec);
  // Stays empty only for an adapter agent that names no entry. Otherwise it is a name found in
  // files, which is why files.at(entry) in the contract check cannot miss.
  std::string entry;
  if (!spec->Entry.empty()) {
    if (!collected(files, spec->Entry))
      return base::Fail(base::Errorf("agentspec: entry {} is not a .py file in {}", base::Quote(spec->Entry), dir));
    entry = spec->Entry;
  } else if (!adapter) {
    // An empty file counts as absent.
    for (const char* candidate : {"inference.py", "main.py"}) {
      // With an empty inference.py and a filled main.py, main.py becomes the entry. An entry named
      // in the spec skips this emptiness test, but without an adapter an empty one still fails the
      // contract check.
      auto it = files.find(candidate);
      if (it != files.end() && !it->second.empty()) {
        entry = candidate;
        break;
      }
    }
    if (entry.empty())
      return base::Fail(base::Errorf("agentspec: no entry — add {} (or set entry: in {})", "inference.py", specName));
  }

  // 5. The contract.
  if (adapter) {
    // "chain:support_chain" requires chain.py in the folder. A dotted module such as "pkg.chain:x"
    // gives an empty string, so no file is checked for it.
    std::string module = agentrun::AdapterTargetModule(spec->AdapterTarget);
    if (!module.empty() && !collected(files, module + ".py"))
      return base::Fail(base::Errorf("agentspec: adapter_target names module {} but there is no {}.py in {}",
                                     base::Quote(module), module, dir));
  } else if (!definesRun(files.at(entry))) {
    return base::Fail(
        base::Errorf("agentspec: {} must define a top-level `def run(inputs):` — that is the agent contract", entry));
  }

  // 6. The bundle.
  std::string bundle;
  if (bundling == Bundling::kPack) {
    auto packed = bundlestore::PackFiles(files);
    if (!packed) return base::Fail(base::Wrap(packed.error(), "agentspec: pack bundle"));
    bundle = std::move(*packed);
  } else if (auto st = bundlestore::CheckFiles(files); !st) {
    // Wrapped with the same text as a packing failure, so both modes report a refusal alike.
    return base::Fail(base::Wrap(st.error(), "agentspec: pack bundle"));
  }

  // 7. The package.
  Package pkg;
  pkg.AgentSpec = std::move(*spec);
  pkg.EntryFile = std::move(entry);
  if (bundling == Bundling::kPack) {
    // The digest must be taken before the next line moves the bundle away.
    pkg.BundleDigest = sha256Hex(bundle);
    pkg.Bundle = std::move(bundle);
  }
  pkg.Requirements = std::move(sources->requirements);
  pkg.SourceFiles = std::move(sources->files);
  return pkg;
}

std::vector<std::string> SortedFileNames(const Package& pkg) {
  std::vector<std::string> names;
  names.reserve(pkg.SourceFiles.size());
  // Nothing is sorted here: the promised ascending order rests on the iteration order of
  // SourceFiles, so an unordered container would break it.
  for (const auto& [name, _] : pkg.SourceFiles) names.push_back(name);
  return names;
}

}  // namespace agentspec
