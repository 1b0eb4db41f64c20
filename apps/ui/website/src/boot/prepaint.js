// Theme before the first paint, room for the page-drawn caption buttons, and
// the workspace silhouette for returning users. Plain ES5: it runs during
// parsing, before anything else of the page.
(function () {
  try {
    var root = document.documentElement;
    var mode = null;
    var accent = null;
    try {
      mode = localStorage.getItem("website.themeMode");
      accent = localStorage.getItem("website.colorTheme");
    } catch (e) {}
    if (accent === null) accent = "default";
    if (mode === "blackout") {
      mode = "dark";
      accent = "mono";
      try {
        localStorage.setItem("website.themeMode", "dark");
        localStorage.setItem("website.colorTheme", "mono");
      } catch (e) {}
    }
    if (mode !== "light" && mode !== "dark") {
      var prefersDark = false;
      try {
        prefersDark = !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
      } catch (e) {}
      mode = prefersDark ? "dark" : "light";
    }
    var label = "";
    try {
      label = window.__DESKTOP_INTERNALS__.metadata.currentWindow.label || "";
    } catch (e) {}
    var popout = /^(product-|board-|table-)/.test(label);

    if (mode === "light") root.classList.remove("dark");
    else root.classList.add("dark");
    root.setAttribute("data-mode", mode);
    root.setAttribute("data-accent", accent);
    root.style.colorScheme = mode === "light" ? "light" : "dark";

    // The host here takes the Windows road (caption buttons at the top right).
    if ((label === "main" || popout) && /Windows|Linux/.test(navigator.userAgent)) {
      root.style.setProperty("--ivlo-window-controls-inset", "138px");
      root.style.setProperty("--ivlo-window-controls-height", "32px");
    }

    try {
      // The host opens the main page by its file name: that is the root too.
      var path = location.pathname === "/index.html" ? "/" : location.pathname;
      var returning = false;
      for (var i = 0; i < localStorage.length; i++) {
        var key = localStorage.key(i);
        if (key && key.indexOf("ivlo.lastWorkspace") === 0) {
          returning = true;
          break;
        }
      }
      if ((path === "/" || path.indexOf("/w/") === 0) && returning &&
          localStorage.getItem("ombrel:sidebar:collapsed") !== "1" && window.innerWidth >= 768 && !popout) {
        var width = parseInt(localStorage.getItem("ombrel:sidebar:width") || "", 10);
        if (isNaN(width)) width = 260;
        width = Math.min(480, Math.max(248, width));
        root.style.setProperty("--ivlo-boot-sidebar-width", width + "px");
        root.setAttribute("data-boot-shell", "1");
      }
    } catch (e) {}
  } catch (e) {}
})();
