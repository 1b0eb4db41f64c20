// What the floating page shows for its session state: nothing while loading,
// the signed-out and error panels, or the surface in the frame.
import { focusMainWindow, getCaptureConfig, getDesktopState, isDesktopShell, invoke, normalizeCaptureMode,
  onCaptureOpened, onChatOpened, onDocumentOpened, type Unsubscribe } from "../shell";
import { CaptureApi } from "./captureApi";
import { hideFloatingWindow, mountFrame, statusPanel } from "./frame";
import { NO_SHORTCUTS, SessionController, onLastWorkspaceChange, type FloatingSession, type SignInSource,
  type Surface } from "./session";
import { activeAccount } from "../lib/lastWorkspaceCache";

export interface SurfaceHandle {
  setSession(s: FloatingSession): void;
  // A later opening of the capture window.
  summon?(value: string, mode: "text" | "link"): void;
  unmount(): void;
}

export type SurfaceModule = {
  mount(container: HTMLElement, session: FloatingSession, ctx: { popout: boolean; hide: () => void; id?: string;
    initialValue: string; initialMode: "text" | "link" }): SurfaceHandle;
};

const textOrNull = (v: unknown) => (typeof v === "string" ? v : null);

export async function signInSource(inHost: boolean): Promise<SignInSource> {
  if (!inHost) return { refreshToken: activeAccount()?.refreshToken ?? null, apiBaseUrl: null, shortcuts: NO_SHORTCUTS };
  const st = await getDesktopState();
  const s = st && typeof st === "object" ? st : {};
  return {
    refreshToken: textOrNull(s.refreshToken) || null,
    apiBaseUrl: textOrNull(s.apiBaseUrl) || null,
    shortcuts: { capture: textOrNull(s.captureShortcut), chat: textOrNull(s.chatShortcut),
      document: textOrNull(s.documentShortcut), focusMain: textOrNull(s.focusMainShortcut) },
  };
}

const SURFACE_LABEL: Record<Surface, string> = {
  capture: "quick capture", chat: "the chat window", document: "the document window",
};

export interface RootOptions {
  surface: Surface;
  popoutId: string | null;
  module: Promise<SurfaceModule>;
}

export function mountRoot(app: HTMLElement, o: RootOptions): () => void {
  const inHost = isDesktopShell();
  const popout = o.popoutId !== null;
  const controller = new SessionController({
    inHost, signIn: () => signInSource(inHost), api: (base) => new CaptureApi({ baseUrl: base }), now: () => Date.now(),
  });
  const frame = mountFrame(app, { popout, hide: () => void hideFloatingWindow() });
  let seed: { value: string; mode: "text" | "link" } | null =
    o.surface === "capture" && inHost ? null : { value: "", mode: "text" };
  let mod: SurfaceModule | null = null;
  let moduleFailed = false;
  let surface: SurfaceHandle | null = null;
  let shown: "none" | "panel" | "surface" = "none";
  let disposed = false;
  let readySignalled = false;
  const subs: Unsubscribe[] = [];

  const render = () => {
    if (disposed) return;
    const s = controller.state;
    if (s.kind === "ready" && seed && mod) {
      if (surface) {
        surface.setSession(s.session);
      } else {
        const holder = document.createElement("div");
        holder.className = "ivlo-surface";
        frame.card.replaceChildren(holder);
        surface = mod.mount(holder, s.session, { popout, hide: () => void hideFloatingWindow(),
          id: o.popoutId ?? undefined, initialValue: seed.value, initialMode: seed.mode });
      }
      shown = "surface";
    } else if (s.kind === "ready" && seed && !mod) {
      if (!surface) frame.card.replaceChildren(statusPanel({ spinner: !moduleFailed, title: moduleFailed ? "Couldn't reach Ivlo" : undefined }));
    } else if (s.kind === "loading" || (s.kind === "ready" && !seed)) {
      if (shown !== "surface") { frame.card.replaceChildren(); shown = "none"; }
    } else {
      surface?.unmount();
      surface = null;
      shown = "panel";
      if (s.kind === "signedOut") {
        frame.card.replaceChildren(statusPanel({
          title: "Sign in to Ivlo",
          body: `Open the main Ivlo window and sign in, then come back to ${SURFACE_LABEL[o.surface]}.`,
          action: { label: "Open Ivlo", onClick: () => {
            if (inHost) focusMainWindow(null).catch(() => {});
            else window.location.assign("/");
          } },
        }));
      } else if (s.kind === "error") {
        frame.card.replaceChildren(statusPanel({ title: "Couldn't reach Ivlo", body: s.message,
          action: { label: "Try again", onClick: s.retry } }));
      }
    }
    if (popout && !readySignalled && inHost) {
      readySignalled = true;
      requestAnimationFrame(() => void invoke("popout_window_ready").catch(() => {}));
    }
  };

  controller.subscribe(render);
  o.module.then((m) => { mod = m; render(); }, (e) => {
    moduleFailed = true;
    console.warn("[ivlo:floating] surface module failed to load", e);
    render();
  });
  let listening: Promise<unknown> = Promise.resolve();
  if (inHost) {
    // An opening before the surface is mounted becomes its seed; a mounted surface is handed it.
    const listen = o.surface === "capture" ? onCaptureOpened((p) => {
      const value = typeof p?.initialValue === "string" ? p.initialValue : "";
      const mode = normalizeCaptureMode(p?.mode);
      if (surface?.summon) surface.summon(value, mode);
      else seed = { value, mode };
      void controller.load();
    })
      : o.surface === "chat" ? onChatOpened(() => void controller.load()) : onDocumentOpened(() => void controller.load());
    listening = listen.then((u) => (disposed ? void u().catch(() => {}) : subs.push(u)), () => {});
  }
  if (!seed) {
    // Read only once the listener stands: the host writes the seed before it announces the opening,
    // so a seed written after this read is announced to the listener.
    void listening.then(() => getCaptureConfig()).then((c) => {
      const r = c as Record<string, unknown> | null;
      seed = { value: typeof r?.initialValue === "string" ? r.initialValue : "", mode: normalizeCaptureMode(r?.mode) };
    }, () => { seed = { value: "", mode: "text" }; }).finally(render);
  }
  // The window follows the workspace the main window moves to while it is open.
  const stopFollowing = onLastWorkspaceChange((workspaceId) => {
    const s = controller.state;
    if (s.kind === "ready" && s.session.workspaceId === workspaceId) return;
    void controller.load();
  });
  render();
  void controller.load();
  return () => {
    disposed = true;
    stopFollowing();
    surface?.unmount();
    controller.dispose();
    for (const u of subs) void u().catch(() => {});
    frame.dispose();
  };
}
