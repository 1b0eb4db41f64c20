// Meta Pixel: the vendor's queueing function, and its events script in a
// browser only.
(function () {
  try {
    var id = "%META_PIXEL_ID%";
    var src = "%META_PIXEL_SRC%";
    var w = window;
    if (!w.fbq) {
      var n = function () {
        if (n.callMethod) n.callMethod.apply(n, arguments);
        else n.queue.push(arguments);
      };
      w.fbq = n;
      if (!w._fbq) w._fbq = n;
      n.push = n;
      n.loaded = true;
      n.version = "2.0";
      n.queue = [];
      var inHost = w.__DESKTOP_HOST__ === true || location.protocol === "app:";
      if (!inHost && id && src) {
        var s = document.createElement("script");
        s.async = true;
        s.src = src;
        var first = document.getElementsByTagName("script")[0];
        if (first && first.parentNode) first.parentNode.insertBefore(s, first);
        else document.head.appendChild(s);
      }
    }
    w.fbq("init", id);
    w.fbq("track", "PageView");
  } catch (e) {}
})();
