// The floating page's session: which surface it shows, who is signed in, and
// the workspace bootstrap, with the two page-storage records that let a new
// window draw its surface before any host command or request answers.
import { lastWorkspaceCache, activeAccountId, LAST_WORKSPACE_KEY } from "../lib/lastWorkspaceCache";
import { CaptureApi, defaultApiBase } from "./captureApi";

export type Surface = "capture" | "chat" | "document";
const SURFACES: readonly string[] = ["capture", "chat", "document"];

export interface PopoutIdentity {
  surface: "chat" | "document";
  id: string;
}

export function popoutIdentity(label: string): PopoutIdentity | null {
  const m = /^(chat|document)-(.+)$/.exec(label);
  return m ? { surface: m[1] as "chat" | "document", id: m[2] } : null;
}

export function chooseSurface(hash: string | null, label: string, inHost: boolean): Surface {
  if (hash === null) return "capture";
  const route = hash.replace(/^#\/?/, "").split(/[/?]/)[0];
  if (SURFACES.includes(route)) return route as Surface;
  const pop = popoutIdentity(label);
  if (pop) return pop.surface;
  if (inHost && SURFACES.includes(label)) return label as Surface;
  return "capture";
}

export interface FloatingShortcuts {
  capture: string | null;
  chat: string | null;
  document: string | null;
  focusMain: string | null;
}

export const NO_SHORTCUTS: FloatingShortcuts = { capture: null, chat: null, document: null, focusMain: null };

export interface FloatingSession {
  refreshToken: string;
  apiBaseUrl: string;
  workspaceId: string;
  workspaceSlug: string | null;
  rootOmbrelItemId: string;
  bootstrap: Record<string, unknown>;
  shortcuts: FloatingShortcuts;
}

export type SessionState =
  | { kind: "loading" }
  | { kind: "ready"; session: FloatingSession }
  | { kind: "signedOut" }
  | { kind: "error"; message: string; retry: () => void };

export function sameSession(a: FloatingSession, b: FloatingSession): boolean {
  return a.refreshToken === b.refreshToken && a.apiBaseUrl === b.apiBaseUrl &&
    JSON.stringify(a.bootstrap) === JSON.stringify(b.bootstrap) && JSON.stringify(a.shortcuts) === JSON.stringify(b.shortcuts);
}

// ---- the two page-storage records ----

export const AUTH_KEY = "ivlo.floating.auth.v1";
export const BOOTSTRAP_KEY = "ivlo.floating.bootstrap.v1";
export const BOOTSTRAP_CACHE_LIMIT = 5;

export interface AuthRecord {
  refreshToken: string;
  apiBaseUrl: string;
  shortcuts: FloatingShortcuts;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function readJson(key: string): unknown {
  try {
    const raw = storage()?.getItem(key);
    return raw ? JSON.parse(raw) : null;
  } catch {
    return null;
  }
}

function writeJson(key: string, value: unknown): void {
  try {
    storage()?.setItem(key, JSON.stringify(value));
  } catch {
    // the page works without the record
  }
}

const textOrNull = (v: unknown) => (typeof v === "string" ? v : null);

function shortcutsFrom(v: unknown): FloatingShortcuts {
  const s = v && typeof v === "object" ? (v as Record<string, unknown>) : {};
  return { capture: textOrNull(s.capture), chat: textOrNull(s.chat), document: textOrNull(s.document),
    focusMain: textOrNull(s.focusMain) };
}

export function readAuthRecord(): AuthRecord | null {
  const v = readJson(AUTH_KEY) as Record<string, unknown> | null;
  if (!v || typeof v !== "object" || typeof v.refreshToken !== "string" || typeof v.apiBaseUrl !== "string") return null;
  return { refreshToken: v.refreshToken, apiBaseUrl: v.apiBaseUrl, shortcuts: shortcutsFrom(v.shortcuts) };
}

export const writeAuthRecord = (r: AuthRecord) => writeJson(AUTH_KEY, r);

export interface CacheEntry {
  apiBaseUrl: string;
  // The account the bootstrap was fetched for ("" without one): a switch of
  // accounts never shows the previous account's workspace.
  account: string;
  bootstrap: Record<string, unknown>;
  savedAt: number;
}

export type BootstrapCache = Record<string, CacheEntry>;

export function readBootstrapCache(): BootstrapCache {
  const v = readJson(BOOTSTRAP_KEY);
  return v && typeof v === "object" && !Array.isArray(v) ? (v as BootstrapCache) : {};
}

const validBootstrap = (b: unknown): b is Record<string, unknown> =>
  !!b && typeof b === "object" && typeof (b as Record<string, unknown>).workspaceId === "string" &&
  typeof (b as Record<string, unknown>).rootOmbrelItemId === "string";

export function cacheLookup(cache: BootstrapCache, workspaceId: string | null, apiBase: string, account: string): CacheEntry | null {
  let entry: CacheEntry | undefined;
  if (workspaceId) {
    entry = Object.prototype.hasOwnProperty.call(cache, workspaceId) ? cache[workspaceId] : undefined;
  } else {
    for (const e of Object.values(cache)) {
      if (!e || typeof e !== "object" || (e.account ?? "") !== account) continue;
      if (!entry || e.savedAt > entry.savedAt) entry = e;
    }
  }
  if (!entry || typeof entry !== "object") return null;
  if (entry.apiBaseUrl !== apiBase || (entry.account ?? "") !== account || !validBootstrap(entry.bootstrap)) return null;
  return entry;
}

export function cacheStore(cache: BootstrapCache, bootstrap: Record<string, unknown>, apiBase: string, account: string,
  now: number): BootstrapCache {
  const next: BootstrapCache = { ...cache, [String(bootstrap.workspaceId)]: { apiBaseUrl: apiBase, account, bootstrap, savedAt: now } };
  const keep = Object.entries(next)
    .filter(([, e]) => e && typeof e === "object" && typeof e.savedAt === "number")
    .sort((a, b) => b[1].savedAt - a[1].savedAt)
    .slice(0, BOOTSTRAP_CACHE_LIMIT);
  return Object.fromEntries(keep);
}

export function sessionFrom(bootstrap: Record<string, unknown>, token: string, apiBase: string,
  shortcuts: FloatingShortcuts): FloatingSession {
  return {
    refreshToken: token,
    apiBaseUrl: apiBase,
    workspaceId: String(bootstrap.workspaceId),
    workspaceSlug: typeof bootstrap.workspaceSlug === "string" ? bootstrap.workspaceSlug : null,
    rootOmbrelItemId: String(bootstrap.rootOmbrelItemId),
    bootstrap,
    shortcuts,
  };
}

// ---- the sign-in source and the load ----

export interface SignInSource {
  refreshToken: string | null;
  apiBaseUrl: string | null;
  shortcuts: FloatingShortcuts;
}

export interface SessionDeps {
  inHost: boolean;
  signIn(): Promise<SignInSource>;
  api(base: string): Pick<CaptureApi, "bootstrap">;
  now(): number;
}

export const COULD_NOT_REACH = "Couldn't reach Ivlo.";

export function initialState(inHost: boolean): SessionState {
  if (!inHost) return { kind: "loading" };
  const auth = readAuthRecord();
  if (!auth) return { kind: "loading" };
  const last = lastWorkspaceCache.read()?.workspaceId ?? null;
  const entry = cacheLookup(readBootstrapCache(), last, auth.apiBaseUrl, activeAccountId() ?? "");
  if (!entry) return { kind: "loading" };
  return { kind: "ready", session: sessionFrom(entry.bootstrap, auth.refreshToken, auth.apiBaseUrl, auth.shortcuts) };
}

export class SessionController {
  private current: SessionState;
  private listeners = new Set<(s: SessionState) => void>();
  private generation = 0;
  private disposed = false;

  constructor(private deps: SessionDeps) {
    this.current = initialState(deps.inHost);
  }

  get state(): SessionState {
    return this.current;
  }

  subscribe(fn: (s: SessionState) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  dispose(): void {
    this.disposed = true;
    this.listeners.clear();
  }

  private set(s: SessionState): void {
    this.current = s;
    for (const fn of [...this.listeners]) fn(s);
  }

  private setReady(session: FloatingSession): void {
    const c = this.current;
    if (c.kind === "ready" && sameSession(c.session, session)) return;
    this.set({ kind: "ready", session });
  }

  async load(): Promise<void> {
    const gen = ++this.generation;
    const live = () => gen === this.generation && !this.disposed;
    if (this.current.kind !== "ready") this.set({ kind: "loading" });
    try {
      const source = await this.deps.signIn();
      if (!live()) return;
      if (!source.refreshToken) {
        try {
          storage()?.removeItem(BOOTSTRAP_KEY);
          storage()?.removeItem(AUTH_KEY);
        } catch {
          // nothing to clear
        }
        this.set({ kind: "signedOut" });
        return;
      }
      const token = source.refreshToken;
      const base = source.apiBaseUrl ?? defaultApiBase();
      if (this.deps.inHost) writeAuthRecord({ refreshToken: token, apiBaseUrl: base, shortcuts: source.shortcuts });
      const account = activeAccountId() ?? "";
      const last = lastWorkspaceCache.read()?.workspaceId ?? null;
      const cached = cacheLookup(readBootstrapCache(), last, base, account);
      if (cached) this.setReady(sessionFrom(cached.bootstrap, token, base, source.shortcuts));
      const api = this.deps.api(base);
      let bootstrap: Record<string, unknown>;
      try {
        bootstrap = await api.bootstrap(token, last);
      } catch (e) {
        if (!last || !live()) throw e;
        bootstrap = await api.bootstrap(token, null);
      }
      if (!live()) return;
      if (!validBootstrap(bootstrap)) throw new Error(COULD_NOT_REACH);
      writeJson(BOOTSTRAP_KEY, cacheStore(readBootstrapCache(), bootstrap, base, account, this.deps.now()));
      this.setReady(sessionFrom(bootstrap, token, base, source.shortcuts));
    } catch (e) {
      if (!live()) return;
      if (this.current.kind === "ready") {
        console.warn("[ivlo:floating] bootstrap refresh failed; keeping last session.", e);
        return;
      }
      const message = e && typeof e === "object" && typeof (e as Error).message === "string" && (e as Error).message
        ? (e as Error).message : COULD_NOT_REACH;
      this.set({ kind: "error", message, retry: () => void this.load() });
    }
  }
}

// The main window writes the workspace it shows; the other windows of the
// origin hear it as a storage event. `fn` gets the last workspace's id.
export function onLastWorkspaceChange(fn: (workspaceId: string) => void): () => void {
  const heard = (e: StorageEvent) => {
    if (e.key !== null && !e.key.startsWith(LAST_WORKSPACE_KEY)) return;
    const id = lastWorkspaceCache.read()?.workspaceId;
    if (id) fn(id);
  };
  window.addEventListener("storage", heard);
  return () => window.removeEventListener("storage", heard);
}
