// The one module through which page code learns whether it runs inside the
// desktop host and, there, calls host commands and follows host events. Every
// operation is safe to call in a browser: commands and events reject there,
// nothing throws.
import { settings } from "./config";

export interface WindowMeta {
  label: string;
}

export interface HostBridge {
  invoke(cmd: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>;
  transformCallback(fn: (message: never) => void, once?: boolean): number;
  metadata: { currentWindow: WindowMeta; currentWebview: WindowMeta };
}

export type EventTarget =
  | { kind: "Any" }
  | { kind: "AnyLabel" | "Window" | "Webview" | "WebviewWindow"; label: string };

export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unsubscribe = () => Promise<void>;

interface HostGlobals {
  __DESKTOP_INTERNALS__?: HostBridge;
  __DESKTOP_HOST__?: boolean;
  __DESKTOP_EVENT_INTERNALS__?: { unregisterListener(event: string, id: number): void };
  __DESKTOP__?: {
    event?: { emit?(name: string, payload?: unknown): Promise<unknown> };
    core?: { invoke?(cmd: string, args?: Record<string, unknown>): Promise<unknown> };
  };
}

// The framework's own URL scheme. This platform has no https loopback form.
export const LOCAL_ASSET_PROTOCOL = "app:";
export const LOCAL_ASSET_ORIGIN = "app://localhost";

export const APPLE_NOTES_ERRORS = {
  unsupportedPlatform: "APPLE_NOTES_UNSUPPORTED_PLATFORM",
  notAuthorized: "APPLE_NOTES_NOT_AUTHORIZED",
  unavailable: "APPLE_NOTES_UNAVAILABLE",
  timeout: "APPLE_NOTES_TIMEOUT",
} as const;

function globals(): (Window & HostGlobals) | undefined {
  return typeof window === "undefined" ? undefined : (window as Window & HostGlobals);
}

export function hostBridge(): HostBridge | undefined {
  return globals()?.__DESKTOP_INTERNALS__;
}

// ---- detection and routing ----

export function isLocalAssetLocation(location: { protocol: string; hostname: string }): boolean {
  return location.protocol === LOCAL_ASSET_PROTOCOL;
}

export function isDesktopShell(): boolean {
  const w = globals();
  if (w?.__DESKTOP_HOST__ === true) return true;
  if (!w) return false;
  return isLocalAssetLocation(w.location);
}

// Inside the host this platform takes the Windows road.
export function isWindowsDesktop(): boolean {
  if (!isDesktopShell() || typeof navigator === "undefined") return false;
  const ua = navigator.userAgent;
  return ua.includes("Windows") || ua.includes("Linux");
}

export function isMacDesktop(): boolean {
  if (!isDesktopShell() || typeof navigator === "undefined") return false;
  return /mac/i.test(navigator.platform ?? "") || /macintosh/i.test(navigator.userAgent);
}

export function webAppOrigin(): string {
  const w = globals();
  if (!w) return "";
  return isDesktopShell() ? settings.webAppOrigin : w.location.origin;
}

// The labels of the page's window and web view; empty outside the host.
export function currentWindowLabel(): string {
  try {
    return hostBridge()?.metadata.currentWindow.label ?? "";
  } catch {
    return "";
  }
}

export function currentWebviewLabel(): string {
  try {
    return hostBridge()?.metadata.currentWebview.label ?? "";
  } catch {
    return "";
  }
}

export function normalizeCaptureMode(value: unknown): "link" | "text" {
  return value === "link" ? "link" : "text";
}

// ---- commands ----

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    const bridge = hostBridge();
    if (!bridge) return Promise.reject(new Error(`the desktop host bridge is not available (${cmd})`));
    return bridge.invoke(cmd, args ?? {}) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// Opens an outside address with the system's handler. Inside the host a
// refused address is logged and nothing else happens: an app window never
// navigates to an outside page.
export function openExternal(url: string): Promise<void> {
  const w = globals();
  if (!w) return Promise.resolve();
  if (!isDesktopShell()) {
    w.location.assign(url);
    return Promise.resolve();
  }
  return invoke("plugin:opener|open_url", { url }).then(
    () => undefined,
    (e) => console.warn("[ivlo:shell] The system handler did not open the address.", url, e),
  );
}

export function openExternalThenOnFocus(url: string, onFocus?: () => void): boolean {
  void openExternal(url);
  if (!isDesktopShell()) return false;
  const w = globals();
  if (onFocus && w) {
    const once = () => {
      w.removeEventListener("focus", once);
      onFocus();
    };
    w.addEventListener("focus", once);
  }
  return true;
}

// ---- events ----

function toTarget(target: unknown): EventTarget {
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  if (target && typeof target === "object" && typeof (target as EventTarget).kind === "string") {
    return target as EventTarget;
  }
  return { kind: "Any" };
}

export function unlistenEvent(name: string, id: number): Promise<void> {
  try {
    globals()?.__DESKTOP_EVENT_INTERNALS__?.unregisterListener(name, id);
  } catch {
    // the page-side record is best effort; the host is told below either way
  }
  return invoke<void>("plugin:event|unlisten", { event: name, eventId: id });
}

export function listenEvent<T = unknown>(
  name: string,
  handler: (message: EventMessage<T>) => void,
  options?: { target?: string | EventTarget },
): Promise<Unsubscribe> {
  try {
    const bridge = hostBridge();
    if (!bridge) return Promise.reject(new Error(`the desktop host bridge is not available (${name})`));
    const callback = bridge.transformCallback(handler as (m: never) => void, false);
    return invoke<number>("plugin:event|listen", { event: name, target: toTarget(options?.target), handler: callback })
      .then((id) => () => unlistenEvent(name, id));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listenEventOnce<T = unknown>(
  name: string,
  handler: (message: EventMessage<T>) => void,
  options?: { target?: string | EventTarget },
): Promise<Unsubscribe> {
  return listenEvent<T>(name, (message) => {
    void unlistenEvent(name, message.id).catch(() => {});
    handler(message);
  }, options);
}

export function emitEvent(name: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit", { event: name, payload });
}

export function emitEventTo(target: string | EventTarget, name: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit_to", { target: toTarget(target), event: name, payload });
}

export interface CaptureOpened {
  initialValue: string;
  mode: string;
}

export const onCaptureOpened = (h: (p: CaptureOpened) => void) =>
  listenEvent<CaptureOpened>("capture-opened", (m) => h(m.payload));
export const onChatOpened = (h: () => void) => listenEvent("chat-opened", () => h());
export const onDocumentOpened = (h: () => void) => listenEvent("document-opened", () => h());
export const onDeepLink = (h: (url: string) => void) => listenEvent<string>("deep-link", (m) => h(m.payload));
export const onOpenSettings = (h: () => void) => listenEvent("open-settings", () => h());
export const onUpdateAvailable = (h: (version: string) => void) =>
  listenEvent<{ version: string }>("update-available", (m) => h(m.payload?.version));

// ---- host commands ----

export interface DesktopStateInput {
  refreshToken?: string | null;
  captureShortcut?: string | null;
  captureLinkShortcut?: string | null;
  apiBaseUrl?: string | null;
  chatShortcut?: string | null;
  documentShortcut?: string | null;
  focusMainShortcut?: string | null;
}

const DESKTOP_STATE_KEYS = [
  "refreshToken", "captureShortcut", "captureLinkShortcut", "apiBaseUrl", "chatShortcut", "documentShortcut",
  "focusMainShortcut",
] as const;

export function setDesktopState(state: DesktopStateInput): Promise<unknown> {
  const args: Record<string, unknown> = {};
  for (const k of DESKTOP_STATE_KEYS) if (k in state) args[k] = state[k];
  return invoke("set_desktop_state", args);
}

export const getDesktopState = () => invoke<Record<string, unknown>>("get_desktop_state");
export const getCaptureConfig = () => invoke<Record<string, unknown>>("get_capture_config");
export const setBadgeCount = (count: number) => invoke("set_badge_count", { count: Math.max(0, Math.floor(count)) });
export const hideWindow = () => invoke("hide_window");
export const focusMainWindow = (path?: string | null) => invoke("focus_main_window", { path: path ?? null });
export const getPendingDeepLink = () => invoke<string | null>("get_pending_deep_link");
export const getPendingUpdate = () => invoke<string | null>("get_pending_update");
export const installUpdate = () => invoke("install_update");
export const substackConnect = () => invoke("substack_connect");
export const substackReadProfile = () => invoke("substack_read_profile");
export const substackReadPublication = () => invoke("substack_read_publication");
export const substackArticlePrepare = (payload: unknown) => invoke("substack_article_prepare", { payload });
export const xArticlePrepare = (payload: unknown) => invoke("x_article_prepare", { payload });
export const substackHide = () => invoke("substack_hide");
export const substackStatus = () => invoke("substack_status");
export const substackStatsRetry = () => invoke("substack_stats_retry");
export const substackReadBookmarksPage = (filter?: string, cursor?: string | null) =>
  invoke("substack_read_bookmarks_page", { filter: filter ?? "all", cursor: cursor ?? null });
export const instagramConnect = () => invoke("instagram_connect");
export const instagramStatus = () => invoke("instagram_status");
export const instagramReadPage = (path: string) => invoke("instagram_read_page", { path });
export const instagramReadCollectionsGraphql = (docId: string, cursor?: string | null) =>
  invoke("instagram_read_collections_graphql", { docId, cursor: cursor ?? null });
export const appleNotesListFolders = () => invoke("apple_notes_list_folders");
export const appleNotesReadNotes = (folderId: string, offset: number, limit: number) =>
  invoke("apple_notes_read_notes", { folderId, offset, limit });
export const appleNotesOpenAutomationSettings = () => invoke("apple_notes_open_automation_settings");

// ---- downloads ----

const SLICE = 32768;

// Standard base64 with padding; the byte-to-character step runs in slices so
// that no call gets more arguments than a slice holds.
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += SLICE) {
    binary += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + SLICE)));
  }
  return btoa(binary);
}

async function blobBytes(blob: Blob): Promise<Uint8Array> {
  if (typeof blob.arrayBuffer === "function") return new Uint8Array(await blob.arrayBuffer());
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}

export async function saveDownloadedFile(defaultName: string, contents: string | Blob): Promise<string | null> {
  if (!isDesktopShell()) return null;
  const bytes = typeof contents === "string" ? new TextEncoder().encode(contents) : await blobBytes(contents);
  const contentsBase64 = bytesToBase64(bytes);
  const saved = await invoke<string | null | undefined>("save_downloaded_file", { defaultName, contentsBase64 });
  return typeof saved === "string" ? saved : null;
}
