import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { saveCapture, SaveLedger, type CaptureApi, type CaptureRequest, type MediaItem } from "../src/capture/save";
import { UploadQueue, partRanges, CAPTURE_UPLOAD_LIMITS } from "../src/lib/uploadQueue";
import { Dictation, startErrorMessage, barHeight, reportedLevel, smoothLevel } from "../src/capture/dictation";
import { tagPopoverPlacement } from "../src/capture/tags";
import { lastWorkspaceCache, LAST_WORKSPACE_KEY } from "../src/lib/lastWorkspaceCache";
import { ACCOUNTS_KEY } from "../src/lib/session";
import { ApiRequestError } from "../src/lib/api";

beforeEach(() => localStorage.clear());
afterEach(() => vi.unstubAllGlobals());

const file = (name: string, body: string, type = "") => new File([body], name, { type });
const item = (f: File, kind: MediaItem["kind"]): MediaItem => ({ id: crypto.randomUUID(), file: f, kind, previewUrl: null });
const request = (over: Partial<CaptureRequest>): CaptureRequest => ({ mode: "media", text: "", textKind: "sticky", linkUrl: null,
  linkPreview: null, linkNote: "", mediaItems: [], tagIds: [], ...over });

function api(over: Partial<CaptureApi> = {}): CaptureApi & { log: string[] } {
  const log: string[] = [];
  let n = 0;
  const a = {
    log,
    createText: vi.fn(async (b: Record<string, unknown>) => { log.push(`text ${b.content}`); return { itemId: `t${++n}` }; }),
    createLink: vi.fn(async () => ({ itemId: `l${++n}` })),
    placeOnBoard: vi.fn(async (id: string) => { log.push(`place ${id}`); }),
    createMedia: vi.fn(async (b: Record<string, unknown>) => { log.push(`media ${b.fileName} ${b.mimeType}`); return { itemId: `m${++n}`, storagePath: "p" }; }),
    uploadApi: () => ({ prepare: async () => ({ strategy: "single", uploadUrl: "http://storage/x" }), signPart: async () => "",
      complete: async () => {}, abort: async () => {} }),
    finalize: vi.fn(async (id: string) => { log.push(`finalize ${id}`); }),
    trash: vi.fn(async (id: string) => { log.push(`trash ${id}`); }),
    preview: vi.fn(), createBoard: vi.fn(), listTags: vi.fn(), createTag: vi.fn(), tagItem: vi.fn(),
    ...over,
  };
  return a as unknown as CaptureApi & { log: string[] };
}
const ctx = (a: CaptureApi, onTag?: (id: string, tags: string[]) => void) => ({
  api: a, queue: new UploadQueue(CAPTURE_UPLOAD_LIMITS, async () => {}), workspaceId: "w", cardColor: "#fff", ledger: new SaveLedger(), onTag,
});
const board = { kind: "board" as const, boardId: "b", label: "Ideas" };

describe("saving media", () => {
  it.each([
    [{ kind: "library" as const }, "Nothing was captured."],
    [board, "Upload failed."],
  ])("markdown files that are all empty fail with the destination's text (%j)", async (dest, text) => {
    const a = api();
    const req = request({ mediaItems: [item(file("a.md", "\n\n  \n"), "markdown"), item(file("b.md", ""), "markdown")] });
    await expect(saveCapture(req, dest, ctx(a))).rejects.toThrow(text);
    expect(a.log).toEqual([]);
  });

  it("markdown becomes a document without blank lines; other files upload with their kind's type and are placed", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 200 })));
    const a = api();
    const tagged: string[] = [];
    const req = request({ tagIds: ["t1"], mediaItems: [item(file("n.md", "# T\n\nbody\n"), "markdown"), item(file("book.epub", "x"), "epub")] });
    const r = await saveCapture(req, board, ctx(a, (id) => tagged.push(id)));
    expect(a.log).toEqual(["text # T\nbody", "media book.epub application/epub+zip", "finalize m2", "place m2"]);
    expect(r).toEqual({ label: "Ideas", itemIds: ["t1", "m2"] });
    expect(tagged).toEqual(["t1", "m2"]);
  });

  it("a storage failure trashes the half-made item; the save tried again makes only what is missing", async () => {
    const fetch = vi.fn().mockResolvedValueOnce(new Response("", { status: 200 }))
      .mockResolvedValueOnce(new Response("", { status: 403 }))
      .mockResolvedValue(new Response("", { status: 200 }));
    vi.stubGlobal("fetch", fetch);
    const a = api();
    const c = ctx(a);
    const req = request({ mediaItems: [item(file("a.png", "1", "image/png"), "image"), item(file("b.pdf", "2"), "pdf")] });
    await expect(saveCapture(req, { kind: "library" }, c)).rejects.toThrow("Upload request failed with status 403");
    expect(a.log).toEqual(["media a.png image/png", "finalize m1", "media b.pdf application/pdf", "trash m2"]);
    a.log.length = 0;
    await saveCapture(req, { kind: "library" }, c);
    expect(a.log).toEqual(["media b.pdf application/pdf", "finalize m3"]);
  });

  it("a second save while one runs fails with its own text", async () => {
    let release!: () => void;
    const a = api({ createText: vi.fn(() => new Promise<{ itemId: string }>((r) => (release = () => r({ itemId: "x" })))) });
    const first = saveCapture(request({ mode: "text", text: "a" }), { kind: "library" }, ctx(a));
    await expect(saveCapture(request({ mode: "text", text: "b" }), { kind: "library" }, ctx(a))).rejects.toThrow("Already saving.");
    release();
    await first;
  });
});

describe("the upload queue", () => {
  it.each([
    [12_345, 5_000, undefined, [[0, 5000], [5000, 10000], [10000, 12345]]],
    [10, 5_000, undefined, [[0, 10]]],
    [0, 5_000, undefined, [[0, 0]]],
    [9_000, 5_000, 2, [[0, 5000], [5000, 9000]]],
  ] as const)("parts of %d bytes in %d", (size, part, count, ranges) =>
    expect(partRanges(size, part, count)).toEqual(ranges));

  it("a busy storage answer is tried again after n × 1 s, up to four times", async () => {
    const fetch = vi.fn().mockResolvedValue(new Response("", { status: 503 }));
    vi.stubGlobal("fetch", fetch);
    const sleeps: number[] = [];
    const q = new UploadQueue(CAPTURE_UPLOAD_LIMITS, async (ms) => { sleeps.push(ms); });
    const job = { file: new Blob(["x"]), mimeType: "image/png", api: { prepare: async () => ({ strategy: "single", uploadUrl: "u" }),
      signPart: async () => "", complete: async () => {}, abort: async () => {} } };
    await expect(q.upload(job)).rejects.toThrow("Upload request failed with status 503");
    expect(sleeps).toEqual([1000, 2000, 3000, 4000]);
    expect(fetch).toHaveBeenCalledTimes(5);
    expect(fetch.mock.calls[0][1]).toMatchObject({ method: "PUT", headers: { "Content-Type": "image/png" } });
  });
});

describe("retries and strategies of an upload", () => {
  const busy = () => new ApiRequestError(503, "busy");
  // Each API step of a multipart upload fails twice with a busy answer, then passes.
  it.each(["prepare", "signPart", "complete"] as const)("%s is tried again after n × 1 s", async (step) => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 200, headers: { etag: "e" } })));
    let failures = 2;
    const flaky = <T>(name: string, value: T) => async () => {
      if (name === step && failures-- > 0) throw busy();
      return value;
    };
    const calls: string[] = [];
    const job = { file: new Blob(["xy"]), mimeType: "image/png", api: {
      prepare: flaky("prepare", { strategy: "multipart", uploadId: "u", partSize: 2 }),
      signPart: async (_: string, n: number) => { calls.push(`sign ${n}`); return flaky("signPart", `http://s/${n}`)(); },
      complete: async (_: string, parts: unknown) => { calls.push(`complete ${JSON.stringify(parts)}`); return flaky("complete", undefined)(); },
      abort: async () => { calls.push("abort"); } } };
    const sleeps: number[] = [];
    await new UploadQueue(CAPTURE_UPLOAD_LIMITS, async (ms) => { sleeps.push(ms); }).upload(job);
    expect(sleeps).toEqual([1000, 2000]);
    expect(calls).not.toContain("abort");
    expect(calls.at(-1)).toBe('complete [{"partNumber":1,"etag":"e"}]');
  });

  it.each([
    { error: new ApiRequestError(403, "no"), attempts: 1 },
    { error: new ApiRequestError(408, "slow"), attempts: 5 },
    { error: new TypeError("Load failed"), attempts: 5 },
  ])("a prepare failing with $error.message is tried $attempts time(s) in all", async ({ error, attempts }) => {
    const prepare = vi.fn(async () => { throw error; });
    const job = { file: new Blob(["x"]), mimeType: "image/png", api: { prepare, signPart: async () => "", complete: async () => {},
      abort: async () => {} } };
    await expect(new UploadQueue(CAPTURE_UPLOAD_LIMITS, async () => {}).upload(job)).rejects.toBe(error);
    expect(prepare).toHaveBeenCalledTimes(attempts);
  });

  it("finalising is tried again; a finalise that keeps failing trashes the item", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 200 })));
    let n = 0;
    const a = api({ finalize: vi.fn(async (id: string) => { a.log.push(`finalize ${id}`); if (++n < 3) throw busy(); }) });
    await saveCapture(request({ mediaItems: [item(file("a.png", "1", "image/png"), "image")] }), { kind: "library" }, ctx(a));
    expect(a.log).toEqual(["media a.png image/png", "finalize m1", "finalize m1", "finalize m1"]);
    const b = api({ finalize: vi.fn(async () => { throw busy(); }) });
    await expect(saveCapture(request({ mediaItems: [item(file("a.png", "1", "image/png"), "image")] }), { kind: "library" }, ctx(b)))
      .rejects.toThrow("busy");
    expect(b.finalize).toHaveBeenCalledTimes(5);
    expect(b.log.at(-1)).toBe("trash m1");
  });

  it.each([
    { strategy: "single", puts: ["PUT http://s/whole"] },
    { strategy: "local", puts: ["POST http://s/whole"] },
    { strategy: "resumable", puts: ["PUT http://s/part-1"] },
  ])("strategy $strategy sends $puts", async ({ strategy, puts }) => {
    const fetch = vi.fn(async () => new Response("", { status: 200, headers: { etag: "e" } }));
    vi.stubGlobal("fetch", fetch);
    const job = { file: new Blob(["x"]), mimeType: "image/png", api: {
      prepare: async () => ({ strategy, uploadUrl: "http://s/whole", method: strategy === "local" ? "POST" : undefined,
        uploadId: "u", partSize: 10 }),
      signPart: async (_: string, n: number) => `http://s/part-${n}`, complete: async () => {}, abort: async () => {} } };
    await new UploadQueue(CAPTURE_UPLOAD_LIMITS, async () => {}).upload(job);
    expect(fetch.mock.calls.map((c) => `${(c[1] as RequestInit).method} ${c[0]}`)).toEqual(puts);
  });
});

describe("dictation", () => {
  it.each([
    [{ name: "NotAllowedError" }, "Microphone permission denied"],
    [{ name: "SecurityError" }, "Microphone permission denied"],
    [{ name: "NotFoundError" }, "No microphone found"],
    [{ name: "AbortError", message: "device busy" }, "device busy"],
    [{}, "Couldn't access microphone"],
  ])("a start failure %j reads %j", (e, text) => expect(startErrorMessage(e)).toBe(text));

  it("a recording under 1,024 bytes is too short; a failed transcription keeps the audio for Retry", async () => {
    const d = new Dictation({ token: "tok", onText: () => {} });
    await d.sendAudio(new Blob([new Uint8Array(500)]));
    expect(d.state).toEqual({ kind: "error", message: "Recording was too short" });
    expect(d.el.querySelector(".ivlo-dictation-retry")).toBeNull();
    vi.stubGlobal("fetch", vi.fn().mockResolvedValueOnce(new Response(JSON.stringify({ message: "Model busy" }), { status: 503 }))
      .mockResolvedValueOnce(new Response(JSON.stringify({ text: "world" }), { status: 200 })));
    const words: string[] = [];
    const d2 = new Dictation({ token: "tok", onText: (t) => words.push(t) });
    await d2.sendAudio(new Blob([new Uint8Array(2000)], { type: "audio/webm" }));
    expect(d2.state).toEqual({ kind: "error", message: "Model busy" });
    expect(d2.el.querySelector(".ivlo-dictation-error")?.getAttribute("title")).toBe("Model busy (click to dismiss)");
    (d2.el.querySelector(".ivlo-dictation-retry") as HTMLElement).click();
    await vi.waitFor(() => expect(words).toEqual(["world"]));
    expect(d2.state.kind).toBe("idle");
  });

  it("the stop button stays the same element while the meter moves, so a press and its release make a click", async () => {
    vi.useFakeTimers();
    try {
      const track = { stop: vi.fn() };
      vi.stubGlobal("navigator", { mediaDevices: { getUserMedia: vi.fn(async () => ({ getTracks: () => [track] })) } });
      class Recorder {
        state = "inactive";
        mimeType = "audio/webm";
        ondataavailable: ((e: { data: Blob }) => void) | null = null;
        onstop: (() => void) | null = null;
        static isTypeSupported = () => true;
        start() { this.state = "recording"; }
        stop() { this.state = "inactive"; this.ondataavailable?.({ data: new Blob([new Uint8Array(2000)]) }); this.onstop?.(); }
      }
      vi.stubGlobal("MediaRecorder", Recorder);
      vi.stubGlobal("AudioContext", class {
        createAnalyser() { return { fftSize: 0, getFloatTimeDomainData: (b: Float32Array) => b.fill(0.3) }; }
        createMediaStreamSource() { return { connect() {} }; }
        close() { return Promise.resolve(); }
      });
      vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ text: "world" }), { status: 200 })));
      const words: string[] = [];
      const d = new Dictation({ token: "tok", onText: (t) => words.push(t) });
      await d.press();
      expect(d.state.kind).toBe("recording");
      const button = d.el.querySelector(".ivlo-dictation-button");
      const bar = d.el.querySelector(".ivlo-dictation-meter span") as HTMLElement;
      const before = bar.style.height;
      vi.advanceTimersByTime(700);
      expect(d.el.querySelector(".ivlo-dictation-button")).toBe(button);
      expect((d.el.querySelector(".ivlo-dictation-meter span:last-child") as HTMLElement).style.height).not.toBe(before);
      (button as HTMLElement).click();
      vi.useRealTimers();
      await vi.waitFor(() => expect(words).toEqual(["world"]));
      expect(track.stop).toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });

  it("the meter's numbers", () => {
    expect(smoothLevel(0.5, 1)).toBeCloseTo(0.65);
    expect(reportedLevel(0.5)).toBe(1);
    expect([barHeight(0), barHeight(1), barHeight(0.5)]).toEqual([3, 18, 11]);
  });
});

describe("the tag popover's place", () => {
  it.each([
    ["room below", { top: 100, bottom: 128, left: 20 }, 600, 800, { down: true, maxH: 340, left: 20 }],
    ["little room either way", { top: 60, bottom: 88, left: 700 }, 200, 800, { down: true, maxH: 120, left: 560 }],
    ["more room above", { top: 400, bottom: 428, left: 2 }, 500, 800, { down: false, maxH: 340, left: 8 }],
  ] as const)("%s", (_n, r, H, W, want) => expect(tagPopoverPlacement(r, H, W)).toEqual(want));
});

describe("the last workspace per account", () => {
  it("a record under the bare key moves to the active account's key", () => {
    localStorage.setItem(ACCOUNTS_KEY, JSON.stringify({ active: "a b", accounts: [{ id: "a b", refreshToken: "t" }] }));
    localStorage.setItem(LAST_WORKSPACE_KEY, JSON.stringify({ workspaceId: "w", workspaceSlug: "s", rootOmbrelItemId: "r" }));
    expect(lastWorkspaceCache.read()).toMatchObject({ workspaceId: "w", workspaceSlug: "s", rootOmbrelItemId: "r" });
    expect(localStorage.getItem(LAST_WORKSPACE_KEY)).toBeNull();
    expect(localStorage.getItem(`${LAST_WORKSPACE_KEY}.a%20b`)).not.toBeNull();
  });

  it("a record of the main page's own shape has no ids and counts as none", () => {
    localStorage.setItem(`${LAST_WORKSPACE_KEY}`, JSON.stringify({ slug: "s", route: "/w/s" }));
    expect(lastWorkspaceCache.read(null)).toBeNull();
  });
});
