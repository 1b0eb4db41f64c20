// The AI server's chat requests that the floating chat makes.
import { aiFailure, aiRequest, aiServerBase, AiServerError } from "../lib/aiServer";
import { resumeReply, streamReply, type SendBody, type StreamResult } from "./stream";
import { connectorFrom, messageFrom, summaryFrom, type ChatMessage, type ChatSummary, type Connector } from "./types";

// What the composer bar may offer beside its fixed extras.
export interface ChatFeatures {
  research: boolean;
  connectors: Connector[];
}

export const NO_FEATURES: ChatFeatures = { research: false, connectors: [] };

export interface UploadedFile {
  id: string;
  name: string;
  size: number;
  type: string;
}

export interface ChatClient {
  listChats(workspaceId: string): Promise<ChatSummary[]>;
  getChat(chatId: string): Promise<{ chat: ChatSummary | null; messages: ChatMessage[]; running: boolean }>;
  createChat(workspaceId: string): Promise<ChatSummary>;
  send(chatId: string, body: SendBody, onDelta: (text: string) => void, signal?: AbortSignal): Promise<StreamResult>;
  // The running reply from its start; null when none runs.
  resume(chatId: string, onDelta: (text: string) => void, signal?: AbortSignal): Promise<StreamResult | null>;
  stop(chatId: string): Promise<void>;
  markSeen(chatId: string, at: number): Promise<void>;
  features(): Promise<ChatFeatures>;
  upload(chatId: string, file: File, onProgress: (fraction: number) => void, signal?: AbortSignal): Promise<UploadedFile>;
}

const list = (v: unknown) => (Array.isArray(v) ? v : []);

export function featuresFrom(v: unknown): ChatFeatures {
  const r = v && typeof v === "object" ? (v as Record<string, unknown>) : {};
  return { research: r.research === true,
    connectors: list(r.connectors).map(connectorFrom).filter((c): c is Connector => c !== null) };
}

// The file's bytes as the body, so the page can follow the upload's progress.
function uploadFile(token: string, chatId: string, file: File, onProgress: (fraction: number) => void,
  signal?: AbortSignal): Promise<UploadedFile> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", `${aiServerBase()}/chats/${encodeURIComponent(chatId)}/files`);
    xhr.setRequestHeader("Authorization", `Bearer ${token}`);
    xhr.setRequestHeader("Content-Type", file.type || "application/octet-stream");
    xhr.setRequestHeader("X-File-Name", encodeURIComponent(file.name));
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    };
    xhr.onload = async () => {
      const res = new Response(xhr.responseText, { status: xhr.status });
      if (!res.ok) return reject(await aiFailure(res));
      try {
        const f = (JSON.parse(xhr.responseText) as { file?: Record<string, unknown> }).file ?? {};
        if (typeof f.id !== "string" || f.id === "") throw new Error("no file id");
        resolve({ id: f.id, name: typeof f.name === "string" ? f.name : file.name, size: file.size,
          type: typeof f.type === "string" ? f.type : file.type });
      } catch {
        reject(new AiServerError("Couldn't attach the file.", xhr.status));
      }
    };
    xhr.onerror = () => reject(new AiServerError("Couldn't reach Ivlo. Check your connection and try again.", 0));
    xhr.onabort = () => reject(new DOMException("Aborted", "AbortError"));
    signal?.addEventListener("abort", () => xhr.abort());
    onProgress(0);
    xhr.send(file);
  });
}

// The token is read at each request, so a renewed sign-in reaches a running conversation.
export function aiChatClient(token: () => string): ChatClient {
  const json = { "Content-Type": "application/json" };
  const chat = (id: string) => `/chats/${encodeURIComponent(id)}`;
  return {
    async listChats(workspaceId) {
      const r = await aiRequest<{ chats?: unknown }>(`/workspaces/${encodeURIComponent(workspaceId)}/chats`, token());
      return list(r?.chats).map(summaryFrom).filter((c): c is ChatSummary => c !== null);
    },
    async getChat(chatId) {
      const r = await aiRequest<{ chat?: unknown; messages?: unknown; running?: unknown }>(chat(chatId), token());
      return { chat: summaryFrom(r?.chat), messages: list(r?.messages).map(messageFrom).filter((m): m is ChatMessage => m !== null),
        running: r?.running === true };
    },
    async createChat(workspaceId) {
      const r = await aiRequest<{ chat?: unknown }>("/chats", token(), {
        method: "POST", headers: json, body: JSON.stringify({ workspaceId }),
      });
      const c = summaryFrom(r?.chat);
      if (!c) throw new Error("Couldn't start a new chat.");
      return c;
    },
    send: (chatId, body, onDelta, signal) => streamReply(token(), chatId, body, onDelta, signal),
    resume: (chatId, onDelta, signal) => resumeReply(token(), chatId, onDelta, signal),
    async stop(chatId) {
      await aiRequest(`${chat(chatId)}/stop`, token(), { method: "POST", headers: json, body: "{}" });
    },
    async markSeen(chatId, at) {
      await aiRequest(chat(chatId), token(), { method: "PATCH", headers: json, body: JSON.stringify({ lastSeenAt: at }) });
    },
    async features() {
      return featuresFrom(await aiRequest("/chat-features", token()));
    },
    upload: (chatId, file, onProgress, signal) => uploadFile(token(), chatId, file, onProgress, signal),
  };
}
