// Linear sync: the document is saved whole over the version it was loaded at.
// Seeded with the content and hash already loaded, so its first load needs no
// request. A stale base (409) is answered by one re-read, after which the
// window's text goes over the server's.
import type { DocumentApi } from "./api";
import { RETRY_DELAY_MS, SAVE_DELAY_MS } from "./rules";

export interface LinearSync {
  changed(text: string): void;
  flush(keepalive?: boolean): Promise<void>;
  dispose(): void;
}

export interface LinearSyncOptions {
  api: Pick<DocumentApi, "overwrite" | "read">;
  workspaceId: string;
  itemId: string;
  seed: { content: string; contentHash: string | null };
  hash(text: string): Promise<string>;
  onError?(message: string | null): void;
}

export function linearSync(o: LinearSyncOptions): LinearSync {
  let saved = o.seed.content;
  let base: string | null = o.seed.contentHash;
  let current = saved;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running: Promise<void> | null = null;
  let disposed = false;

  const schedule = (ms: number) => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => { timer = null; void save(false); }, ms);
  };

  async function save(keepalive: boolean): Promise<void> {
    if (running) return running;
    if (current === saved) return;
    const text = current;
    running = (async () => {
      try {
        base ??= await o.hash(saved);
        try {
          await o.api.overwrite(o.workspaceId, o.itemId, text, base, keepalive);
        } catch (e) {
          if ((e as { status?: unknown } | null)?.status !== 409) throw e;
          const server = await o.api.read(o.itemId, o.workspaceId);
          await o.api.overwrite(o.workspaceId, o.itemId, text, server.contentHash ?? await o.hash(server.content), keepalive);
        }
        saved = text;
        base = await o.hash(text);
        o.onError?.(null);
        if (current !== saved && !disposed) schedule(SAVE_DELAY_MS);
      } catch (e) {
        const m = (e as { message?: unknown } | null)?.message;
        o.onError?.(typeof m === "string" && m ? m : "Couldn't save this document yet.");
        if (!disposed) schedule(RETRY_DELAY_MS);
      } finally {
        running = null;
      }
    })();
    return running;
  }

  return {
    changed(text) {
      current = text;
      schedule(SAVE_DELAY_MS);
    },
    flush(keepalive = false) {
      if (timer) clearTimeout(timer);
      timer = null;
      return save(keepalive);
    },
    dispose() {
      // Unsaved text still goes out once; no retries after this.
      if (timer) clearTimeout(timer);
      timer = null;
      void save(false);
      disposed = true;
    },
  };
}
