// The chat page: follows each running turn's event stream into its
// streaming box (text only, never markup), rewires the boxes after every
// swap of the thread fragment, says so when the console stops answering
// and when this page is from an earlier launch of it, keeps Send off while
// a run of this chat goes on, sends the composer without leaving the page
// so that a refused send keeps what was typed (and keeps it across a
// reload), and records dictation from the microphone.
(function () {
  var streams = {};
  window.orvelChatEvents = [];
  var con = window.orvelConsole;
  var kLost = con.lostText;

  // Every running turn's status line says the console is not answering;
  // the next thread fragment that arrives (the poll goes on) or a stream
  // that opens again puts the run's own status back.
  function lost() {
    if (earlier) return;
    var lines = document.querySelectorAll("[data-stream-status]");
    for (var i = 0; i < lines.length; i++) {
      lines[i].textContent = kLost;
      lines[i].classList.add("lost");
    }
  }
  // The console answers, but not this page: a restart gave it a new
  // address. Its runs ended with the launch they ran in, so every running
  // turn's status line says so, the streams stop, Send is given back and
  // the note beside it says where the way back is; the composer keeps what
  // was typed.
  var earlier = false;
  function earlierLaunch() {
    if (earlier) return;
    earlier = true;
    for (var run in streams) streams[run].close();
    streams = {};
    var lines = document.querySelectorAll("[data-stream-status]");
    for (var i = 0; i < lines.length; i++) {
      lines[i].textContent = con.earlierText;
      lines[i].classList.add("lost");
    }
    var typing = document.querySelectorAll("#thread .typing");
    for (var j = 0; j < typing.length; j++) typing[j].hidden = true;
    sending = false;
    say(con.earlierNote);
    sendState();
  }
  function said(state) {
    if (state === "earlier") earlierLaunch();
    else if (state === "lost") lost();
  }
  // A stream that ended without "done": lost when the console does not
  // answer either (a stream cut at its time limit is not).
  function checkConsole() {
    con.check().then(said);
  }
  document.addEventListener("orvel:console", function (e) { said(e.detail); });
  document.addEventListener("htmx:sendError", function (e) {
    if (e.target && e.target.id === "thread") lost();
  });
  // The thread's poll stops: nothing of this launch answers it now.
  document.addEventListener("htmx:beforeRequest", function (e) {
    if (earlier && e.target && e.target.id === "thread") e.preventDefault();
  });
  document.addEventListener("htmx:responseError", function (e) {
    var xhr = e.detail && e.detail.xhr;
    if (e.target && e.target.id === "thread" && xhr) said(con.stateOf(xhr.status));
  });
  // The note beside Send ("" hides it).
  function say(text) {
    var note = document.getElementById("composerError");
    if (!note) return;
    note.textContent = text;
    note.hidden = !text;
  }

  function data(e) {
    try { return JSON.parse(e.data); } catch (err) { return null; }
  }

  function wire() {
    var boxes = document.querySelectorAll("[data-stream-run]");
    for (var i = 0; i < boxes.length; i++) {
      var box = boxes[i];
      if (box.getAttribute("data-wired")) continue;
      box.setAttribute("data-wired", "1");
      var run = box.getAttribute("data-stream-run");
      var after = box.getAttribute("data-stream-seq") || "0";
      if (streams[run]) { streams[run].close(); delete streams[run]; }
      if (!window.EventSource) continue;
      follow(run, after);
    }
  }

  function follow(run, after) {
    var es = new EventSource("/runs/" + encodeURIComponent(run) + "/events?after=" + encodeURIComponent(after));
    streams[run] = es;
    function box() { return document.querySelector('[data-stream-run="' + run + '"]'); }
    function status() { return document.querySelector('[data-stream-status="' + run + '"]'); }
    es.addEventListener("token", function (e) {
      var d = data(e);
      if (!d) return;
      window.orvelChatEvents.push(d);
      var b = box();
      if (b) {
        b.textContent += d.text;
        b.setAttribute("data-stream-seq", String(d.seq));
      }
    });
    function line(e) {
      var d = data(e);
      if (!d) return;
      window.orvelChatEvents.push(d);
      var b = box();
      if (b) b.setAttribute("data-stream-seq", String(d.seq));
      if (!d.text) return;
      var s = status();
      if (s) s.textContent = d.ref ? d.ref + " \u2014 " + d.text : d.text;
    }
    es.addEventListener("log", line);
    es.addEventListener("progress", line);
    function end() {
      es.close();
      if (streams[run] === es) delete streams[run];
    }
    es.addEventListener("done", end);
    es.onerror = function () {
      end();
      checkConsole();
    };
  }

  // Send: off while a turn of this chat runs, on again once none does.
  var sending = false;
  function running() { return !!document.querySelector("#thread [data-stream-run]"); }
  function sendState() {
    var btn = document.getElementById("sendBtn");
    if (!btn || sending) return;
    var busy = running() && !earlier;
    btn.disabled = busy;
    btn.textContent = busy ? "Running\u2026" : "Send";
    if (busy) btn.title = "A run of this chat is going; Send comes back when it ends.";
    else btn.removeAttribute("title");
  }

  function refresh() {
    if (!earlier) wire();
    sendState();
  }
  document.addEventListener("DOMContentLoaded", refresh);
  document.addEventListener("htmx:afterSwap", refresh);
  document.addEventListener("htmx:load", refresh);
  if (document.readyState !== "loading") refresh();

  // The composer is sent from the page: a send the console refuses leaves
  // the message, the other fields and the attachments as they were, with
  // the reason beside Send. An accepted send goes where the form would
  // have gone (the chat page, with the new turn).
  function composer() {
    var form = document.getElementById("composer");
    if (!form) return;
    window.orvelDraft.restore(form);
    window.orvelDraft.keep(form);
    if (!window.fetch || !window.FormData || !window.orvelPostForm) return;
    function refused(text) {
      sending = false;
      say(text);
      sendState();
    }
    form.addEventListener("submit", function (e) {
      if (e.defaultPrevented) return;
      e.preventDefault();
      if (sending || (running() && !earlier)) return;
      var btn = document.getElementById("sendBtn");
      sending = true;
      say("");
      if (btn) {
        btn.disabled = true;
        btn.textContent = "Sending\u2026";
      }
      var was = window.orvelDraft.taken(form);
      window.orvelPostForm(form).then(function (a) {
        var r = a.response;
        if (a.refusal) {
          refused(a.refusal);
          // The turn that holds the agent may be one this page has not
          // shown yet: the thread comes again, and Send follows it.
          var path = form.getAttribute("data-thread-path");
          if (path && window.htmx) window.htmx.ajax("GET", path, { target: "#thread", swap: "outerHTML" });
          return;
        }
        if (con.stateOf(r.status) === "earlier") {
          sending = false;
          earlier = false;
          earlierLaunch();
          return;
        }
        if (!r.ok) {
          return r.text().then(function (t) { refused(t.trim() || "the console refused the message (" + r.status + ")"); });
        }
        window.orvelDraft.drop(form, was);
        window.location.assign(r.url);
      }, function () {
        refused(kLost + " \u2014 the message was not sent");
      });
    });
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", composer); else composer();

  // Dictation.
  function setup() {
    var btn = document.getElementById("micBtn");
    var note = document.getElementById("micNote");
    if (!btn) return;
    function say(t) { note.textContent = t; note.hidden = !t; }
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia || !window.MediaRecorder) {
      btn.disabled = true;
      btn.title = "Microphone not available in this window.";
      return;
    }
    var rec = null, chunks = [], stream = null;
    btn.addEventListener("click", function () {
      if (rec) { rec.stop(); return; }
      navigator.mediaDevices.getUserMedia({ audio: true }).then(function (s) {
        stream = s;
        chunks = [];
        rec = new MediaRecorder(s);
        rec.ondataavailable = function (e) { if (e.data && e.data.size) chunks.push(e.data); };
        rec.onstop = function () {
          stream.getTracks().forEach(function (t) { t.stop(); });
          btn.classList.remove("recording");
          var type = rec.mimeType || "audio/webm";
          rec = null;
          finish(new Blob(chunks, { type: type }), type);
        };
        rec.start();
        btn.classList.add("recording");
        say("\u25cf recording\u2026 click the mic again to stop.");
      }, function () {
        say("Microphone permission denied \u2014 voice input needs mic access.");
      });
    });
    function ext(type) {
      if (type.indexOf("ogg") >= 0) return "ogg";
      if (type.indexOf("mp4") >= 0) return "m4a";
      return "webm";
    }
    function finish(blob, type) {
      var stamp = Date.now();
      var sink = document.querySelector("[data-recording-sink]");
      if (sink && window.DataTransfer) {
        var dt = new DataTransfer();
        dt.items.add(new File([blob], "recording-" + stamp + "." + ext(type), { type: type }));
        sink.files = dt.files;
        say("recording attached \u2014 press Send.");
        return;
      }
      var fd = new FormData();
      fd.append("audio", blob, "voice-" + stamp + "." + ext(type));
      say("transcribing\u2026");
      fetch("/voice/transcribe", { method: "POST", body: fd }).then(function (r) {
        return r.json().then(function (j) { return { ok: r.ok, body: j }; });
      }).then(function (res) {
        if (!res.ok) { say((res.body && res.body.error) || "transcription failed"); return; }
        var text = (res.body && res.body.text) || "";
        if (!text.trim()) { say("no speech detected \u2014 try again"); return; }
        var box = document.querySelector('textarea[name="prompt"]') || document.querySelector('[name^="in_"]');
        if (box) {
          box.value = box.value ? box.value + " " + text : text;
          // Kept like typed text.
          box.dispatchEvent(new Event("input", { bubbles: true }));
          box.focus();
        }
        say("");
      }, function () {
        say("transcription failed \u2014 check your voice-to-text endpoint in the Vault");
      });
    }
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", setup); else setup();
})();
