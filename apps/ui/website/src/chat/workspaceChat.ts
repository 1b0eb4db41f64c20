// The conversation of one workspace: its chat list, the current chat with its
// messages, sending with the reply streamed in, and the chat mode. Results that
// arrive for a chat that is no longer current, or after dispose, are dropped.
import { AiServerError } from "../lib/aiServer";
import { NO_FEATURES, type ChatClient, type ChatFeatures, type UploadedFile } from "./client";
import { readChatMode, writeChatMode, writeRememberedChat, type ChatMode } from "./memory";
import { ReplyError, type SendBody, type StreamResult } from "./stream";
import type { ChatMessage, ChatSummary } from "./types";

export type ChatStatus = "idle" | "hydrating" | "streaming";

export interface ThreadMessage extends ChatMessage {
  key: string;
  streaming: boolean;
  failed: boolean;
}

export interface ChatState {
  chats: ChatSummary[];
  chatsLoading: boolean;
  currentChatId: string | null;
  messages: ThreadMessage[];
  status: ChatStatus;
  busy: boolean;
  error: string | null;
  mode: ChatMode;
  // What the AI server offers this composer (nothing extra until the probe answers).
  features: ChatFeatures;
}

export interface WorkspaceChatOptions {
  workspaceId: string;
  client: ChatClient;
  // Whether the current chat is written back as the workspace's remembered chat.
  rememberCurrent: boolean;
  initialChatId: string | null;
  sendOptions?: () => Omit<SendBody, "content" | "mode">;
  now?: () => number;
}

type Run = (onDelta: (text: string) => void, signal: AbortSignal) => Promise<StreamResult | null>;

const message = (e: unknown, fallback: string) =>
  e && typeof e === "object" && typeof (e as Error).message === "string" && (e as Error).message ? (e as Error).message : fallback;

let keys = 0;
const nextKey = () => `m${++keys}`;

export class WorkspaceChat {
  private s: ChatState;
  private listeners = new Set<(s: ChatState) => void>();
  private generation = 0;
  private disposed = false;
  private abort: AbortController | null = null;
  // The chat whose reply this page is reading, and whether the user stopped it.
  private running: { chatId: string; stopped: boolean } | null = null;

  constructor(private o: WorkspaceChatOptions) {
    this.s = { chats: [], chatsLoading: true, currentChatId: null, messages: [], status: "idle", busy: false, error: null,
      mode: readChatMode(o.workspaceId), features: NO_FEATURES };
  }

  get state(): ChatState {
    return this.s;
  }

  get workspaceId(): string {
    return this.o.workspaceId;
  }

  subscribe(fn: (s: ChatState) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<ChatState>): void {
    if (this.disposed) return;
    this.s = { ...this.s, ...patch };
    for (const fn of [...this.listeners]) fn(this.s);
  }

  private setCurrent(id: string | null): void {
    this.set({ currentChatId: id });
    if (this.o.rememberCurrent) writeRememberedChat(this.o.workspaceId, id);
  }

  start(): void {
    void this.refreshChats();
    this.o.client.features().then((features) => this.set({ features }), () => {});
    if (this.o.initialChatId) void this.openChat(this.o.initialChatId).catch(() => {});
  }

  async refreshChats(): Promise<void> {
    this.set({ chatsLoading: true });
    try {
      const chats = await this.o.client.listChats(this.o.workspaceId);
      this.set({ chats, chatsLoading: false });
    } catch {
      // An expired sign-in or an unreachable server leaves the list empty.
      this.set({ chats: [], chatsLoading: false });
    }
  }

  async openChat(chatId: string): Promise<void> {
    const gen = this.stopStream();
    this.setCurrent(chatId);
    this.set({ messages: [], status: "hydrating", busy: false, error: null });
    try {
      const r = await this.o.client.getChat(chatId);
      if (gen !== this.generation) return;
      this.set({ status: "idle", messages: r.messages.map((m) => ({ ...m, key: nextKey(), streaming: false, failed: false })) });
      if (r.chat) this.upsert(r.chat);
      if (r.running) {
        // A reply that runs on the server is read again from its start.
        void this.follow(chatId, gen, (onDelta, signal) => this.o.client.resume(chatId, onDelta, signal));
      } else if (r.chat && r.chat.lastRunFinishedAt !== null && r.chat.lastRunFinishedAt > (r.chat.lastSeenAt ?? 0)) {
        this.markSeen(chatId);
      }
    } catch (e) {
      if (gen !== this.generation) return;
      if (e instanceof AiServerError && e.status === 404) {
        // The chat is gone: start a new conversation instead.
        this.setCurrent(null);
        this.set({ status: "idle", messages: [], chats: this.s.chats.filter((c) => c.id !== chatId) });
        return;
      }
      this.set({ status: "idle", error: message(e, "Couldn't load this chat.") });
      throw e;
    }
  }

  // A chat without messages is kept; otherwise the next message starts a new one on the server.
  createNewChat(): void {
    if (this.s.messages.length === 0 && this.s.status !== "hydrating") return;
    this.stopStream();
    this.setCurrent(null);
    this.set({ messages: [], status: "idle", busy: false, error: null });
  }

  setMode(mode: ChatMode): void {
    writeChatMode(this.o.workspaceId, mode);
    this.set({ mode });
  }

  // Whether a message with this text would be sent now.
  canSend(text: string): boolean {
    return text.trim() !== "" && !this.s.busy && this.s.status !== "hydrating" && !this.disposed;
  }

  // `onTaken` runs once the server has begun the reply (its first piece, or its end).
  async send(text: string, extra: Partial<SendBody> = {}, onTaken: () => void = () => {}): Promise<boolean> {
    if (!this.canSend(text)) return false;
    const content = text.trim();
    const gen = this.generation;
    const user: ThreadMessage = { id: "", key: nextKey(), role: "user", content, format: "text", streaming: false, failed: false };
    this.set({ busy: true, error: null, status: "streaming", messages: [...this.s.messages, user] });
    let chatId = this.s.currentChatId;
    try {
      if (!chatId) chatId = await this.createOnServer(gen);
      if (chatId === null) return false;
    } catch (e) {
      if (gen !== this.generation) return false;
      this.set({ busy: false, status: "idle", error: message(e, "Couldn't send your message.") });
      return false;
    }
    const body: SendBody = { ...(this.o.sendOptions?.() ?? { userTimezone: "UTC" }), ...extra, content, mode: this.s.mode };
    const id = chatId;
    let taken = false;
    const take = () => {
      if (!taken) onTaken();
      taken = true;
    };
    return this.follow(id, gen, (onDelta, signal) => this.o.client.send(id, body, (piece) => {
      take();
      onDelta(piece);
    }, signal).then((r) => {
      take();
      return r;
    }));
  }

  // The chat id on the server, creating the chat when the conversation has none yet (an attachment before
  // the first message needs one).
  async ensureChat(): Promise<string | null> {
    return this.s.currentChatId ?? this.createOnServer(this.generation);
  }

  // A file for the next message, uploaded to the current chat (made first when there is none).
  async upload(file: File, onProgress: (fraction: number) => void): Promise<{ chatId: string; file: UploadedFile }> {
    const chatId = await this.ensureChat();
    if (chatId === null) throw new Error("The chat changed before the file was sent.");
    return { chatId, file: await this.o.client.upload(chatId, file, onProgress) };
  }

  // One creation at a time: two files attached together go to the same new chat.
  private creating: { gen: number; chat: Promise<string | null> } | null = null;

  private createOnServer(gen: number): Promise<string | null> {
    if (this.creating?.gen === gen) return this.creating.chat;
    const chat = this.o.client.createChat(this.o.workspaceId).then((c) => {
      if (gen !== this.generation) return null;
      this.setCurrent(c.id);
      this.upsert(c);
      return c.id;
    });
    const entry = { gen, chat };
    this.creating = entry;
    const clear = () => {
      if (this.creating === entry) this.creating = null;
    };
    chat.then(clear, clear);
    return chat;
  }

  // Reads a reply into a new row of the thread until it is done, stopped or failed.
  private async follow(chatId: string, gen: number, run: Run): Promise<boolean> {
    const reply: ThreadMessage = { id: "", key: nextKey(), role: "assistant", content: "", format: "markdown", streaming: true,
      failed: false };
    this.set({ busy: true, error: null, status: "streaming", messages: [...this.s.messages, reply] });
    const replace = (patch: Partial<ThreadMessage>) => {
      if (gen !== this.generation) return;
      this.set({ messages: this.s.messages.map((m) => (m.key === reply.key ? { ...m, ...patch } : m)) });
    };
    const abort = new AbortController();
    this.abort = abort;
    const running = { chatId, stopped: false };
    this.running = running;
    let sofar = "";
    try {
      const result = await run((piece) => {
        if (running.stopped) return;
        sofar += piece;
        replace({ content: sofar });
      }, abort.signal);
      if (gen !== this.generation) return false;
      if (result === null) {
        // Nothing ran any more: the chat as the server keeps it now.
        this.set({ busy: false, status: "idle", messages: this.s.messages.filter((m) => m.key !== reply.key) });
        void this.openChat(chatId).catch(() => {});
        return false;
      }
      const stopped = running.stopped || result.stopped;
      replace({ ...result.message, key: reply.key, content: running.stopped ? sofar : result.message.content || sofar,
        streaming: false, failed: false, stopped });
      const known = this.s.chats.find((c) => c.id === chatId);
      this.upsert({ ...(known ?? { id: chatId, title: "", startedByAssistant: false, lastRunFinishedAt: null, lastSeenAt: null }),
        title: result.title ?? known?.title ?? "", updatedAt: this.now(), lastRunFinishedAt: this.now() });
      this.set({ busy: false, status: "idle" });
      this.markSeen(chatId);
      return true;
    } catch (e) {
      if (gen !== this.generation) return false;
      if (running.stopped) {
        // The user's stop ended the read: what arrived stays, as a stopped reply.
        replace({ streaming: false, failed: false, stopped: true, content: sofar });
        this.set({ busy: false, status: "idle" });
        this.markSeen(chatId);
        return false;
      }
      // What arrived stays in the thread; the error is shown and the composer is free again.
      const partial = e instanceof ReplyError ? e.partial : "";
      replace({ streaming: false, failed: true, content: partial });
      this.set({ busy: false, status: "idle", error: message(e, "Couldn't send your message.") });
      return false;
    } finally {
      if (this.abort === abort) this.abort = null;
      if (this.running === running) this.running = null;
    }
  }

  // Whether a reply is being read that the user can stop.
  get stoppable(): boolean {
    return this.running !== null && !this.running.stopped;
  }

  // Stops the running reply: the thread keeps what arrived, the server is told to end the run.
  stop(): void {
    const running = this.running;
    if (!running || running.stopped) return;
    running.stopped = true;
    this.set({});
    void this.o.client.stop(running.chatId).catch(() => {}).finally(() => {
      // The server ends the stream with its "stopped" event; this read ends now either way.
      if (this.running === running) this.abort?.abort();
    });
  }

  private markSeen(chatId: string): void {
    if (this.disposed || this.s.currentChatId !== chatId) return;
    const at = this.now();
    const known = this.s.chats.find((c) => c.id === chatId);
    if (known) this.set({ chats: this.s.chats.map((c) => (c.id === chatId ? { ...c, lastSeenAt: at } : c)) });
    void this.o.client.markSeen(chatId, at).catch(() => {});
  }

  private now(): number {
    return (this.o.now ?? Date.now)();
  }

  private upsert(chat: ChatSummary): void {
    const rest = this.s.chats.filter((c) => c.id !== chat.id);
    this.set({ chats: [chat, ...rest] });
  }

  // Ends the local read of a running reply and makes every pending result stale.
  private stopStream(): number {
    this.abort?.abort();
    this.abort = null;
    return ++this.generation;
  }

  dispose(): void {
    this.stopStream();
    this.disposed = true;
    this.listeners.clear();
  }
}
