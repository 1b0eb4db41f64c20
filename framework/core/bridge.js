// Page side of the host bridge. Installed at document start in the top frame of
// app windows; refuses to install anywhere but the application's own origin.
(function () {
  "use strict";
  if (window.location.origin !== "app://localhost") return;
  if (window.__DESKTOP_INTERNALS__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__desktop_bridge;
  if (!handler) return;
  // Captured now, before any page script could replace them.
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var secret = "@@SECRET@@";
  var callbacks = new Map();
  var nextId = 1;
  var dropped = new Set();

  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }

  function runCallback(id, data) {
    var c = callbacks.get(id);
    if (!c) return;
    if (c.once) callbacks.delete(id);
    c.fn(data);
  }

  // One JSON text each way: the host parses the message once and answers with
  // JSON text parsed here once, a refusal as the reply's value, a command's
  // answer as its error text (failed, below). The engine's own promise is the
  // one handed out: a wrapping one costs every call a second promise and a turn.
  function settle(r) {
    var m;
    try {
      m = typeof r === "string" ? parse(r) : null;
    } catch (e) {
      m = null;
    }
    if (m && m.ok) return m.v;
    throw m ? m.v : "no answer";
  }

  // A command's answer comes as the engine's error text (the cheaper way
  // across); an error of the engine's own is no answer object.
  function failed(e) {
    var t = e && e.message;
    if (typeof t === "string" && t.charCodeAt(0) === 123) {
      var m;
      try {
        m = parse(t);
      } catch (x) {
        m = null;
      }
      if (m && typeof m.ok === "boolean") {
        if (m.ok) return m.v;
        throw m.v;
      }
    }
    throw t ? t : String(e);
  }

  function invoke(cmd, args, options) {
    var payload = args === undefined || args === null ? {} : args;
    try {
      return post(stringify({ s: secret, cmd: String(cmd), payload: payload })).then(settle, failed);
    } catch (e) {
      return Promise.reject(String(e));
    }
  }

  function deliverEvent(handlerId, message) {
    if (dropped.size && dropped.has(message.event + "\u0000" + message.id)) return;
    runCallback(handlerId, message);
  }

  // A turn's events in one call: handler id, message, handler id, message...
  // A listener that throws does not keep the others from theirs.
  function deliverEvents(list) {
    for (var i = 0; i + 1 < list.length; i += 2) {
      try {
        deliverEvent(list[i], list[i + 1]);
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__DESKTOP_INTERNALS__", {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      metadata: Object.freeze({
        currentWindow: Object.freeze({ label: "@@WINDOW_LABEL@@" }),
        currentWebview: Object.freeze({ label: "@@WEBVIEW_LABEL@@" }),
      }),
      __event: deliverEvent,
      __events: deliverEvents,
    }),
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window, "__DESKTOP_HOST__", { value: true, writable: false, configurable: false });
  Object.defineProperty(window, "__DESKTOP_EVENT_INTERNALS__", {
    value: Object.freeze({
      unregisterListener: function (event, id) {
        dropped.add(event + "\u0000" + id);
      },
    }),
    writable: false,
    configurable: false,
  });

  function normalizeTarget(target) {
    if (typeof target === "string") return { kind: "AnyLabel", label: target };
    if (target && typeof target === "object" && typeof target.kind === "string") return target;
    return { kind: "Any" };
  }

  // Pressing on an element marked as a drag region moves the window.
  window.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || e.detail !== 1) return;
    var t = e.target;
    if (!t || typeof t.closest !== "function" || !t.closest("[data-desktop-drag-region]")) return;
    if (t.closest("button, a, input, textarea, select, [contenteditable]")) return;
    e.preventDefault();
    invoke("plugin:window|start_dragging").catch(function () {});
  }, true);

  window.__DESKTOP__ = {
    core: { invoke: invoke, transformCallback: transformCallback },
    event: {
      emit: function (event, payload) {
        return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
      },
      emitTo: function (target, event, payload) {
        return invoke("plugin:event|emit_to", {
          target: normalizeTarget(target), event: event, payload: payload === undefined ? null : payload,
        });
      },
      listen: function (event, handler, options) {
        var target = normalizeTarget(options && options.target);
        var cb = transformCallback(handler);
        return invoke("plugin:event|listen", { event: event, target: target, handler: cb }).then(function (id) {
          return function () {
            window.__DESKTOP_EVENT_INTERNALS__.unregisterListener(event, id);
            return invoke("plugin:event|unlisten", { event: event, eventId: id });
          };
        });
      },
    },
  };
})();
