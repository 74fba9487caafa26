// What the console says of this page. "ok": it answers. "earlier": it
// answers but refuses this page, which is from an earlier launch (every
// launch opens under an address and a cookie of its own, so a page left
// open across a restart is none of the new launch's). "lost": nothing
// answers.
window.orvelConsole = {
  lostText: "connection to the console lost",
  earlierText: "the console was restarted \u2014 this page is from an earlier launch",
  // Said beside a composer once its page is from an earlier launch.
  earlierNote: "the console was restarted \u2014 this page is from an earlier launch, so nothing can be sent from " +
    "it. What you typed stays here to copy; reload the page to see how to open the console again.",
  // The state that an answer of the console with this status tells.
  stateOf: function (status) {
    return status === 401 || status === 403 ? "earlier" : "ok";
  },
  check: function () {
    return fetch("/ping", { cache: "no-store" }).then(function (r) {
      return window.orvelConsole.stateOf(r.status);
    }, function () {
      return "lost";
    });
  },
};

// The heartbeat: an open console page keeps the app's activity stamp fresh
// (the browser-mode app stops after 90 seconds without a request). What
// it hears is told to the page's scripts as the event "orvel:console"
// (detail: the state) each time it changes.
(function () {
  var last = "ok";
  function beat() {
    window.orvelConsole.check().then(function (state) {
      if (state === last) return;
      last = state;
      document.dispatchEvent(new CustomEvent("orvel:console", { detail: state }));
    });
  }
  setInterval(beat, 5000);
})();

// Drafts: what is typed into a form's fields marked data-draft is kept in
// this tab's session storage under the page's address, so that a reload
// or a refused send loses nothing, and the page that a restart leaves
// under this address (restarted.js) shows it to copy. Fields of secrets are
// never marked; the storage is this tab's alone and ends with it.
window.orvelDraft = (function () {
  var q = new URLSearchParams(window.location.search);
  q.delete("flash");
  q.delete("flasherr");
  var rest = q.toString();
  var key = "orvel-draft:" + window.location.pathname + (rest ? "?" + rest : "");
  var kLimit = 1 << 20;
  function fields(form) { return form.querySelectorAll("[data-draft]"); }
  function read() {
    try { return JSON.parse(window.sessionStorage.getItem(key) || "null"); } catch (e) { return null; }
  }
  // The fields' values worth keeping, as the stored text (null: none).
  function taken(form) {
    var kept = {}, any = false, list = fields(form);
    for (var i = 0; i < list.length; i++) {
      if (!list[i].value) continue;
      kept[list[i].name] = list[i].value;
      any = true;
    }
    return any ? JSON.stringify(kept) : null;
  }
  // What a send that was taken carried: not kept again while the fields
  // still hold just that.
  var sent = null;
  function save(form) {
    try {
      var now = taken(form);
      if (now === null || now === sent) window.sessionStorage.removeItem(key);
      else {
        var text = JSON.stringify({ title: document.title, fields: JSON.parse(now) });
        if (text.length <= kLimit) window.sessionStorage.setItem(key, text);
      }
    } catch (e) {}
  }
  return {
    // Keeps what is typed into `form`: what it holds already (typed before
    // the page's scripts ran, which no event told), each change as it is
    // made, and what it holds as the page goes.
    keep: function (form) {
      save(form);
      form.addEventListener("input", function () { save(form); });
      form.addEventListener("change", function () { save(form); });
      window.addEventListener("pagehide", function () { save(form); });
    },
    // Puts the kept text back into the fields of `form` that are empty.
    restore: function (form) {
      var d = read();
      if (!d || !d.fields) return;
      var list = fields(form);
      for (var i = 0; i < list.length; i++) {
        var v = d.fields[list[i].name];
        if (typeof v === "string" && !list[i].value) list[i].value = v;
      }
    },
    // What `form` holds now, to give to drop once it has been sent.
    taken: taken,
    // Forgets what is kept. Given `form` and what a send took from it
    // (taken), that is not kept again, while what was typed into it since
    // the send, or is typed from now on, is.
    drop: function (form, was) {
      if (form) {
        sent = was;
        save(form);
        return;
      }
      try { window.sessionStorage.removeItem(key); } catch (e) {}
    },
  };
})();

// Sends a form from the page. The answer comes with the reason of a
// refusal, which the console's redirect carries in "flasherr" ("" when it
// carries none).
window.orvelPostForm = function (form) {
  return fetch(form.action, { method: "POST", body: new FormData(form), credentials: "same-origin" }).then(function (r) {
    return { response: r, refusal: new URL(r.url, window.location.href).searchParams.get("flasherr") || "" };
  });
};

// Forms marked data-confirm ask before they are sent.
document.addEventListener("submit", function (e) {
  var f = e.target;
  var q = f && f.getAttribute && f.getAttribute("data-confirm");
  if (q && !window.confirm(q)) e.preventDefault();
}, true);

// A form marked data-busy says, once sent, that its work is under way: its
// button takes the form's words ("Getting…") and waits for the answer.
document.addEventListener("submit", function (e) {
  var f = e.target;
  var words = f && f.getAttribute && f.getAttribute("data-busy");
  if (!words || e.defaultPrevented) return;
  var b = e.submitter || f.querySelector('button[type="submit"]');
  if (!b) return;
  b.setAttribute("data-idle", b.textContent);
  b.textContent = words;
  b.setAttribute("aria-busy", "true");
  // Disabled after the form's values are taken, so that it still goes.
  setTimeout(function () { b.disabled = true; }, 0);
});
// A page kept by the browser's back and forward cache shows its buttons
// as they were before they were pressed.
window.addEventListener("pageshow", function (e) {
  if (!e.persisted) return;
  var busy = document.querySelectorAll('button[aria-busy="true"][data-idle]');
  for (var i = 0; i < busy.length; i++) {
    busy[i].textContent = busy[i].getAttribute("data-idle");
    busy[i].removeAttribute("aria-busy");
    busy[i].disabled = false;
  }
});
