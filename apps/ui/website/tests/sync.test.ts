import { afterEach, describe, expect, it, vi } from "vitest";
import { canonicalShortcut, desktopShortcutEntries, eventShortcut, ShortcutRegistry } from "../src/desktop/shortcuts";
import {
  deepLinkRoute,
  downloadFile,
  mountDeepLinks,
  mountSavedDownloadNotices,
  mountUpdateNotice,
  recoverRemoteOrigin,
  setIconBadgePreference,
  startDesktopSync,
  titlePrefix,
  UnreadBadge,
  UPDATE_TEXT,
  updateFailedText,
} from "../src/desktop/sync";
import { AccountStore } from "../src/lib/session";
import { Toasts } from "../src/app/toasts";
import { flush, installFakeHost, type FakeHost } from "./fake_host";

let host: FakeHost | null = null;
const cleanups: (() => void)[] = [];
afterEach(() => {
  for (const c of cleanups.splice(0)) c();
  host?.remove();
  host = null;
  localStorage.clear();
  document.title = "";
});

describe("the shortcut text form", () => {
  it.each([
    [" ctrl + shift + k ", "Mod+Shift+K"], ["Option+Shift+?", "Alt+Shift+/"], ["cmd+option+shift+1", "Mod+Alt+Shift+1"],
    ["Mod+Shift+~", "Mod+Shift+`"], ["alt+esc", "Alt+Escape"], ["ctrl+spacebar", "Mod+Space"], ["mod+return", "Mod+Enter"],
    ["ctrl+left", "Mod+ArrowLeft"], ["Mod+ArrowUp", "Mod+ArrowUp"], ["ctrl+f5", "Mod+F5"], ["ctrl+{", "Mod+["],
    ["control+del", "Mod+Delete"], ["Mod+=", "Mod+="], ["ctrl+shift", null], ["", null], [null, null], ["shift+ ", "Shift+Space"],
    // "+" only separates: these name no key.
    ["+", null], ["Mod++", null], ["shift+", null],
  ] as [string | null, string | null][])("%j is %j", (binding, text) => expect(canonicalShortcut(binding)).toBe(text));

  it.each([
    [{ key: "+", ctrlKey: true }, "Mod+="], [{ key: "+", ctrlKey: true, shiftKey: true }, "Mod+Shift+="], [{ key: "+" }, "="],
    [{ key: "=", ctrlKey: true }, "Mod+="], [{ key: " ", ctrlKey: true }, "Mod+Space"], [{ key: "k", altKey: true }, "Alt+K"],
    [{ key: "Shift", shiftKey: true }, null],
  ] as [KeyboardEventInit, string | null][])("the key event %j is %j", (init, text) =>
    expect(eventShortcut(new KeyboardEvent("keydown", init), false)).toBe(text));

  it("desktop entries default to Alt+Shift off Apple devices and collide with zoom", () => {
    const win = desktopShortcutEntries("Mozilla/5.0 (X11; Linux x86_64)");
    expect(win.find((e) => e.id === "app.openCapture")?.default).toBe("Alt+Shift+K");
    expect(desktopShortcutEntries("Macintosh").find((e) => e.id === "app.focusMain")?.default).toBe("Mod+Shift+E");
    const registry = new ShortcutRegistry(win);
    expect(registry.conflict("ctrl+=")?.title).toBe("Zoom in");
    expect(registry.conflict("alt+shift+k", "app.openCapture")).toBeNull();
  });
});

describe("deep links", () => {
  it.each([
    ["ivlo://ivlo-community", "/ivlo-community"], ["ivlo://w//abc/", "/w/abc"], ["ivlo:", null], ["ivlo://", null],
    ["ivlo:?tab=1", "/?tab=1"], ["https://w/abc", null], ["ivlo://w/a?x=1#y", "/w/a?x=1#y"], ["not a url", null],
    ["ivlo:////evil.example/x", "/evil.example/x"],
  ] as [string, string | null][])("%s maps to %s", (link, route) => expect(deepLinkRoute(link)).toBe(route));

  it("navigates to the pending link and to each delivered one, clearing the host's copy", async () => {
    host = installFakeHost("main");
    host.answers.set("get_pending_deep_link", () => "ivlo://w/first");
    const routes: string[] = [];
    cleanups.push(mountDeepLinks((r) => routes.push(r)));
    await flush();
    host.answers.set("get_pending_deep_link", () => null);
    host.emit("deep-link", "ivlo://w/second");
    host.emit("deep-link", "https://elsewhere.example/");
    await flush();
    expect(routes).toEqual(["/w/first", "/w/second"]);
    expect(host.commands("get_pending_deep_link")).toHaveLength(3);
  });
});

describe("desktop-state sync", () => {
  it("waits for sign-in, sends all seven values, again on change, and reports only the newest failure", async () => {
    host = installFakeHost("main");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const accounts = new AccountStore();
    const registry = new ShortcutRegistry(desktopShortcutEntries("X11; Linux"));
    cleanups.push(startDesktopSync({ accounts, registry, apiBaseUrl: " https://api.example " }));
    expect(host.commands("set_desktop_state")).toHaveLength(0);
    cleanups.push(accounts.start());
    await flush();
    accounts.signIn({ id: "a1", refreshToken: "rt-1" });
    registry.set("app.openChat", null);
    host.answers.set("set_desktop_state", () => {
      throw new Error("disk full");
    });
    accounts.signOut();
    await flush();
    const sent = host.commands("set_desktop_state");
    expect(sent[0]).toEqual({
      refreshToken: null, captureShortcut: "Alt+Shift+K", captureLinkShortcut: "Alt+Shift+P", apiBaseUrl: "https://api.example",
      chatShortcut: "Alt+Shift+C", documentShortcut: "Alt+Shift+D", focusMainShortcut: "Alt+Shift+E",
    });
    expect(sent.map((s) => [s.refreshToken, s.chatShortcut])).toEqual([
      [null, "Alt+Shift+C"], ["rt-1", "Alt+Shift+C"], ["rt-1", null], [null, null],
    ]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("[ombrel:desktop-sync] Failed to sync desktop state.");
  });
});

describe("the update notice", () => {
  it("shows once for a pending update and events, and walks the failure path", async () => {
    host = installFakeHost("main");
    host.answers.set("get_pending_update", () => "2.0.0");
    host.answers.set("install_update", () => {
      throw new Error("bad signature");
    });
    const toasts = new Toasts();
    cleanups.push(mountUpdateNotice(toasts));
    await flush();
    host.emit("update-available", { version: "2.0.0" });
    host.emit("update-available", { version: "2.0.1" });
    expect(toasts.current().map((t) => t.options.text)).toEqual([UPDATE_TEXT]);
    toasts.current()[0].options.action!.run(toasts.current()[0]);
    await flush();
    const failed = toasts.current()[0];
    expect(failed.options).toMatchObject({ text: updateFailedText(), kind: "error" });
    expect(failed.options.text).toMatch(/^Update failed — try again, or download the latest version from https:\/\/.+\/downloads\.$/);
    failed.options.action!.run(failed);
    expect(toasts.current()[0].options.text).toBe("Downloading update…");
    await flush();
    expect(toasts.current().map((t) => [t.options.text, t.options.action])).toEqual([[updateFailedText(), undefined]]);
    expect(host.commands("install_update")).toHaveLength(2);
  });
});

describe("saved downloads", () => {
  it("a saved file offers its folder, a failure shows its reason for 6 s, a cancel shows nothing", async () => {
    host = installFakeHost("main");
    const toasts = new Toasts();
    cleanups.push(mountSavedDownloadNotices(toasts));
    vi.spyOn(console, "warn").mockImplementation(() => {});
    host.answers.set("save_downloaded_file", () => "/home/u/report.pdf");
    await downloadFile("report.pdf", "x");
    host.answers.set("save_downloaded_file", () => null);
    await downloadFile("cancelled.pdf", "x");
    host.answers.set("save_downloaded_file", () => {
      throw new Error("No space left on device");
    });
    await downloadFile("report.pdf", "x");
    const [saved, failed] = toasts.current();
    expect(toasts.current()).toHaveLength(2);
    expect(saved.options.text).toBe("Saved report.pdf");
    expect(saved.options.action?.label).toBe("Show in folder");
    expect(failed.options).toMatchObject({ text: "Couldn't save report.pdf: No space left on device", durationMs: 6000 });
    saved.options.action!.run(saved);
    await flush();
    expect(host.commands("plugin:opener|reveal_item_in_dir")).toEqual([{ paths: ["/home/u/report.pdf"] }]);
  });
});

describe("the unread badge", () => {
  it("prefixes the title while held, caps it at 99+, sends counts once, and honours the preference", async () => {
    host = installFakeHost("main");
    document.head.innerHTML = "<title>Inbox</title>";
    const badge = new UnreadBadge(document);
    badge.setUnreadCount(150.9);
    expect(document.title).toBe("Inbox");
    const release = badge.holdTitleBadge();
    expect(document.title).toBe("(99+) Inbox");
    document.title = "Community";
    await flush();
    expect(document.title).toBe("(99+) Community");
    badge.setUnreadCount(150);
    localStorage.setItem("ivlo.community.iconBadge", "off");
    badge.setUnreadCount(150);
    expect(document.title).toBe("Community");
    release();
    badge.stop();
    expect(host.commands("set_badge_count").map((a) => a.count)).toEqual([150, 0]);
  });

  it("follows a preference changed in this page as well as in another one", async () => {
    host = installFakeHost("main");
    document.head.innerHTML = "<title>Inbox</title>";
    const badge = new UnreadBadge(document);
    badge.setUnreadCount(5);
    cleanups.push(badge.holdTitleBadge(), () => badge.stop());
    setIconBadgePreference(false);
    expect([document.title, localStorage.getItem("ivlo.community.iconBadge")]).toEqual(["Inbox", "off"]);
    setIconBadgePreference(true);
    expect([document.title, localStorage.getItem("ivlo.community.iconBadge")]).toEqual(["(5) Inbox", null]);
    // Another window's change arrives as a storage event.
    localStorage.setItem("ivlo.community.iconBadge", "off");
    window.dispatchEvent(new StorageEvent("storage", { key: "ivlo.community.iconBadge", newValue: "off" }));
    expect(document.title).toBe("Inbox");
    expect(host.commands("set_badge_count").map((a) => a.count)).toEqual([5, 0, 5, 0]);
  });

  it.each([[0, ""], [5, "(5) "], [99, "(99) "], [100, "(99+) "]] as [number, string][])(
    "count %d prefixes %j", (n, p) => expect(titlePrefix(n)).toBe(p));
});

describe("remote-origin recovery", () => {
  const fakeWindow = (href: string, host: boolean, stored?: string) => {
    const url = new URL(href);
    const replaced: string[] = [];
    const storage = new Map<string, string>(stored ? [["ivlo:desktopRemoteOriginRecovery", stored]] : []);
    return {
      replaced,
      storage,
      win: {
        __DESKTOP_HOST__: host,
        location: { protocol: url.protocol, hostname: url.hostname, pathname: url.pathname, search: url.search,
          hash: url.hash, replace: (u: string) => replaced.push(u) },
        sessionStorage: { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => storage.set(k, v) },
      } as unknown as Window,
    };
  };
  it.each([
    ["a host window on the product origin goes back", "https://app.ivlo.io/w/a?x=1#h", true, undefined, "app://localhost/w/a?x=1#h"],
    ["the bare product domain counts", "https://ivlo.io/", true, undefined, "app://localhost/"],
    ["a browser stays", "https://app.ivlo.io/w/a", false, undefined, null],
    ["another origin stays", "https://evil-ivlo.io/", true, undefined, null],
    ["within 15 s of the last recovery it stays", "https://app.ivlo.io/", true, String(1_000_000 - 14_999), null],
    ["15 s after it goes again", "https://app.ivlo.io/", true, String(1_000_000 - 15_000), "app://localhost/"],
  ] as [string, string, boolean, string | undefined, string | null][])("%s", (_, href, inHost, stored, target) => {
    const f = fakeWindow(href, inHost, stored);
    expect(recoverRemoteOrigin(f.win, 1_000_000)).toBe(target !== null);
    expect(f.replaced).toEqual(target ? [target] : []);
  });
});
