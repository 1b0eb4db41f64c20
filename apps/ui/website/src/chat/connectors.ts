// The connector card's request: the product API gives the address where the
// user connects the tool for the workspace; it opens outside the window.
import { isDesktopShell, openExternal } from "../shell";
import type { Connector } from "./types";

export async function connectTool(apiBase: string, workspaceId: string, token: string, c: Connector): Promise<void> {
  const res = await fetch(`${apiBase.replace(/\/+$/, "")}/integrations/${encodeURIComponent(c.id)}/connect`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify({ workspaceId }),
  });
  let body: { url?: unknown; message?: unknown } | null = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  if (!res.ok) throw new Error(typeof body?.message === "string" && body.message ? body.message : `Couldn't connect ${c.name}.`);
  const url = typeof body?.url === "string" ? body.url : "";
  // Only a web address leaves the page; anything else from the server is refused.
  if (!/^https?:\/\//i.test(url)) throw new Error(`Couldn't connect ${c.name}.`);
  if (isDesktopShell()) await openExternal(url);
  else window.open(url, "_blank", "noopener,noreferrer");
}
