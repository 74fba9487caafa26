// A scripted set of installed agents for the flow tests: each agent has
// media and a behaviour, runs go through a fake Run, conversions through a
// fake executor, and everything a caller sees (member callbacks, events,
// runs, conversions) lands in one log in the order it happened.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "qel/flow/flow.h"

namespace qel::flowtest {

// A behaviour gets the member's options and the number of this agent's
// run (from 1).
using Behaviour = std::function<base::Result<RunResult>(const RunOptions& opts, int call)>;

// The input with `step` appended to its "trail" list: how agents and converters
// mark that data passed through them.
inline base::Json withTrail(const base::Json& input, const std::string& step) {
  base::Json out = input.is_object() ? input : base::Json::object();
  if (!out.contains("trail")) out["trail"] = base::Json::array();
  out["trail"].push_back(step);
  return out;
}

inline RunResult okResult(base::Json result) { return RunResult{true, std::move(result), ""}; }

struct FakeAgent {
  std::string in, out;  // modalities; both empty means no manifest
  Behaviour behave;     // empty: hand on the trail with the agent's name added
  bool sharedUnacknowledged = false;
};

struct RunCall {
  std::string ref;  // as passed to Run
  base::Json inputs;
  std::map<std::string, std::string> files;
  bool history = false;
};

class FakeExecutor : public converterExecutor {
 public:
  FakeExecutor(std::vector<std::string>& log, std::map<std::string, std::string>& failures)
      : log_(log), failures_(failures) {}
  base::Result<base::Json> convert(const base::Context& ctx, const converters::Converter& c, const base::Json& outputs,
                                   const std::map<std::string, std::string>& env) const override {
    log_.push_back("convert " + c.ID + (env.contains("K") ? " K=" + env.at("K") : ""));
    if (auto err = ctx.Err(); err) return base::Fail(err);
    if (auto it = failures_.find(c.ID); it != failures_.end()) return base::Fail(base::Errorf("{}", it->second));
    return withTrail(outputs, "~" + c.ID);
  }

 private:
  std::vector<std::string>& log_;
  std::map<std::string, std::string>& failures_;
};

class World {
 public:
  std::map<std::string, FakeAgent> agents;
  std::map<std::string, std::string> converterFailures;  // converter ID to error text
  std::vector<std::string> log;
  std::vector<RunCall> runs;
  std::vector<std::string> resolved;
  std::map<std::string, int> calls;

  void add(const std::string& ref, std::string in = "", std::string out = "", Behaviour b = {}) {
    agents[ref] = FakeAgent{std::move(in), std::move(out), std::move(b)};
  }

  flowDeps deps() {
    flowDeps d;
    d.run = [this](const base::Context& ctx, const std::string& ref, const RunOptions& opts) {
      return fakeRun(ctx, ref, opts);
    };
    d.resolve = [this](std::string_view ref) { return fakeResolve(ref); };
    d.executor = std::make_shared<FakeExecutor>(log, converterFailures);
    return d;
  }

  // Options whose events go to the log.
  RunOptions options() {
    RunOptions o;
    o.OnEvent = [this](const Event& e) {
      std::string line = "event " + e.MemberRef + "#" + std::to_string(e.MemberOrder) + " " + e.Kind;
      if (!e.Stage.empty()) line += " " + e.Stage;
      if (!e.Text.empty()) line += " " + e.Text;
      if (e.Kind == "progress") line += " " + std::to_string(e.Pct);
      log.push_back(line);
    };
    return o;
  }

  FlowMemberFunc callback() {
    return [this](int order, int total, const std::string& ref) {
      log.push_back("member " + std::to_string(order) + "/" + std::to_string(total) + " " + ref);
    };
  }

  FlowOutcome run(const std::vector<std::string>& refs, const RunOptions& opts, const base::Context& ctx) {
    return runFlowWith(deps(), ctx, refs, opts, callback());
  }
  FlowOutcome run(const std::vector<std::string>& refs, const RunOptions& opts) {
    return run(refs, opts, base::Context::Background());
  }
  FlowOutcome run(const std::vector<std::string>& refs) { return run(refs, options()); }

  // The log without event lines.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& l : log)
      if (!base::HasPrefix(l, "event ")) out.push_back(l);
    return out;
  }

 private:
  base::Result<RunResult> fakeRun(const base::Context& ctx, const std::string& ref, const RunOptions& opts) {
    std::string key = base::TrimSpace(ref);
    log.push_back("run " + key);
    runs.push_back({ref, opts.Inputs.value_or(base::Json()), opts.Files, opts.History != nullptr});
    if (auto err = ctx.Err(); err) return base::Fail(base::Wrap(err, "qel: run agent"));
    auto it = agents.find(key);
    if (it == agents.end()) return base::Fail(base::Errorf("no agent {}", key));
    if (opts.OnEvent) {
      Event e;
      e.Kind = "token";
      e.Text = key;
      opts.OnEvent(e);
    }
    int call = ++calls[key];
    if (it->second.behave) return it->second.behave(opts, call);
    return okResult(withTrail(opts.Inputs.value_or(base::Json::object()), key));
  }

  base::Result<InstalledAgent> fakeResolve(std::string_view ref) {
    std::string key(ref);
    resolved.push_back(key);
    auto it = agents.find(key);
    if (it == agents.end()) return base::Fail(base::Errorf("qel: no installed agent matches {}.", base::Quote(key)));
    InstalledAgent a;
    a.Manifest.AgentID = key;
    a.Manifest.Ref = key;
    if (it->second.sharedUnacknowledged) a.Manifest.Source = "shared";
    a.Dir = "/nonexistent/" + key;
    if (!it->second.in.empty() || !it->second.out.empty()) {
      manifest::Manifest m;
      m.Inputs.Media.Modality = it->second.in;
      m.Outputs.Media.Modality = it->second.out;
      a.Spec = m;
    }
    return a;
  }
};

// The rows as "order ref ok" lines.
inline std::vector<std::string> rows(const FlowResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.Members) out.push_back(std::to_string(m.Order) + " " + m.Ref + (m.OK ? " ok" : " failed"));
  return out;
}
using Lines = std::vector<std::string>;

// The result's JSON without its rows.
inline std::string summary(const FlowResult& r) {
  auto j = FlowResultJson(r);
  j.erase("members");
  return base::Marshal(j);
}

// Behaviours.
inline Behaviour reportsFailure(std::string text) {
  return [text](const RunOptions&, int) {
    return base::Result<RunResult>(RunResult{false, base::Json{{"why", text}}, text});
  };
}
inline Behaviour runError(std::string text) {
  return [text](const RunOptions&, int) -> base::Result<RunResult> { return base::Fail(base::Errorf("{}", text)); };
}
inline Behaviour terminates(std::string self, std::string reason) {
  return [self, reason](const RunOptions& o, int) {
    auto out = withTrail(o.Inputs.value_or(base::Json::object()), self);
    out["control"] = {{"terminate", true}, {"reason", reason}};
    return base::Result<RunResult>(okResult(out));
  };
}
// Behaves as `then` on the run numbered `on`, else hands on the trail.
inline Behaviour onCall(std::string self, int on, Behaviour then) {
  return [self, on, then](const RunOptions& o, int call) -> base::Result<RunResult> {
    if (call == on) return then(o, call);
    return okResult(withTrail(o.Inputs.value_or(base::Json::object()), self));
  };
}

inline base::Json trail(std::vector<std::string> steps) {
  base::Json t = base::Json::array();
  for (auto& s : steps) t.push_back(s);
  return base::Json{{"trail", t}};
}

}  // namespace qel::flowtest
