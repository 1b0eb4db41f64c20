// The community watcher of the main window: while someone is signed in it asks
// for the workspace's unread community messages (every 30 s and whenever the
// window gains focus) and feeds the one unread badge, which carries the count
// to the title, the favicon, the app badge and the host's taskbar badge.
import { UnreadBadge } from "../desktop/sync";
import type { AccountStore } from "../lib/session";
import { fetchUnreadTotal } from "./workspaceApi";

export const UNREAD_POLL_MS = 30_000;

export interface CommunityWatcher {
  readonly badge: UnreadBadge;
  // The workspace whose communities count; null while none is known.
  setWorkspace(workspaceId: string | null): void;
  // The last total received (0 when signed out); called at once and on each change.
  subscribe(fn: (total: number) => void): () => void;
  stop(): void;
}

export interface WatcherDeps {
  accounts: AccountStore;
  workspaceId?: string | null;
  badge?: UnreadBadge;
  intervalMs?: number;
  fetchUnread?: (token: string, workspaceId: string) => Promise<number>;
  win?: Window;
}

export function startCommunityWatcher({
  accounts,
  workspaceId = null,
  badge = new UnreadBadge(),
  intervalMs = UNREAD_POLL_MS,
  fetchUnread = fetchUnreadTotal,
  win = window,
}: WatcherDeps): CommunityWatcher {
  let workspace = workspaceId;
  let token: string | null = null;
  let timer: ReturnType<typeof setInterval> | undefined;
  let generation = 0;
  let total = 0;
  let stopped = false;
  const listeners = new Set<(total: number) => void>();

  const publish = (n: number) => {
    if (n === total) return;
    total = n;
    for (const fn of [...listeners]) fn(n);
  };

  const poll = () => {
    if (!token || !workspace) return;
    const mine = ++generation;
    fetchUnread(token, workspace).then((n) => {
      if (mine !== generation || stopped) return;
      badge.setUnreadCount(n);
      publish(Math.max(0, Math.floor(n)));
    }, (e) => {
      // The badge keeps its last count until an answer comes.
      if (mine === generation) console.warn("[ivlo:community] Unread count failed.", e);
    });
  };

  const running = () => timer !== undefined;
  const start = () => {
    if (running()) return;
    timer = setInterval(poll, intervalMs);
    win.addEventListener("focus", poll);
    poll();
  };
  const halt = () => {
    if (!running()) return;
    clearInterval(timer);
    timer = undefined;
    win.removeEventListener("focus", poll);
    generation++;
    badge.stop();
    publish(0);
  };

  const follow = () => {
    if (stopped) return;
    const s = accounts.state();
    const next = s.user?.refreshToken ?? null;
    if (s.loading) return;
    if (!next) {
      token = null;
      halt();
      return;
    }
    const changed = next !== token;
    token = next;
    if (!running()) {
      if (workspace) start();
    } else if (changed) {
      poll();
    }
  };

  const unsubscribe = accounts.subscribe(follow);
  follow();

  return {
    badge,
    setWorkspace(id) {
      if (id === workspace || stopped) return;
      workspace = id;
      if (!id) {
        halt();
        return;
      }
      if (running()) poll();
      else follow();
    },
    subscribe(fn) {
      listeners.add(fn);
      fn(total);
      return () => listeners.delete(fn);
    },
    stop() {
      halt();
      stopped = true;
      unsubscribe();
      listeners.clear();
    },
  };
}
