// The orvel-master page while a turn runs: follows "/master/events" from
// the event the live bubble was rendered with, appends the streamed text
// (as text, never as markup), shows what runs on the status line, and
// reloads once the turn settles ("approval_required" or "done"). The
// thread fragment may be swapped in meanwhile: each event goes to the
// bubble present now, and only when that bubble does not hold it yet.
(function () {
  var first = document.getElementById("master-live");
  if (!first || !window.EventSource) return;
  var after = first.getAttribute("data-seq") || "0";
  var es = new EventSource("/master/events?after=" + encodeURIComponent(after));
  window.orvelMasterEvents = [];
  function data(e) {
    try { return JSON.parse(e.data); } catch (err) { return null; }
  }
  // The live bubble, when it has not yet seen event d.
  function bubbleFor(d) {
    var b = document.getElementById("master-live");
    if (!b) return null;
    var at = parseInt(b.getAttribute("data-seq") || "0", 10);
    if (!(d.seq > at)) return null;
    b.setAttribute("data-seq", String(d.seq));
    return b;
  }
  var lastStatus = "";
  function status(b, text) {
    lastStatus = text;
    var s = b.querySelector(".live-status");
    if (s) s.textContent = text;
  }
  // A swapped-in thread keeps the status line that the stream last set.
  document.body.addEventListener("htmx:afterSwap", function () {
    var b = document.getElementById("master-live");
    if (b && lastStatus) status(b, lastStatus);
  });
  es.addEventListener("token", function (e) {
    var d = data(e);
    if (!d) return;
    window.orvelMasterEvents.push(d);
    var b = bubbleFor(d);
    if (!b) return;
    var t = b.querySelector(".live-text");
    if (t) t.textContent += d.text || "";
  });
  es.addEventListener("tool_call", function (e) {
    var d = data(e);
    if (!d) return;
    window.orvelMasterEvents.push(d);
    var b = bubbleFor(d);
    if (b) status(b, "running " + (d.name || "a tool") + "\u2026");
  });
  es.addEventListener("log", function (e) {
    var d = data(e);
    if (!d) return;
    window.orvelMasterEvents.push(d);
    var b = bubbleFor(d);
    if (b && d.text) status(b, d.text);
  });
  ["state", "tool_result"].forEach(function (kind) {
    es.addEventListener(kind, function (e) {
      var d = data(e);
      if (!d) return;
      window.orvelMasterEvents.push(d);
      bubbleFor(d);
    });
  });
  function settle() {
    es.close();
    window.orvelMasterDone = true;
    window.location.reload();
  }
  es.addEventListener("approval_required", settle);
  es.addEventListener("done", settle);
  // An "error" event (also what the browser reports for a broken
  // connection) changes nothing.
})();
