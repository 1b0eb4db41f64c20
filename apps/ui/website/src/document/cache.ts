// A small stale-while-revalidate cache: entries in memory, the persisted ones
// also in page storage under the active account, so that a new window can draw
// the last known value before the network answers.
import { activeAccountId } from "../lib/lastWorkspaceCache";

export const CACHE_KEY_PREFIX = "ivlo.sharedCache.v1";
export const PERSIST_TTL_MS = 7 * 24 * 60 * 60 * 1000;
export const PERSIST_LIMIT = 20;
export const PERSIST_MAX_CHARS = 300_000;

interface Stored {
  value: unknown;
  savedAt: number;
}

type Listener = () => void;

export interface CacheEntryView<T> {
  data: T | undefined;
  error: unknown;
}

export class SharedCache {
  private memory = new Map<string, unknown>();
  private errors = new Map<string, unknown>();
  private inflight = new Map<string, Promise<unknown>>();
  private listeners = new Map<string, Set<Listener>>();

  constructor(private readonly now: () => number = () => Date.now(), private readonly account: () => string | null = activeAccountId) {}

  private storageKey(): string {
    const a = this.account();
    return a ? `${CACHE_KEY_PREFIX}.${encodeURIComponent(a)}` : CACHE_KEY_PREFIX;
  }

  private readStore(): Record<string, Stored> {
    try {
      const raw = localStorage.getItem(this.storageKey());
      const v = raw ? JSON.parse(raw) : null;
      return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, Stored>) : {};
    } catch {
      return {};
    }
  }

  private writeStore(store: Record<string, Stored>): void {
    const fresh = Object.entries(store)
      .filter(([, e]) => e && typeof e.savedAt === "number" && this.now() - e.savedAt < PERSIST_TTL_MS)
      .sort((a, b) => b[1].savedAt - a[1].savedAt)
      .slice(0, PERSIST_LIMIT);
    try {
      localStorage.setItem(this.storageKey(), JSON.stringify(Object.fromEntries(fresh)));
    } catch {
      // full storage: the memory copy still serves this page
    }
  }

  get<T>(key: string): T | undefined {
    if (this.memory.has(key)) return this.memory.get(key) as T;
    const e = this.readStore()[key];
    if (!e || typeof e.savedAt !== "number" || this.now() - e.savedAt >= PERSIST_TTL_MS) return undefined;
    this.memory.set(key, e.value);
    return e.value as T;
  }

  view<T>(key: string): CacheEntryView<T> {
    return { data: this.get<T>(key), error: this.errors.get(key) };
  }

  set(key: string, value: unknown, persist: boolean): void {
    this.memory.set(key, value);
    this.errors.delete(key);
    if (persist) {
      const store = this.readStore();
      let text = "";
      try {
        text = JSON.stringify(value);
      } catch {
        text = "";
      }
      if (text !== "" && text.length <= PERSIST_MAX_CHARS) store[key] = { value, savedAt: this.now() };
      else delete store[key];
      this.writeStore(store);
    }
    this.emit(key);
  }

  // One load per key at a time; its result replaces the entry.
  revalidate<T>(key: string, loader: () => Promise<T>, persist: boolean): Promise<T> {
    const running = this.inflight.get(key);
    if (running) return running as Promise<T>;
    const p = loader().then((v) => {
      this.inflight.delete(key);
      this.set(key, v, persist);
      return v;
    }, (e) => {
      this.inflight.delete(key);
      this.errors.set(key, e);
      this.emit(key);
      throw e;
    });
    this.inflight.set(key, p);
    return p;
  }

  subscribe(key: string, fn: Listener): () => void {
    let set = this.listeners.get(key);
    if (!set) this.listeners.set(key, (set = new Set()));
    set.add(fn);
    return () => set.delete(fn);
  }

  private emit(key: string): void {
    for (const fn of [...(this.listeners.get(key) ?? [])]) fn();
  }

  // The watching form: the current entry, a refresh, and a call on every change.
  watch<T>(key: string, loader: () => Promise<T>, persist: boolean, onChange: (v: CacheEntryView<T>) => void) {
    const stop = this.subscribe(key, () => onChange(this.view<T>(key)));
    const refresh = () => this.revalidate(key, loader, persist).catch(() => undefined);
    void refresh();
    return { view: () => this.view<T>(key), refresh, stop };
  }
}

export const sharedCache = new SharedCache();
