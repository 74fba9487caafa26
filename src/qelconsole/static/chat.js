// The chat page: follows each running turn's event stream into its
// streaming box (text only, never markup), rewires the boxes after every
// swap of the thread fragment, and records dictation from the microphone.
(function () {
  var streams = {};
  window.orvelChatEvents = [];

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
    es.onerror = end;
  }

  document.addEventListener("DOMContentLoaded", wire);
  document.addEventListener("htmx:afterSwap", wire);
  document.addEventListener("htmx:load", wire);
  if (document.readyState !== "loading") wire();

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
