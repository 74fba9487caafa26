// An agent that calls MCP tools through its run's dispatcher, run by the
// orvel binary. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"
#include "testsupport/files_testing.h"

namespace qel::testing {

// Its input: {"servers": {"name": "label", ...}}; its result: its
// environment, its input, and the reply of each call under its name. With
// "strict" true in its input a call that does not succeed raises its
// error, as an agent that needs its tool does.
inline constexpr std::string_view kAgent = R"PY(import json, os, urllib.request

def call(server):
    body = json.dumps({"server": server, "toolset": "fs", "tool_name": "read", "params": {"path": "a.txt"}})
    req = urllib.request.Request(os.environ["QEL_MCP_URL"] + "/v1/tools/call", data=body.encode(),
                                 headers={"Authorization": "Bearer " + os.environ["QEL_MCP_TOKEN"]})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=60) as r:
        return json.loads(r.read())

def run(inputs):
    out = {"env": dict(os.environ), "inputs": inputs}
    if "QEL_MCP_URL" in os.environ:
        for name, server in inputs["previous_output"].get("servers", {}).items():
            out[name] = call(server)
            if inputs["previous_output"].get("strict") and not out[name].get("success"):
                raise RuntimeError(out[name].get("error"))
    return out
)PY";

struct RunOutput {
  std::string out;    // standard output
  std::string err;    // standard error
  std::string error;  // how the process ended, when not with status 0
};

inline RunOutput orvelRun(const std::string& folder, const std::string& cwd, std::string_view input) {
  platform::ProcessSpec spec;
  spec.program = std::string(ORVEL_BINARY_DIR) + "/src/cmd/qel/orvel";
  spec.args = {"run", "--quiet", folder, "--skip-deps", "--in", "-"};
  spec.dir = cwd;
  for (const auto& e : platform::CurrentEnviron())
    if (!base::HasPrefix(e, "PATH=")) spec.env.push_back(e);
  spec.env.push_back("PATH=/usr/bin:/bin");
  spec.env.push_back("PYTHONDONTWRITEBYTECODE=1");
  spec.stdin_data = std::string(input);
  spec.no_threads = true;
  auto p = platform::Process::Start(spec);
  if (!p) return {"", "", p.error().message()};
  RunOutput r;
  (*p)->ReadOutputs([&](int fd, std::string_view bytes) { (fd == (*p)->stdout_fd() ? r.out : r.err).append(bytes); });
  if (auto st = (*p)->Wait(); !st) r.error = st.error().message();
  return r;
}

// Writes the agent's folder in `parent` and returns its path.
inline std::string writeAgentFolder(const std::string& parent) {
  std::string dir = base::JoinPath(parent, "caller");
  EXPECT_TRUE(base::MkdirAll(dir, 0700).has_value());
  EXPECT_TRUE(base::WriteFile(base::JoinPath(dir, "agent.yaml"),
                              "name: \"caller\"\ndescription: \"Calls tools\"\nversion: \"0.1.0\"\n", 0600)
                  .has_value());
  EXPECT_TRUE(base::WriteFile(base::JoinPath(dir, "main.py"), kAgent, 0600).has_value());
  return dir;
}

}  // namespace qel::testing
