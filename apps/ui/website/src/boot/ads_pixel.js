// Ads measurement pixel: queue now, the vendor's SDK later (browser only, as
// with the affiliate tracker).
(function () {
  try {
    var id = "%ADS_PIXEL_ID%";
    var src = "%ADS_PIXEL_SRC%";
    var domain = "%PRODUCT_DOMAIN%";
    var w = window;
    if (!w.oaiq) {
      var q = function () {
        q.q.push(Array.prototype.slice.call(arguments));
      };
      q.q = [];
      w.oaiq = q;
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
    var host = location.hostname;
    var own = host === domain || host.slice(-(domain.length + 1)) === "." + domain;
    w.oaiq("init", { pixelId: id, debug: !own });
  } catch (e) {}
})();
