// The page that a restart leaves under an earlier launch's address: shows
// what this tab had typed on that launch's pages (console.js kept it in
// the tab's session storage, which belongs to the address), each text in a
// box of its own with a button that copies it. Text only, never markup.
(function () {
  var section = document.getElementById("kept");
  var list = document.getElementById("kept-list");
  if (!section || !list || !window.sessionStorage) return;
  var drafts = [];
  try {
    for (var i = 0; i < window.sessionStorage.length; i++) {
      var k = window.sessionStorage.key(i);
      if (!k || k.indexOf("orvel-draft:") !== 0) continue;
      var d = JSON.parse(window.sessionStorage.getItem(k) || "null");
      if (d && d.fields && typeof d.fields === "object") drafts.push(d);
    }
  } catch (e) {
    return;
  }
  function copy(box, button) {
    function done() {
      button.textContent = "Copied";
      setTimeout(function () { button.textContent = "Copy"; }, 2000);
    }
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(box.value).then(done, function () {
        box.select();
        if (document.execCommand("copy")) done();
      });
      return;
    }
    box.select();
    if (document.execCommand("copy")) done();
  }
  var shown = 0;
  drafts.forEach(function (d) {
    Object.keys(d.fields).forEach(function (name) {
      var text = d.fields[name];
      if (typeof text !== "string" || !text) return;
      var item = document.createElement("div");
      item.className = "kept-item";
      var label = document.createElement("p");
      label.className = "hint";
      label.textContent = typeof d.title === "string" && d.title ? d.title : "a page of the console";
      var box = document.createElement("textarea");
      box.readOnly = true;
      box.rows = 4;
      box.value = text;
      box.setAttribute("data-kept", name);
      var button = document.createElement("button");
      button.type = "button";
      button.className = "btn ghost small";
      button.textContent = "Copy";
      button.addEventListener("click", function () { copy(box, button); });
      item.appendChild(label);
      item.appendChild(box);
      item.appendChild(button);
      list.appendChild(item);
      shown++;
    });
  });
  section.hidden = shown === 0;
})();
