// The product API's workspace requests of the shell: the user's workspaces,
// a workspace's sidebar, the community unread total and a product's file.
// Answers are checked field by field; a row without an id or a title is left out.
import { apiRequest, apiUrl, awakeTimeout, ApiRequestError, DEFAULT_TIMEOUT_MS, errorMessage, TIMEOUT_MESSAGE } from "../lib/api";

const enc = encodeURIComponent;

export interface Workspace {
  id: string;
  slug: string;
  name: string;
  rootOmbrelItemId: string;
}

export const PRODUCT_KINDS = ["course", "download", "community", "newsletter", "ask", "ai"] as const;
export type ProductKind = (typeof PRODUCT_KINDS)[number];

export interface Titled {
  id: string;
  title: string;
}

export interface Product extends Titled {
  kind: ProductKind;
  fileName?: string;
  videoId?: string;
}

export interface Community {
  id: string;
  name: string;
}

export interface Sidebar {
  boards: Titled[];
  tables: Titled[];
  products: Product[];
  communities: Community[];
  chats: Titled[];
  documents: Titled[];
}

const text = (v: unknown): v is string => typeof v === "string" && v !== "";
const rec = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});
const list = (v: unknown): Record<string, unknown>[] => (Array.isArray(v) ? v.map(rec) : []);

const titled = (v: unknown): Titled[] =>
  list(v).flatMap((r) => (text(r.id) && typeof r.title === "string" ? [{ id: r.id, title: r.title || "Untitled" }] : []));

export function workspacesFrom(body: unknown): Workspace[] {
  return list(rec(body).workspaces).flatMap((r) =>
    text(r.id) && text(r.slug) && typeof r.rootOmbrelItemId === "string"
      ? [{ id: r.id, slug: r.slug, name: typeof r.name === "string" && r.name ? r.name : r.slug, rootOmbrelItemId: r.rootOmbrelItemId }]
      : []);
}

export function sidebarFrom(body: unknown): Sidebar {
  const b = rec(body);
  const products = list(b.products).flatMap((r): Product[] => {
    if (!text(r.id) || typeof r.title !== "string" || !(PRODUCT_KINDS as readonly unknown[]).includes(r.kind)) return [];
    const p: Product = { kind: r.kind as ProductKind, id: r.id, title: r.title || "Untitled" };
    if (text(r.fileName)) p.fileName = r.fileName;
    if (text(r.videoId)) p.videoId = r.videoId;
    return [p];
  });
  const communities = list(b.communities).flatMap((r) =>
    text(r.id) && typeof r.name === "string" ? [{ id: r.id, name: r.name || "Community" }] : []);
  return { boards: titled(b.boards), tables: titled(b.tables), products, communities, chats: titled(b.chats),
    documents: titled(b.documents) };
}

export async function fetchWorkspaces(token: string): Promise<Workspace[]> {
  return workspacesFrom(await apiRequest("/me/workspaces", { token }));
}

export async function fetchSidebar(token: string, workspaceId: string): Promise<Sidebar> {
  return sidebarFrom(await apiRequest(`/workspaces/${enc(workspaceId)}/sidebar`, { token }));
}

export async function fetchUnreadTotal(token: string, workspaceId: string): Promise<number> {
  const body = rec(await apiRequest(`/communities/unread?${new URLSearchParams({ workspaceId }).toString()}`, { token }));
  return typeof body.total === "number" && Number.isFinite(body.total) ? body.total : 0;
}

// The file name of a Content-Disposition header (the RFC 5987 form first).
export function dispositionFileName(header: string | null): string | null {
  if (!header) return null;
  const star = /filename\*\s*=\s*(?:UTF-8|utf-8)''([^;]+)/.exec(header);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim());
    } catch {
      // fall through to the plain form
    }
  }
  const plain = /filename\s*=\s*(?:"([^"]*)"|([^;]+))/.exec(header);
  const name = (plain?.[1] ?? plain?.[2] ?? "").trim();
  return name || null;
}

// The bytes of a download product, with the name the server gives them.
export async function fetchProductFile(token: string, workspaceId: string, productId: string):
  Promise<{ blob: Blob; fileName: string | null }> {
  const controller = new AbortController();
  let timedOut = false;
  const stop = awakeTimeout(DEFAULT_TIMEOUT_MS, () => {
    timedOut = true;
    controller.abort();
  });
  try {
    let res: Response;
    try {
      res = await fetch(apiUrl(`/workspaces/${enc(workspaceId)}/products/${enc(productId)}/file`), {
        headers: { Authorization: `Bearer ${token}` },
        signal: controller.signal,
      });
    } catch (e) {
      if (timedOut) throw new ApiRequestError(408, TIMEOUT_MESSAGE);
      throw e;
    }
    if (!res.ok) {
      const body = await res.text();
      let parsed: unknown = body;
      let isJson = false;
      try {
        parsed = JSON.parse(body);
        isJson = true;
      } catch {
        // the text is the body
      }
      throw new ApiRequestError(res.status, errorMessage(res.status, parsed, isJson), parsed);
    }
    const blob = await res.blob();
    return { blob, fileName: dispositionFileName(res.headers.get("Content-Disposition")) };
  } finally {
    stop();
  }
}

// A file name made of a title: no path separators or characters that file
// systems refuse, never empty.
export function fileNameFrom(title: string, extension: string): string {
  // eslint-disable-next-line no-control-regex
  const base = title.replace(/[\u0000-\u001f\u007f/\\:*?"<>|]+/g, "-").replace(/^[\s.-]+|[\s.-]+$/g, "").slice(0, 120);
  return `${base || "Untitled"}${extension}`;
}
