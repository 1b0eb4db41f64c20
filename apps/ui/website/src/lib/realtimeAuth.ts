// Signing in through the realtime database's magic codes: it e-mails a code to
// an address, and the code checked against that address yields the user and the
// refresh token that the rest of the page (and the host) signs in with.
import { settings } from "../config";
import { awakeTimeout, statusText } from "./api";

export const SIGN_IN_TIMEOUT_MS = 20_000;

export type RealtimeAuthErrorKind = "unreachable" | "wrong-code" | "expired-code" | "not-configured" | "refused";

export const REALTIME_AUTH_TEXTS: Record<Exclude<RealtimeAuthErrorKind, "refused">, string> = {
  unreachable: "Couldn't reach Ivlo. Check your connection and try again.",
  "wrong-code": "That code isn't right. Check it and try again.",
  "expired-code": "That code has expired. Send a new one.",
  "not-configured": "Signing in isn't set up in this build of Ivlo.",
};

export class RealtimeAuthError extends Error {
  readonly kind: RealtimeAuthErrorKind;
  readonly status: number;
  constructor(kind: RealtimeAuthErrorKind, message: string, status = 0) {
    super(message);
    this.name = "RealtimeAuthError";
    this.kind = kind;
    this.status = status;
  }
}

export interface SignedInUser {
  id: string;
  email: string;
  refreshToken: string;
}

export interface RealtimeAuthOptions {
  baseUrl?: string;
  appId?: string;
  timeoutMs?: number;
  signal?: AbortSignal;
}

// What a refused request says to a person: the server's own words only when it
// gives them for a request of ours it could not take (a 4xx), else the status's.
function refusal(status: number, body: unknown): RealtimeAuthError {
  const b = body && typeof body === "object" ? body as Record<string, unknown> : {};
  if (b.type === "record-not-found") return new RealtimeAuthError("wrong-code", REALTIME_AUTH_TEXTS["wrong-code"], status);
  if (b.type === "record-expired") return new RealtimeAuthError("expired-code", REALTIME_AUTH_TEXTS["expired-code"], status);
  let text: string;
  if (status === 429 || status >= 500) text = statusText(status);
  else if (typeof b.message === "string" && b.message.trim() !== "") text = b.message.trim();
  else text = `Signing in failed (status ${status}). Please try again.`;
  return new RealtimeAuthError("refused", text, status);
}

async function post(path: string, body: Record<string, unknown>, o: RealtimeAuthOptions): Promise<unknown> {
  const appId = (o.appId ?? settings.realtimeAppId).trim();
  if (appId === "") throw new RealtimeAuthError("not-configured", REALTIME_AUTH_TEXTS["not-configured"]);
  const base = (o.baseUrl ?? settings.realtimeBaseUrl).trim().replace(/\/+$/, "");
  const controller = new AbortController();
  const stop = awakeTimeout(o.timeoutMs ?? SIGN_IN_TIMEOUT_MS, () => controller.abort());
  const onAbort = () => controller.abort();
  o.signal?.addEventListener("abort", onAbort);
  try {
    let res: Response;
    let text: string;
    try {
      res = await fetch(`${base}${path}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify({ "app-id": appId, ...body }),
        signal: controller.signal,
      });
      text = await res.text();
    } catch {
      // Refused, cut off or timed out: to a person all of these are one.
      throw new RealtimeAuthError("unreachable", REALTIME_AUTH_TEXTS.unreachable);
    }
    let parsed: unknown = null;
    try {
      parsed = text === "" ? null : JSON.parse(text);
    } catch {
      parsed = null;
    }
    if (!res.ok) throw refusal(res.status, parsed);
    return parsed;
  } finally {
    stop();
    o.signal?.removeEventListener("abort", onAbort);
  }
}

const malformed = () => new RealtimeAuthError("refused", statusText(500));

export async function sendMagicCode(email: string, o: RealtimeAuthOptions = {}): Promise<void> {
  await post("/runtime/auth/send_magic_code", { email }, o);
}

export async function verifyMagicCode(email: string, code: string, o: RealtimeAuthOptions = {}): Promise<SignedInUser> {
  const answer = await post("/runtime/auth/verify_magic_code", { email, code }, o);
  const user = answer && typeof answer === "object" ? (answer as Record<string, unknown>).user : null;
  if (!user || typeof user !== "object") throw malformed();
  const u = user as Record<string, unknown>;
  if (typeof u.id !== "string" || u.id === "" || typeof u.refresh_token !== "string" || u.refresh_token === "") {
    throw malformed();
  }
  return { id: u.id, email: typeof u.email === "string" && u.email !== "" ? u.email : email, refreshToken: u.refresh_token };
}
