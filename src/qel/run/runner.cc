#include "qel/run/runner.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "agentrun/envelope.h"
#include "agentrun/inputs.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/record.h"
#include "base/text.h"
#include "convo/convo.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/trusted_path.h"
#include "qel/home/config.h"
#include "qel/home/trust.h"
#include "qel/run/agent_failure.h"
#include "qel/run/python_env_internal.h"
#include "qel/run/run_dir_internal.h"
#include "qel/run/runner_internal.h"
#include "qel/run/streaming_internal.h"
#include "qel/run/tool_dispatcher.h"
#include "qel/run/wrapper_stage.h"

namespace qel {

using base::Fail;
using base::Wrap;
using base::Wrapf;

base::Json stepConfigOf(const std::map<std::string, std::string>& files) {
  base::Json step = base::Json::object();
  step["files"] = base::Json::object();
  for (const auto& [name, text] : files) step["files"][name] = text;
  return step;
}

base::Result<std::string> devWorkDir(const std::string& dir) {
  auto abs = base::AbsPath(dir);
  if (!abs) return Fail(Wrap(abs.error(), "qel: resolve {}", dir));
  auto home = Home();
  if (!home) return Fail(home.error());
  std::string key = base::ToLower(base::CleanPath(*abs));
  auto digest = base::Sha256(key);
  std::string name = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  std::string work = base::JoinPath(base::JoinPath(*home, "dev"), name);
  if (auto st = base::MkdirAll(work, 0700); !st) return Fail(Wrap(st.error(), "qel: create {}", work));
  return work;
}

std::string attachmentBinding(std::string data, std::string_view media_type) {
  // The input object is JSON, whose strings carry UTF-8 only: a file that
  // is not text would lose every byte that is not. A NUL byte marks
  // binary content even where it happens to be valid UTF-8 (audio
  // headers, images).
  if (data.find('\0') == std::string::npos && base::ValidUTF8(data)) return data;
  std::string type = base::TrimSpace(media_type);
  // A media type is one line of visible characters; anything else is not
  // one.
  bool plausible = !type.empty() && type.find('/') != std::string::npos;
  for (unsigned char c : type) plausible = plausible && c > 0x20 && c < 0x7f && c != ',' && c != '"';
  if (!plausible) type = "application/octet-stream";
  return "data:" + type + ";base64," + base::Base64Encode(data);
}

base::Result<std::map<std::string, std::string>> bindingsWithAttachments(
    const std::map<std::string, std::string>& vars, const std::map<std::string, std::string>& files,
    const std::map<std::string, std::string>& types) {
  if (files.empty()) return vars;
  auto out = vars;
  for (const auto& [name, path] : files) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      auto e = base::PathError("stat", path, errno);
      return Fail(Wrap(e, "qel: attachment {}", name));
    }
    if (st.st_size > kMaxAttachmentBytes)
      return Fail(base::Errorf("qel: attachment {} is {} bytes — the limit is {} (matching the hosted file size cap)",
                               name, static_cast<long long>(st.st_size), kMaxAttachmentBytes));
    // Read through the limit too: a file that grows after the size check
    // is still refused.
    auto data = base::ReadFileLimit(path, kMaxAttachmentBytes, base::FileKind::kRegular);
    if (!data) {
      if (data.error().Is(base::ErrTooLarge))
        return Fail(
            base::Errorf("qel: attachment {} is over {} bytes — the limit is {} (matching the hosted file size cap)",
                         name, kMaxAttachmentBytes, kMaxAttachmentBytes));
      return Fail(Wrap(data.error(), "qel: read attachment {}", name));
    }
    auto type = types.find(name);
    out[name] = attachmentBinding(std::move(*data), type == types.end() ? std::string_view() : type->second);
  }
  return out;
}

namespace {

base::Status stageFile(const std::string& run_dir, const std::string& name, const std::string& text) {
  std::string target = base::JoinPath(run_dir, name);
  std::string parent = base::DirName(target);
  if (parent != base::CleanPath(run_dir)) {
    if (auto st = base::MkdirAll(parent, 0700); !st) return Fail(Wrap(st.error(), "qel: stage {}", name));
  }
  if (auto st = base::WriteFile(target, text, 0600); !st) return Fail(Wrap(st.error(), "qel: write {}", name));
  return {};
}

}  // namespace

base::Result<RunResult> executeLocal(const runDeps& deps, const base::Context& ctx, const std::string& work_dir,
                                     const std::map<std::string, std::string>& files, const std::string& entry,
                                     const RunOptions& opts) {
  // Nothing of a home, or of a work folder, that another account can
  // change is run (trust.h). The work folder holds an installed agent's
  // bundle; an environment's check, as it is prepared, covers it too.
  auto home = TrustedHome();
  if (!home) return Fail(home.error());
  if (opts.SkipDeps) {
    if (auto trusted = CheckTrusted("the agent's work folder", work_dir); !trusted) return Fail(trusted.error());
  }
  // Held until the interpreter has started: a removal of the agent waits
  // for that, so the interpreter is still there when it is started.
  std::optional<base::FileLock> start_lock;
  auto python = ensureInterpreter(ctx, work_dir, files, opts, &start_lock);
  if (!python) return Fail(python.error());

  const std::string temp = platform::PrivateTempDir();
  auto made = RunDir::Make(temp);
  if (!made) return Fail(Wrap(made.error(), "qel: alloc run dir"));
  RunDir run_dir = std::move(*made);
  // What killed runs left is removed while the interpreter starts (the
  // agent has a processor of its own meanwhile), or, when no agent starts,
  // as the run returns.
  struct Sweep {
    const std::string& temp;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) removeStaleRunDirs(temp);
    }
    ~Sweep() { now(); }
  } sweep{temp};

  auto dispatcher = deps.tools ? deps.tools->start(ctx) : std::optional<mcpDispatcher>();
  if (!dispatcher) return Fail(Wrap(dispatcher.error(), "qel: start local MCP dispatcher"));
  struct StopDispatcher {
    std::optional<mcpDispatcher>& d;
    ~StopDispatcher() {
      if (d && d->stop) d->stop();
    }
  } stop_dispatcher{*dispatcher};

  for (const auto& [name, text] : files) {
    ORVEL_TRY(stageFile(run_dir.path(), name, text));
  }
  // The wrapper is kept in the home folder, where one copy per wrapper
  // version serves every run; it stays held until the run ends, and the
  // interpreter reads it through the descriptor that was checked.
  auto wrapper = StagedWrapper::Hold(*home);
  if (!wrapper && wrapper.error().Is(platform::ErrUntrustedPath)) return Fail(wrapper.error());
  if (!wrapper) return Fail(Wrap(wrapper.error(), "qel: write wrapper"));

  base::Json step = stepConfigOf(files);
  step["entry"] = entry;
  auto bindings = bindingsWithAttachments(opts.Vars, opts.Files, opts.FileTypes);
  if (!bindings) return Fail(bindings.error());
  std::optional<base::Json> conversation;
  if (opts.History) conversation = convo::HistoryJson(*opts.History);
  auto input = agentrun::EncodeInputs(opts.Inputs ? &*opts.Inputs : nullptr, step, &*bindings,
                                      conversation ? &*conversation : nullptr);
  if (!input) return Fail(Wrap(input.error(), "qel: encode inputs"));

  long long timeout_ms = opts.TimeoutMs > 0 ? opts.TimeoutMs : kDefaultRunTimeoutMs;

  platform::ProcessSpec spec;
  spec.program = *python;
  spec.args = {"-u", platform::PassedFilePath(), base::JoinPath(run_dir.path(), entry)};
  spec.pass_fd = wrapper->fd();
  spec.dir = run_dir.path();
  spec.stdin_data = std::move(*input);
  spec.env = runEnv(opts.Vars);
  if (*dispatcher) mergeEnv(spec.env, {"QEL_MCP_URL=" + (*dispatcher)->url, "QEL_MCP_TOKEN=" + (*dispatcher)->token});
  // The caller's context kills the agent when it ends; the run's own
  // time-out is watched by the loop that reads the agent, with no timer.
  spec.ctx = ctx;
  spec.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // This thread reads the agent to its end, so the agent dies with it: a
  // run killed outright takes its agent along.
  spec.die_with_parent = true;

  eventSink sink(opts.OnEvent, opts.OnEventsRead);
  bool started = false;
  auto out = runStreaming(std::move(spec), sink, [&] {
    started = true;
    start_lock.reset();
    sweep.now();
  });
  start_lock.reset();
  // An environment taken away by what waits for no lock (an older orvel's
  // removal, a folder deleted by hand) is said as a removal, too.
  if (!started && !opts.SkipDeps && !base::IsDir(work_dir)) return Fail(ErrWorkFolderRemoved);

  if (out.deadline_passed || ctx.DeadlinePassed()) {
    // A deadline of the caller's that comes before the run's own time-out
    // is the caller's, and is reported as such.
    if (auto caller = ctx.Err(); caller) {
      return Fail(Wrapf(caller, "qel: run agent: {} (stderr: {})", caller, agentrun::Truncate(out.stderr_text, 512)));
    }
    return Fail(base::Errorf("qel: run timed out after {}ms (stderr: {})", timeout_ms,
                             agentrun::Truncate(out.stderr_text, 512)));
  }
  if (out.err) {
    // Killed because the caller gave up (the app closing, a stopped
    // command): not a crash of the agent's, and said so, with the
    // cancellation kept in the chain.
    if (auto caller = ctx.Err(); caller && caller.Is(base::ErrCanceled)) {
      return Fail(Wrapf(caller, "qel: run cancelled before the agent finished"));
    }
    if (auto info = out.err.As<platform::ExitInfo>()) {
      if (auto plain = PlainProcessEnd(info->code, info->signal, out.stderr_text))
        return Fail(Wrapf(out.err, "qel: {}", *plain));
      return Fail(Wrapf(out.err, "qel: agent process exited {}: {}", info->code,
                        agentrun::Truncate(TidyAgentFailure(out.stderr_text), 1024)));
    }
    return Fail(Wrapf(out.err, "qel: run agent: {} (stderr: {})", out.err, agentrun::Truncate(out.stderr_text, 512)));
  }
  auto env = agentrun::DecodeEnvelope(out.stdout_capture, out.stderr_text);
  if (!env) return Fail(Wrap(env.error(), "qel"));
  RunResult r;
  r.OK = env->OK;
  r.Result = env->Output;
  r.Error = env->Error;
  return r;
}

namespace {

template <typename V, typename R>
void visitRunResult(V& v, R& r) {
  v("ok", r.OK);
  v("result", base::AnyObject(r.Result), base::kOmitEmpty);
  v("error", r.Error, base::kOmitEmpty);
}

}  // namespace

BASE_JSON_RECORD(RunResult, visitRunResult)

base::OrderedJson RunResultJson(const RunResult& r) { return ToJson(r); }

}  // namespace qel
