// The opener's page script: a primary click, without Meta or Alt, on a link
// that targets "_blank" or is made with Ctrl or Shift held, goes to the
// system's handler when its scheme is http, https, mailto or tel. Clicks the
// page already handled are left alone.
(function () {
  "use strict";
  var bridge = window.__DESKTOP_INTERNALS__;
  if (!bridge || window.__DESKTOP_OPENER_SCRIPT__) return;
  Object.defineProperty(window, "__DESKTOP_OPENER_SCRIPT__", { value: true });
  var invoke = bridge.invoke;
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var t = e.target;
    if (t && t.nodeType === 3) t = t.parentElement;
    var link = t && typeof t.closest === "function" ? t.closest("a[href], area[href]") : null;
    if (!link) return;
    if (link.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (err) {
      return;
    }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) === -1) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(function () {});
  });
})();
