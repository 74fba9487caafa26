// The "run" page: one run with its outcome; while it runs, its live output
// follows the run's event stream (run.js), or reloads every 2 seconds
// where scripts are off.
#include <string>

#include "qelconsole/core/runs/run_page_internal.h"
#include "qelconsole/core/view/failure_view.h"

namespace qelconsole {

// Renders one run's page from a prepared runPageData, writing into the builder from the shared
// head to the shared foot. The Running flag picks one of two bodies: a live block whose ids and
// data attributes give the page script its hooks, or a static report of the ended run. Nothing is
// fetched or changed here, and the returned status is the default one.
base::Status runPageView(html::Builder& b, const runPageData& d) {
  const runView& v = d.Run;
  headExtras extras;
  if (v.Running) {
    extras.scripts = {"/static/run.js"};
    extras.reloadWithoutScriptOnly = true;
  }
  layoutHead(b, d.meta, extras);
  b.elem("a", {{"class", "back"}, {"href", v.Back}}, "\u2190 " + v.BackText);
  b.open("h1");
  b.text("run #" + std::to_string(v.ID) + " ");
  b.elem("span", {{"class", "state " + v.State}, {"id", "run-state"}}, v.State);
  b.close("h1");
  b.elem("p", {{"class", "hint"}},
         v.Kind + " \u00b7 " + v.Refs + " \u00b7 started " + v.StartedAt + " \u00b7 " + v.Elapsed);
  if (v.Running) {
    // EventSeq goes out with the text it was captured with: a run with ID 7 and EventSeq 3 gives
    // data-run="7" and data-after="3".
    b.open("div", {{"id", "run-live"}, {"data-run", std::to_string(v.ID)}, {"data-after", std::to_string(v.EventSeq)}});
    b.open("p");
    b.text("Running \u2014 this page follows the run as it goes (and reloads every 2 seconds without scripts). ");
    if (!v.Progress.empty()) b.elem("strong", {{"id", "run-progress"}}, v.Progress);
    b.close("p");
    // Written even when Status is empty, only hidden, so the element with this id exists
    // throughout the live view.
    b.open("p", {{"class", "hint mono"}, {"id", "run-status"}, html::Attr::Flag("hidden", v.Status.empty())});
    b.text(v.Status);
    b.close("p");
    b.open("section", {{"id", "run-output"}, html::Attr::Flag("hidden", v.Live.empty())});
    b.elem("h2", "Live output");
    b.elem("pre", {{"class", "output"}, {"id", "run-tokens"}}, v.Live);
    b.close("section");
    b.close("div");
  } else {
    // These blocks are independent: outcomeOf copies a flow's members and output before checking
    // its error, so a failed run can show them all.
    if (!v.Live.empty()) {
      b.open("section");
      b.elem("h2", "Streamed output");
      b.elem("pre", {{"class", "output"}}, v.Live);
      b.close("section");
    }
    if (!v.ErrMsg.empty()) failureView(b, v.ErrMsg, "flash err", true);
    if (v.HasMembers) {
      b.open("section");
      b.elem("h2", "Members");
      b.open("table");
      b.open("thead").open("tr");
      for (const char* h : {"#", "Agent", "OK", "Error"}) b.elem("th", h);
      b.close("tr").close("thead");
      b.open("tbody");
      for (const auto& m : v.Members) {
        b.open("tr");
        b.elem("td", std::to_string(m.Order));
        b.elem("td", {{"class", "mono"}}, m.Ref);
        b.elem("td", {{"class", m.OK ? "ok" : "bad"}}, m.OK ? "\u2713" : "\u2717");
        b.open("td");
        // The cell is opened regardless, so a member without an error still fills all four
        // columns.
        if (!m.Error.empty()) failureView(b, m.Error, "member-error", false);
        b.close("td");
        b.close("tr");
      }
      b.close("tbody");
      b.close("table");
      b.close("section");
    }
    if (!v.OutputJSON.empty()) {
      b.open("section");
      b.elem("h2", "Output");
      b.elem("pre", {{"class", "output json"}}, v.OutputJSON);
      b.close("section");
    }
  }
  layoutFoot(b);
  return {};
}

}  // namespace qelconsole
