// The AI server's chat requests that the floating chat makes.
import { aiRequest } from "../lib/aiServer";
import { streamReply, type SendBody, type StreamResult } from "./stream";
import { messageFrom, summaryFrom, type ChatMessage, type ChatSummary } from "./types";

export interface ChatClient {
  listChats(workspaceId: string): Promise<ChatSummary[]>;
  getChat(chatId: string): Promise<{ chat: ChatSummary | null; messages: ChatMessage[] }>;
  createChat(workspaceId: string): Promise<ChatSummary>;
  send(chatId: string, body: SendBody, onDelta: (text: string) => void, signal?: AbortSignal): Promise<StreamResult>;
}

const list = (v: unknown) => (Array.isArray(v) ? v : []);

// The token is read at each request, so a renewed sign-in reaches a running conversation.
export function aiChatClient(token: () => string): ChatClient {
  const json = { "Content-Type": "application/json" };
  return {
    async listChats(workspaceId) {
      const r = await aiRequest<{ chats?: unknown }>(`/workspaces/${encodeURIComponent(workspaceId)}/chats`, token());
      return list(r?.chats).map(summaryFrom).filter((c): c is ChatSummary => c !== null);
    },
    async getChat(chatId) {
      const r = await aiRequest<{ chat?: unknown; messages?: unknown }>(`/chats/${encodeURIComponent(chatId)}`, token());
      return { chat: summaryFrom(r?.chat), messages: list(r?.messages).map(messageFrom).filter((m): m is ChatMessage => m !== null) };
    },
    async createChat(workspaceId) {
      const r = await aiRequest<{ chat?: unknown }>("/chats", token(), {
        method: "POST", headers: json, body: JSON.stringify({ workspaceId }),
      });
      const chat = summaryFrom(r?.chat);
      if (!chat) throw new Error("Couldn't start a new chat.");
      return chat;
    },
    send: (chatId, body, onDelta, signal) => streamReply(token(), chatId, body, onDelta, signal),
  };
}
