// The page of every floating window: capture, chat and document, and the chat
// and document pop-outs. It picks its surface, loads the session and draws
// the frame; the surfaces do the rest.
import "./base.css";
import "./floating/floating.css";
import { installConfirmShim } from "./desktop/chrome";
import { chooseSurface, popoutIdentity, type Surface } from "./floating/session";
import { mountRoot, type SurfaceModule } from "./floating/root";
import { currentWindowLabel, isDesktopShell } from "./shell";

function loadSurface(surface: Surface): Promise<SurfaceModule> {
  if (surface === "capture") {
    return import("./capture/surface").then((m) => ({
      mount: (c, session, ctx) => m.mountCaptureSurface(c, { session, popout: ctx.popout, hide: ctx.hide,
        initialValue: ctx.initialValue, initialMode: ctx.initialMode }),
    }));
  }
  if (surface === "chat") {
    return import("./chat/surface").then((m) => ({
      mount: (c, session, ctx) => m.mountChatSurface(c, { session, chatId: ctx.popout ? ctx.id : undefined, hide: ctx.hide }),
    }));
  }
  return import("./document/surface").then((m) => ({
    mount: (c, session, ctx) => m.mountFloatingDocumentSurface(c, { session, popout: ctx.popout, hide: ctx.hide, id: ctx.id }),
  }));
}

installConfirmShim();
const label = currentWindowLabel();
const surface = typeof window === "undefined" ? "capture" : chooseSurface(window.location.hash, label, isDesktopShell());
const popout = popoutIdentity(label);
const module = loadSurface(surface);
const app = document.getElementById("app");
if (!app) throw new Error("Missing #app container");
const start = () => {
  mountRoot(app, { surface, popoutId: popout?.id ?? null, module });
  // The mark every page sets once its scripts have run.
  document.documentElement.dataset.ready = "true";
};
if (popout) start();
else void module.then(start, start);
