// What the chat module keeps in page storage, shared by every window of the
// origin: the remembered chat and the chat mode per workspace, and unsent
// composer drafts (the 30 most recently updated).
export const REMEMBERED_CHAT_PREFIX = "website.workspace.ombrel-ai.chat.";
export const CHAT_MODE_PREFIX = "website.workspace.ombrel-ai.chat-mode.";
export const DRAFTS_KEY = "cc-composer-drafts-v1";
// Messages that were sent but never reached the server, kept until one does.
export const UNSENT_KEY = "cc-composer-unsent-v1";
export const DRAFT_LIMIT = 30;

export const CHAT_MODES = ["regular", "experimental"] as const;
export type ChatMode = (typeof CHAT_MODES)[number];

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function get(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function set(key: string, value: string | null): void {
  try {
    if (value === null) storage()?.removeItem(key);
    else storage()?.setItem(key, value);
  } catch {
    // the chat works without it
  }
}

export function readRememberedChat(workspaceId: string): string | null {
  const v = get(REMEMBERED_CHAT_PREFIX + workspaceId)?.trim() ?? "";
  return v === "" ? null : v;
}

export const writeRememberedChat = (workspaceId: string, chatId: string | null) =>
  set(REMEMBERED_CHAT_PREFIX + workspaceId, chatId);

export function readChatMode(workspaceId: string): ChatMode {
  const v = get(CHAT_MODE_PREFIX + workspaceId);
  return (CHAT_MODES as readonly string[]).includes(v ?? "") ? (v as ChatMode) : "regular";
}

export const writeChatMode = (workspaceId: string, mode: ChatMode) => set(CHAT_MODE_PREFIX + workspaceId, mode);

type Drafts = Record<string, { text: string; updatedAt: number }>;

function readDrafts(store = DRAFTS_KEY): Drafts {
  try {
    const v = JSON.parse(get(store) ?? "{}");
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Drafts) : {};
  } catch {
    return {};
  }
}

export function readDraft(key: string, store = DRAFTS_KEY): string {
  const d = readDrafts(store);
  const e = Object.prototype.hasOwnProperty.call(d, key) ? d[key] : undefined;
  return e && typeof e.text === "string" ? e.text : "";
}

export function writeDraft(key: string, text: string, now = Date.now(), store = DRAFTS_KEY): void {
  const d = readDrafts(store);
  delete d[key];
  if (text !== "") d[key] = { text, updatedAt: now };
  const keep = Object.entries(d)
    .filter(([, e]) => e && typeof e.text === "string" && typeof e.updatedAt === "number")
    .sort((a, b) => b[1].updatedAt - a[1].updatedAt)
    .slice(0, DRAFT_LIMIT);
  set(store, JSON.stringify(Object.fromEntries(keep)));
}

export const readUnsent = (key: string) => readDraft(key, UNSENT_KEY);
export const writeUnsent = (key: string, text: string, now = Date.now()) => writeDraft(key, text, now, UNSENT_KEY);
