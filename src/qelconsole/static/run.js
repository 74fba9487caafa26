// The run page while its run goes on: follows "/runs/{id}/events" from the
// event the page was rendered with, appends the streamed tokens, shows the
// latest status line, and reloads once the stream says "done" so the page
// shows the outcome.
(function () {
  var live = document.getElementById("run-live");
  if (!live || !window.EventSource) return;
  var id = live.getAttribute("data-run");
  var after = live.getAttribute("data-after") || "0";
  var tokens = document.getElementById("run-tokens");
  var output = document.getElementById("run-output");
  var status = document.getElementById("run-status");
  var es = new EventSource("/runs/" + encodeURIComponent(id) + "/events?after=" + encodeURIComponent(after));
  window.orvelRunEvents = [];
  function data(e) {
    try { return JSON.parse(e.data); } catch (err) { return null; }
  }
  es.addEventListener("token", function (e) {
    var d = data(e);
    if (!d) return;
    window.orvelRunEvents.push(d);
    tokens.textContent += d.text;
    output.hidden = false;
  });
  function line(e) {
    var d = data(e);
    if (!d) return;
    window.orvelRunEvents.push(d);
    if (!d.text.trim()) return;
    status.textContent = (d.ref ? d.ref + " \u2014 " : "") + d.text;
    status.hidden = false;
  }
  es.addEventListener("log", line);
  es.addEventListener("progress", line);
  es.addEventListener("done", function () {
    es.close();
    window.orvelRunDone = true;
    window.location.reload();
  });
  es.onerror = function () {
    // The stream ended without "done" (the console stopped, or the page
    // was open past the stream's limit): reload to see where the run is.
    es.close();
    setTimeout(function () { window.location.reload(); }, 2000);
  };
})();
