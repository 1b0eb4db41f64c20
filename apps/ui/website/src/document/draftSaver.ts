// The save loop of a new document: the surface itself saves the draft until
// the server knows it, then hands it to the live editor. Only one save runs at
// a time; text typed during a save is caught by the comparison after it, and
// the text is kept in page storage until the hand-off so that a failed save or
// a closed window loses nothing.
import type { DocumentApi, CreateResult } from "./api";
import { BLANK_DRAFT, RETRY_DELAY_MS, SAVE_DELAY_MS, firstLineTitle, type KeptDraft } from "./rules";

export const SAVE_FALLBACK_ERROR = "Couldn't save this document yet.";

export interface SavedVersion {
  content: string;
  contentHash: string;
}

export interface DraftState {
  saving: boolean;
  handedOff: boolean;
  saved: SavedVersion | null;
  error: string | null;
  title: string;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface DraftSaverDeps {
  api: Pick<DocumentApi, "create" | "overwrite" | "read">;
  workspaceId: string;
  itemId: string;
  // The editor's current Markdown, at once.
  flush(): string;
  hash(text: string): Promise<string>;
  timers?: Timers;
  // A saved version from an earlier window that did not hand off.
  restored?: { saved: SavedVersion | null; syncModel: string | null };
  onChange?(s: DraftState): void;
  onCreated?(r: CreateResult): void;
  onHandOff?(h: { content: string; contentHash: string; syncModel: string | null }): void;
  keep?(d: KeptDraft | null): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

const isConflict = (e: unknown) => (e as { status?: unknown } | null)?.status === 409;

const messageOf = (e: unknown) => {
  const m = (e as { message?: unknown } | null)?.message;
  return typeof m === "string" && m.trim() !== "" ? m : SAVE_FALLBACK_ERROR;
};

export class DraftSaver {
  private readonly d: DraftSaverDeps;
  private readonly timers: Timers;
  private pending: unknown = null;
  private syncModel: string | null;
  private running: Promise<void> | null = null;
  state: DraftState;

  constructor(deps: DraftSaverDeps) {
    this.d = deps;
    this.timers = deps.timers ?? realTimers;
    this.syncModel = deps.restored?.syncModel ?? null;
    this.state = { saving: false, handedOff: false, saved: deps.restored?.saved ?? null, error: null, title: "" };
    this.state.title = firstLineTitle(deps.flush());
  }

  private update(p: Partial<DraftState>): void {
    this.state = { ...this.state, ...p };
    this.d.onChange?.(this.state);
  }

  private keep(): void {
    if (this.state.handedOff) return;
    this.d.keep?.({ workspaceId: this.d.workspaceId, itemId: this.d.itemId, content: this.d.flush(),
      saved: this.state.saved, syncModel: this.syncModel });
  }

  cancel(): void {
    if (this.pending !== null) this.timers.clearTimeout(this.pending);
    this.pending = null;
  }

  schedule(ms = SAVE_DELAY_MS): void {
    this.cancel();
    this.pending = this.timers.setTimeout(() => {
      this.pending = null;
      void this.save();
    }, ms);
  }

  // Every change of the text while the draft is the surface's own.
  changed(): void {
    if (this.state.handedOff) return;
    this.keep();
    this.schedule();
  }

  saveNow(keepalive = false): Promise<void> {
    this.cancel();
    return this.save(keepalive);
  }

  // Back to the picker: an untouched blank draft is dropped, anything else is saved.
  leave(): void {
    this.cancel();
    if (this.state.handedOff) return;
    if (this.state.saved || this.d.flush() !== BLANK_DRAFT) void this.save();
    else this.d.keep?.(null);
  }

  whenIdle(): Promise<void> {
    return this.running ?? Promise.resolve();
  }

  save(keepalive = false): Promise<void> {
    if (this.state.saving || this.state.handedOff) return this.running ?? Promise.resolve();
    const text = this.d.flush();
    if (this.state.saved && text === this.state.saved.content) {
      this.handOff(this.state.saved);
      return Promise.resolve();
    }
    this.keep();
    this.update({ saving: true });
    this.running = this.attempt(text, keepalive).finally(() => { this.running = null; });
    return this.running;
  }

  private async attempt(text: string, keepalive: boolean): Promise<void> {
    const { api, workspaceId, itemId } = this.d;
    try {
      if (!this.state.saved) {
        try {
          const r = await api.create(workspaceId, itemId, text, keepalive);
          this.syncModel = r.syncModel;
          this.d.onCreated?.(r);
        } catch (e) {
          // A create whose answer was lost (the window closed while it ran) made the
          // document already: the text goes over it instead of failing for ever.
          if (!isConflict(e)) throw e;
          await this.overwriteServer(text, keepalive);
        }
      } else {
        try {
          await api.overwrite(workspaceId, itemId, text, this.state.saved.contentHash, keepalive);
        } catch (e) {
          if (!isConflict(e)) throw e;
          // The server moved on: one re-read, and the window's text goes over it.
          await this.overwriteServer(text, keepalive);
        }
      }
    } catch (e) {
      this.update({ saving: false, error: messageOf(e) });
      this.keep();
      this.schedule(RETRY_DELAY_MS);
      return;
    }
    const saved = { content: text, contentHash: await this.d.hash(text) };
    this.update({ saving: false, saved, error: null, title: firstLineTitle(text) });
    if (this.d.flush() === text) this.handOff(saved);
    else {
      this.keep();
      this.schedule();
    }
  }

  private async overwriteServer(text: string, keepalive: boolean): Promise<void> {
    const { api, workspaceId, itemId } = this.d;
    const server = await api.read(itemId, workspaceId);
    const base = server.contentHash ?? await this.d.hash(server.content);
    await api.overwrite(workspaceId, itemId, text, base, keepalive);
  }

  private handOff(saved: SavedVersion): void {
    if (this.state.handedOff) return;
    this.cancel();
    this.update({ handedOff: true });
    this.d.keep?.(null);
    this.d.onHandOff?.({ content: saved.content, contentHash: saved.contentHash, syncModel: this.syncModel });
  }
}
