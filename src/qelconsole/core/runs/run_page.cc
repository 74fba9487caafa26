// GET "/runs/{id}" and GET "/runs/{id}/events".
#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "base/strconv.h"
#include "base/text.h"
#include "httpclient/url.h"
#include "qelconsole/core/runs/run_page_internal.h"
#include "qelconsole/core/runs/run_routes.h"
#include "qelconsole/core/sse.h"

namespace qelconsole {

namespace {

// A base-10 signed 64-bit integer, the whole text.
bool parseID(std::string_view s, int64_t& out) {
  auto parsed = base::Atoi(s);
  if (parsed.err != base::NumError::None) return false;
  out = parsed.value;
  return true;
}

}  // namespace

bool isStudioRun(const runRecord& r) { return r.ChatKey.starts_with("studio:"); }

runView viewRun(const runRecord& r, base::SysTime now) {
  runView v;
  v.ID = r.ID;
  v.Kind = r.Kind;
  v.Refs = base::Join(r.Refs, " \u2192 ");
  v.State = r.State;
  v.Running = r.State == "running";
  v.StartedAt = base::FormatLocal(r.StartedAt, "%H:%M:%S");
  auto end = v.Running ? now : r.EndedAt;
  auto secs = std::chrono::round<std::chrono::seconds>(end - r.StartedAt);
  if (secs.count() < 0) secs = std::chrono::seconds(0);
  v.Elapsed = base::FormatDuration(secs);
  if (v.Running && r.Kind == "flow" && r.MemberTotal > 0) {
    v.Progress = fmt::format("member {}/{} \u2014 {}", r.MemberOrder, r.MemberTotal, r.MemberRef);
  }
  v.Members = r.Members;
  v.HasMembers = !r.Members.empty();
  if (r.Output && r.Output->is_object()) v.OutputJSON = base::MarshalNoEscape(*r.Output, 2);
  v.ErrMsg = r.ErrMsg;
  v.Live = r.TokenText;
  v.Status = r.Status;
  v.EventSeq = r.EventSeq;
  if (isStudioRun(r)) {
    v.Back = "/studio/" + httpclient::PathEscape(r.ChatKey.substr(7));
    v.BackText = "Studio";
  } else {
    // False positive of GCC 12 at -O3: it takes this one-byte assignment for an overflowing, overlapping copy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    v.Back = "/";
#pragma GCC diagnostic pop
    v.BackText = "console";
  }
  return v;
}

void core::runPage(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  int64_t id = 0;
  if (!parseID(r.PathValue("id"), id)) return httpserver::NotFound(w);
  auto rec = rt->store->get(id);
  if (!rec) return httpserver::NotFound(w);
  runPageData d;
  d.Run = viewRun(*rec, std::chrono::system_clock::now());
  startPage(d, pageTitle(fmt::format("run #{}", id)), "library");
  d.meta.AutoRefresh = d.Run.Running;
  render(w, 200, "run", [&](html::Builder& b) { return runPageView(b, d); });
}

void core::runEvents(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  int64_t id = 0;
  if (!parseID(r.PathValue("id"), id)) return httpserver::NotFound(w);
  int64_t after = 0;
  if (!parseID(r.Query().Get("after"), after)) after = 0;
  // The stream holds the run's feed: it reads under the run's own lock,
  // never the store's.
  std::shared_ptr<const runFeed> feed = rt->store->follow(id);
  if (!feed) return httpserver::NotFound(w);
  sseStream s(w, r, rt->sseTiming);
  if (!s.begin()) return;
  // The run's feed wakes the stream at each change, so an event goes out
  // at once (and no other run's event wakes it); the frames are the
  // feed's, made once for every stream of the run.
  auto runFrames = [feed](int64_t cursor) {
    sseBatch out;
    runFeed::Frames got = feed->framesSince(cursor);
    out.cursor = got.cursor;
    if (!got.found) return out;  // evicted: done
    out.wire = std::move(got.wire);
    out.more = got.state == "running";
    return out;
  };
  s.pump(runFrames, after, [feed](std::function<void()> wake) -> std::function<void()> {
    uint64_t id = feed->subscribe(std::move(wake));
    return [feed, id] { feed->unsubscribe(id); };
  });
}

}  // namespace qelconsole
