// The floating windows' own chrome: the rounded card that follows the theme,
// the draggable top bar with its hide button, the status panel, and the hide
// operation. Everything is built from nodes; no outside text becomes markup.
import { h, type Child } from "../lib/dom";
import { applyTheme, resolvedMode, setThemeMode, storedThemeMode, watchTheme } from "../lib/theme";
import { hideWindow, isDesktopShell, isMacDesktop } from "../shell";
import { installZoomListener } from "../desktop/chrome";

export const DRAG_ATTR = "data-desktop-drag-region";

export function hideFloatingWindow(): Promise<void> {
  if (!isDesktopShell()) return Promise.resolve();
  return hideWindow().then(() => undefined, (e) => console.warn("[ivlo:floating] Failed to hide window.", e));
}

// The text form of a key press: Mod, Alt, Shift, then the key.
export function keyText(e: KeyboardEvent): string {
  const parts: string[] = [];
  if (e.ctrlKey || e.metaKey) parts.push("Mod");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  let key = e.key;
  if (e.altKey && /^Key[A-Z]$/.test(e.code)) key = e.code.slice(3);
  else if (e.altKey && /^Digit[0-9]$/.test(e.code)) key = e.code.slice(5);
  parts.push(key.length === 1 ? key.toUpperCase() : key);
  return parts.join("+");
}

export function isMacPlatform(): boolean {
  return typeof navigator !== "undefined" && /mac/i.test(navigator.platform ?? "");
}

export interface FrameOptions {
  popout: boolean;
  hide: () => void;
}

export interface Frame {
  el: HTMLElement;
  card: HTMLElement;
  dispose(): void;
}

export function mountFrame(container: HTMLElement, opts: FrameOptions): Frame {
  const root = document.documentElement;
  const card = h("div", { class: "ivlo-floating-card" });
  if (isMacDesktop()) card.classList.add("is-borderless");
  const syncTheme = () => {
    applyTheme(root);
    card.setAttribute("data-floating-theme", root.dataset.mode === "light" ? "light" : "dark");
  };
  syncTheme();
  const stopTheme = watchTheme();
  const observer = new MutationObserver(syncTheme);
  observer.observe(root, { attributes: true, attributeFilter: ["data-mode"] });
  const stopZoom = isDesktopShell() ? installZoomListener() : () => {};

  const onKey = (e: KeyboardEvent) => {
    if (e.isComposing || e.defaultPrevented) return;
    if (keyText(e) !== "Mod+Shift+L") return;
    e.preventDefault();
    e.stopPropagation();
    const prefersDark = window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
    setThemeMode(resolvedMode(storedThemeMode(), prefersDark) === "dark" ? "light" : "dark");
    syncTheme();
  };
  window.addEventListener("keydown", onKey, true);
  const onCardKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || e.defaultPrevented || e.isComposing || opts.popout) return;
    e.preventDefault();
    opts.hide();
  };
  card.addEventListener("keydown", onCardKey);
  // The card takes the focus so that Escape reaches it before anything else is focused:
  // when the frame mounts and whenever the window comes forward with nothing focused
  // (a status panel has no field; the shortcut opens the window without a click).
  card.tabIndex = -1;
  container.replaceChildren(card);
  const claimFocus = () => {
    const active = document.activeElement;
    if (!active || active === document.body || active === root) card.focus({ preventScroll: true });
  };
  claimFocus();
  window.addEventListener("focus", claimFocus);
  return {
    el: container,
    card,
    dispose() {
      window.removeEventListener("keydown", onKey, true);
      card.removeEventListener("keydown", onCardKey);
      window.removeEventListener("focus", claimFocus);
      observer.disconnect();
      stopTheme();
      stopZoom();
      card.remove();
    },
  };
}

const ICONS: Record<string, string> = {
  x: "M6 6l12 12M18 6L6 18",
  capture: "M12 5v14M5 12h14",
  link: "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1",
  media: "M4 5h16v14H4zM4 15l4-4 4 4 3-3 5 5",
  text: "M5 6h14M5 12h14M5 18h9",
  tag: "M3 12V3h9l9 9-9 9zM8 8h.01",
  board: "M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z",
  library: "M4 19V5M9 19V5M14 19l-2-14M17 5l3 14",
  inbox: "M4 13h4l2 3h4l2-3h4M4 13l2-8h12l2 8v6H4z",
  enter: "M9 10l-4 4 4 4M5 14h11a3 3 0 0 0 3-3V5",
  mic: "M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM5 11a7 7 0 0 0 14 0M12 18v3",
  send: "M12 19V5M5 12l7-7 7 7",
  card: "M5 5h14v14H5z",
  document: "M7 3h7l5 5v13H7zM14 3v5h5",
  file: "M7 3h7l5 5v13H7z",
  chat: "M4 5h16v11H8l-4 4z",
  plus: "M12 5v14M5 12h14",
  chevron: "M6 9l6 6 6-6",
};

export function icon(name: keyof typeof ICONS | string, size = 16): SVGSVGElement {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "2");
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", ICONS[name] ?? ICONS.file);
  svg.append(path);
  return svg;
}

export const spinner = (size = 20) => h("span", { class: "ivlo-spinner", role: "progressbar", "aria-label": "Loading",
  style: `width:${size}px;height:${size}px` });

export interface TopbarOptions {
  popout: boolean;
  hide: () => void;
  hideShortcut?: string | null;
  leading?: Child[];
  actions?: Child[];
}

export function topbar(o: TopbarOptions): HTMLElement {
  const name = o.popout ? "Close window" : "Hide window";
  const tip = o.popout ? "Close" : o.hideShortcut ? `Hide (${o.hideShortcut})` : "Hide";
  const close = h("button", { type: "button", class: "ivlo-topbar-close", "aria-label": name, title: tip }, icon("x", 14));
  close.addEventListener("click", () => o.hide());
  return h("header", { class: "ivlo-topbar", [DRAG_ATTR]: "" }, close,
    h("div", { class: "ivlo-topbar-leading", [DRAG_ATTR]: "" }, ...(o.leading ?? [])),
    h("div", { class: "ivlo-topbar-actions" }, ...(o.actions ?? [])));
}

export function topbarTitle(text: string, iconName?: string): HTMLElement {
  return h("div", { class: "ivlo-topbar-title", [DRAG_ATTR]: "" }, iconName ? icon(iconName, 14) : null,
    h("span", { [DRAG_ATTR]: "" }, text));
}

export interface StatusPanelOptions {
  spinner?: boolean;
  title?: string;
  body?: string;
  action?: { label: string; onClick: () => void };
}

export function statusPanel(o: StatusPanelOptions): HTMLElement {
  let action: HTMLElement | null = null;
  if (o.action) {
    const b = h("button", { type: "button", class: "ivlo-status-action" }, o.action.label);
    b.addEventListener("click", o.action.onClick);
    action = b;
  }
  return h("div", { class: "ivlo-status-panel", role: "status" },
    o.spinner ? spinner(20) : null,
    o.title ? h("div", { class: "ivlo-status-title" }, o.title) : null,
    o.body ? h("div", { class: "ivlo-status-body" }, o.body) : null,
    action);
}
