// An engine that cannot parse the application module (no look-behind) gets an
// explanation instead of a blank window, and the host's splash is released.
// Written in old syntax so that such an engine still runs it.
(function () {
  try {
    var forced = location.search.indexOf("ivlo-compat-gate=force") !== -1;
    var supported = false;
    try {
      new RegExp("(?<=a)b");
      supported = true;
    } catch (e) {}
    if (supported && !forced) return;

    var api = window.__DESKTOP__;
    if (api && api.event && typeof api.event.emit === "function") {
      try {
        var sent = api.event.emit("desktop-main-ready");
        if (sent && sent.then) sent.then(null, function () {});
      } catch (e) {}
    }
    var app = document.getElementById("app");
    if (app) app.innerHTML = "";
    var dark = (" " + document.documentElement.className + " ").indexOf(" dark ") !== -1;
    var ua = navigator.userAgent;
    var detail;
    if (api && /Windows|Linux/.test(ua)) {
      detail = "Ivlo needs a newer Microsoft Edge WebView2 runtime than this PC currently has. Run Windows Update (or reinstall the WebView2 Runtime from Microsoft), then relaunch Ivlo.";
    } else if (api) {
      detail = "Ivlo needs a newer version of WebKit than this Mac currently has. Open System Preferences, run Software Update, and install the latest Safari and macOS updates (Safari 16.4 or newer). Then relaunch Ivlo.";
    } else {
      detail = "Ivlo needs a newer browser than this one. Please update your browser to a current version and reload.";
    }
    var text = dark ? "#f5f5f5" : "#1a1a1a";
    var overlay = document.createElement("div");
    overlay.setAttribute("data-ivlo-compat-gate", "");
    overlay.style.cssText = "position:fixed;top:0;right:0;bottom:0;left:0;display:flex;align-items:center;" +
      "justify-content:center;padding:24px;box-sizing:border-box;background:" + (dark ? "#161616" : "#fcfcfa") +
      ";color:" + text + ";font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;z-index:2147483647";
    var card = document.createElement("div");
    card.style.cssText = "max-width:440px;text-align:center";
    var title = document.createElement("div");
    title.style.cssText = "font-size:20px;font-weight:600;margin-bottom:12px";
    title.textContent = "Ivlo can't run here yet";
    var body = document.createElement("div");
    body.style.cssText = "font-size:14px;line-height:1.6;margin-bottom:20px;color:" + (dark ? "#a3a3a3" : "#525252");
    body.textContent = detail;
    var button = document.createElement("button");
    button.type = "button";
    button.textContent = "Reload";
    button.style.cssText = "font-size:14px;font-weight:500;padding:8px 20px;border-radius:8px;border:1px solid " +
      (dark ? "#404040" : "#d4d4d4") + ";background:transparent;color:" + text + ";cursor:pointer";
    button.onclick = function () {
      location.reload();
    };
    card.appendChild(title);
    card.appendChild(body);
    card.appendChild(button);
    overlay.appendChild(card);
    document.body.appendChild(overlay);
  } catch (e) {}
})();
