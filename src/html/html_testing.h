// Test helper: checks rendered documents with an HTML parser (Python's,
// through testdata/check_html.py). Included by tests only.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace html::testing {

struct CheckedDoc {
  std::string name;  // a file name for the document
  std::string html;
  bool fragment = false;
  std::vector<std::string> texts;                          // must be shown as text
  std::vector<std::pair<std::string, std::string>> attrs;  // must be some attribute's value
  std::vector<std::string> scripts;                        // the script addresses allowed
  base::Json json = base::Json::object();                  // id -> value of its JSON script
};

// Writes the documents into `dir` and runs the checker over them; returns
// its problem lines (empty when everything passed). A checker that cannot
// run is one problem line. Needs the test's ORVEL_SOURCE_DIR.
inline std::vector<std::string> CheckDocuments(const std::string& dir, const std::vector<CheckedDoc>& docs) {
  base::Json manifest = base::Json::array();
  for (const auto& d : docs) {
    std::string path = base::JoinPath(dir, d.name);
    if (!base::WriteFile(path, d.html, 0600)) return {"cannot write " + path};
    base::Json attrs = base::Json::array();
    for (const auto& [k, v] : d.attrs) attrs.push_back({k, v});
    manifest.push_back({{"file", path},
                        {"fragment", d.fragment},
                        {"texts", d.texts},
                        {"attrs", attrs},
                        {"scripts", d.scripts},
                        {"json", d.json}});
  }
  std::string manifest_path = base::JoinPath(dir, "manifest.json");
  if (!base::WriteFile(manifest_path, base::Marshal(manifest), 0600)) return {"cannot write the manifest"};
  std::string cmd =
      "/usr/bin/python3 " ORVEL_SOURCE_DIR "/src/html/testdata/check_html.py '" + manifest_path + "' 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"cannot run the checker"};
  std::vector<std::string> out;
  std::string line;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      out.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) out.push_back(line);
  int status = ::pclose(p);
  if (status != 0) out.push_back("checker exited with status " + std::to_string(status));
  return out;
}

}  // namespace html::testing
