// Where features of the web client take another road inside the host. The
// host's Substack and Instagram sessions serve the page only on the macOS
// host; on this host (the Windows road) the page uses the browser extension
// or the system browser instead, and keeps the X article composer.
import { settings, downloadPageUrl } from "../config";
import {
  invoke,
  isDesktopShell,
  isMacDesktop,
  openExternal,
  openExternalThenOnFocus,
  substackArticlePrepare,
  substackConnect,
  webAppOrigin,
  xArticlePrepare,
} from "../shell";

export type Road = "mac" | "windows" | "browser";

export function road(): Road {
  if (isMacDesktop()) return "mac";
  return isDesktopShell() ? "windows" : "browser";
}

export const windowsMessage = () =>
  `The Windows app does this through Chrome. Open ${settings.webAppOrigin} in Chrome with the Ivlo extension installed and do it from there.`;
export const EXTENSION_MISSING_MESSAGE = "Install the Ivlo browser extension to do this, then try again.";

interface ExtensionRuntime {
  sendMessage(id: string, message: unknown, callback?: (reply: unknown) => void): unknown;
}

function extensionRuntime(): ExtensionRuntime | null {
  const rt = (globalThis as { chrome?: { runtime?: Partial<ExtensionRuntime> } }).chrome?.runtime;
  return rt && typeof rt.sendMessage === "function" && settings.extensionId ? (rt as ExtensionRuntime) : null;
}

export function hasExtensionMessaging(): boolean {
  return extensionRuntime() !== null;
}

// Sends one message to the product's browser extension.
export function sendToExtension(type: string, payload?: Record<string, unknown>, version?: number): Promise<unknown> {
  const rt = extensionRuntime();
  if (!rt) return Promise.reject(new Error(road() === "windows" ? windowsMessage() : EXTENSION_MISSING_MESSAGE));
  const message = { type, ...(version === undefined ? {} : { version }), ...(payload ? { payload } : {}) };
  return new Promise((resolve, reject) => {
    try {
      rt.sendMessage(settings.extensionId, message, resolve);
    } catch (e) {
      reject(e);
    }
  });
}

// Sends a message of the extension's own shape (no version, no payload wrapper);
// null when there is no extension messaging to send it through.
export function messageExtension(message: Record<string, unknown>): Promise<unknown> | null {
  const rt = extensionRuntime();
  if (!rt) return null;
  return new Promise((resolve, reject) => {
    try {
      rt.sendMessage(settings.extensionId, message, resolve);
    } catch (e) {
      reject(e);
    }
  });
}

interface BridgeResult {
  ok?: boolean;
  error?: string | null;
  opened?: boolean;
  [key: string]: unknown;
}

// The Substack connection card of the scheduling settings: the host's own
// Substack session only on the macOS host; the extension card elsewhere,
// this host included.
export type SubstackConnectionCard = "host-session" | "extension";
export const substackConnectionCard = (): SubstackConnectionCard => (road() === "mac" ? "host-session" : "extension");

// The Substack stats card of the analytics view: the host's version on the
// macOS host, none on the Windows road (it needs the host's session), the
// product backend's in a browser.
export type SubstackStatsCard = "host" | "backend" | null;
export function substackStatsCard(): SubstackStatsCard {
  const r = road();
  return r === "mac" ? "host" : r === "browser" ? "backend" : null;
}

export async function prepareSubstackDraft(payload: Record<string, unknown>): Promise<BridgeResult> {
  const r = road();
  if (r === "windows") throw new Error(windowsMessage());
  if (r === "browser") return (await sendToExtension("ivlo/substack-article-prepare", { ...payload, draftOnly: true }, 2)) as BridgeResult;
  const result = (await substackArticlePrepare({ ...payload, draftOnly: true })) as BridgeResult;
  if (!result?.ok) throw new Error(result?.error || "Substack did not create the draft.");
  return { ...result, fromDesktop: true };
}

export async function prepareXArticle(payload: Record<string, unknown>): Promise<BridgeResult> {
  if (road() === "browser") return (await sendToExtension("ivlo/x-article-prepare", payload, 1)) as BridgeResult;
  const result = (await xArticlePrepare(payload)) as BridgeResult;
  if (!result?.ok || result.opened === false) throw new Error(result?.error || "The desktop app couldn't open X's editor.");
  return result;
}

export interface ImportAnswer {
  ok: boolean;
  status: "submitted" | "not_sent" | "uncertain";
  error?: string | null;
  [key: string]: unknown;
}

export async function subscriberImport(action: string, payload: Record<string, unknown>): Promise<ImportAnswer> {
  const r = road();
  if (r === "mac") return (await invoke("substack_subscriber_import", { payload: { ...payload, action } })) as ImportAnswer;
  if (r === "windows") return { ok: false, status: action === "import" ? "uncertain" : "not_sent", error: windowsMessage() };
  return { ok: false, status: "not_sent", error: EXTENSION_MISSING_MESSAGE };
}

export function subscriberSyncNudge(): void {
  const done = () => {};
  if (road() === "mac") invoke("substack_subscriber_sync_nudge").catch(done);
  else sendToExtension("ivlo/substack-subscriber-sync-nudge").catch(done);
}

export function substackSignIn(): void {
  const r = road();
  if (r === "mac") substackConnect().catch(() => {});
  else if (r === "windows") void openExternal(settings.substackHome);
  else window.open(settings.substackHome, "_blank", "noopener,noreferrer");
}

export function syncInstagramSaves(refreshToken: string, workspaceId: string, action: string): Promise<unknown> {
  return sendToExtension("ivlo/instagram-saves-sync", { refreshToken, workspaceId, action });
}

export function syncSubstackBookmarks(refreshToken: string, workspaceId: string, connectionId: string, action: string) {
  return sendToExtension("ivlo/substack-bookmarks-sync", { refreshToken, workspaceId, connectionId, action });
}

// The Apple Notes import card outside the macOS host.
export const appleNotesCard = {
  title: "Available in the Ivlo app for Mac",
  body: "Apple only lets a Mac app read your Notes, so the import lives in the desktop app. Open Ivlo on your Mac and you will find it right here.",
  button: "Get the Mac app",
  open(): void {
    if (isDesktopShell()) void openExternal(downloadPageUrl);
    else window.open(downloadPageUrl, "_blank", "noopener");
  },
};

// Where billing returns to after checkout or the portal.
export function billingReturnUrl(path: string): string {
  return (isDesktopShell() ? settings.billingOrigin : window.location.origin) + path;
}

// Checkout and portal open in the system browser inside the host.
export function openBillingPage(url: string): void {
  if (isDesktopShell()) void openExternal(url);
  else window.location.assign(url);
}

// Social-account linking: the system browser inside the host, ended the next
// time the window gains focus; a watched popup in a browser.
export function startAccountLinking(url: string, syncAccounts: () => Promise<unknown>, onClosed: () => void): void {
  if (isDesktopShell()) {
    openExternalThenOnFocus(url, () => {
      syncAccounts().catch((e) => console.warn("[ivlo:linking] Syncing linked accounts failed.", e));
      onClosed();
    });
    return;
  }
  const popup = window.open(url, "ivlo-linking", "width=620,height=820");
  if (!popup) return;
  const timer = window.setInterval(() => {
    if (popup.closed) {
      window.clearInterval(timer);
      onClosed();
    }
  }, 1000);
}

// Links that leave the app are built on the public web-app origin inside the host.
export function shareLink(path: string): string {
  return webAppOrigin() + (path.startsWith("/") ? path : `/${path}`);
}

const PLAYER_PARAMS = ["playsinline", "rel", "modestbranding", "color", "autoplay", "enablejsapi"];

export function youtubeEmbedUrl(videoId: string, params: Record<string, string | number> = {}): string {
  const q = new URLSearchParams();
  for (const k of PLAYER_PARAMS) if (k in params) q.set(k, String(params[k]));
  if (isDesktopShell()) {
    const u = new URL("/embed/youtube.html", settings.publicSite);
    u.searchParams.set("v", videoId);
    q.forEach((v, k) => u.searchParams.set(k, v));
    return u.toString();
  }
  const qs = q.toString();
  return `https://www.youtube.com/embed/${encodeURIComponent(videoId)}${qs ? `?${qs}` : ""}`;
}

export function communityNotificationIcon(icon: string | undefined): string | undefined {
  return isDesktopShell() ? undefined : icon;
}

export const openInNewWindowLabel = () => (isDesktopShell() ? "Open in new window" : "Open in new tab");
