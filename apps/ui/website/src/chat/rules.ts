// The floating chat's own rules: which chat a window starts on, the greeting,
// the starters, chat titles and date labels of the switcher, and the routes
// handed to the main window.
import { readRememberedChat } from "./memory";
import type { ChatSummary } from "./types";

// A pop-out starts on its own chat (a new conversation for "new-…"); the
// floating window on the chat the workspace remembers. Nothing here writes it.
export function initialChat(chatId: string | undefined, workspaceId: string): string | null {
  if (chatId !== undefined) return chatId.startsWith("new-") ? null : chatId;
  return readRememberedChat(workspaceId);
}

export const GREETINGS = [
  "What are we making today?",
  "What's on your mind?",
  "Got something to say?",
  "What story are we telling?",
  "What deserves your attention today?",
  "What are we building?",
  "Time to make something good.",
  "What's the idea?",
  "What are we shipping today?",
  "What's brewing?",
  "Where do we start?",
  "What needs to exist?",
] as const;

export const pickGreeting = (rand: () => number = Math.random) =>
  GREETINGS[Math.min(GREETINGS.length - 1, Math.floor(rand() * GREETINGS.length))];

// The greeting stays while the current chat stays and is picked again when it changes.
export class Greeting {
  private chatId: string | null;
  private text: string;

  constructor(chatId: string | null, private rand: () => number = Math.random) {
    this.chatId = chatId;
    this.text = pickGreeting(rand);
  }

  for(chatId: string | null): string {
    if (chatId !== this.chatId) {
      this.chatId = chatId;
      this.text = pickGreeting(this.rand);
    }
    return this.text;
  }
}

export interface Starter {
  id: string;
  label: string;
  prompt: string | null;
}

export const STARTERS: readonly Starter[] = [
  { id: "transcripts", label: "Scrape transcripts from a creator", prompt: "Pull the video transcripts for this creator: " },
  { id: "viral-topic", label: "Find a viral topic to post about today",
    prompt: "Find a viral topic I could post about today in this niche: " },
  { id: "titles", label: "Study top video titles or article headlines",
    prompt: "Study the top video titles and article headlines in this niche: " },
  { id: "custom-ai", label: "Start with a prebuilt Custom AI", prompt: null },
];

const MD_LINK = /\[((?:\\.|[^\]\\])*)\]\(\s*[^)\s]*(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g;

export function cleanChatTitle(title: string): string {
  const t = title.trim()
    .replace(MD_LINK, (_, text: string) => text.replace(/\\([\\\]])/g, "$1"))
    .replace(/\s+/g, " ")
    .trim();
  return t === "" ? "Untitled chat" : t;
}

export function switcherTitle(chats: readonly ChatSummary[], currentChatId: string | null): string {
  const c = currentChatId === null ? undefined : chats.find((x) => x.id === currentChatId);
  return c ? cleanChatTitle(c.title) : "New chat";
}

const time = (c: ChatSummary) => (Number.isFinite(c.updatedAt) ? c.updatedAt : -Infinity);

export function visibleChats(chats: readonly ChatSummary[], query: string): ChatSummary[] {
  const q = query.trim().toLowerCase();
  const sorted = [...chats].sort((a, b) => time(b) - time(a));
  return q === "" ? sorted : sorted.filter((c) => cleanChatTitle(c.title).toLowerCase().includes(q));
}

// The selected row after a move, kept within a list of `length` rows.
export function clampSelection(index: number, length: number): number {
  return length === 0 ? 0 : Math.max(0, Math.min(index, length - 1));
}

export function dateLabel(updatedAt: number, now: Date, locale?: string): string {
  if (!Number.isFinite(updatedAt)) return "";
  const d = new Date(updatedAt);
  if (Number.isNaN(d.getTime())) return "";
  const days = Math.round((Date.UTC(now.getFullYear(), now.getMonth(), now.getDate()) -
    Date.UTC(d.getFullYear(), d.getMonth(), d.getDate())) / 86_400_000);
  if (days === 0) return "Today";
  if (days === 1) return "Yesterday";
  if (days >= 2 && days <= 6) return d.toLocaleDateString(locale, { weekday: "long" });
  return d.toLocaleDateString(locale, { month: "short", day: "numeric" });
}

// The mascot's settings tab, as the web client names it.
export const MASCOT_TAB = "mascot";
export const HANDED_OFF_TABS: readonly string[] = ["preferences", "skills", MASCOT_TAB];

export function settingsRoute(slug: string | null, tab: string, anchor?: string): string {
  const base = slug ? `/w/${encodeURIComponent(slug)}/home?settings=${encodeURIComponent(tab)}`
    : `/?settings=${encodeURIComponent(tab)}`;
  return anchor ? `${base}&settingsAnchor=${encodeURIComponent(anchor)}` : base;
}

export const customAiRoute = (slug: string | null) => (slug ? `/w/${encodeURIComponent(slug)}/custom-ai` : null);

export function userTimezone(zone: string | undefined = Intl.DateTimeFormat().resolvedOptions().timeZone): string {
  if (!zone) return "UTC";
  return zone === "Europe/Kiev" ? "Europe/Kyiv" : zone;
}
