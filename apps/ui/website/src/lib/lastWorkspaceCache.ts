// The user's last workspace as ids, per account: what the floating windows
// open without asking the main window. Kept beside the main page's route
// record under the same keys; reads tolerate either shape.
import { messageExtension } from "../desktop/branches";
import { apiRequest } from "./api";
import { ACCOUNTS_KEY } from "./session";

export const LAST_WORKSPACE_KEY = "ivlo.lastWorkspace";

export interface LastWorkspaceRecord {
  workspaceId: string;
  workspaceSlug: string;
  rootOmbrelItemId: string;
  updatedAt: number;
}

interface ActiveAccount {
  id: string;
  refreshToken: string;
}

// The active account as the account-session store keeps it; read directly so
// that the first render needs no store start-up.
export function activeAccount(): ActiveAccount | null {
  try {
    const raw = localStorage.getItem(ACCOUNTS_KEY);
    if (!raw) return null;
    const s = JSON.parse(raw) as { active?: unknown; accounts?: unknown };
    if (typeof s.active !== "string" || !Array.isArray(s.accounts)) return null;
    const a = s.accounts.find((x) => x && typeof x === "object" && (x as ActiveAccount).id === s.active) as
      ActiveAccount | undefined;
    return a && typeof a.refreshToken === "string" ? { id: a.id, refreshToken: a.refreshToken } : null;
  } catch {
    return null;
  }
}

export const activeAccountId = () => activeAccount()?.id ?? null;

const keyFor = (account: string | null) => (account ? `${LAST_WORKSPACE_KEY}.${encodeURIComponent(account)}` : LAST_WORKSPACE_KEY);

function read(account: string | null = activeAccountId()): LastWorkspaceRecord | null {
  try {
    const key = keyFor(account);
    let raw = localStorage.getItem(key);
    if (raw === null && key !== LAST_WORKSPACE_KEY) {
      const bare = localStorage.getItem(LAST_WORKSPACE_KEY);
      if (bare !== null) {
        localStorage.setItem(key, bare);
        localStorage.removeItem(LAST_WORKSPACE_KEY);
        raw = bare;
      }
    }
    if (!raw) return null;
    const v = JSON.parse(raw) as Record<string, unknown>;
    if (typeof v.workspaceId !== "string" || typeof v.workspaceSlug !== "string" ||
      typeof v.rootOmbrelItemId !== "string") return null;
    return {
      workspaceId: v.workspaceId,
      workspaceSlug: v.workspaceSlug,
      rootOmbrelItemId: v.rootOmbrelItemId,
      updatedAt: typeof v.updatedAt === "number" ? v.updatedAt : 0,
    };
  } catch {
    return null;
  }
}

let announced: string | null = null;
const memoryMaps: Map<string, unknown>[] = [new Map(), new Map()];

function write(workspaceId: string, workspaceSlug: string, rootOmbrelItemId: string, account?: string | null): void {
  const active = activeAccountId();
  const acc = account === undefined ? active : account;
  try {
    // The main page's route fields stay beside the ids.
    const prev = JSON.parse(localStorage.getItem(keyFor(acc)) ?? "{}") as Record<string, unknown>;
    const base = prev && typeof prev === "object" ? prev : {};
    localStorage.setItem(keyFor(acc), JSON.stringify({ ...base, workspaceId, workspaceSlug, rootOmbrelItemId, updatedAt: Date.now() }));
  } catch {
    // best effort
  }
  if ((account === undefined || acc === active) && workspaceId !== announced) {
    const signedIn = activeAccount();
    if (!signedIn) return;
    announced = workspaceId;
    // Either failing lets the next write announce this workspace again.
    const failed = () => {
      if (announced === workspaceId) announced = null;
    };
    messageExtension({ type: "ivlo/active-workspace", workspaceId, userId: signedIn.id })?.catch(failed);
    apiRequest("/me/last-active-workspace", { method: "PUT", body: { workspaceId }, token: signedIn.refreshToken })
      .catch(failed);
  }
}

function clear(workspaceId?: string | null, account?: string | null): void {
  try {
    localStorage.removeItem(keyFor(account === undefined ? activeAccountId() : account));
  } catch {
    // best effort
  }
  for (const m of memoryMaps) {
    if (!workspaceId) m.clear();
    else for (const k of [...m.keys()]) if (k.startsWith(`${workspaceId}::`)) m.delete(k);
  }
}

export const lastWorkspaceCache = { read, write, clear };
