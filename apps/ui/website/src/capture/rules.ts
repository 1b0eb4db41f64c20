// The capture composer's pure rules: what looks like a link, the heading of a
// document-kind text, file classes, drafts, the capture history and the
// "time since" texts. No DOM beyond page storage.

export type ComposerMode = "text" | "link" | "media";
export type TextKind = "sticky" | "note";
export type MediaKind = "image" | "pdf" | "epub" | "markdown";
export const MODES: readonly ComposerMode[] = ["text", "link", "media"];

const HEADING_MARK = /^#{1,6}\s/;
const WS = /\s/;

export const isBlank = (t: string) => t.trim() === "";

function tryUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

const HAS_SCHEME = /^https?:\/\//i;

export function looksLikeLink(text: string): boolean {
  const t = text.trim();
  if (t === "" || WS.test(t)) return false;
  if (HAS_SCHEME.test(t)) return tryUrl(t) !== null;
  const u = tryUrl(`https://${t}`);
  return u !== null && u.hostname.includes(".");
}

export function parseLink(text: string): URL | null {
  const t = text.trim();
  if (t === "" || WS.test(t)) return null;
  const u = tryUrl(HAS_SCHEME.test(t) ? t : `https://${t}`);
  return u && (u.protocol === "http:" || u.protocol === "https:") ? u : null;
}

export function makeHeading(text: string): string {
  if (isBlank(text)) return "# ";
  const t = text.replace(/^\s+/, "");
  return HEADING_MARK.test(t) ? t : `# ${t}`;
}

export function isNotHeading(text: string): boolean {
  if (isBlank(text)) return true;
  return !HEADING_MARK.test(text.replace(/^\s+/, ""));
}

export function stripHeading(text: string): string {
  if (text.trim() === "#") return "";
  return text.replace(/^\s*#\s+/, "");
}

export function textToSave(text: string, kind: TextKind): string {
  const t = text.trim();
  if (kind !== "note") return t;
  const nl = t.indexOf("\n");
  const first = nl < 0 ? t : t.slice(0, nl);
  if (/^#{1,6}\s*$/.test(first)) return (nl < 0 ? "" : t.slice(nl + 1)).trim();
  return t;
}

// ---- files ----

export const FILE_ACCEPT = "image/*,application/pdf,application/epub+zip,.epub,text/markdown,.md,.markdown,.mdown,.mkd";

export function classifyFile(type: string, name: string): MediaKind | null {
  const n = name.toLowerCase();
  if (type.startsWith("image/")) return "image";
  if (type === "text/markdown" || /\.(md|markdown|mdown|mkd)$/.test(n)) return "markdown";
  if (type === "application/epub+zip" || n.endsWith(".epub")) return "epub";
  if (type === "application/pdf" || n.endsWith(".pdf")) return "pdf";
  return null;
}

export function uploadMimeType(type: string, kind: MediaKind): string {
  if (!isBlank(type)) return type;
  if (kind === "pdf") return "application/pdf";
  if (kind === "epub") return "application/epub+zip";
  return "application/octet-stream";
}

// Blank lines outside fenced code blocks go; a fence line toggles a block.
export function compactMarkdown(text: string): string {
  let inFence = false;
  const out: string[] = [];
  for (const line of text.split(/\r?\n/)) {
    if (/^\s*(```|~~~)/.test(line)) inFence = !inFence;
    if (!inFence && line.trim() === "") continue;
    out.push(line);
  }
  return out.join("\n").trim();
}

// ---- drafts ----

export interface CaptureDraft {
  mode: "text" | "link";
  value: string;
  textKind: TextKind;
  linkValue: string;
  linkNote: string;
}

export const DRAFT_PREFIX = "ombrel.floating-capture-draft.";
export const DRAFT_LIMIT = 200_000;
export const EMPTY_DRAFT: CaptureDraft = { mode: "text", value: "", textKind: "sticky", linkValue: "", linkNote: "" };

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function readDraft(workspaceId: string | null, storage: Storage | null = safeStorage()): CaptureDraft {
  if (!workspaceId || !storage) return { ...EMPTY_DRAFT };
  try {
    const raw = storage.getItem(DRAFT_PREFIX + workspaceId);
    if (!raw) return { ...EMPTY_DRAFT };
    const v = JSON.parse(raw) as Record<string, unknown>;
    if (!v || typeof v !== "object") return { ...EMPTY_DRAFT };
    return {
      mode: v.mode === "link" ? "link" : "text",
      value: str(v.value),
      textKind: v.textKind === "note" ? "note" : "sticky",
      linkValue: str(v.linkValue),
      linkNote: str(v.linkNote),
    };
  } catch {
    return { ...EMPTY_DRAFT };
  }
}

export const draftHasContent = (d: CaptureDraft) => !isBlank(d.value) || !isBlank(d.linkValue) || !isBlank(d.linkNote);

export type DraftWrite = "written" | "removed" | "too-large" | "skipped" | "failed";

// The stored draft stays as it was when the new one is too large; the caller
// tells the user, since the text would otherwise be lost on close.
export function writeDraft(workspaceId: string | null, d: CaptureDraft, storage: Storage | null = safeStorage()): DraftWrite {
  if (!workspaceId || !storage) return "skipped";
  try {
    if (!draftHasContent(d)) {
      storage.removeItem(DRAFT_PREFIX + workspaceId);
      return "removed";
    }
    const text = JSON.stringify(d);
    if (text.length > DRAFT_LIMIT) return "too-large";
    storage.setItem(DRAFT_PREFIX + workspaceId, text);
    return "written";
  } catch {
    return "failed";
  }
}

export function safeStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

// ---- start and later openings ----

export interface Summon {
  value: string;
  mode: "text" | "link";
}

export interface ComposerSeed {
  mode: ComposerMode;
  textKind: TextKind;
  text: string;
  linkText: string;
  linkNote: string;
}

export function startState(summon: Summon, d: CaptureDraft): ComposerSeed {
  const textSeed = summon.mode === "text" && !isBlank(summon.value) && !looksLikeLink(summon.value);
  let mode: ComposerMode;
  if (summon.mode === "link") mode = "link";
  else if (textSeed) mode = "text";
  else if (draftHasContent(d)) mode = d.mode;
  else mode = summon.mode;
  const text = textSeed ? (d.textKind === "note" ? makeHeading(summon.value) : summon.value) : d.value;
  const linkText = summon.mode === "link" && looksLikeLink(summon.value) ? summon.value.trim() : d.linkValue;
  return { mode, textKind: d.textKind, text, linkText, linkNote: d.linkNote };
}

// ---- capture history ----

export interface HistoryEntry {
  id: string;
  destination: "library" | "board" | "inbox";
  boardId: string;
  boardTitle: string;
  mode: ComposerMode;
  title: string;
  savedAt: number;
}

export const HISTORY_PREFIX = "ombrel:capture:history:";
export const HISTORY_LIMIT = 25;

export function readHistory(workspaceId: string | null, storage: Storage | null = safeStorage()): HistoryEntry[] {
  if (!workspaceId || !storage) return [];
  try {
    const raw = storage.getItem(HISTORY_PREFIX + workspaceId);
    if (!raw) return [];
    const list = JSON.parse(raw) as unknown;
    if (!Array.isArray(list)) return [];
    return list.filter((e): e is Record<string, unknown> =>
      !!e && typeof e === "object" && typeof e.id === "string" && typeof e.boardId === "string" &&
      typeof e.boardTitle === "string" && typeof e.title === "string" && typeof e.savedAt === "number")
      .map((e) => ({
        id: e.id as string,
        destination: e.destination === "library" || e.destination === "inbox" ? e.destination : "board",
        boardId: e.boardId as string,
        boardTitle: e.boardTitle as string,
        mode: e.mode === "link" || e.mode === "media" ? e.mode : "text",
        title: e.title as string,
        savedAt: e.savedAt as number,
      }));
  } catch {
    return [];
  }
}

// The new entry goes first; the list keeps the 25 newest. The shown list is
// the new one even when it could not be stored.
export function addHistory(workspaceId: string | null, entry: HistoryEntry, storage: Storage | null = safeStorage()): HistoryEntry[] {
  const list = [entry, ...readHistory(workspaceId, storage)].slice(0, HISTORY_LIMIT);
  if (workspaceId && storage) {
    try {
      storage.setItem(HISTORY_PREFIX + workspaceId, JSON.stringify(list));
    } catch {
      // the shown list is still the new one
    }
  }
  return list;
}

export function textTitle(text: string): string {
  for (const line of text.split(/\r?\n/)) {
    if (isBlank(line)) continue;
    const t = line.trim().replace(/^#{1,6}\s+/, "").replace(/[\s#]+$/, "");
    return t === "" ? "Untitled" : t;
  }
  return "Untitled";
}

export function linkTitle(previewTitle: string | null | undefined, url: URL | null): string {
  const t = (previewTitle ?? "").trim();
  if (t) return t;
  const host = url?.hostname.replace(/^www\./, "") ?? "";
  return host || "Link";
}

export function mediaTitle(names: string[]): string {
  if (names.length === 1) return names[0] || "Media";
  return `${names.length} files`;
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export function timeSince(m: number, now: number, locale?: string): string {
  if (!Number.isFinite(m) || m <= 0) return "";
  const d = now - m;
  if (d < MINUTE) return "Just now";
  if (d < HOUR) return `${Math.max(1, Math.floor(d / MINUTE))}m ago`;
  if (d < DAY) return `${Math.max(1, Math.floor(d / HOUR))}h ago`;
  if (d < 2 * DAY) return "Yesterday";
  if (d < 7 * DAY) return `${Math.floor(d / DAY)}d ago`;
  return new Date(m).toLocaleDateString(locale, { month: "short", day: "numeric" });
}

export function entryPath(slug: string | null, e: Pick<HistoryEntry, "destination" | "boardId">): string | null {
  if (!slug) return null;
  const base = `/w/${encodeURIComponent(slug)}`;
  if (e.destination === "library") return `${base}/all-items`;
  if (e.destination === "inbox") return `${base}/inbox`;
  return `${base}/spaces/${encodeURIComponent(e.boardId)}`;
}

// Dictated words join the composer text.
export function appendDictation(v: string, t: string): string {
  const words = t.trim();
  if (words === "") return v;
  if (isBlank(v)) return words;
  if (/^#{1,6}\s*$/.test(v)) return `${v}\n\n${words}`;
  return `${v}${/\s$/.test(v) ? "" : " "}${words}`;
}
