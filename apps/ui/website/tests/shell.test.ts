import { afterEach, describe, expect, it, vi } from "vitest";
import * as shell from "../src/shell";
import { flush, installFakeHost, type FakeHost } from "./fake_host";

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
});

describe("host commands send the arguments the host expects", () => {
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["a negative badge count is sent as 0", () => shell.setBadgeCount(-3), "set_badge_count", { count: 0 }],
    ["a fractional badge count is rounded down", () => shell.setBadgeCount(2.7), "set_badge_count", { count: 2 }],
    ["bookmarks default to all and no cursor", () => shell.substackReadBookmarksPage(), "substack_read_bookmarks_page",
      { filter: "all", cursor: null }],
    ["collections default to no cursor", () => shell.instagramReadCollectionsGraphql("d1"),
      "instagram_read_collections_graphql", { docId: "d1", cursor: null }],
    ["focus main without a path sends null", () => shell.focusMainWindow(), "focus_main_window", { path: null }],
    ["focus main with a path", () => shell.focusMainWindow("/w/a"), "focus_main_window", { path: "/w/a" }],
    ["desktop state copies only the keys given", () => shell.setDesktopState({ refreshToken: null, chatShortcut: "Mod+C" }),
      "set_desktop_state", { refreshToken: null, chatShortcut: "Mod+C" }],
    ["apple notes reads pass their paging", () => shell.appleNotesReadNotes("f", 10, 20), "apple_notes_read_notes",
      { folderId: "f", offset: 10, limit: 20 }],
    ["an emitted event without payload", () => shell.emitEvent("desktop-main-ready"), "plugin:event|emit",
      { event: "desktop-main-ready" }],
    ["a text target becomes AnyLabel", () => shell.emitEventTo("chat", "x", 1), "plugin:event|emit_to",
      { target: { kind: "AnyLabel", label: "chat" }, event: "x", payload: 1 }],
  ];
  it.each(cases)("%s", async (_, call, cmd, args) => {
    host = installFakeHost();
    await call();
    expect(host.calls.at(-1)).toEqual({ cmd, args });
  });
});

describe("event subscriptions pick their target", () => {
  const cases: [string, unknown, unknown][] = [
    ["no options: every emission", undefined, { kind: "Any" }],
    ["a text target: that label", { target: "main" }, { kind: "AnyLabel", label: "main" }],
    ["a target record as given", { target: { kind: "Window", label: "main" } }, { kind: "Window", label: "main" }],
  ];
  it.each(cases)("%s", async (_, options, target) => {
    host = installFakeHost();
    await shell.listenEvent("x", () => {}, options as { target?: string });
    expect(host.commands("plugin:event|listen")[0]).toMatchObject({ event: "x", target });
  });

  it("unsubscribing tells the host the listener id, and a once-listener unsubscribes itself", async () => {
    host = installFakeHost();
    const seen: unknown[] = [];
    const unsub = await shell.listenEvent("a", (m) => seen.push(m.payload));
    await shell.listenEventOnce("b", (m) => seen.push(m.payload));
    host.emit("a", 1);
    host.emit("b", 2);
    host.emit("b", 3);
    await unsub();
    host.emit("a", 4);
    expect(seen).toEqual([1, 2]);
    expect(host.commands("plugin:event|unlisten").map((a) => a.event).sort()).toEqual(["a", "b"]);
  });

  it("the on… helpers hand over the payload's parts", async () => {
    host = installFakeHost();
    const got: unknown[] = [];
    await shell.onUpdateAvailable((v) => got.push(v));
    await shell.onDeepLink((u) => got.push(u));
    await shell.onOpenSettings((...a) => got.push(a.length));
    host.emit("update-available", { version: "2.0.0" });
    host.emit("deep-link", "ivlo://w/x");
    host.emit("open-settings");
    expect(got).toEqual(["2.0.0", "ivlo://w/x", 0]);
  });
});

describe("base64 of downloads", () => {
  const all = new Uint8Array(256).map((_, i) => i);
  const big = (n: number) => new Uint8Array(n).map((_, i) => (i * 7 + 3) & 255);
  const cases: [string, Uint8Array][] = [
    ["empty", new Uint8Array(0)],
    ["every byte value", all],
    ["one short of a slice", big(32767)],
    ["exactly one slice", big(32768)],
    ["one past a slice", big(32769)],
    ["several slices", big(100003)],
  ];
  it.each(cases)("%s", (_, bytes) => {
    expect(shell.bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });

  it("saves a text as its UTF-8 bytes and answers the path, or null when cancelled", async () => {
    host = installFakeHost();
    host.answers.set("save_downloaded_file", () => "/home/u/r.txt");
    expect(await shell.saveDownloadedFile("r.txt", "héllo")).toBe("/home/u/r.txt");
    expect(host.commands("save_downloaded_file")[0]).toEqual({
      defaultName: "r.txt", contentsBase64: Buffer.from("héllo").toString("base64"),
    });
    host.answers.set("save_downloaded_file", () => null);
    expect(await shell.saveDownloadedFile("e.bin", new Blob([]))).toBeNull();
    expect(host.commands("save_downloaded_file")[1].contentsBase64).toBe("");
  });
});

describe("detection", () => {
  it("a page with the host flag counts as inside the host; the platform follows the user agent", () => {
    expect(shell.isDesktopShell()).toBe(false);
    expect(shell.isWindowsDesktop()).toBe(false);
    host = installFakeHost();
    expect(shell.isDesktopShell()).toBe(true);
    const ua = vi.spyOn(navigator, "userAgent", "get");
    const platform = vi.spyOn(navigator, "platform", "get");
    const table: [string, string, boolean, boolean][] = [
      ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Win32", true, false],
      ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "Linux x86_64", true, false],
      ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "MacIntel", false, true],
    ];
    for (const [agent, plat, windows, mac] of table) {
      ua.mockReturnValue(agent);
      platform.mockReturnValue(plat);
      expect([shell.isWindowsDesktop(), shell.isMacDesktop()]).toEqual([windows, mac]);
    }
  });

  it("the local asset scheme counts as inside the host without the flag", () => {
    expect(shell.isLocalAssetLocation({ protocol: "app:", hostname: "localhost" })).toBe(true);
    expect(shell.isLocalAssetLocation({ protocol: "https:", hostname: "app.ivlo.io" })).toBe(false);
  });

  it("capture modes other than link become text", () => {
    expect([shell.normalizeCaptureMode("link"), shell.normalizeCaptureMode("LINK"), shell.normalizeCaptureMode(undefined)])
      .toEqual(["link", "text", "text"]);
  });
});

describe("outside the host", () => {
  it("every command and event operation rejects without throwing", async () => {
    const ops = [
      () => shell.invoke("get_desktop_state"),
      () => shell.listenEvent("x", () => {}),
      () => shell.emitEvent("x"),
      () => shell.setBadgeCount(1),
      () => shell.onDeepLink(() => {}),
    ];
    for (const op of ops) await expect(op()).rejects.toBeInstanceOf(Error);
    expect(await shell.saveDownloadedFile("a", "b")).toBeNull();
    expect(shell.webAppOrigin()).toBe(window.location.origin);
  });

  it("a refused address inside the host is logged and opens nothing", async () => {
    host = installFakeHost();
    host.answers.set("plugin:opener|open_url", (a) => {
      throw new Error(`Not allowed to open url ${a.url}`);
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const before = window.location.href;
    await shell.openExternal("file:///etc/passwd");
    await flush();
    expect(window.location.href).toBe(before);
    expect(warn).toHaveBeenCalled();
    expect(shell.openExternalThenOnFocus("https://x.example", () => {})).toBe(true);
  });
});
