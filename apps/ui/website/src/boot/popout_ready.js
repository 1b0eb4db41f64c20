// A pop-out is created hidden and shown on this signal. Sent while parsing:
// a hidden window runs no animation frames.
(function () {
  try {
    var bridge = window.__DESKTOP_INTERNALS__;
    var label = bridge.metadata.currentWindow.label;
    if (/^(product-|board-|table-)/.test(label)) {
      var p = bridge.invoke("popout_window_ready");
      if (p && p.then) p.then(null, function () {});
    }
  } catch (e) {}
})();
