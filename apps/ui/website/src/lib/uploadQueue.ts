// Uploads of media files to storage: one request for a small file, parts for a
// large one, with bounded concurrency and retries of each request. The product
// API prepares, signs, completes and aborts; storage gets the bytes.

import { ApiRequestError } from "./api";

export interface UploadLimits {
  uploads: number;
  requests: number;
  partsPerUpload: number;
  retries: number;
  retryDelayMs: (n: number) => number;
}

export const CAPTURE_UPLOAD_LIMITS: UploadLimits = {
  uploads: 2, requests: 4, partsPerUpload: 3, retries: 4, retryDelayMs: (n) => n * 1000,
};

export type Prepared =
  | { strategy: "single" | "local" | string; uploadUrl: string; method?: string }
  | { strategy: "multipart"; uploadId: string; partSize: number; partCount?: number };

export interface UploadApi {
  prepare(): Promise<Prepared>;
  signPart(uploadId: string, partNumber: number): Promise<string>;
  complete(uploadId: string, parts: { partNumber: number; etag: string }[]): Promise<void>;
  abort(uploadId: string): Promise<void>;
}

export interface UploadJob {
  file: Blob;
  mimeType: string;
  api: UploadApi;
}

class Gate {
  private active = 0;
  private waiting: (() => void)[] = [];
  constructor(private limit: number) {}
  async run<T>(fn: () => Promise<T>): Promise<T> {
    if (this.active >= this.limit) await new Promise<void>((r) => this.waiting.push(r));
    this.active++;
    try {
      return await fn();
    } finally {
      this.active--;
      this.waiting.shift()?.();
    }
  }
}

export class UploadFailure extends Error {
  constructor(message: string, readonly retryable: boolean) {
    super(message);
    this.name = "UploadFailure";
  }
}

function retryable(e: unknown): boolean {
  if (e instanceof UploadFailure) return e.retryable;
  if (e instanceof ApiRequestError) return e.status >= 500 || e.status === 429 || e.status === 408;
  // A request that never got an answer.
  return e instanceof TypeError;
}

export function partRanges(size: number, partSize: number, partCount?: number): [number, number][] {
  const count = partCount && partCount > 0 ? partCount : Math.max(1, Math.ceil(size / partSize));
  const out: [number, number][] = [];
  for (let n = 1; n <= count; n++) out.push([(n - 1) * partSize, Math.min(n * partSize, size)]);
  return out;
}

export class UploadQueue {
  private uploads: Gate;
  private requests: Gate;
  constructor(private limits: UploadLimits = CAPTURE_UPLOAD_LIMITS,
    private sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms))) {
    this.uploads = new Gate(limits.uploads);
    this.requests = new Gate(limits.requests);
  }

  // One request under the request limit, tried again after a failure that a
  // later attempt can fix: no answer, a time-out, a busy or failing server.
  private async attempt<T>(fn: () => Promise<T>): Promise<T> {
    let attempt = 0;
    for (;;) {
      try {
        return await this.requests.run(fn);
      } catch (e) {
        if (!retryable(e) || attempt >= this.limits.retries) throw e;
        attempt++;
        await this.sleep(this.limits.retryDelayMs(attempt));
      }
    }
  }

  // A product API request of an upload (prepare, sign, complete, finalise).
  request<T>(fn: () => Promise<T>): Promise<T> {
    return this.attempt(fn);
  }

  // A storage request: only a 2xx answer passes.
  private send(url: string, init: RequestInit): Promise<Response> {
    return this.attempt(async () => {
      const res = await fetch(url, init);
      if (res.ok) return res;
      throw new UploadFailure(`Upload request failed with status ${res.status}`, res.status >= 500 || res.status === 429);
    });
  }

  upload(job: UploadJob): Promise<void> {
    return this.uploads.run(async () => {
      const prepared = await this.request(() => job.api.prepare());
      if (prepared.strategy === "single" || prepared.strategy === "local") {
        const p = prepared as { uploadUrl: string; method?: string };
        await this.send(p.uploadUrl, { method: p.method || "PUT", headers: { "Content-Type": job.mimeType }, body: job.file });
        return;
      }
      const mp = prepared as { uploadId: string; partSize: number; partCount?: number };
      try {
        const ranges = partRanges(job.file.size, mp.partSize, mp.partCount);
        const parts: { partNumber: number; etag: string }[] = [];
        const partGate = new Gate(this.limits.partsPerUpload);
        await Promise.all(ranges.map(([from, to], i) => partGate.run(async () => {
          const n = i + 1;
          const url = await this.request(() => job.api.signPart(mp.uploadId, n));
          const res = await this.send(url, { method: "PUT", body: job.file.slice(from, to) });
          const etag = res.headers.get("etag") ?? res.headers.get("x-amz-meta-etag");
          if (!etag) throw new UploadFailure(`Missing ETag for multipart upload part ${n}`, false);
          parts.push({ partNumber: n, etag });
        })));
        parts.sort((a, b) => a.partNumber - b.partNumber);
        await this.request(() => job.api.complete(mp.uploadId, parts));
      } catch (e) {
        await job.api.abort(mp.uploadId).catch(() => {});
        throw e;
      }
    });
  }
}
