// The Studio editor keeps typed code: "Test it" with unsaved changes posts
// the save form first (the same save, with its checks) and runs only once
// the save went through; leaving the page with unsaved text (a link,
// another file, another of the page's forms, back) asks first. Without
// this script the forms post as they are.
(function () {
  var body = document.getElementById("body");
  var save = document.getElementById("save-form");
  if (!body || !save) return;
  var test = document.getElementById("test-form");
  var note = document.getElementById("unsaved-note");
  var refused = document.getElementById("test-save-error");
  var fileField = save.querySelector('input[name="file"]');
  var file = fileField ? fileField.value : "this file";
  var question = "Your changes to " + file + " are not saved. Leave without saving them?";
  // Set once the page may go: the user agreed, or the text was saved.
  var leaving = false;

  function dirty() { return body.value !== body.defaultValue; }
  function mark() { if (note) note.hidden = !dirty(); }
  body.addEventListener("input", mark);
  mark();

  window.addEventListener("beforeunload", function (e) {
    if (leaving || !dirty()) return;
    e.preventDefault();
    e.returnValue = "";
  });
  // Back from another page keeps no agreement to leave.
  window.addEventListener("pageshow", function () { leaving = false; });

  function mayLeave() {
    if (leaving || !dirty()) return true;
    if (!window.confirm(question)) return false;
    leaving = true;
    return true;
  }

  document.addEventListener("click", function (e) {
    var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a || e.defaultPrevented || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    // A link that opens a new window leaves this page as it is.
    if (a.target && a.target !== "_self") return;
    var href = a.getAttribute("href") || "";
    if (href.charAt(0) === "#") return;
    if (!mayLeave()) e.preventDefault();
  });

  // After the capture-phase confirmation of console.js (data-confirm).
  document.addEventListener("submit", function (e) {
    var f = e.target;
    if (e.defaultPrevented || !f || f === test) return;
    if (f === save) { leaving = true; return; }
    // Deleting the file shown is meant to drop its text.
    if (/\/files\/delete$/.test(f.getAttribute("action") || "")) { leaving = true; return; }
    if (!mayLeave()) e.preventDefault();
  });

  if (!test) return;
  var button = test.querySelector('button[type="submit"]');
  var label = button ? button.textContent : "";

  function say(text) {
    if (!refused) return;
    refused.textContent = text;
    refused.hidden = !text;
  }
  function ready() {
    if (!button) return;
    button.disabled = false;
    button.textContent = label;
    button.removeAttribute("aria-busy");
  }

  test.addEventListener("submit", function (e) {
    if (e.defaultPrevented) return;
    say("");
    if (!dirty()) { leaving = true; return; }
    e.preventDefault();
    if (button) {
      button.disabled = true;
      button.textContent = "Saving\u2026";
      button.setAttribute("aria-busy", "true");
    }
    var sent = body.value;
    window.orvelPostForm(save).then(function (a) {
      // The save answers with a redirect back to the editor.
      var err = a.refusal;
      if (!err && !a.response.ok) err = "The file could not be saved (" + a.response.status + "); nothing was run.";
      if (err) {
        ready();
        say("Not saved, so nothing ran: " + err);
        return;
      }
      // The text as saved is the editor's clean state from here on.
      body.defaultValue = sent;
      mark();
      leaving = true;
      if (button) button.textContent = "Starting\u2026";
      test.submit();
    }, function () {
      ready();
      say("Connection to the console lost: nothing was saved or run.");
    });
  });
})();
