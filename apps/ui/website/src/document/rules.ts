// The document window's pure rules: summaries and their previews, relative
// times, draft texts and titles, the sync-mode choice and the page-storage
// records it keeps. Nothing here touches the network or the DOM.

export const LIST_LIMIT = 300;
export const PREVIEW_LENGTH = 120;
export const TITLE_LENGTH = 300;
export const SAVE_DELAY_MS = 600;
export const RETRY_DELAY_MS = 2_500;
export const BLANK_DRAFT = "# ";

export const LAST_DOCUMENT_KEY = "ivlo.floatingDocument.last";
export const LINEAR_SWITCH_KEY = "ivloLinearNoteSync";
// Remembered sync models per item, shared with the main window's editor.
export const SYNC_MODELS_KEY = "ivlo.noteSyncModels.v1";
// Draft text not yet known to the server, kept across a closed window.
export const KEPT_DRAFT_KEY = "ivlo.floatingDocument.draft";

export interface DocumentSummary {
  id: string;
  title: string;
  updatedAt: number;
  previewText: string | null;
}

export type SyncMode = "linear" | "crdt";

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

function time(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && v.trim() !== "") {
    const n = Number(v);
    if (Number.isFinite(n)) return n;
    const d = Date.parse(v);
    if (Number.isFinite(d)) return d;
  }
  return null;
}

// ---- previews ----

const ESCAPABLE = /\\([\\`*_{}[\]()#+\-.!>|~])/g;

export function previewFrom(preview: unknown, title: unknown): string | null {
  const p = text(preview);
  if (!p) return null;
  let s = p.replace(ESCAPABLE, "$1");
  s = s.replace(/```[\s\S]*?```/g, " ");
  s = s.replace(/`([^`]*)`/g, "$1");
  s = s.replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1");
  s = s.replace(/\[([^\]]*)\]\([^)]*\)/g, "$1");
  s = s.replace(/(^|\s)#{1,6}\s+/g, "$1");
  s = s.replace(/(^|\s)>+\s*/g, "$1");
  s = s.replace(/(^|\s)[-*+]\s+/g, "$1");
  s = s.replace(/(^|\s)\d+\.\s+/g, "$1");
  s = s.replace(/(\*\*|__)(.+?)\1/g, "$2");
  s = s.replace(/~~(.+?)~~/g, "$1");
  s = s.replace(/(\*|_)(.+?)\1/g, "$2");
  s = s.replace(/\s+/g, " ").trim();
  const t = (text(title) ?? "").trim();
  if (t !== "" && s.toLowerCase().startsWith(t.toLowerCase())) {
    s = s.slice(t.length).replace(/^[ :·—–-]+/, "").trim();
  }
  if (s === "") return null;
  return Array.from(s).slice(0, PREVIEW_LENGTH).join("");
}

export function summaryFrom(item: Record<string, unknown>): DocumentSummary | null {
  const id = text(item.id);
  if (!id) return null;
  const title = (text(item.title) ?? "").trim() || "Untitled";
  return {
    id,
    title,
    updatedAt: time(item.updatedAt) ?? time(item.createdAt) ?? 0,
    previewText: previewFrom(item.previewText, item.title),
  };
}

// The library answer as the picker lists it: Markdown documents, never cards, newest first.
export function summariesFrom(body: unknown): DocumentSummary[] {
  const items = body && typeof body === "object" ? (body as { items?: unknown }).items : null;
  if (!Array.isArray(items)) return [];
  const out: DocumentSummary[] = [];
  for (const it of items) {
    if (!it || typeof it !== "object") continue;
    const r = it as Record<string, unknown>;
    if (r.type !== "markdown" || r.presentation === "card") continue;
    const s = summaryFrom(r);
    if (s) out.push(s);
  }
  return out.sort((a, b) => b.updatedAt - a.updatedAt);
}

export function filterSummaries(list: DocumentSummary[], query: string): DocumentSummary[] {
  const q = query.trim().toLowerCase();
  return q === "" ? list : list.filter((s) => s.title.toLowerCase().includes(q));
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export function relativeTime(updatedAt: number, now: number, locale?: string): string {
  if (!(typeof updatedAt === "number" && updatedAt > 0)) return "";
  const ago = now - updatedAt;
  if (ago < MINUTE) return "Just now";
  if (ago < HOUR) return `${Math.max(1, Math.floor(ago / MINUTE))}m ago`;
  if (ago < DAY) return `${Math.max(1, Math.floor(ago / HOUR))}h ago`;
  if (ago < 2 * DAY) return "Yesterday";
  if (ago < 7 * DAY) return `${Math.floor(ago / DAY)}d ago`;
  return new Date(updatedAt).toLocaleDateString(locale, { month: "short", day: "numeric" });
}

export function rowDetail(s: DocumentSummary, now: number): string {
  return [relativeTime(s.updatedAt, now), s.previewText ?? ""].filter((p) => p !== "").join(" · ");
}

// ---- drafts ----

export function draftInitialContent(query: string): string {
  const q = query.trim();
  return q === "" ? BLANK_DRAFT : `# ${q}\n\n`;
}

export function createRowLabel(query: string): string {
  const q = query.trim();
  return q === "" ? "New document" : `New document "${q}"`;
}

export function firstLineTitle(markdown: string): string {
  for (const raw of markdown.split(/\r?\n/)) {
    const line = raw.replace(/^ {0,3}#{1,6}(\s+|$)/, "").replace(/^[-*+]\s+/, "").trim();
    if (line !== "") return Array.from(line).slice(0, TITLE_LENGTH).join("");
  }
  return "";
}

export const isUuid = (id: string) => /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(id);

export function documentRoute(workspaceSlug: string | null, itemId: string): string | null {
  if (!workspaceSlug) return null;
  return `/w/${encodeURIComponent(workspaceSlug)}/notes/${encodeURIComponent(itemId)}`;
}

// ---- page storage ----

function readJson(key: string): unknown {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? null : JSON.parse(raw);
  } catch {
    return null;
  }
}

function writeJson(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // storage full or off: the record is a convenience
  }
}

function remove(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // ignored
  }
}

export interface LastDocument {
  itemId: string;
  title: string;
}

export function readLastDocument(workspaceId: string): LastDocument | null {
  const v = readJson(LAST_DOCUMENT_KEY) as Record<string, unknown> | null;
  if (!v || typeof v !== "object" || v.workspaceId !== workspaceId || typeof v.itemId !== "string") return null;
  return { itemId: v.itemId, title: typeof v.title === "string" ? v.title : "Untitled" };
}

export const writeLastDocument = (workspaceId: string, itemId: string, title: string) =>
  writeJson(LAST_DOCUMENT_KEY, { workspaceId, itemId, title });
export const clearLastDocument = () => remove(LAST_DOCUMENT_KEY);

function linearSwitchOn(): boolean {
  try {
    return localStorage.getItem(LINEAR_SWITCH_KEY) !== "off";
  } catch {
    return true;
  }
}

function rememberedModels(): Record<string, SyncMode> {
  const v = readJson(SYNC_MODELS_KEY);
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, SyncMode>) : {};
}

export function chooseSyncMode(itemId: string, storedModel: unknown): SyncMode {
  const remembered = rememberedModels()[itemId];
  if (remembered === "linear" || remembered === "crdt") return remembered;
  if (linearSwitchOn()) return storedModel === "linear" ? "linear" : "crdt";
  return "crdt";
}

export function recordServerModel(itemId: string, model: unknown): void {
  if (model === undefined || model === null) return;
  const all = rememberedModels();
  all[itemId] = model === "linear" ? "linear" : "crdt";
  writeJson(SYNC_MODELS_KEY, all);
}

// A draft that the server may not have in full: its text, and what the server
// was last given, so that the next opening carries on where this one stopped.
export interface KeptDraft {
  workspaceId: string;
  itemId: string;
  content: string;
  saved: { content: string; contentHash: string } | null;
  syncModel: string | null;
}

export function readKeptDraft(workspaceId: string): KeptDraft | null {
  const v = readJson(KEPT_DRAFT_KEY) as Record<string, unknown> | null;
  if (!v || typeof v !== "object" || v.workspaceId !== workspaceId) return null;
  if (typeof v.itemId !== "string" || typeof v.content !== "string") return null;
  const s = v.saved as Record<string, unknown> | null;
  const saved = s && typeof s === "object" && typeof s.content === "string" && typeof s.contentHash === "string"
    ? { content: s.content, contentHash: s.contentHash } : null;
  return { workspaceId, itemId: v.itemId, content: v.content, saved,
    syncModel: typeof v.syncModel === "string" ? v.syncModel : null };
}

export const writeKeptDraft = (d: KeptDraft) => writeJson(KEPT_DRAFT_KEY, d);

export function clearKeptDraft(itemId: string): void {
  const v = readJson(KEPT_DRAFT_KEY) as Record<string, unknown> | null;
  if (v && typeof v === "object" && v.itemId === itemId) remove(KEPT_DRAFT_KEY);
}
