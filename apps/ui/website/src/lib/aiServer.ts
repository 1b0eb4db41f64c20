// Requests to the AI server: its base from the build (trailing "/" removed;
// the local development server when the setting is empty), the sign-in token
// as a Bearer header, failures carrying the body's message.
const env = import.meta.env as Record<string, string | undefined>;

export const AI_DEV_BASE = "http://127.0.0.1:3002";

export function aiServerBase(value = env.VITE_IVLO_AI_BASE_URL ?? "https://ai.ivlo.io"): string {
  const v = value.trim().replace(/\/+$/, "");
  return v === "" ? AI_DEV_BASE : v;
}

export class AiServerError extends Error {
  constructor(message: string, readonly status: number) {
    super(message);
    this.name = "AiServerError";
  }
}

export async function aiRequest<T>(path: string, token: string, init: RequestInit = {}): Promise<T> {
  const headers = new Headers(init.headers);
  headers.set("Authorization", `Bearer ${token}`);
  const res = await fetch(aiServerBase() + path, { ...init, headers });
  const text = await res.text();
  let body: unknown = null;
  try {
    body = text === "" ? null : JSON.parse(text);
  } catch {
    body = null;
  }
  if (!res.ok) {
    const m = body && typeof body === "object" ? (body as { message?: unknown }).message : undefined;
    throw new AiServerError(typeof m === "string" && m !== "" ? m : `Request failed with status ${res.status}`, res.status);
  }
  return body as T;
}
