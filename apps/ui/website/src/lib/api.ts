// Requests to the product API: JSON in and out, the sign-in token as a Bearer
// header, a time-out counted in awake time, and error texts a person can read.
import { settings } from "../config";

export const DEFAULT_TIMEOUT_MS = 30_000;
export const TIMEOUT_MESSAGE = "Request timed out. Check your connection and try again.";

export class ApiRequestError extends Error {
  readonly status: number;
  readonly body: unknown;
  constructor(status: number, message: string, body?: unknown) {
    super(message);
    this.name = "ApiRequestError";
    this.status = status;
    this.body = body;
  }
}

export function statusText(status: number): string {
  if (status === 401) return "Please sign in and try again.";
  if (status === 403) return "You don't have access to do that.";
  if (status === 404) return "We couldn't find that.";
  if (status === 429) return "Too many requests. Try again in a moment.";
  if (status >= 500) return "Something went wrong on our end. Please try again.";
  return `Request failed with status ${status}`;
}

// The message of a failed response: the JSON body's `message` text, else its
// non-empty `error` text; a body that is not JSON is itself the message.
export function errorMessage(status: number, body: unknown, bodyIsJson: boolean): string {
  let text = "";
  if (!bodyIsJson) {
    text = typeof body === "string" ? body : "";
  } else if (body && typeof body === "object") {
    const b = body as Record<string, unknown>;
    if (typeof b.message === "string") text = b.message;
    else if (typeof b.error === "string" && b.error !== "") text = b.error;
  }
  return text.trim() !== "" ? text : statusText(status);
}

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// Calls `onTimeout` once `ms` of awake time have passed. Time is counted in
// ticks; a tick adds the wall time since the last one, but never more than three
// ticks' worth, so a machine that slept does not time out the instant it wakes.
export function awakeTimeout(ms: number, onTimeout: () => void, clock: Clock = realClock): () => void {
  const tick = Math.min(5000, Math.max(250, ms / 10));
  let elapsed = 0;
  let last = clock.now();
  let handle: unknown;
  let done = false;
  const step = () => {
    if (done) return;
    const now = clock.now();
    elapsed += Math.min(Math.max(0, now - last), tick * 3);
    last = now;
    if (elapsed >= ms) {
      done = true;
      onTimeout();
      return;
    }
    handle = clock.setTimeout(step, tick);
  };
  handle = clock.setTimeout(step, tick);
  return () => {
    done = true;
    clock.clearTimeout(handle);
  };
}

export interface ApiRequest {
  method?: string;
  body?: unknown;
  token?: string | null;
  // Milliseconds, or null for none; 30 s when left out.
  timeoutMs?: number | null;
  signal?: AbortSignal;
  headers?: Record<string, string>;
  // Lets the request outlive the page (a save while the window closes).
  keepalive?: boolean;
}

export function apiUrl(path: string, base = settings.apiBaseUrl): string {
  return base.replace(/\/+$/, "") + (path.startsWith("/") ? path : `/${path}`);
}

// The analytics session of this page, which lets the product's servers tie its
// requests together.
const analyticsSession = typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : "";
export const analyticsSessionId = () => analyticsSession;

export async function apiRequest<T = unknown>(path: string, req: ApiRequest = {}): Promise<T> {
  const controller = new AbortController();
  let timedOut = false;
  const timeout = req.timeoutMs === null ? null : (req.timeoutMs ?? DEFAULT_TIMEOUT_MS);
  const stop = timeout === null ? () => {} : awakeTimeout(timeout, () => {
    timedOut = true;
    controller.abort();
  });
  const onAbort = () => controller.abort();
  req.signal?.addEventListener("abort", onAbort);
  const headers: Record<string, string> = { Accept: "application/json", ...req.headers };
  if (req.body !== undefined) headers["Content-Type"] = "application/json";
  if (req.token) headers.Authorization = `Bearer ${req.token}`;
  if (analyticsSession) headers.baggage = `ivlo.session_id=${analyticsSession}`;
  try {
    let res: Response;
    try {
      res = await fetch(apiUrl(path), {
        method: req.method ?? (req.body === undefined ? "GET" : "POST"),
        headers,
        body: req.body === undefined ? undefined : JSON.stringify(req.body),
        signal: controller.signal,
        keepalive: req.keepalive,
      });
    } catch (e) {
      if (timedOut || controller.signal.aborted) throw new ApiRequestError(408, TIMEOUT_MESSAGE);
      throw e;
    }
    const text = await res.text();
    let body: unknown = text;
    let isJson = false;
    if (text !== "") {
      try {
        body = JSON.parse(text);
        isJson = true;
      } catch {
        // not JSON: the text is the body
      }
    }
    if (!res.ok) throw new ApiRequestError(res.status, errorMessage(res.status, body, isJson), body);
    return (text === "" ? null : body) as T;
  } catch (e) {
    if (!(e instanceof ApiRequestError) && (timedOut || controller.signal.aborted)) {
      throw new ApiRequestError(408, TIMEOUT_MESSAGE);
    }
    throw e;
  } finally {
    stop();
    req.signal?.removeEventListener("abort", onAbort);
  }
}

const RETRY_STATUSES = new Set([429, 502, 503, 504]);
export const RETRY_DELAYS_MS = [500, 1500];

// Tries again after a network failure or a busy answer: after 500 ms, then after
// a further 1,500 ms. The third attempt's response is returned as it is, or
// nothing when that attempt failed on the network.
export async function retryingFetch(
  input: string,
  init?: RequestInit,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<Response | undefined> {
  let last: Response | undefined;
  for (let attempt = 0; attempt <= RETRY_DELAYS_MS.length; attempt++) {
    if (attempt > 0) await sleep(RETRY_DELAYS_MS[attempt - 1]);
    try {
      last = await fetch(input, init);
      if (!RETRY_STATUSES.has(last.status)) return last;
    } catch {
      last = undefined;
    }
  }
  return last;
}
