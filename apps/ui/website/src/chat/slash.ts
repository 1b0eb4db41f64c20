// The slash menu's items: the workspace's skills and custom AIs, nothing else.
// The custom AIs are kept in the stale-while-revalidate cache under
// "floating:customAIs:<workspaceId>", so the menu has them at once next time.
import { ACCOUNTS_KEY } from "../lib/session";

export interface SlashItem {
  kind: "skill" | "customAI";
  id: string;
  name: string;
  description: string;
}

export const customAIsKey = (workspaceId: string) => `floating:customAIs:${workspaceId}`;
export const SWR_PREFIX = "ivlo.swr.v1::";
export const SWR_MAX_AGE_MS = 7 * 86_400_000;
export const SWR_MAX_CHARS = 300_000;
export const SWR_MAX_PERSISTED = 20;
export const SWR_MAX_MEMORY = 250;

const memory = new Map<string, unknown>();

function account(): string {
  try {
    const v = JSON.parse(localStorage.getItem(ACCOUNTS_KEY) ?? "null") as { active?: unknown } | null;
    return typeof v?.active === "string" && v.active !== "" ? v.active : "anon";
  } catch {
    return "anon";
  }
}

const storageKey = (key: string) => `${SWR_PREFIX}${encodeURIComponent(account())}::${key}`;

export function swrRead<T>(key: string, now = Date.now()): T | null {
  const k = storageKey(key);
  if (memory.has(k)) return memory.get(k) as T;
  try {
    const v = JSON.parse(localStorage.getItem(k) ?? "null") as { savedAt?: unknown; value?: unknown } | null;
    if (!v || typeof v.savedAt !== "number" || now - v.savedAt > SWR_MAX_AGE_MS) return null;
    memory.set(k, v.value);
    return v.value as T;
  } catch {
    return null;
  }
}

export function swrWrite(key: string, value: unknown, now = Date.now()): void {
  const k = storageKey(key);
  memory.delete(k);
  memory.set(k, value);
  while (memory.size > SWR_MAX_MEMORY) memory.delete(memory.keys().next().value as string);
  try {
    const text = JSON.stringify({ savedAt: now, value });
    if (text.length > SWR_MAX_CHARS) return;
    localStorage.setItem(k, text);
    // Only the newest persisted entries stay.
    const mine: [string, number][] = [];
    for (let i = 0; i < localStorage.length; i++) {
      const key2 = localStorage.key(i);
      if (!key2?.startsWith(SWR_PREFIX)) continue;
      try {
        const t = (JSON.parse(localStorage.getItem(key2) ?? "null") as { savedAt?: number } | null)?.savedAt;
        mine.push([key2, typeof t === "number" ? t : 0]);
      } catch {
        mine.push([key2, 0]);
      }
    }
    mine.sort((a, b) => b[1] - a[1]).slice(SWR_MAX_PERSISTED).forEach(([old]) => localStorage.removeItem(old));
  } catch {
    // the menu works without it
  }
}

// For tests: forget what this page holds in memory.
export const swrForget = () => memory.clear();

function itemsFrom(v: unknown, field: string, kind: SlashItem["kind"]): SlashItem[] {
  const list = v && typeof v === "object" ? (v as Record<string, unknown>)[field] : null;
  if (!Array.isArray(list)) return [];
  return list.flatMap((x) => {
    const r = x && typeof x === "object" ? (x as Record<string, unknown>) : {};
    return typeof r.id === "string" && r.id !== "" && typeof r.name === "string"
      ? [{ kind, id: r.id, name: r.name, description: typeof r.description === "string" ? r.description : "" }] : [];
  });
}

async function getJson(base: string, path: string, token: string): Promise<unknown> {
  const res = await fetch(base.replace(/\/+$/, "") + path, { headers: { Authorization: `Bearer ${token}`, Accept: "application/json" } });
  if (!res.ok) throw new Error(`Request failed with status ${res.status}`);
  return res.json();
}

export interface SlashSource {
  // What the menu shows at once (the cached custom AIs), and the fresh list when it arrives.
  cached(): SlashItem[];
  load(): Promise<SlashItem[]>;
}

export function productSlashSource(apiBase: string, workspaceId: string, token: () => string): SlashSource {
  const ws = encodeURIComponent(workspaceId);
  let skills: SlashItem[] = [];
  const cachedAIs = () => itemsFrom({ customAIs: swrRead(customAIsKey(workspaceId)) }, "customAIs", "customAI");
  return {
    cached: () => [...skills, ...cachedAIs()],
    async load() {
      const [s, c] = await Promise.allSettled([
        getJson(apiBase, `/workspaces/${ws}/skills`, token()),
        getJson(apiBase, `/custom-ai?workspaceId=${ws}`, token()),
      ]);
      if (s.status === "fulfilled") skills = itemsFrom(s.value, "skills", "skill");
      if (c.status === "fulfilled") {
        const ais = itemsFrom(c.value, "customAIs", "customAI");
        swrWrite(customAIsKey(workspaceId), ais.map(({ id, name, description }) => ({ id, name, description })));
      }
      return [...skills, ...cachedAIs()];
    },
  };
}

// The items whose name contains the query after "/", skills first.
export function slashMatches(items: readonly SlashItem[], query: string): SlashItem[] {
  const q = query.trim().toLowerCase();
  const hit = items.filter((i) => q === "" || i.name.toLowerCase().includes(q));
  return [...hit.filter((i) => i.kind === "skill"), ...hit.filter((i) => i.kind === "customAI")];
}

// The query of a composer text that opens the menu: "/" first and no line break yet.
export function slashQuery(text: string): string | null {
  return text.startsWith("/") && !/[\n]/.test(text) ? text.slice(1) : null;
}
