// Affiliate tracking: the queue lets sign-up code record a referral before the
// tracker has loaded. The tracker's own code is fetched only in a browser: a
// page inside the host holds the host bridge, and outside code does not run there.
(function () {
  try {
    var id = "%AFFILIATE_ID%";
    var src = "%AFFILIATE_SRC%";
    if (!"%AFFILIATE_ON%") return;
    var w = window;
    if (!w.fpr) {
      w.fpr = function () {
        var args = Array.prototype.slice.call(arguments);
        var q = (w.fpr.q = w.fpr.q || []);
        if (args[0] === "set") q.unshift(args);
        else q.push(args);
      };
    }
    w.fpr("init", id);
    w.fpr("click");
    var inHost = w.__DESKTOP_HOST__ === true || location.protocol === "app:";
    if (inHost || !id || !src) return;
    var s = document.createElement("script");
    s.async = true;
    s.src = src;
    document.head.appendChild(s);
  } catch (e) {}
})();
