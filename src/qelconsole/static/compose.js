// The flows builder: a pipeline of installed agents, the converter path
// between each two members (breadth-first over the built-in converters),
// the turn-taking choice, and the way to the flow's chat page. Text only:
// every value reaches the page through textContent.
(function () {
  var src = document.getElementById("compose-agents");
  if (!src) return;
  var agents = [];
  try { agents = JSON.parse(src.textContent || "[]") || []; } catch (e) { agents = []; }
  var byId = {};
  agents.forEach(function (a) { byId[a.id] = a; });
  var pipeline = [];
  var pick = document.getElementById("compose-pick");
  var list = document.getElementById("compose-pipeline");
  var note = document.getElementById("compose-note");
  var run = document.getElementById("compose-run");
  var turnsRow = document.getElementById("compose-turns-row");
  var turns = document.getElementById("compose-turns");

  var edges = [
    ["image", "text", "OCR"],
    ["audio", "text", "speech\u2192text"],
    ["text", "audio", "text\u2192speech"],
    ["text", "image", "image-gen"]
  ];
  // The converter names from one medium to another; [] when equal, null
  // when nothing bridges them.
  function converterPath(from, to) {
    if (from === to) return [];
    var seen = {}, queue = [[from, []]];
    seen[from] = true;
    while (queue.length) {
      var cur = queue.shift();
      for (var i = 0; i < edges.length; i++) {
        if (edges[i][0] !== cur[0] || seen[edges[i][1]]) continue;
        var path = cur[1].concat([edges[i][2]]);
        if (edges[i][1] === to) return path;
        seen[edges[i][1]] = true;
        queue.push([edges[i][1], path]);
      }
    }
    return null;
  }
  window.orvelConverterPath = converterPath;

  function label(a) {
    var l = a.name || a.id;
    return l.length > 22 ? l.slice(0, 20) + "\u2026" : l;
  }
  function badge(type, fmt) { return fmt ? type + " \u00b7" + fmt : type; }

  agents.forEach(function (a) {
    var o = document.createElement("option");
    o.value = a.id;
    o.textContent = label(a) + " (" + a.inType + " \u2192 " + a.outType + ")";
    pick.appendChild(o);
  });

  var dragFrom = -1;
  function draw() {
    while (list.firstChild) list.removeChild(list.firstChild);
    pipeline.forEach(function (id, i) {
      var a = byId[id];
      if (i > 0) {
        var prev = byId[pipeline[i - 1]];
        var link = document.createElement("li");
        link.className = "link";
        var path = converterPath(prev.outType, a.inType);
        if (path === null) {
          link.className = "link warn";
          link.textContent = "\u26a0 no built-in converter bridges " + prev.outType + " \u2192 " + a.inType;
        } else {
          link.textContent = path.length ? "\u2193 " + path.join(" \u2192 ") : "\u2193";
        }
        list.appendChild(link);
      }
      var li = document.createElement("li");
      li.className = "member";
      li.draggable = true;
      li.setAttribute("data-index", String(i));
      li.textContent = (i + 1) + ". " + label(a) + "  " + badge(a.inType, a.inFmt) + " \u2192 " + badge(a.outType, a.outFmt);
      li.addEventListener("dragstart", function () { dragFrom = i; });
      li.addEventListener("dragover", function (e) { e.preventDefault(); });
      li.addEventListener("drop", function (e) {
        e.preventDefault();
        if (dragFrom < 0 || dragFrom === i) return;
        var moved = pipeline.splice(dragFrom, 1)[0];
        pipeline.splice(i, 0, moved);
        dragFrom = -1;
        draw();
      });
      list.appendChild(li);
    });
    run.disabled = pipeline.length < 2;
    if (pipeline.length < 2) {
      note.textContent = "Wire at least two agents.";
    } else {
      note.textContent = pipeline.length + " agents \u00b7 the flow's output is " + byId[pipeline[pipeline.length - 1]].outType;
    }
  }

  document.getElementById("compose-add").addEventListener("click", function () {
    if (pick.value && byId[pick.value]) { pipeline.push(pick.value); draw(); }
  });
  document.getElementById("compose-pop").addEventListener("click", function () { pipeline.pop(); draw(); });
  document.getElementById("compose-clear").addEventListener("click", function () { pipeline = []; draw(); });

  function mode() {
    var r = document.querySelector('input[name="strategy_mode"]:checked');
    return r ? r.value : "chain";
  }
  var radios = document.querySelectorAll('input[name="strategy_mode"]');
  for (var i = 0; i < radios.length; i++) {
    radios[i].addEventListener("change", function () { turnsRow.hidden = mode() !== "loop"; });
  }

  run.addEventListener("click", function () {
    if (pipeline.length < 2) return;
    var parts = pipeline.map(function (id) { return "members=" + encodeURIComponent(id); });
    if (mode() === "loop") {
      var n = String(turns.value || "").trim() || "6";
      var v = parseInt(n, 10);
      if (!isNaN(v)) n = String(Math.min(100, Math.max(1, v)));
      parts.push("strategy_mode=loop");
      parts.push("max_turns=" + encodeURIComponent(n));
    }
    window.location.href = "/flows/chat?" + parts.join("&");
  });
  draw();
})();
