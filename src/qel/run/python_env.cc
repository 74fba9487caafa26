#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "agentrun/bindings.h"
#include "agentrun/envelope.h"
#include "base/crypto.h"
#include "base/filelock.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/python.h"
#include "qel/home/trust.h"
#include "qel/library/library.h"
#include "qel/run/python_env_internal.h"
#include "qel/run/run_options.h"

namespace qel {

const base::Error ErrWorkFolderRemoved =
    base::Error::New("qel: the agent's folder was removed while the run was starting");

namespace {

constexpr const char* kStampName = ".qel-requirements.sha256";
// Written last when a virtual environment is created, so that one left
// half-made by an interrupted or failed creation is made again.
constexpr const char* kReadyName = ".qel-venv-ready";
// Stands while pip installs, and goes only once the stamp is written: pip
// stopped part way may have uninstalled packages of the stamped
// requirements, so the stamp is not trusted while this is there.
constexpr const char* kInstallingName = ".qel-installing";

std::string venvDir(const std::string& work_dir) { return base::JoinPath(work_dir, "venv"); }

// Serialises provisioning of one work folder between processes (a
// command-line run and a console run of one agent, say), and tells a run
// whose folder was taken away while it waited: a removal holds the lock
// while it renames the folder out of the library. Without a lock file the
// run goes on unlocked, as it would have before, unless the folder itself
// is gone. The wait, for as long as another run's install, ends with the
// caller's context.
base::Result<std::optional<base::FileLock>> lockWorkFolder(const base::Context& ctx, const std::string& work_dir) {
  std::string path = base::JoinPath(work_dir, std::string(kProvisionLockName));
  auto lock = base::FileLock::AcquireWithin(ctx, path);
  if (!lock) {
    if (ctx.Done() && lock.error().Is(ctx.Err()))
      return base::Fail(base::Wrap(lock.error(), "qel: wait for the agent's environment"));
    if (!base::IsDir(work_dir)) return base::Fail(ErrWorkFolderRemoved);
    return std::optional<base::FileLock>();
  }
  if (!lock->StillAt(path)) return base::Fail(ErrWorkFolderRemoved);
  return std::optional<base::FileLock>(std::move(*lock));
}

// Hands the work folder's provisioning lock on to the run, shared, until
// its interpreter has started: a removal, which takes the lock exclusively,
// waits for that start (as does another run's preparation). A removal that
// was waiting may come in while the lock turns shared; the run then finds
// its folder gone.
base::Status holdUntilStarted(const base::Context& ctx, const std::string& work_dir,
                              std::optional<base::FileLock>& lock, std::optional<base::FileLock>* start_lock) {
  if (!start_lock || !lock) return {};
  std::string path = base::JoinPath(work_dir, std::string(kProvisionLockName));
  if (auto st = lock->Share(ctx, path); !st) {
    if (ctx.Done() && st.error().Is(ctx.Err()))
      return base::Fail(base::Wrap(st.error(), "qel: wait for the agent's environment"));
    return base::Fail(st.error());
  }
  if (!lock->StillAt(path)) return base::Fail(ErrWorkFolderRemoved);
  start_lock->emplace(std::move(*lock));
  lock.reset();
  return {};
}

// Tells the run's caller what the interpreter's preparation is doing, so
// that the minutes a first run can take do not pass in silence. Called on
// the caller's task before the agent process exists, so never at the same
// time as the agent's own events.
void announceStage(const RunOptions& opts, std::string_view stage) {
  if (!opts.OnEvent) return;
  Event e;
  e.Kind = "progress";
  e.Stage = std::string(stage);
  e.Pct = -1;
  opts.OnEvent(e);
  if (opts.OnEventsRead) opts.OnEventsRead();
}

}  // namespace

bool requirementsNameNothing(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty() && line.front() != '#') return false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return true;
}

std::string venvPython(const std::string& work_dir) { return platform::VenvInterpreter(venvDir(work_dir)); }

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string requirementsHash(std::string_view text) { return base::Sha256Hex(text); }

std::string basePython(const RunOptions& opts) {
  if (auto p = base::TrimSpace(opts.Python); !p.empty()) return p;
  if (const char* env = std::getenv("QEL_PYTHON")) {
    if (auto p = base::TrimSpace(env); !p.empty()) return p;
  }
  auto candidates = platform::PythonCandidates();
  for (const auto& name : candidates) {
    if (platform::LookPath(name)) return name;
  }
  return candidates.front();
}

std::string pipStage(std::string_view line) {
  constexpr size_t kMaxName = 80;
  auto nameOf = [](std::string_view spec) -> std::string {
    spec = spec.substr(0, spec.find_first_of(" \t"));
    // A path or an address names its file; a wheel's file name begins
    // with the project's name.
    if (size_t slash = spec.find_last_of('/'); slash != std::string_view::npos && slash + 1 < spec.size()) {
      spec.remove_prefix(slash + 1);
      if (base::HasSuffix(spec, ".whl")) spec = spec.substr(0, spec.find('-'));
    }
    spec = spec.substr(0, spec.find_first_of("<>=!~;[(@,"));
    return std::string(spec);
  };
  std::string_view text = base::TrimSpaceView(line);
  std::string name;
  if (base::HasPrefix(text, "Collecting ") || base::HasPrefix(text, "Processing ")) {
    name = nameOf(base::TrimSpaceView(text.substr(11)));
  } else if (base::HasPrefix(text, "Installing collected packages: ")) {
    name = std::string(base::TrimSpaceView(text.substr(31)));
  }
  if (name.empty()) return "";
  return "installing requirements: " + agentrun::Truncate(name, kMaxName);
}

namespace {

// What a provisioning command printed, taken line by line as it comes:
// its head (the most that is reported), the last line pip marks as its
// error, and each line for the caller.
class provisionOutput {
 public:
  explicit provisionOutput(const std::function<void(std::string_view)>& onLine) : onLine_(onLine) {}

  void add(std::string_view chunk) {
    // Keep the head of a long output; only 2048 bytes of it are reported.
    if (head_.size() < 65536) head_.append(chunk.substr(0, 65536 - head_.size()));
    for (char c : chunk) {
      if (c == '\n' || c == '\r') {
        line();
      } else if (partial_.size() < 4096) {
        partial_ += c;
      }
    }
  }
  void end() { line(); }

  const std::string& head() const { return head_; }
  const std::string& lastError() const { return lastError_; }

 private:
  void line() {
    if (partial_.empty()) return;
    if (base::HasPrefix(partial_, "ERROR:")) lastError_ = agentrun::Truncate(base::TrimSpace(partial_), 512);
    if (onLine_) onLine_(partial_);
    partial_.clear();
  }

  const std::function<void(std::string_view)>& onLine_;
  std::string head_;
  std::string partial_;
  std::string lastError_;
};

}  // namespace

base::Status runProvision(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                          const std::function<void(std::string_view line)>& onLine) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = platform::CurrentEnviron();
  spec.ctx = ctx;
  spec.stderr_to_stdout = true;
  // Read and waited for on this thread: the command and whatever it starts
  // (venv's ensurepip, pip's builds) end with the run, a killed one too.
  spec.die_with_parent = true;
  provisionOutput output(onLine);
  // The command's own last error line leads, when it printed one; the
  // exit and the whole output follow.
  auto fail = [&output](const base::Error& e) {
    std::string rest = agentrun::Truncate(base::TrimSpace(output.head()), 2048);
    if (!output.lastError().empty()) return base::Fail(base::Wrapf(e, "{}\n{}\n{}", output.lastError(), e, rest));
    return base::Fail(base::Wrapf(e, "{}\n{}", e, rest));
  };
  auto proc = platform::Process::Start(spec);
  if (!proc) return fail(proc.error());
  char buf[16384];
  for (;;) {
    ssize_t n = (*proc)->ReadOutput((*proc)->stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.add(std::string_view(buf, static_cast<size_t>(n)));
  }
  output.end();
  if (auto st = (*proc)->Wait(); !st) return fail(st.error());
  return {};
}

base::Result<std::string> ensureInterpreter(const base::Context& ctx, const std::string& work_dir,
                                            const std::map<std::string, std::string>& files, const RunOptions& opts,
                                            std::optional<base::FileLock>* start_lock) {
  std::string base_py = basePython(opts);
  if (opts.SkipDeps) return base_py;

  auto lock = lockWorkFolder(ctx, work_dir);
  if (!lock) return base::Fail(lock.error());
  std::string venv = venvDir(work_dir);
  std::string py = venvPython(work_dir);
  std::string ready = base::JoinPath(venv, kReadyName);
  // The environment is run by name: its folders, its interpreter (and what
  // that links to) and its ready stamp must be this account's or root's,
  // writable by nobody else (trust.h), so that no other account can plant
  // or swap any of it. What is missing is made in folders that passed.
  const std::string py_inside = platform::VenvInterpreter("venv"), ready_inside = base::JoinPath("venv", kReadyName);
  const std::string_view inside[] = {py_inside, ready_inside};
  ORVEL_ASSIGN_OR_RETURN(bool ready_made, CheckTrusted("the agent's environment", work_dir, inside));
  bool announced = false;
  if (!ready_made || !fileExists(py) || !fileExists(ready)) {
    announceStage(opts, "preparing the environment");
    announced = true;
    if (base::PathExists(venv)) (void)base::RemoveAll(venv);
    if (auto st = runProvision(ctx, base_py, {"-m", "venv", venv}); !st)
      return base::Fail(base::Wrap(st.error(), "qel: create venv ({})", base_py));
    if (auto st = base::WriteFile(ready, "", 0600); !st)
      return base::Fail(base::Wrap(st.error(), "qel: create venv ({})", base_py));
  }

  // Requirements that name nothing (blank, or comments only) install
  // nothing: pip would find nothing to do, after seconds of starting up.
  auto req = files.find("requirements.txt");
  if (req != files.end() && !requirementsNameNothing(req->second)) {
    std::string hash = requirementsHash(req->second);
    std::string stamp = base::JoinPath(venv, kStampName);
    std::string installing = base::JoinPath(venv, kInstallingName);
    auto have = base::ReadFileLimit(stamp, 4096, base::FileKind::kRegular);
    if (have && base::TrimSpace(*have) == hash && !base::PathExists(installing)) {
      if (announced) announceStage(opts, "environment ready");
      ORVEL_TRY(holdUntilStarted(ctx, work_dir, *lock, start_lock));
      return py;
    }
    announceStage(opts, "installing requirements");
    announced = true;
    std::string copy = base::JoinPath(venv, "requirements.txt");
    // Both files are replaced, never written through: whatever stands in
    // their place (a link, a FIFO) is not followed.
    if (auto st = base::WriteFileAtomic(copy, req->second, 0600); !st)
      return base::Fail(base::Wrap(st.error(), "qel: stage requirements"));
    if (auto st = base::WriteFileAtomic(installing, "", 0600); !st)
      return base::Fail(base::Wrap(st.error(), "qel: stage requirements"));
    // Each package pip takes up is named as it goes, so a long install
    // shows where it is.
    std::string stage;
    auto follow = [&](std::string_view line) {
      std::string next = pipStage(line);
      if (next.empty() || next == stage) return;
      stage = std::move(next);
      announceStage(opts, stage);
    };
    if (auto st = runProvision(
            ctx, py, {"-m", "pip", "install", "--disable-pip-version-check", "--no-input", "-r", copy}, follow);
        !st)
      return base::Fail(base::Wrap(st.error(), "qel: install dependencies"));
    if (auto st = base::WriteFileAtomic(stamp, hash + "\n", 0600); !st)
      return base::Fail(base::Wrap(st.error(), "qel: write requirements stamp"));
    if (::unlink(installing.c_str()) != 0)
      return base::Fail(base::Wrap(base::PathError("unlink", installing, errno), "qel: write requirements stamp"));
  }
  if (announced) announceStage(opts, "environment ready");
  ORVEL_TRY(holdUntilStarted(ctx, work_dir, *lock, start_lock));
  return py;
}

namespace {
std::string envName(std::string_view entry) {
  auto eq = entry.find('=');
  std::string name(entry.substr(0, eq));
  return platform::EnvNamesFoldCase() ? base::AsciiUpper(name) : name;
}
}  // namespace

void mergeEnv(std::vector<std::string>& env, const std::vector<std::string>& more) {
  for (const auto& entry : more) {
    std::string name = envName(entry);
    std::erase_if(env, [&](const std::string& e) { return envName(e) == name; });
    env.push_back(entry);
  }
}

std::vector<std::string> runEnv(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> env = {"PYTHONUNBUFFERED=1", "PYTHONDONTWRITEBYTECODE=1"};
  auto current = platform::CurrentEnviron();
  for (const auto& name : platform::AgentEnvironmentAllowList()) {
    std::string want = platform::EnvNamesFoldCase() ? base::AsciiUpper(name) : name;
    for (const auto& entry : current) {
      if (envName(entry) == want) {
        env.push_back(name + entry.substr(entry.find('=')));
        break;
      }
    }
  }
  mergeEnv(env, agentrun::EnvEntries(vars));
  return env;
}

}  // namespace qel
