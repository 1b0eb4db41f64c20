// The main page's host-facing half: what it tells the host (sign-in token,
// shortcuts, badge count, readiness) and what it makes of the host's events
// (updates, deep links, settings requests), plus saved-download notices.
import { settings, downloadPageUrl } from "../config";
import { markSvg } from "../mark";
import {
  emitEvent,
  getPendingDeepLink,
  getPendingUpdate,
  installUpdate,
  invoke,
  isDesktopShell,
  isLocalAssetLocation,
  LOCAL_ASSET_ORIGIN,
  onDeepLink,
  onOpenSettings,
  onUpdateAvailable,
  saveDownloadedFile,
  setBadgeCount,
  setDesktopState,
  type Unsubscribe,
} from "../shell";
import type { AccountStore } from "../lib/session";
import { requestSettings } from "../lib/settingsEvents";
import { registerProperties, setSessionRecording } from "../lib/analytics";
import type { Toasts } from "../app/toasts";
import { holdSubscription, type Cleanup } from "./chrome";
import { canonicalShortcut, type ShortcutRegistry } from "./shortcuts";

function ignore(): void {}

// Holds host subscriptions for a component's life.
class Subscriptions {
  private disposed = false;
  private held: Unsubscribe[] = [];
  add(p: Promise<Unsubscribe>): void {
    holdSubscription(p, () => this.disposed, (u) => this.held.push(u));
  }
  dispose(): void {
    this.disposed = true;
    for (const u of this.held.splice(0)) void u().catch(ignore);
  }
}

// ---------------- desktop-state sync ----------------

export interface SyncDeps {
  accounts: AccountStore;
  registry: ShortcutRegistry;
  apiBaseUrl?: string;
}

export function startDesktopSync({ accounts, registry, apiBaseUrl = settings.apiBaseUrl }: SyncDeps): Cleanup {
  let lastSent: string | null = null;
  let generation = 0;
  const push = () => {
    const s = accounts.state();
    if (s.loading) return;
    const values = {
      refreshToken: s.user?.refreshToken ?? null,
      captureShortcut: canonicalShortcut(registry.binding("app.openCapture")),
      captureLinkShortcut: canonicalShortcut(registry.binding("app.openCaptureLink")),
      apiBaseUrl: apiBaseUrl.trim() || null,
      chatShortcut: canonicalShortcut(registry.binding("app.openChat")),
      documentShortcut: canonicalShortcut(registry.binding("app.openDocument")),
      focusMainShortcut: canonicalShortcut(registry.binding("app.focusMain")),
    };
    const text = JSON.stringify(values);
    if (text === lastSent) return;
    lastSent = text;
    const mine = ++generation;
    setDesktopState(values).catch(() => {
      if (mine === generation) console.warn("[ombrel:desktop-sync] Failed to sync desktop state.");
    });
  };
  const a = accounts.subscribe(push);
  const b = registry.subscribe(push);
  push();
  return () => {
    a();
    b();
  };
}

// ---------------- main-ready signal ----------------

// Two animation frames or 150 ms, whichever comes first, after the root mounted.
export function signalMainReady(win: Window = window): Cleanup {
  let done = false;
  let frame = 0;
  const stop = () => {
    done = true;
    win.cancelAnimationFrame(frame);
    win.clearTimeout(timer);
  };
  const fire = () => {
    if (done) return;
    stop();
    emitEvent("desktop-main-ready").catch(() => console.warn("[desktop] desktop-main-ready emit failed"));
  };
  frame = win.requestAnimationFrame(() => {
    if (!done) frame = win.requestAnimationFrame(fire);
  });
  const timer = win.setTimeout(fire, 150);
  return stop;
}

// ---------------- update notice ----------------

export const UPDATE_TEXT = "An update is available — update and restart.";
export const updateFailedText = () =>
  `Update failed — try again, or download the latest version from ${downloadPageUrl}.`;

export function mountUpdateNotice(toasts: Toasts): Cleanup {
  const subs = new Subscriptions();
  let shown = false;
  const retry = (t: { dismiss(): void }) => {
    t.dismiss();
    const progress = toasts.show({ text: "Downloading update…", kind: "progress", durationMs: null });
    installUpdate().catch(() => {
      progress.dismiss();
      toasts.show({ text: updateFailedText(), kind: "error", durationMs: null });
    });
  };
  const show = () => {
    if (shown) return;
    shown = true;
    toasts.show({
      text: UPDATE_TEXT,
      durationMs: null,
      action: {
        label: "Update now",
        style: "pill",
        run: (t) => {
          t.dismiss();
          installUpdate().catch(() =>
            toasts.show({
              text: updateFailedText(),
              kind: "error",
              durationMs: null,
              action: { label: "Update", run: retry },
            }));
        },
      },
    });
  };
  getPendingUpdate().then((v) => {
    if (v) show();
  }, ignore);
  subs.add(onUpdateAvailable(() => show()));
  return () => subs.dispose();
}

// ---------------- deep links ----------------

// The in-app route of an "ivlo:" link, or null when it names none. The result
// is always a path of the page's own origin.
export function deepLinkRoute(text: string): string | null {
  let u: URL;
  try {
    u = new URL(text);
  } catch {
    return null;
  }
  if (u.protocol !== "ivlo:") return null;
  const path = `/${u.host}${u.pathname}`.replace(/\/{2,}/g, "/").replace(/\/+$/, "");
  if (path.length <= 1 && !u.search) return null;
  return (path || "/") + u.search + u.hash;
}

export function mountDeepLinks(navigate: (route: string) => void): Cleanup {
  const subs = new Subscriptions();
  const go = (link: unknown) => {
    const route = typeof link === "string" ? deepLinkRoute(link) : null;
    if (route) navigate(route);
  };
  getPendingDeepLink().then(go, ignore);
  subs.add(onDeepLink((url) => {
    go(url);
    // Only to clear the host's pending link; the answer is this same link.
    getPendingDeepLink().catch(ignore);
  }));
  return () => subs.dispose();
}

// ---------------- settings request ----------------

export function mountSettingsRequest(): Cleanup {
  const subs = new Subscriptions();
  subs.add(onOpenSettings(() => requestSettings({ tab: "profile", toggle: false })));
  return () => subs.dispose();
}

// ---------------- saved downloads ----------------

export const FILE_SAVED_EVENT = "ivlo:desktop-file-saved";
export const FILE_SAVE_FAILED_EVENT = "ivlo:desktop-file-save-failed";

const appleDevice = () => typeof navigator !== "undefined" && /Mac|iPhone|iPad|iPod/.test(navigator.userAgent);

// The page's download function: the host's save dialog inside the host, an
// object URL and a temporary link in a browser.
export async function downloadFile(fileName: string, contents: Blob | string): Promise<void> {
  if (!isDesktopShell()) {
    const blob = typeof contents === "string" ? new Blob([contents]) : contents;
    const url = URL.createObjectURL(blob);
    const a = document.createElement("a");
    a.href = url;
    a.download = fileName;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
    return;
  }
  try {
    const path = await saveDownloadedFile(fileName, contents);
    if (path) window.dispatchEvent(new CustomEvent(FILE_SAVED_EVENT, { detail: { fileName, path } }));
  } catch (e) {
    console.warn("[ombrel:download] Failed to save file in desktop shell.", e);
    const reason = e instanceof Error ? e.message : String(e ?? "");
    window.dispatchEvent(new CustomEvent(FILE_SAVE_FAILED_EVENT, { detail: { fileName, reason } }));
  }
}

export function mountSavedDownloadNotices(toasts: Toasts): Cleanup {
  const onSaved = (e: Event) => {
    const { fileName, path } = (e as CustomEvent<{ fileName: string; path: string }>).detail;
    toasts.show({
      text: `Saved ${fileName}`,
      action: {
        label: appleDevice() ? "Show in Finder" : "Show in folder",
        run: () => {
          invoke("plugin:opener|reveal_item_in_dir", { paths: [path] }).catch(() =>
            console.warn("[desktop:save] Couldn't reveal the saved file."));
        },
      },
    });
  };
  const onFailed = (e: Event) => {
    const { fileName, reason } = (e as CustomEvent<{ fileName: string; reason?: string }>).detail;
    toasts.show({ text: `Couldn't save ${fileName}${reason ? `: ${reason}` : ""}`, kind: "error", durationMs: 6000 });
  };
  window.addEventListener(FILE_SAVED_EVENT, onSaved);
  window.addEventListener(FILE_SAVE_FAILED_EVENT, onFailed);
  return () => {
    window.removeEventListener(FILE_SAVED_EVENT, onSaved);
    window.removeEventListener(FILE_SAVE_FAILED_EVENT, onFailed);
  };
}

// ---------------- unread badge ----------------

export const ICON_BADGE_KEY = "ivlo.community.iconBadge";
const PREFIX = /^\(\d+\+?\) /;

export function titlePrefix(count: number): string {
  if (count <= 0) return "";
  return `(${count > 99 ? "99+" : count}) `;
}

// The storage event reaches only other documents of the origin; a change made
// in this page announces itself with this page event.
export const ICON_BADGE_CHANGED_EVENT = "ivlo:icon-badge-changed";

// Every change of the badge preference goes through here.
export function setIconBadgePreference(on: boolean): void {
  try {
    if (on) localStorage.removeItem(ICON_BADGE_KEY);
    else localStorage.setItem(ICON_BADGE_KEY, "off");
  } catch {
    // without storage the preference reads as on
  }
  window.dispatchEvent(new Event(ICON_BADGE_CHANGED_EVENT));
}

function badgePreferenceOn(): boolean {
  try {
    return localStorage.getItem(ICON_BADGE_KEY) !== "off";
  } catch {
    return true;
  }
}

function dotIcon(): string {
  const mark = markSvg(32).replace(/^<svg[^>]*>/, "").replace(/<\/svg>$/, "");
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 50 50"><rect width="50" height="50" rx="11" ` +
    `fill="#222222"/>${mark}<circle cx="40" cy="10" r="9" fill="#e5484d"/></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

// The community watcher's unread total, shown as a title prefix (while a view
// holds the title badge), a dot on the favicon, the page's app badge and the
// host's taskbar badge.
export class UnreadBadge {
  private count = 0;
  private effective = 0;
  private lastSent: number | null = null;
  private holders = 0;
  private observer: MutationObserver | null = null;
  private prefListener: ((e: Event) => void) | null = null;
  private plainIcon: string | null = null;

  constructor(private readonly doc: Document = document) {}

  setUnreadCount(total: number): void {
    this.count = Math.max(0, Math.floor(total));
    if (!this.prefListener) {
      this.prefListener = (e) => {
        const key = e instanceof StorageEvent ? e.key : ICON_BADGE_KEY;
        if (key === null || key === ICON_BADGE_KEY) this.recompute();
      };
      window.addEventListener("storage", this.prefListener);
      window.addEventListener(ICON_BADGE_CHANGED_EVENT, this.prefListener);
    }
    this.recompute();
  }

  // A view that shows the count in the title holds it while it is shown.
  holdTitleBadge(): () => void {
    this.holders++;
    this.applyTitle();
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      this.holders--;
      this.applyTitle();
    };
  }

  stop(): void {
    this.count = 0;
    this.recompute();
    if (this.prefListener) {
      window.removeEventListener("storage", this.prefListener);
      window.removeEventListener(ICON_BADGE_CHANGED_EVENT, this.prefListener);
    }
    this.prefListener = null;
    this.observer?.disconnect();
    this.observer = null;
  }

  private displayed(): number {
    return this.holders > 0 ? this.effective : 0;
  }

  private recompute(): void {
    const effective = badgePreferenceOn() ? this.count : 0;
    const changed = effective !== this.effective;
    this.effective = effective;
    this.ensureObserver();
    this.applyTitle();
    if (changed) {
      const nav = navigator as Navigator & { setAppBadge?(n?: number): Promise<void>; clearAppBadge?(): Promise<void> };
      try {
        const p = effective > 0 ? nav.setAppBadge?.(effective) : nav.clearAppBadge?.();
        p?.catch(ignore);
      } catch {
        // the app badge is optional
      }
    }
    if (isDesktopShell() && effective !== this.lastSent) {
      this.lastSent = effective;
      setBadgeCount(effective).catch(ignore);
    }
  }

  private ensureObserver(): void {
    if (this.observer || typeof MutationObserver === "undefined" || !this.doc.head) return;
    this.observer = new MutationObserver(() => this.applyTitle());
    this.observer.observe(this.doc.head, { subtree: true, childList: true, characterData: true });
  }

  private applyTitle(): void {
    const shown = this.displayed();
    const next = titlePrefix(shown) + this.doc.title.replace(PREFIX, "");
    if (next !== this.doc.title) this.doc.title = next;
    const icon = this.doc.querySelector<HTMLLinkElement>('link[rel="icon"]');
    if (icon) {
      if (this.plainIcon === null) this.plainIcon = icon.getAttribute("href") ?? "/favicon.ico";
      const href = shown > 0 ? dotIcon() : this.plainIcon;
      if (icon.getAttribute("href") !== href) icon.setAttribute("href", href);
    }
  }
}

// ---------------- remote-origin recovery ----------------

export const RECOVERY_KEY = "ivlo:desktopRemoteOriginRecovery";

// A host window that ended up on the product's web origin goes back to the
// local asset origin at the same path, at most once every 15 s.
export function recoverRemoteOrigin(win: Window = window, now = Date.now()): boolean {
  const g = win as Window & { __DESKTOP_HOST__?: boolean; __DESKTOP_INTERNALS__?: unknown };
  if (g.__DESKTOP_HOST__ !== true && !g.__DESKTOP_INTERNALS__) return false;
  const loc = win.location;
  if (loc.protocol !== "http:" && loc.protocol !== "https:") return false;
  if (isLocalAssetLocation(loc)) return false;
  const domain = settings.productDomain;
  if (!(loc.hostname === domain || loc.hostname.endsWith(`.${domain}`))) return false;
  try {
    const last = Number(win.sessionStorage.getItem(RECOVERY_KEY));
    if (Number.isFinite(last) && now - last < 15_000) return false;
    win.sessionStorage.setItem(RECOVERY_KEY, String(now));
  } catch {
    // without storage there is no rate limit
  }
  loc.replace(LOCAL_ASSET_ORIGIN + loc.pathname + loc.search + loc.hash);
  return true;
}

// ---------------- analytics ----------------

export function registerDesktopAnalytics(label: string): void {
  if (!isDesktopShell()) return;
  registerProperties({ ivlo_surface: "desktop" });
  invoke<string>("plugin:app|version").then((v) => registerProperties({ ivlo_desktop_version: v }), ignore);
  // Only the main window's sessions are recorded.
  setSessionRecording(label === "main");
}
