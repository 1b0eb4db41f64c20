// The product API's document requests, on the web client's API client.
import { apiRequest } from "../lib/api";
import { LIST_LIMIT } from "./rules";

const enc = encodeURIComponent;

export interface DocumentBody {
  content: string;
  contentHash: string | null;
  title: string;
}

export interface CreateResult {
  syncModel: string | null;
  title: string | null;
  previewText: string | null;
}

const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

export interface DocumentApi {
  list(workspaceId: string): Promise<unknown>;
  read(itemId: string, workspaceId: string): Promise<DocumentBody>;
  create(workspaceId: string, itemId: string, content: string, keepalive?: boolean): Promise<CreateResult>;
  overwrite(workspaceId: string, itemId: string, content: string, baseContentHash: string, keepalive?: boolean): Promise<void>;
  resolveImage(itemId: string, storagePath: string, workspaceId: string, workspaceSlug: string | null): Promise<string | null>;
}

export function productDocumentApi(token: string): DocumentApi {
  return {
    list: (workspaceId) => apiRequest(`/workspaces/${enc(workspaceId)}/mobile/library?` +
      new URLSearchParams({ type: "markdown", presentation: "document", limit: String(LIST_LIMIT) }).toString(), { token }),
    async read(itemId, workspaceId) {
      const r = await apiRequest<Record<string, unknown> | null>(
        `/notes/${enc(itemId)}/content?${new URLSearchParams({ workspaceId }).toString()}`, { token });
      return { content: str(r?.content) ?? "", contentHash: str(r?.contentHash), title: str(r?.title) ?? "" };
    },
    async create(workspaceId, itemId, content, keepalive) {
      const r = await apiRequest<Record<string, unknown> | null>("/workspace-items/markdown", { token, method: "POST",
        keepalive, body: { workspaceId, itemId, presentation: "document", content } });
      return { syncModel: str(r?.syncModel), title: str(r?.title), previewText: str(r?.previewText) };
    },
    async overwrite(workspaceId, itemId, content, baseContentHash, keepalive) {
      await apiRequest("/workspace-items/markdown", { token, method: "POST", keepalive,
        body: { workspaceId, itemId, presentation: "document", content, overwriteContent: true, baseContentHash,
          allowShrink: true } });
    },
    async resolveImage(itemId, storagePath, workspaceId, workspaceSlug) {
      const body: Record<string, string> = { storagePath, workspaceId };
      if (workspaceSlug) body.workspaceSlug = workspaceSlug;
      const r = await apiRequest<Record<string, unknown> | null>(`/notes/${enc(itemId)}/media/read-url`,
        { token, method: "POST", body });
      return str(r?.url);
    },
  };
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}
