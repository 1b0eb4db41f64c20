import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiRequestError, apiRequest, awakeTimeout, errorMessage, retryingFetch, TIMEOUT_MESSAGE } from "../src/lib/api";

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("error texts", () => {
  it.each([
    [400, { message: "Name is taken" }, true, "Name is taken"],
    [400, { error: "bad_input" }, true, "bad_input"],
    [400, { error: "" }, true, "Request failed with status 400"],
    [401, "", false, "Please sign in and try again."],
    [403, null, true, "You don't have access to do that."],
    [404, "", false, "We couldn't find that."],
    [418, "", false, "Request failed with status 418"],
    [429, {}, true, "Too many requests. Try again in a moment."],
    [503, "", false, "Something went wrong on our end. Please try again."],
    [502, "Bad gateway from proxy", false, "Bad gateway from proxy"],
  ] as [number, unknown, boolean, string][])("%d %j", (status, body, json, text) =>
    expect(errorMessage(status, body, json)).toBe(text));

  it("a failed response carries its status, message and body; a success its JSON", async () => {
    const fetch = vi.fn()
      .mockResolvedValueOnce(new Response(JSON.stringify({ message: "Nope" }), { status: 409 }))
      .mockResolvedValueOnce(new Response(JSON.stringify({ id: 1 }), { status: 200 }));
    vi.stubGlobal("fetch", fetch);
    const err = await apiRequest("/x", { token: "t0k" }).catch((e) => e);
    expect(err).toBeInstanceOf(ApiRequestError);
    expect([err.status, err.message, err.body]).toEqual([409, "Nope", { message: "Nope" }]);
    expect(await apiRequest("/y", { body: { a: 1 } })).toEqual({ id: 1 });
    const [url, init] = fetch.mock.calls[0];
    expect(url).toMatch(/\/x$/);
    expect(init.headers.Authorization).toBe("Bearer t0k");
    expect(fetch.mock.calls[1][1]).toMatchObject({ method: "POST", body: '{"a":1}' });
  });
});

describe("the awake-time time-out", () => {
  const clock = () => {
    let now = 0;
    const timers: { at: number; fn: () => void }[] = [];
    return {
      // Runs the timers due within the next `ms` of awake time.
      advance(ms: number) {
        const end = now + ms;
        while (timers.length && timers[0].at <= end) {
          const t = timers.shift()!;
          now = Math.max(now, t.at);
          t.fn();
        }
        now = end;
      },
      c: {
        now: () => now,
        setTimeout: (fn: () => void, ms: number) => {
          timers.push({ at: now + ms, fn });
          timers.sort((a, b) => a.at - b.at);
          return fn;
        },
        clearTimeout: (h: unknown) => {
          const i = timers.findIndex((t) => t.fn === h);
          if (i >= 0) timers.splice(i, 1);
        },
      },
      // The machine sleeps: the wall clock jumps, timers fire late.
      sleep(ms: number) {
        now += ms;
        for (const t of timers) t.at = Math.max(t.at, now);
      },
    };
  };

  it("fires after 30 s of awake time", () => {
    const k = clock();
    const fired = vi.fn();
    awakeTimeout(30_000, fired, k.c);
    k.advance(29_999);
    expect(fired).not.toHaveBeenCalled();
    k.advance(1);
    expect(fired).toHaveBeenCalledTimes(1);
  });

  it("an hour asleep counts as three ticks, not as a time-out", () => {
    const k = clock();
    const fired = vi.fn();
    awakeTimeout(30_000, fired, k.c);
    k.advance(3000);
    k.sleep(3_600_000);
    k.advance(3000);
    expect(fired).not.toHaveBeenCalled();
    k.advance(15_000);
    expect(fired).toHaveBeenCalledTimes(1);
  });

  it("a request that never answers becomes status 408", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("fetch", (_: string, init: RequestInit) => new Promise((_r, reject) =>
      init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))));
    const p = apiRequest("/slow", { timeoutMs: 1000 }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(1000);
    const err = await p;
    expect([err.status, err.message]).toEqual([408, TIMEOUT_MESSAGE]);
  });
});

describe("the retrying fetch", () => {
  it.each([
    ["a busy answer is tried twice more", [503, 503, 200], 200, [500, 1500]],
    ["a plain failure is not retried", [404], 404, []],
    ["after three busy answers the last is returned", [429, 502, 504], 504, [500, 1500]],
    ["network failures then nothing", ["net", "net", "net"], undefined, [500, 1500]],
    ["a network failure then success", ["net", 200], 200, [500]],
  ] as [string, (number | "net")[], number | undefined, number[]][])("%s", async (_, answers, status, waits) => {
    const queue = [...answers];
    vi.stubGlobal("fetch", () => {
      const a = queue.shift();
      return a === "net" ? Promise.reject(new TypeError("failed")) : Promise.resolve(new Response(null, { status: a }));
    });
    const slept: number[] = [];
    const res = await retryingFetch("https://x.example", undefined, async (ms) => void slept.push(ms));
    expect(res?.status).toBe(status);
    expect(slept).toEqual(waits);
  });
});
