#include "qel/run/runner.h"

#include <sys/stat.h>

#include <chrono>

#include "agentrun/envelope.h"
#include "agentrun/inputs.h"
#include "agentrun/wrapper.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "convo/convo.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "qel/home/config.h"
#include "qel/run/tool_dispatcher.h"
#include "qel/run/python_env.h"
#include "qel/run/streaming.h"

namespace qel {

using base::Fail;
using base::Wrapf;

base::Json stepConfigOf(const std::map<std::string, std::string>& files) {
  base::Json step = base::Json::object();
  step["files"] = base::Json::object();
  for (const auto& [name, text] : files) step["files"][name] = text;
  return step;
}

base::Result<std::string> devWorkDir(const std::string& dir) {
  auto abs = base::AbsPath(dir);
  if (!abs) return Fail(Wrapf(abs.error(), "qel: resolve {}: {}", dir, abs.error()));
  auto home = Home();
  if (!home) return Fail(home.error());
  std::string key = base::ToLower(base::CleanPath(*abs));
  auto digest = base::Sha256(key);
  std::string name = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  std::string work = base::JoinPath(base::JoinPath(*home, "dev"), name);
  if (auto st = base::MkdirAll(work, 0700); !st) return Fail(Wrapf(st.error(), "qel: create {}: {}", work, st.error()));
  return work;
}

base::Result<std::map<std::string, std::string>> bindingsWithAttachments(
    const std::map<std::string, std::string>& vars, const std::map<std::string, std::string>& files) {
  if (files.empty()) return vars;
  auto out = vars;
  for (const auto& [name, path] : files) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      auto e = base::PathError("stat", path, errno);
      return Fail(Wrapf(e, "qel: attachment {}: {}", name, e));
    }
    if (st.st_size > kMaxAttachmentBytes)
      return Fail(base::Errorf("qel: attachment {} is {} bytes — the limit is {} (matching the hosted file size cap)",
                               name, static_cast<long long>(st.st_size), kMaxAttachmentBytes));
    // Read through the limit too: a file that grows after the size check
    // is still refused.
    auto data = base::ReadFileLimit(path, kMaxAttachmentBytes);
    if (!data) {
      if (data.error().Is(base::ErrTooLarge))
        return Fail(base::Errorf(
            "qel: attachment {} is over {} bytes — the limit is {} (matching the hosted file size cap)", name,
            kMaxAttachmentBytes, kMaxAttachmentBytes));
      return Fail(Wrapf(data.error(), "qel: read attachment {}: {}", name, data.error()));
    }
    out[name] = std::move(*data);
  }
  return out;
}

namespace {

// Removes the run folder on every way out of a run.
class RunDir {
 public:
  explicit RunDir(std::string path) : path_(std::move(path)) {}
  ~RunDir() { (void)base::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Status stageFile(const std::string& run_dir, const std::string& name, const std::string& text) {
  std::string target = base::JoinPath(run_dir, name);
  std::string parent = base::DirName(target);
  if (parent != base::CleanPath(run_dir)) {
    if (auto st = base::MkdirAll(parent, 0700); !st)
      return Fail(Wrapf(st.error(), "qel: stage {}: {}", name, st.error()));
  }
  if (auto st = base::WriteFile(target, text, 0600); !st)
    return Fail(Wrapf(st.error(), "qel: write {}: {}", name, st.error()));
  return {};
}

}  // namespace

base::Result<RunResult> executeLocal(const runDeps& deps, const base::Context& ctx, const std::string& work_dir,
                                     const std::map<std::string, std::string>& files, const std::string& entry,
                                     const RunOptions& opts) {
  auto python = ensureInterpreter(ctx, work_dir, files, opts);
  if (!python) return Fail(python.error());

  auto made = base::MakeTempDir(platform::TempDir(), "qel-run-");
  if (!made) return Fail(Wrapf(made.error(), "qel: alloc run dir: {}", made.error()));
  RunDir run_dir(*made);

  auto dispatcher = deps.tools ? deps.tools->start(ctx) : std::optional<mcpDispatcher>();
  if (!dispatcher) return Fail(Wrapf(dispatcher.error(), "qel: start local MCP dispatcher: {}", dispatcher.error()));
  struct StopDispatcher {
    std::optional<mcpDispatcher>& d;
    ~StopDispatcher() {
      if (d && d->stop) d->stop();
    }
  } stop_dispatcher{*dispatcher};

  for (const auto& [name, text] : files) {
    if (auto st = stageFile(run_dir.path(), name, text); !st) return Fail(st.error());
  }
  std::string wrapper = base::JoinPath(run_dir.path(), "wrapper.py");
  if (auto st = base::WriteFile(wrapper, agentrun::WrapperSource, 0600); !st)
    return Fail(Wrapf(st.error(), "qel: write wrapper: {}", st.error()));

  base::Json step = stepConfigOf(files);
  step["entry"] = entry;
  auto bindings = bindingsWithAttachments(opts.Vars, opts.Files);
  if (!bindings) return Fail(bindings.error());
  std::optional<base::Json> conversation;
  if (opts.History) conversation = convo::HistoryJson(*opts.History);
  auto input = agentrun::EncodeInputs(opts.Inputs ? &*opts.Inputs : nullptr, step, &*bindings,
                                      conversation ? &*conversation : nullptr);
  if (!input) return Fail(Wrapf(input.error(), "qel: encode inputs: {}", input.error()));

  long long timeout_ms = opts.TimeoutMs > 0 ? opts.TimeoutMs : kDefaultRunTimeoutMs;
  auto [run_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(timeout_ms));
  base::ScopedCancel release(cancel);

  platform::ProcessSpec spec;
  spec.program = *python;
  spec.args = {"-u", wrapper, base::JoinPath(run_dir.path(), entry)};
  spec.dir = run_dir.path();
  spec.stdin_data = std::move(*input);
  spec.env = runEnv(opts.Vars);
  if (*dispatcher) mergeEnv(spec.env, {"QEL_MCP_URL=" + (*dispatcher)->url, "QEL_MCP_TOKEN=" + (*dispatcher)->token});
  spec.ctx = run_ctx;

  eventSink sink(opts.OnEvent);
  auto out = runStreaming(std::move(spec), sink);

  if (run_ctx.DeadlinePassed()) {
    // A deadline of the caller's that comes before the run's own time-out
    // is the caller's, and is reported as such.
    if (auto caller = ctx.Err(); caller) {
      return Fail(Wrapf(caller, "qel: run agent: {} (stderr: {})", caller, agentrun::Truncate(out.stderr_text, 512)));
    }
    return Fail(base::Errorf("qel: run timed out after {}ms (stderr: {})", timeout_ms,
                             agentrun::Truncate(out.stderr_text, 512)));
  }
  if (out.err) {
    if (auto info = out.err.As<platform::ExitInfo>()) {
      return Fail(Wrapf(out.err, "qel: agent process exited {}: {}", info->code,
                        agentrun::Truncate(out.stderr_text, 1024)));
    }
    return Fail(Wrapf(out.err, "qel: run agent: {} (stderr: {})", out.err, agentrun::Truncate(out.stderr_text, 512)));
  }
  auto env = agentrun::DecodeEnvelope(out.stdout_capture, out.stderr_text);
  if (!env) return Fail(Wrapf(env.error(), "qel: {}", env.error()));
  RunResult r;
  r.OK = env->OK;
  r.Result = env->Output;
  r.Error = env->Error;
  return r;
}

base::OrderedJson RunResultJson(const RunResult& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["ok"] = r.OK;
  if (r.Result) j["result"] = base::OrderedJson::parse(r.Result->dump());
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

}  // namespace qel
