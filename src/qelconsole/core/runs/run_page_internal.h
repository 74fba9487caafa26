// The run page and the run event stream.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "html/html.h"
#include "qel/flow/flow.h"
#include "qelconsole/core/runs/runstore.h"
#include "qelconsole/core/view/render.h"

namespace qelconsole {

// What the run page shows of one run.
struct runView {
  int64_t ID = 0;
  std::string Kind;
  std::string Refs;  // joined by " → "
  std::string State;
  bool Running = false;
  std::string StartedAt;  // local, 15:04:05
  std::string Elapsed;    // "1m5s"
  std::string Progress;   // "member %d/%d — %s" for a running flow
  std::vector<qel::FlowMemberResult> Members;
  bool HasMembers = false;
  std::string OutputJSON;  // indented, keys sorted, HTML characters escaped
  std::string ErrMsg;
  std::string Live;  // the token text
  std::string Status;
  std::string Back;      // "/" or the Studio project's page
  std::string BackText;  // "console" or "Studio"
  int64_t EventSeq = 0;  // where the page's live view picks up the stream
};

struct runPageData {
  pageMeta meta;
  runView Run;
};

// A Studio test run: the chat key begins "studio:".
bool isStudioRun(const runRecord& r);
runView viewRun(const runRecord& r, base::SysTime now);
base::Status runPageView(html::Builder& b, const runPageData& d);

}  // namespace qelconsole
