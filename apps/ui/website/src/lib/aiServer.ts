// Requests to the AI server: its base from the build (trailing "/" removed;
// the local development server when the setting is empty), the sign-in token
// as a Bearer header, failures carrying the body's message. A GET that fails
// on the network is tried again after 400 ms and after 1,000 ms.
const env = import.meta.env as Record<string, string | undefined>;

export const AI_DEV_BASE = "http://127.0.0.1:3002";
export const GET_RETRY_DELAYS_MS = [400, 1000];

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

const aborted = (e: unknown) => e instanceof DOMException && (e.name === "AbortError" || e.name === "TimeoutError");

// The response of a request, retried as above when it is a GET; a failed response stays a response.
export async function aiFetch(path: string, token: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  headers.set("Authorization", `Bearer ${token}`);
  const get = (init.method ?? "GET").toUpperCase() === "GET";
  for (let attempt = 0; ; attempt++) {
    try {
      return await fetch(aiServerBase() + path, { ...init, headers });
    } catch (e) {
      if (!get || aborted(e) || attempt >= GET_RETRY_DELAYS_MS.length) throw e;
      await new Promise((r) => setTimeout(r, GET_RETRY_DELAYS_MS[attempt]));
    }
  }
}

export async function aiFailure(res: Response): Promise<AiServerError> {
  let m: unknown;
  try {
    m = (JSON.parse(await res.text()) as { message?: unknown })?.message;
  } catch {
    m = undefined;
  }
  return new AiServerError(typeof m === "string" && m !== "" ? m : `Request failed with status ${res.status}`, res.status);
}

export async function aiRequest<T>(path: string, token: string, init: RequestInit = {}): Promise<T> {
  const res = await aiFetch(path, token, init);
  if (!res.ok) throw await aiFailure(res);
  const text = await res.text();
  try {
    return (text === "" ? null : JSON.parse(text)) as T;
  } catch {
    return null as T;
  }
}
