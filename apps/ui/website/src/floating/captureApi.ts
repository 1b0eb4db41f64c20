// The floating page's own small API client, used for the capture bootstrap:
// error texts written for a window that saves things, and a time-out that
// reads as a connection problem.
import { settings } from "../config";

export const CAPTURE_TIMEOUT_MS = 20_000;
export const DEV_API_BASE = "http://127.0.0.1:3001";
export const CAPTURE_TIMEOUT_MESSAGE = "Ivlo took too long to respond. Check your connection and try again.";

export class CaptureApiError extends Error {
  readonly status: number;
  readonly timedOut: boolean;
  constructor(message: string, status: number, timedOut = false) {
    super(message);
    this.name = "CaptureApiError";
    this.status = status;
    this.timedOut = timedOut;
  }
}

export function captureStatusText(status: number): string {
  if (status === 401) return "Sign-in expired. Reconnect to keep saving.";
  if (status === 403) return "You don't have permission to save to this board.";
  if (status === 404) return "Board or workspace not found.";
  if (status === 502 || status === 503 || status === 504) {
    return `Ivlo is temporarily unavailable (${status}). Try again in a minute.`;
  }
  if (status >= 500) return `Something went wrong on our end (${status}). Try again.`;
  return `Request failed (${status}).`;
}

const HTML_MARKS = /cf-error-details|errorcode_502|cloudflare/i;
const MAX_MESSAGE = 200;

export function captureErrorMessage(status: number, body: string, contentType: string | null): string {
  const b = body.trim();
  if (b === "") return captureStatusText(status);
  const html = /text\/html/i.test(contentType ?? "") || b.startsWith("<!DOCTYPE") || b.startsWith("<!doctype") ||
    HTML_MARKS.test(b);
  if (html) return captureStatusText(status >= 400 ? status : 502);
  try {
    const parsed = JSON.parse(b) as { message?: unknown };
    if (parsed && typeof parsed === "object" && typeof parsed.message === "string" && parsed.message.trim() !== "") {
      const m = parsed.message.trim();
      return m.length > MAX_MESSAGE ? `${m.slice(0, MAX_MESSAGE - 1)}…` : m;
    }
  } catch {
    // not JSON
  }
  if (b.length <= MAX_MESSAGE && !/<html[\s>]/i.test(b)) return b;
  return captureStatusText(status);
}

export function defaultApiBase(): string {
  return settings.apiBaseUrl.trim() || DEV_API_BASE;
}

export interface CaptureApiOptions {
  baseUrl?: string;
  timeoutMs?: number;
}

export interface RequestOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: string;
  signal?: AbortSignal;
}

export class CaptureApi {
  readonly baseUrl: string;
  readonly timeoutMs: number;
  constructor(opts: CaptureApiOptions = {}) {
    this.baseUrl = opts.baseUrl ?? defaultApiBase();
    this.timeoutMs = opts.timeoutMs ?? CAPTURE_TIMEOUT_MS;
  }

  async request<T>(path: string, token: string, opts: RequestOptions = {}): Promise<T> {
    const url = this.baseUrl.replace(/\/$/, "") + path;
    const headers = { ...opts.headers, "Content-Type": "application/json", Authorization: `Bearer ${token}` };
    const signal = opts.signal ?? AbortSignal.timeout(this.timeoutMs);
    let res: Response;
    try {
      res = await fetch(url, { method: opts.method ?? "GET", headers, body: opts.body, signal });
    } catch (e) {
      const name = (e as { name?: unknown } | null)?.name;
      if (name === "TimeoutError" || name === "AbortError") {
        throw new CaptureApiError(CAPTURE_TIMEOUT_MESSAGE, 408, true);
      }
      throw e;
    }
    const text = await res.text();
    if (!res.ok) throw new CaptureApiError(captureErrorMessage(res.status, text, res.headers.get("content-type")), res.status);
    return (text === "" ? null : JSON.parse(text)) as T;
  }

  bootstrap(token: string, workspaceId?: string | null): Promise<Record<string, unknown>> {
    const q = workspaceId ? `?workspaceId=${encodeURIComponent(workspaceId)}` : "";
    return this.request<Record<string, unknown>>(`/capture/bootstrap${q}`, token);
  }
}
