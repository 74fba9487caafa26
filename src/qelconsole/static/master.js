// The orvel-master page. While a turn runs: follows "/master/events" from
// the event the live bubble was rendered with, appends the streamed text
// (as text, never as markup), shows what runs on the status line, and
// reloads once the turn settles ("approval_required" or "done"). The
// thread fragment may be swapped in meanwhile: each event goes to the
// bubble present now, and only when that bubble does not hold it yet.
// The status line also says when the console stops answering, and when
// this page is from an earlier launch of it; the composer keeps what was
// typed until the thread shows it sent.
(function () {
  var con = window.orvelConsole;
  var earlier = false;
  var lastStatus = "";
  var es = null;
  // The status line as it was before the console stopped answering.
  var beforeLost = null;

  function status(b, text) {
    var s = b.querySelector(".live-status");
    if (s) s.textContent = text;
  }
  // The console answers, but not this page: a restart gave it a new
  // address, and the turn ended with the launch it ran in. The status line
  // (or, with no turn running, the note below the composer) says so; Send
  // is given back, and a send then leads to the page that says how to open
  // the console again and shows what was typed.
  function earlierLaunch() {
    if (earlier) return;
    earlier = true;
    if (es) es.close();
    var b = document.getElementById("master-live");
    if (b) {
      status(b, con.earlierText);
      var s = b.querySelector(".live-status");
      if (s) s.classList.add("lost");
      var t = b.querySelector(".typing");
      if (t) t.hidden = true;
    } else {
      var form = document.getElementById("master-composer");
      if (form) {
        var note = document.createElement("p");
        note.className = "flash err";
        note.id = "master-note";
        note.setAttribute("role", "alert");
        note.textContent = con.earlierNote;
        form.appendChild(note);
      }
    }
    var send = document.getElementById("master-send");
    if (send) send.disabled = false;
  }
  // Nothing answers: the status line says so until something does.
  function lost() {
    var b = document.getElementById("master-live");
    var s = b && b.querySelector(".live-status");
    if (earlier || !s) return;
    if (beforeLost === null) beforeLost = s.textContent;
    s.textContent = con.lostText;
    s.classList.add("lost");
  }
  function answers() {
    var b = document.getElementById("master-live");
    var s = b && b.querySelector(".live-status");
    if (earlier || !s || beforeLost === null) return;
    s.classList.remove("lost");
    s.textContent = lastStatus || beforeLost;
    beforeLost = null;
  }
  function said(state) {
    if (state === "earlier") earlierLaunch();
    else if (state === "lost") lost();
    else answers();
  }
  document.addEventListener("orvel:console", function (e) { said(e.detail); });
  document.addEventListener("htmx:beforeRequest", function (e) {
    if (earlier && e.target && e.target.id === "master-thread") e.preventDefault();
  });
  document.addEventListener("htmx:sendError", function (e) {
    if (e.target && e.target.id === "master-thread") lost();
  });
  document.addEventListener("htmx:responseError", function (e) {
    var xhr = e.detail && e.detail.xhr;
    if (e.target && e.target.id === "master-thread" && xhr) said(con.stateOf(xhr.status));
  });

  // The composer's text is kept (console.js) from the moment it is typed;
  // a send notes what it sent, and the page that follows drops the kept
  // text once its thread ends with that message (a refused send keeps it).
  var form = document.getElementById("master-composer");
  if (form) {
    var sentKey = "orvel-sent:master";
    var sent = null;
    try {
      sent = window.sessionStorage.getItem(sentKey);
      window.sessionStorage.removeItem(sentKey);
    } catch (e) {}
    if (sent !== null) {
      var mine = document.querySelectorAll("#master-thread .msg.user");
      var last = mine.length ? mine[mine.length - 1].textContent.trim() : null;
      if (last !== null && last === sent.trim()) window.orvelDraft.drop();
    }
    // The message is the composer's one field worth keeping.
    var message = form.querySelector('textarea[name="text"]');
    if (message) message.setAttribute("data-draft", "");
    window.orvelDraft.restore(form);
    window.orvelDraft.keep(form);
    form.addEventListener("submit", function (e) {
      var box = form.querySelector('textarea[name="text"]');
      if (!box || (e.submitter && e.submitter.id !== "master-send")) return;
      try { window.sessionStorage.setItem(sentKey, box.value); } catch (err) {}
    });
  }

  var first = document.getElementById("master-live");
  if (!first || !window.EventSource) return;
  var after = first.getAttribute("data-seq") || "0";
  es = new EventSource("/master/events?after=" + encodeURIComponent(after));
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
  // An event came, so the console answers: the line is the stream's again.
  function track(b, text) {
    lastStatus = text;
    beforeLost = null;
    var s = b.querySelector(".live-status");
    if (s) s.classList.remove("lost");
    status(b, text);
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
    if (b) track(b, "running " + (d.name || "a tool") + "\u2026");
  });
  es.addEventListener("log", function (e) {
    var d = data(e);
    if (!d) return;
    window.orvelMasterEvents.push(d);
    var b = bubbleFor(d);
    if (b && d.text) track(b, d.text);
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
  // The browser reports a broken connection as an "error" event and tries
  // again by itself; the console is asked what it is, for the status line.
  es.onerror = function () {
    con.check().then(said);
  };
})();
