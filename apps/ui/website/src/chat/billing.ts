// The workspace's billing record as the mode menu's credit meter reads it.
import { settings } from "../config";
import type { Credits } from "./view";

export function creditsFrom(v: unknown): Credits | null {
  const r = v && typeof v === "object" ? (v as Record<string, unknown>) : null;
  const allowance = r?.creditAllowance;
  const used = r?.creditsUsed;
  if (typeof allowance !== "number" || !Number.isFinite(allowance)) return null;
  return { allowance, used: typeof used === "number" && Number.isFinite(used) ? used : 0 };
}

export async function workspaceCredits(workspaceId: string, token: string, base = settings.billingOrigin): Promise<Credits | null> {
  const res = await fetch(`${base.replace(/\/+$/, "")}/workspaces/${encodeURIComponent(workspaceId)}/billing`, {
    headers: { Authorization: `Bearer ${token}`, Accept: "application/json" },
  });
  if (!res.ok) return null;
  return creditsFrom(await res.json().catch(() => null));
}
