// The run page while its run goes on: follows "/runs/{id}/events" from the
// event the page was rendered with, appends the streamed tokens, shows the
// latest status line, and reloads once the stream says "done" so the page
// shows the outcome. The status line also says when the console stops
// answering, and when this page is from an earlier launch of it.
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
  var con = window.orvelConsole;
  var ended = false, earlier = false;
  function say(text) {
    status.textContent = text;
    status.hidden = false;
    status.classList.add("lost");
  }
  // The console answers, but not this page: a restart gave it a new
  // address, and the run ended with the launch it ran in.
  function earlierLaunch() {
    if (earlier) return;
    earlier = ended = true;
    es.close();
    say(con.earlierText + " \u2014 reload it to see how to open the console again");
  }
  // Once the console answers this page again, a reload shows where the run
  // is; until then the status line says it is not answering.
  function recheck() {
    if (earlier) return;
    con.check().then(function (state) {
      if (state === "earlier") return earlierLaunch();
      if (state === "ok") return window.location.reload();
      say(con.lostText);
      setTimeout(recheck, 2000);
    });
  }
  es.onerror = function () {
    // The stream ended without "done": the console stopped, or the page
    // was open past the stream's limit.
    if (ended) return;
    ended = true;
    es.close();
    recheck();
  };
  document.addEventListener("orvel:console", function (e) {
    if (e.detail === "earlier") earlierLaunch();
  });
})();
