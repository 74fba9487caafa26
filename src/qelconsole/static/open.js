// The opening page that the app hands a browser (a file only its owner
// reads) posts its ticket to the console as soon as it loads, so that the
// ticket enters no address and no history. Without scripts its button
// does the same.
(function () {
  var f = document.getElementById("open");
  if (f) f.submit();
})();
