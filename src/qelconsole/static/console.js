// The heartbeat: an open console page keeps the app's activity stamp fresh
// (the browser-mode app stops after 90 seconds without a request).
(function () {
  function beat() {
    fetch("/ping", { cache: "no-store" }).catch(function () {});
  }
  setInterval(beat, 5000);
})();

// Forms marked data-confirm ask before they are sent.
document.addEventListener("submit", function (e) {
  var f = e.target;
  var q = f && f.getAttribute && f.getAttribute("data-confirm");
  if (q && !window.confirm(q)) e.preventDefault();
}, true);
