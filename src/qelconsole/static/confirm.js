// Forms that carry data-confirm ask the browser to confirm before they are
// sent; a declined confirmation sends nothing.
(function () {
  document.addEventListener("submit", function (ev) {
    var form = ev.target;
    if (!form || !form.getAttribute) return;
    var text = form.getAttribute("data-confirm");
    if (text && !window.confirm(text)) ev.preventDefault();
  }, true);
})();
