import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CaptureApi, CaptureApiError, captureErrorMessage, CAPTURE_TIMEOUT_MESSAGE,
} from "../src/floating/captureApi";
import {
  AUTH_KEY, BOOTSTRAP_KEY, cacheLookup, cacheStore, chooseSurface, initialState, NO_SHORTCUTS, popoutIdentity,
  readBootstrapCache, SessionController, type SessionDeps, type SignInSource,
} from "../src/floating/session";
import { ACCOUNTS_KEY } from "../src/lib/session";

beforeEach(() => localStorage.clear());
afterEach(() => vi.unstubAllGlobals());

describe("which surface a window shows", () => {
  it.each([
    ["#/chat?x=1", "capture", true, "chat"],
    ["#document/9", "capture", true, "document"],
    ["#/nothing", "document-42", true, "document"],
    ["", "chat-7", false, "chat"],
    ["", "document", true, "document"],
    ["", "document", false, "capture"],
    ["", "", false, "capture"],
    [null, "chat", true, "capture"],
  ] as const)("hash %j label %j host %s", (hash, label, host, surface) => expect(chooseSurface(hash, label, host)).toBe(surface));

  it("only chat and document labels with an id are pop-outs", () => {
    expect(popoutIdentity("document-42")).toEqual({ surface: "document", id: "42" });
    expect(popoutIdentity("chat-new-k3j9x0qa")).toEqual({ surface: "chat", id: "new-k3j9x0qa" });
    expect(popoutIdentity("chat")).toBeNull();
    expect(popoutIdentity("capture-1")).toBeNull();
  });
});

describe("error texts of the capture client", () => {
  it.each([
    [502, "<!DOCTYPE html><html>bad gateway</html>", "text/html", "Ivlo is temporarily unavailable (502). Try again in a minute."],
    [200, "<html>cloudflare</html>", null, "Ivlo is temporarily unavailable (502). Try again in a minute."],
    [400, JSON.stringify({ message: "   a few words  " }), "application/json", "a few words"],
    [400, "x".repeat(300), "text/plain", "Request failed (400)."],
    [400, "short plain", "text/plain", "short plain"],
    [400, "<html >oops", "text/plain", "Request failed (400)."],
    [500, "", null, "Something went wrong on our end (500). Try again."],
    [401, "", null, "Sign-in expired. Reconnect to keep saving."],
    [403, "  ", null, "You don't have permission to save to this board."],
    [404, "", null, "Board or workspace not found."],
    [503, "", null, "Ivlo is temporarily unavailable (503). Try again in a minute."],
  ])("%d %j", (status, body, type, text) => expect(captureErrorMessage(status, body, type)).toBe(text));

  it("a long JSON message is cut to 200 characters with an ellipsis", () => {
    const m = captureErrorMessage(400, JSON.stringify({ message: "y".repeat(250) }), "application/json");
    expect(m).toHaveLength(200);
    expect(m.endsWith("y…")).toBe(true);
  });

  it("no answer in time is a 408 that says so; the token and workspace travel", async () => {
    const fetch = vi.fn((_url: string, init: RequestInit) => new Promise((_r, reject) =>
      init.signal!.addEventListener("abort", () => reject(init.signal!.reason))));
    vi.stubGlobal("fetch", fetch);
    const err = await new CaptureApi({ baseUrl: "http://api.test/", timeoutMs: 30 }).bootstrap("tok", "w 1").catch((e) => e);
    expect(err).toBeInstanceOf(CaptureApiError);
    expect([err.name, err.status, err.timedOut, err.message]).toEqual(["CaptureApiError", 408, true, CAPTURE_TIMEOUT_MESSAGE]);
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("http://api.test/capture/bootstrap?workspaceId=w%201");
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer tok");
  });
});

describe("the bootstrap cache", () => {
  const boot = (id: string) => ({ workspaceId: id, rootOmbrelItemId: `r-${id}` });
  it("keeps the five newest entries", () => {
    let cache = {};
    for (let i = 1; i <= 6; i++) cache = cacheStore(cache, boot(`w${i}`), "A", "acc", i === 1 ? 100 : 100 + i);
    expect(Object.keys(cache).sort()).toEqual(["w2", "w3", "w4", "w5", "w6"]);
  });

  it.each([
    ["an entry under another API base", "w1", "B", "acc", false],
    ["an entry of another account", "w1", "A", "other", false],
    ["the entry of the workspace asked for", "w1", "A", "acc", true],
    ["the newest entry of the account without a workspace", null, "A", "acc", true],
    ["no entry of the account without a workspace", null, "A", "other", false],
  ] as const)("%s", (_n, ws, base, account, found) => {
    const cache = cacheStore({}, boot("w1"), "A", "acc", 5);
    expect(cacheLookup(cache, ws, base, account) !== null).toBe(found);
  });
});

function deps(source: SignInSource | (() => Promise<SignInSource>), bootstrap: SessionDeps["api"]): SessionDeps {
  return { inHost: true, signIn: typeof source === "function" ? source : () => Promise.resolve(source),
    api: bootstrap, now: () => 1000 };
}
const signedIn: SignInSource = { refreshToken: "tok", apiBaseUrl: "http://api", shortcuts: { ...NO_SHORTCUTS, capture: "Mod+K" } };

describe("the session load", () => {
  it("without a refresh token shows signed out and empties both floating records", async () => {
    localStorage.setItem(AUTH_KEY, "{}");
    localStorage.setItem(BOOTSTRAP_KEY, "{}");
    const c = new SessionController(deps({ ...signedIn, refreshToken: null }, () => ({ bootstrap: vi.fn() })));
    await c.load();
    expect(c.state.kind).toBe("signedOut");
    expect([localStorage.getItem(AUTH_KEY), localStorage.getItem(BOOTSTRAP_KEY)]).toEqual([null, null]);
  });

  it("a 404 for the last workspace is tried once without it, and the answer is cached under its own id", async () => {
    localStorage.setItem("ivlo.lastWorkspace", JSON.stringify({ workspaceId: "gone", workspaceSlug: "g", rootOmbrelItemId: "r" }));
    const bootstrap = vi.fn()
      .mockRejectedValueOnce(new CaptureApiError("Board or workspace not found.", 404))
      .mockResolvedValueOnce({ workspaceId: "w2", workspaceSlug: "two", rootOmbrelItemId: "r2" });
    const c = new SessionController(deps(signedIn, () => ({ bootstrap })));
    await c.load();
    expect(bootstrap.mock.calls).toEqual([["tok", "gone"], ["tok", null]]);
    expect(c.state).toMatchObject({ kind: "ready", session: { workspaceId: "w2", workspaceSlug: "two", apiBaseUrl: "http://api" } });
    expect(readBootstrapCache().w2).toMatchObject({ apiBaseUrl: "http://api", savedAt: 1000 });
    expect(JSON.parse(localStorage.getItem(AUTH_KEY)!)).toEqual({ refreshToken: "tok", apiBaseUrl: "http://api", shortcuts: signedIn.shortcuts });
  });

  it("a failure before any session shows the error with its message, or the fallback for a bare host error", async () => {
    const c = new SessionController(deps(signedIn, () => ({ bootstrap: vi.fn().mockRejectedValue(new CaptureApiError("Nope", 500)) })));
    await c.load();
    expect(c.state).toMatchObject({ kind: "error", message: "Nope" });
    const bare = new SessionController(deps(() => Promise.reject("invoke failed"), () => ({ bootstrap: vi.fn() })));
    await bare.load();
    expect(bare.state).toMatchObject({ kind: "error", message: "Couldn't reach Ivlo." });
  });

  it("the first render comes from the records; a failed refresh keeps it, an equal one does not re-render", async () => {
    localStorage.setItem(AUTH_KEY, JSON.stringify({ refreshToken: "tok", apiBaseUrl: "http://api", shortcuts: signedIn.shortcuts }));
    localStorage.setItem(BOOTSTRAP_KEY, JSON.stringify(cacheStore({}, { workspaceId: "w1", rootOmbrelItemId: "r" }, "http://api", "", 5)));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const bootstrap = vi.fn().mockRejectedValueOnce(new Error("down")).mockResolvedValueOnce({ workspaceId: "w1", rootOmbrelItemId: "r" });
    const c = new SessionController(deps(signedIn, () => ({ bootstrap })));
    expect(c.state).toMatchObject({ kind: "ready", session: { workspaceId: "w1" } });
    const seen: string[] = [];
    c.subscribe((s) => seen.push(s.kind));
    await c.load();
    expect(c.state.kind).toBe("ready");
    expect(warn).toHaveBeenCalledWith("[ivlo:floating] bootstrap refresh failed; keeping last session.", expect.any(Error));
    await c.load();
    expect(seen).toEqual([]);
  });

  it("an account switch never shows the previous account's cached workspace", () => {
    localStorage.setItem(AUTH_KEY, JSON.stringify({ refreshToken: "tok", apiBaseUrl: "http://api", shortcuts: NO_SHORTCUTS }));
    const accounts = (active: string) => JSON.stringify({ active, accounts: [{ id: "a", refreshToken: "ta" }, { id: "b", refreshToken: "tb" }] });
    localStorage.setItem(ACCOUNTS_KEY, accounts("a"));
    localStorage.setItem(BOOTSTRAP_KEY, JSON.stringify(cacheStore({}, { workspaceId: "wa", rootOmbrelItemId: "r" }, "http://api", "a", 5)));
    expect(initialState(true)).toMatchObject({ kind: "ready", session: { workspaceId: "wa" } });
    localStorage.setItem(ACCOUNTS_KEY, accounts("b"));
    expect(initialState(true).kind).toBe("loading");
  });

  it("a superseded load drops its result", async () => {
    let release!: (v: unknown) => void;
    const bootstrap = vi.fn()
      .mockImplementationOnce(() => new Promise((r) => (release = r)))
      .mockResolvedValueOnce({ workspaceId: "new", rootOmbrelItemId: "r" });
    const c = new SessionController(deps(signedIn, () => ({ bootstrap })));
    const first = c.load();
    await new Promise((r) => setTimeout(r, 0));
    await c.load();
    release({ workspaceId: "old", rootOmbrelItemId: "r" });
    await first;
    expect(c.state).toMatchObject({ kind: "ready", session: { workspaceId: "new" } });
  });
});
