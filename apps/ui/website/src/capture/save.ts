// Saving a capture: the product API requests of each mode, media uploads,
// and a ledger of what one composer content has already created, so that a
// save tried again after a failure never makes the same item twice.
import { apiRequest } from "../lib/api";
import { UploadQueue, type UploadApi } from "../lib/uploadQueue";
import type { SaveDestination } from "./destinations";
import { compactMarkdown, uploadMimeType, type ComposerMode, type MediaKind, type TextKind } from "./rules";

export interface LinkPreview {
  url: string;
  title: string;
  description: string;
  imageUrl: string;
  siteName: string;
}

export interface MediaItem {
  id: string;
  file: File;
  kind: MediaKind;
  previewUrl: string | null;
}

export interface CaptureRequest {
  mode: ComposerMode;
  text: string;
  textKind: TextKind;
  linkUrl: string | null;
  linkPreview: LinkPreview | null;
  linkNote: string;
  mediaItems: MediaItem[];
  tagIds: string[];
}

export interface CaptureApi {
  createText(body: Record<string, unknown>): Promise<{ itemId: string }>;
  createLink(body: Record<string, unknown>): Promise<{ itemId: string }>;
  placeOnBoard(itemId: string, body: Record<string, unknown>): Promise<void>;
  createMedia(body: Record<string, unknown>): Promise<{ itemId: string; storagePath: string }>;
  uploadApi(itemId: string, storagePath: string, mimeType: string, size: number): UploadApi;
  finalize(itemId: string, body: Record<string, unknown>): Promise<void>;
  trash(itemId: string): Promise<void>;
  preview(url: string): Promise<LinkPreview>;
  createBoard(title: string, defaultViewMode: string): Promise<{ itemId: string; title?: string }>;
  listTags(): Promise<{ tags: unknown[] }>;
  createTag(name: string, color?: string): Promise<{ tag: unknown }>;
  tagItem(itemId: string, tagIds: string[]): Promise<void>;
}

const enc = encodeURIComponent;

export function productCaptureApi(workspaceId: string, token: string): CaptureApi {
  const post = <T>(path: string, body: unknown, timeoutMs?: number) =>
    apiRequest<T>(path, { method: "POST", body, token, timeoutMs });
  const w = { workspaceId };
  return {
    createText: (body) => post("/workspace-items/markdown", { ...w, ...body }),
    createLink: (body) => post("/workspace-items/link", { ...w, ...body }),
    placeOnBoard: (itemId, body) => post(`/items/${enc(itemId)}/reference`, body),
    createMedia: (body) => post("/workspace-items/media", { ...w, ...body }, 60_000),
    uploadApi: (itemId, storagePath, mimeType, size) => {
      const base = `/media-items/${enc(itemId)}/uploads`;
      const v = { ...w, variant: "source", storagePath };
      return {
        prepare: () => post(`${base}/prepare`, { ...v, mimeType, size }, 60_000),
        signPart: async (uploadId, partNumber) =>
          (await post<{ uploadUrl: string }>(`${base}/multipart/sign-part`, { ...v, uploadId, partNumber }, 60_000)).uploadUrl,
        complete: async (uploadId, parts) => { await post(`${base}/multipart/complete`, { ...v, uploadId, parts }, 120_000); },
        abort: async (uploadId) => { await post(`${base}/multipart/abort`, { ...v, uploadId }, 60_000); },
      };
    },
    finalize: async (itemId, body) => { await post(`/media-items/${enc(itemId)}/uploads/finalize`, { ...w, ...body }, 240_000); },
    trash: async (itemId) => { await post(`/workspace-items/${enc(itemId)}/trash`, w); },
    preview: (url) => post("/links/preview", { ...w, url }),
    createBoard: (title, defaultViewMode) => post(`/workspaces/${enc(workspaceId)}/spaces`, { title, defaultViewMode }),
    listTags: () => apiRequest(`/workspaces/${enc(workspaceId)}/tags`, { token }),
    createTag: (name, color) => post(`/workspaces/${enc(workspaceId)}/tags`, color ? { name, color } : { name }),
    tagItem: async (itemId, tagIds) => {
      await apiRequest(`/workspaces/${enc(workspaceId)}/items/${enc(itemId)}/tags`, { method: "PATCH", body: { tagIds }, token });
    },
  };
}

// What one content has already produced: its item and whether it was placed.
export interface LedgerEntry {
  itemId: string;
  placed: boolean;
}

export class SaveLedger {
  private done = new Map<string, LedgerEntry>();
  get(key: string) {
    return this.done.get(key);
  }
  set(key: string, e: LedgerEntry) {
    this.done.set(key, e);
  }
  clear() {
    this.done.clear();
  }
}

export interface SaveContext {
  api: CaptureApi;
  queue: UploadQueue;
  workspaceId: string;
  cardColor: string;
  ledger: SaveLedger;
  // Tags each created item; never awaited, so tagging cannot fail the save.
  onTag?: (itemId: string, tagIds: string[]) => void;
}

export interface SaveResult {
  label: string;
  itemIds: string[];
}

export const ALREADY_SAVING = "Already saving.";
let saving = false;

export async function saveCapture(req: CaptureRequest, dest: SaveDestination, ctx: SaveContext): Promise<SaveResult> {
  if (saving) throw new Error(ALREADY_SAVING);
  saving = true;
  try {
    return await runSave(req, dest, ctx);
  } finally {
    saving = false;
  }
}

const destKey = (dest: SaveDestination) => (dest.kind === "board" ? `board:${dest.boardId}` : "library");

async function runSave(req: CaptureRequest, dest: SaveDestination, ctx: SaveContext): Promise<SaveResult> {
  const { api, ledger } = ctx;
  const board = dest.kind === "board" ? dest : null;
  const ids: string[] = [];
  const place = async (key: string, itemId: string) => {
    if (!board) return;
    await api.placeOnBoard(itemId, { targetBoardId: board.boardId, targetWorkspaceId: ctx.workspaceId, deferCollabSync: true });
    ledger.set(key, { itemId, placed: true });
  };
  // Creates (or finds from an earlier attempt) the item of one content.
  const once = async (key: string, create: () => Promise<string>, placeAfter: boolean) => {
    const k = `${destKey(dest)}|${key}`;
    let entry = ledger.get(k);
    if (!entry) {
      entry = { itemId: await create(), placed: !placeAfter || !board };
      ledger.set(k, entry);
    }
    if (!entry.placed) await place(k, entry.itemId);
    ids.push(entry.itemId);
  };

  const textItem = (content: string, kind: TextKind) => {
    const body: Record<string, unknown> = { presentation: kind === "sticky" ? "card" : "document", content };
    if (kind === "sticky") body.color = ctx.cardColor;
    if (board) {
      body.placement = { boardId: board.boardId, prependToCustomOrder: true };
      body.deferCollabSync = true;
    }
    return api.createText(body).then((r) => r.itemId);
  };

  if (req.mode === "text") {
    await once(`text:${req.textKind}:${req.text}`, () => textItem(req.text, req.textKind), false);
  } else if (req.mode === "link") {
    const url = req.linkUrl ?? "";
    await once(`link:${url}:${req.linkNote}`, () => {
      const body: Record<string, unknown> = { url };
      const title = req.linkPreview?.title?.trim();
      if (title) body.title = title;
      if (req.linkNote.trim()) body.userNote = req.linkNote.trim();
      return api.createLink(body).then((r) => r.itemId);
    }, true);
  } else {
    for (const m of req.mediaItems) {
      if (m.kind === "markdown") {
        const content = compactMarkdown(await readText(m.file));
        if (content === "") continue;
        await once(`media:${m.id}`, () => textItem(content, "note"), false);
      } else {
        await once(`media:${m.id}`, () => uploadMedia(m, ctx), true);
      }
    }
    if (ids.length === 0) throw new Error(board ? "Upload failed." : "Nothing was captured.");
  }
  if (req.tagIds.length > 0) for (const id of ids) ctx.onTag?.(id, req.tagIds);
  return { label: board ? board.label : "Library", itemIds: ids };
}

function readText(f: Blob): Promise<string> {
  if (typeof f.text === "function") return f.text();
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result ?? ""));
    r.onerror = () => reject(r.error);
    r.readAsText(f);
  });
}

export async function uploadMedia(m: MediaItem, ctx: SaveContext): Promise<string> {
  const mimeType = uploadMimeType(m.file.type, m.kind);
  const created = await ctx.api.createMedia({ fileName: m.file.name, mimeType, size: m.file.size, itemType: m.kind });
  try {
    await ctx.queue.upload({ file: m.file, mimeType, api: ctx.api.uploadApi(created.itemId, created.storagePath, mimeType, m.file.size) });
    await ctx.queue.request(() => ctx.api.finalize(created.itemId, { storagePath: created.storagePath, itemType: m.kind, mimeType,
      fileName: m.file.name, size: m.file.size }));
  } catch (e) {
    await ctx.api.trash(created.itemId).catch(() => {});
    throw e;
  }
  return created.itemId;
}
