// The main page's window chrome and input inside the host: the drag strip,
// the caption buttons, the context-menu policy, file-drop blocking, zoom, the
// native confirmation, outside links and back/forward. In a browser none of
// it is installed.
import {
  currentWebviewLabel,
  currentWindowLabel,
  invoke,
  listenEvent,
  type Unsubscribe,
} from "../shell";
import { canonicalShortcut, eventShortcut, type ShortcutRegistry } from "./shortcuts";

export type Cleanup = () => void;

export function isPopoutLabel(label: string): boolean {
  return label.startsWith("product-") || label.startsWith("board-") || label.startsWith("table-");
}

// Learned once, when the application module loads.
export const IS_POPOUT = isPopoutLabel(currentWindowLabel());

const isMacUa = () => typeof navigator !== "undefined" && navigator.userAgent.includes("Mac");

function ignore(): void {}

// Subscribes for a component's lifetime: a subscription that resolves after
// disposal is released at once; failures are swallowed.
export function holdSubscription(pending: Promise<Unsubscribe>, disposed: () => boolean, keep: (u: Unsubscribe) => void) {
  pending.then((unsub) => {
    if (disposed()) void unsub().catch(ignore);
    else keep(unsub);
  }, ignore);
}

// ---------------- drag strip ----------------

export const CAPTION_BUTTON_WIDTH = 46;
export const CAPTION_HEIGHT = 32;
export const DRAG_STRIP_HEIGHT = 28;

const INTERACTIVE = [
  "a[href]", "button", "input", "label", "select", "textarea", "summary", "iframe", "video",
  "[contenteditable]:not([contenteditable=\"false\"])", "[draggable=\"true\"]",
  ...["button", "checkbox", "link", "menuitem", "option", "radio", "slider", "switch", "tab"].map((r) => `[role="${r}"]`),
  "[data-window-drag-exclude]", "[data-desktop-drag-region]",
].join(", ");

export function qualifiesForDrag(e: MouseEvent): boolean {
  if (e.defaultPrevented || e.button !== 0) return false;
  if (!(e.clientY >= 0 && e.clientY < DRAG_STRIP_HEIGHT)) return false;
  const t = e.target;
  if (!(t instanceof Element)) return false;
  return t.closest(INTERACTIVE) === null;
}

export function installDragStrip(doc: Document = document, label = currentWindowLabel()): Cleanup {
  let pending: { x: number; y: number } | null = null;
  const down = (e: MouseEvent) => {
    pending = null;
    if (!qualifiesForDrag(e)) return;
    e.preventDefault();
    if (e.detail === 2) {
      pending = { x: e.clientX, y: e.clientY };
      return;
    }
    invoke("plugin:window|start_dragging", { label }).catch(ignore);
  };
  const up = (e: MouseEvent) => {
    const p = pending;
    pending = null;
    if (e.detail === 2 && p && e.clientX === p.x && e.clientY === p.y && qualifiesForDrag(e)) {
      invoke("plugin:window|internal_toggle_maximize").catch(ignore);
    }
  };
  doc.addEventListener("mousedown", down);
  doc.addEventListener("mouseup", up);
  return () => {
    doc.removeEventListener("mousedown", down);
    doc.removeEventListener("mouseup", up);
  };
}

// ---------------- caption buttons ----------------

// The Windows icon fonts' glyphs (U+E921, U+E922, U+E923, U+E8BB), drawn as
// paths: those fonts are not on every system.
const GLYPHS: Record<string, string> = {
  minimize: '<path d="M0 5.5h10" />',
  maximize: '<rect x="0.5" y="0.5" width="9" height="9" />',
  restore: '<rect x="0.5" y="2.5" width="7" height="7" /><path d="M2.5 2.5v-2h7v7h-2" />',
  close: '<path d="M0.5 0.5l9 9M9.5 0.5l-9 9" />',
};

function glyph(name: string): string {
  return `<svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor" stroke-width="1" ` +
    `aria-hidden="true" focusable="false">${GLYPHS[name]}</svg>`;
}

export function mountCaptionButtons(host: HTMLElement = document.body, label = currentWindowLabel()): Cleanup {
  let maximized = false;
  let focused = true;
  let disposed = false;
  const unsubs: Unsubscribe[] = [];

  const bar = document.createElement("div");
  bar.className = "ivlo-caption-buttons";
  bar.setAttribute("data-window-drag-exclude", "");
  const make = (action: string, run: (e: MouseEvent) => void) => {
    const b = document.createElement("button");
    b.type = "button";
    b.tabIndex = -1;
    b.className = `ivlo-caption-button ivlo-caption-button--${action}`;
    b.addEventListener("click", run);
    bar.appendChild(b);
    return b;
  };
  const call = (cmd: string) => () => invoke(`plugin:window|${cmd}`, { label }).catch(ignore);
  // These take the window from under the pointer. The engine replays the
  // pointer's last place when the window comes back: only a move away from
  // where the press was counts as the pointer coming over the buttons again.
  let pressedAt: [number, number] | null = null;
  const away = (cmd: string) => (e: MouseEvent) => {
    pressedAt = [e.screenX, e.screenY];
    bar.classList.add("is-hover-stale");
    void call(cmd)();
  };
  const minimize = make("minimize", away("minimize"));
  const toggle = make("maximize", call("toggle_maximize"));
  const close = make("close", away("close"));
  bar.addEventListener("pointermove", (e) => {
    if (pressedAt && e.screenX === pressedAt[0] && e.screenY === pressedAt[1]) return;
    pressedAt = null;
    bar.classList.remove("is-hover-stale");
  });

  const render = () => {
    bar.classList.toggle("is-blurred", !focused);
    const set = (b: HTMLButtonElement, name: string, text: string) => {
      b.setAttribute("aria-label", text);
      b.title = text;
      b.innerHTML = glyph(name);
    };
    set(minimize, "minimize", "Minimize");
    set(toggle, maximized ? "restore" : "maximize", maximized ? "Restore" : "Maximize");
    set(close, "close", "Close");
  };
  const query = () =>
    invoke<boolean>("plugin:window|is_maximized", { label }).then((m) => {
      if (disposed) return;
      maximized = m === true;
      render();
    }, ignore);

  render();
  host.appendChild(bar);
  void query();
  const target = { kind: "Window" as const, label };
  const hold = (p: Promise<Unsubscribe>) => holdSubscription(p, () => disposed, (u) => unsubs.push(u));
  hold(listenEvent("desktop://resize", () => void query(), { target }));
  hold(listenEvent("desktop://focus", () => {
    focused = true;
    render();
  }, { target }));
  hold(listenEvent("desktop://blur", () => {
    focused = false;
    render();
  }, { target }));

  return () => {
    disposed = true;
    for (const u of unsubs.splice(0)) void u().catch(ignore);
    bar.remove();
  };
}

// ---------------- context menu ----------------

const NON_TEXT_INPUTS = new Set([
  "button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit",
]);

// The editable field around `el`, if any.
function editableField(el: Element): Element | null {
  const area = el.closest("textarea");
  if (area) return area;
  const input = el.closest("input");
  if (input && !NON_TEXT_INPUTS.has((input.getAttribute("type") ?? "text").trim().toLowerCase())) return input;
  const owner = el.closest("[contenteditable]");
  if (owner) {
    const v = (owner.getAttribute("contenteditable") ?? "").trim().toLowerCase();
    if (v === "" || v === "true" || v === "plaintext-only") return owner;
  }
  return null;
}

export function isEditableTarget(t: EventTarget | null): boolean {
  const el = t instanceof Text ? t.parentElement : t;
  return el instanceof Element && editableField(el) !== null;
}

function pointerInSelection(e: MouseEvent, target: Element): boolean {
  const sel = target.ownerDocument.getSelection();
  if (!sel || sel.isCollapsed || sel.rangeCount === 0 || sel.toString().trim() === "") return false;
  const doc = target.ownerDocument as Document & {
    caretRangeFromPoint?: (x: number, y: number) => Range | null;
    caretPositionFromPoint?: (x: number, y: number) => { offsetNode: Node; offset: number } | null;
  };
  let caret: { node: Node; offset: number } | null = null;
  if (typeof doc.caretRangeFromPoint === "function") {
    const r = doc.caretRangeFromPoint(e.clientX, e.clientY);
    if (r) caret = { node: r.startContainer, offset: r.startOffset };
  } else if (typeof doc.caretPositionFromPoint === "function") {
    const p = doc.caretPositionFromPoint(e.clientX, e.clientY);
    if (p) caret = { node: p.offsetNode, offset: p.offset };
  }
  for (let i = 0; i < sel.rangeCount; i++) {
    const range = sel.getRangeAt(i);
    if (caret ? range.isPointInRange(caret.node, caret.offset) : range.intersectsNode(target)) return true;
  }
  return false;
}

// Whether the engine's own menu shows for this right-click.
export function keepNativeContextMenu(e: MouseEvent): boolean {
  const raw = e.target;
  const el = raw instanceof Text ? raw.parentElement : raw;
  if (!(el instanceof Element)) return false;
  const link = el.closest("a[href], area[href]");
  const field = editableField(el);
  if (field && !(link && field.contains(link))) return true;
  if (link) return false;
  if (el.closest("img, video, audio")) return true;
  return pointerInSelection(e, el);
}

export function installContextMenuPolicy(win: Window = window): Cleanup {
  const onMenu = (e: MouseEvent) => {
    if (e.defaultPrevented) return;
    if (!keepNativeContextMenu(e)) e.preventDefault();
  };
  win.addEventListener("contextmenu", onMenu);
  return () => win.removeEventListener("contextmenu", onMenu);
}

// ---------------- file drops ----------------

// A file dropped where no drop zone takes it would navigate the window to it.
export function installFileDropBlocking(win: Window = window): Cleanup {
  const onDrag = (e: DragEvent) => {
    if (e.defaultPrevented || !e.dataTransfer) return;
    if (!Array.from(e.dataTransfer.types ?? []).includes("Files")) return;
    const t = e.target;
    if (t instanceof HTMLInputElement && t.type === "file" && !t.disabled) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "none";
  };
  win.addEventListener("dragover", onDrag);
  win.addEventListener("drop", onDrag);
  return () => {
    win.removeEventListener("dragover", onDrag);
    win.removeEventListener("drop", onDrag);
  };
}

// ---------------- zoom ----------------

export const ZOOM_LEVELS = [0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3] as const;
export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 3;
export const ZOOM_KEY_PREFIX = "ivlo:desktop:zoom:";
export type ZoomStep = "in" | "out" | "reset";

export function parseStoredZoom(text: string | null): number {
  if (text === null) return 1;
  const v = Number(text);
  return Number.isFinite(v) && v >= ZOOM_MIN && v <= ZOOM_MAX ? v : 1;
}

export function stepZoom(current: number, step: ZoomStep): number {
  if (step === "reset") return 1;
  if (step === "in") return ZOOM_LEVELS.find((l) => l > current + 0.001) ?? ZOOM_MAX;
  for (let i = ZOOM_LEVELS.length - 1; i >= 0; i--) if (ZOOM_LEVELS[i] < current - 0.001) return ZOOM_LEVELS[i];
  return ZOOM_MIN;
}

// Wheel deltas summed until they make one step; a change of direction restarts.
export class WheelZoom {
  private sum = 0;
  static delta(e: Pick<WheelEvent, "deltaY" | "deltaMode">, factor: number): number {
    if (e.deltaMode === 1) return e.deltaY * 16;
    if (e.deltaMode === 2) return e.deltaY * 100;
    return e.deltaY * factor;
  }
  feed(delta: number): ZoomStep | null {
    if (delta !== 0 && this.sum !== 0 && Math.sign(delta) !== Math.sign(this.sum)) this.sum = 0;
    this.sum += delta;
    if (Math.abs(this.sum) >= 98) {
      const step: ZoomStep = this.sum < 0 ? "in" : "out";
      this.sum = 0;
      return step;
    }
    return null;
  }
}

export function zoomKeyStep(e: KeyboardEvent, mac = isMacUa()): ZoomStep | null {
  if (e.defaultPrevented || e.isComposing || e.altKey) return null;
  if (!(e.ctrlKey || (mac && e.metaKey))) return null;
  if (e.key === "=" || e.key === "+" || e.code === "NumpadAdd") return "in";
  if (e.key === "-" || e.key === "_" || e.code === "NumpadSubtract") return "out";
  if (e.key === "0" || e.code === "Numpad0") return "reset";
  return null;
}

export function installZoomListener(win: Window = window, label = currentWebviewLabel()): Cleanup {
  if (!label) return ignore;
  const key = ZOOM_KEY_PREFIX + label;
  let stored: string | null = null;
  try {
    stored = win.localStorage.getItem(key);
  } catch {
    // unreadable storage reads as factor 1
  }
  let factor = parseStoredZoom(stored);
  let disposed = false;
  let unsub: Unsubscribe | null = null;
  const apply = (value: number) =>
    invoke("plugin:webview|set_webview_zoom", { label, value }).catch(() =>
      console.warn("[ivlo:desktop] Failed to set zoom."));
  if (factor !== 1) void apply(factor);

  const step = (s: ZoomStep) => {
    const next = stepZoom(factor, s);
    if (next === factor) return;
    factor = next;
    try {
      if (next === 1) win.localStorage.removeItem(key);
      else win.localStorage.setItem(key, String(next));
    } catch {
      // the factor still applies to this page
    }
    void apply(next);
  };
  const wheel = new WheelZoom();
  const onKey = (e: KeyboardEvent) => {
    const s = zoomKeyStep(e);
    if (!s) return;
    e.preventDefault();
    step(s);
  };
  const onWheel = (e: WheelEvent) => {
    if (!e.ctrlKey || e.defaultPrevented) return;
    e.preventDefault();
    const s = wheel.feed(WheelZoom.delta(e, factor));
    if (s) step(s);
  };
  win.addEventListener("keydown", onKey);
  win.addEventListener("wheel", onWheel, { passive: false });
  holdSubscription(
    listenEvent<unknown>("desktop://zoom", (m) => {
      if (m.payload === "in" || m.payload === "out" || m.payload === "reset") step(m.payload);
    }, { target: { kind: "WebviewWindow", label: currentWindowLabel() || label } }),
    () => disposed,
    (u) => (unsub = u),
  );
  return () => {
    disposed = true;
    win.removeEventListener("keydown", onKey);
    win.removeEventListener("wheel", onWheel);
    if (unsub) void unsub().catch(ignore);
  };
}

// ---------------- confirmation ----------------

// Inside the host the page's confirm becomes the native dialog, which answers
// later: confirm returns a promise there. Page code asks through askConfirm.
export function installConfirmShim(win: Window & { __DESKTOP_HOST__?: boolean } = window): void {
  if (win.__DESKTOP_HOST__ !== true) return;
  const shim = (message?: unknown): Promise<boolean> =>
    invoke<unknown>("plugin:dialog|message", {
      message: message === undefined || message === null ? "" : String(message),
      buttons: "OkCancel",
      kind: "warning",
    }).then((answer) => typeof answer === "string" && ["ok", "yes"].includes(answer.toLowerCase()), () => false);
  (win as unknown as { confirm: unknown }).confirm = shim;
}

// The one way page code asks for confirmation: the action runs only on true.
export function askConfirm(message: string): Promise<boolean> {
  const answer = window.confirm(message) as unknown as boolean | Promise<boolean>;
  return Promise.resolve(answer).then((v) => v === true, () => false);
}

// ---------------- outside links ----------------

export function isOutsideUrl(url: string, base: string): boolean {
  const t = url.trim().toLowerCase();
  if (t.startsWith("mailto:") || t.startsWith("tel:")) return true;
  try {
    const u = new URL(url, base);
    return (u.protocol === "http:" || u.protocol === "https:") && u.origin !== new URL(base).origin;
  } catch {
    return false;
  }
}

function openInSystemBrowser(url: string): void {
  invoke("plugin:opener|open_url", { url }).catch(() =>
    console.warn("[ombrel:external-link] Failed to open in system browser."));
}

// The page's post viewer claims the social post and ad links it can show itself.
export type LinkClaim = (url: string) => boolean;
const claims = new Set<LinkClaim>();
export function claimLinks(claim: LinkClaim): Cleanup {
  claims.add(claim);
  return () => claims.delete(claim);
}

export function installOutsideLinkRouting(win: Window = window): Cleanup {
  const doc = win.document;
  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented) return;
    const t = e.target instanceof Text ? e.target.parentElement : e.target;
    if (!(t instanceof Element)) return;
    const link = t.closest("a, area") as HTMLAnchorElement | HTMLAreaElement | null;
    if (!link || !link.hasAttribute("href")) return;
    const url = link.href;
    for (const claim of claims) {
      if (claim(url)) {
        e.preventDefault();
        return;
      }
    }
    if (link.target === "_blank" || isOutsideUrl(url, win.location.href)) {
      e.preventDefault();
      openInSystemBrowser(url);
    }
  };
  doc.addEventListener("click", onClick, true);
  const previous = win.open;
  win.open = function (url?: string | URL, target?: string, features?: string) {
    const text = url === undefined ? "" : String(url);
    if (text !== "" && (target === "_blank" || isOutsideUrl(text, win.location.href))) {
      openInSystemBrowser(text);
      return null;
    }
    return previous.call(win, url, target, features);
  } as typeof win.open;
  return () => {
    doc.removeEventListener("click", onClick, true);
    win.open = previous;
  };
}

// ---------------- back and forward ----------------

export interface HistoryKeys {
  back(): void;
  forward(): void;
  // True while the settings panel records a new shortcut.
  recording(): boolean;
  registry: ShortcutRegistry;
}

export function installHistoryKeys(h: HistoryKeys, win: Window = window): Cleanup {
  const onKey = (e: KeyboardEvent) => {
    if (h.recording() || e.defaultPrevented || e.isComposing) return;
    const pressed = eventShortcut(e, isMacUa());
    if (!pressed) return;
    const back = canonicalShortcut(h.registry.binding("app.navigateBack"));
    const forward = canonicalShortcut(h.registry.binding("app.navigateForward"));
    const dir = pressed === back ? "back" : pressed === forward ? "forward" : null;
    if (!dir) return;
    if (!e.metaKey && !e.ctrlKey && isEditableTarget(e.target)) return;
    e.preventDefault();
    e.stopPropagation();
    if (!e.repeat) (dir === "back" ? h.back : h.forward)();
  };
  let moved = false;
  const onButton = (e: MouseEvent) => {
    if (e.button !== 3 && e.button !== 4) return;
    e.preventDefault();
    e.stopPropagation();
    if (moved) return;
    moved = true;
    win.setTimeout(() => (moved = false), 0);
    if (h.recording()) return;
    (e.button === 3 ? h.back : h.forward)();
  };
  win.addEventListener("keydown", onKey, true);
  for (const type of ["pointerup", "mouseup", "auxclick"]) win.addEventListener(type, onButton as EventListener, true);
  return () => {
    win.removeEventListener("keydown", onKey, true);
    for (const type of ["pointerup", "mouseup", "auxclick"]) win.removeEventListener(type, onButton as EventListener, true);
  };
}
