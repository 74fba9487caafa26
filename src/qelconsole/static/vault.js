// The vault page: the endpoint form follows the chosen local runtime, and
// the add-a-key form's hint and model placeholder follow the chosen
// provider.
(function () {
  function ready(fn) {
    if (document.readyState !== "loading") fn();
    else document.addEventListener("DOMContentLoaded", fn);
  }
  ready(function () {
    var runtime = document.getElementById("local-runtime");
    var endpoint = document.getElementById("local-endpoint");
    if (runtime && endpoint) {
      runtime.addEventListener("change", function () {
        var opt = runtime.options[runtime.selectedIndex];
        var url = opt ? opt.getAttribute("data-base-url") : "";
        if (url) endpoint.value = url;
      });
    }
    var provider = document.getElementById("key-provider");
    var hint = document.getElementById("key-provider-hint");
    var model = document.getElementById("key-model");
    function follow() {
      if (!provider) return;
      var opt = provider.options[provider.selectedIndex];
      if (!opt) return;
      var base = opt.getAttribute("data-base-url") || "";
      var def = opt.getAttribute("data-default-model") || "";
      if (hint) {
        hint.textContent = base
          ? "This key is sent to " + base + " \u2014 it must be a " + opt.textContent + " key."
          : "This provider has no default endpoint \u2014 register it as a local model or custom endpoint instead.";
      }
      if (model) model.placeholder = def ? def : "leave blank for the provider's default";
    }
    if (provider) {
      provider.addEventListener("change", follow);
      follow();
    }
  });
})();
