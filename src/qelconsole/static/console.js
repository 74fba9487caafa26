// The heartbeat: an open console page keeps the app's activity stamp fresh
// (the browser-mode app stops after 90 seconds without a request).
(function () {
  function beat() {
    fetch("/ping", { cache: "no-store" }).catch(function () {});
  }
  setInterval(beat, 5000);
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
