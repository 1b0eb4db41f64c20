import { afterEach, describe, expect, it, vi } from "vitest";
import { matchRoute, Router } from "../src/app/router";
import { SettingsPanel, settingsFromAddress } from "../src/app/settingsPanel";
import { ShortcutRegistry, type ShortcutEntry } from "../src/desktop/shortcuts";
import { windowsMessage } from "../src/desktop/branches";
import { flush, installFakeHost, type FakeHost } from "./fake_host";

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
  history.replaceState(null, "", "/");
  document.body.innerHTML = "";
  localStorage.clear();
  vi.resetModules();
  vi.unstubAllGlobals();
});

describe("routes", () => {
  it.each([
    ["/", "home"], ["/w/acme", "workspace"], ["/w/acme/discover", "pane"], ["/w/acme/nonsense", "redirect"],
    ["/w/acme/spaces/b1", "board"], ["/w/acme/tables/t1", "table"], ["/w/acme/ai/p1", "product-view"],
    ["/ivlo-community", "community-home"], ["/community/c1", "community"], ["/community/join", "not-found"],
    ["/schedule", "pane-shortcut"], ["/sign-in", "sign-in"], ["/nowhere/at/all", "not-found"],
  ])("%s is %s", (path, name) => expect(matchRoute(path).name).toBe(name));

  it("navigates only within the page's own origin", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const r = new Router(window);
    expect(r.navigate("//evil.example/x")).toBe(false);
    expect(r.navigate("https://evil.example/x")).toBe(false);
    expect(r.navigate("/w/acme?x=1")).toBe(true);
    expect(location.origin + location.pathname + location.search).toBe(`${location.origin}/w/acme?x=1`);
    expect(warn).toHaveBeenCalledTimes(2);
  });
});

describe("settings from the address", () => {
  const u = (q: string) => new URL(`http://localhost:3000/w/acme${q}`);
  it.each([
    ["?settings=profile&settingsAnchor=theme&x=1", { kind: "open", tab: "profile", anchor: "theme", cleaned: "/w/acme?x=1" }],
    ["?settings=billing&settingsAnchor=plan", { kind: "open", tab: "billing", anchor: null, cleaned: "/w/acme?settingsAnchor=plan" }],
    ["?settings=prompts", { kind: "custom-ai", to: "/w/acme/custom-ai" }],
    ["?settings=unknown", { kind: "none" }],
    ["", { kind: "none" }],
  ])("%s", (q, want) => expect(settingsFromAddress(u(q), "acme")).toEqual(want));
});

describe("the settings panel", () => {
  const entries: ShortcutEntry[] = [
    { id: "app.openChat", title: "<img src=x onerror=alert(1)>Chat", default: "Mod+<b>K</b>", section: "Desktop app" },
    { id: "app.navigateBack", title: "Go & back", default: "Mod+[", section: "Navigation" },
  ];

  it("shows shortcut titles and bindings as text, never as markup", () => {
    host = installFakeHost("main");
    const registry = new ShortcutRegistry(entries);
    const panel = new SettingsPanel(document.body, registry);
    panel.open("preferences");
    const rows = () => [...document.querySelectorAll(".ivlo-shortcuts li")].map((li) =>
      [li.querySelector("span")?.textContent, li.querySelector("kbd")?.textContent]);
    expect(rows()).toEqual([["Go & back", "Ctrl+["], ["<img src=x onerror=alert(1)>Chat", "Ctrl+<b>K</b>"]]);
    expect(document.querySelector(".ivlo-settings img, .ivlo-settings kbd b")).toBeNull();
    registry.set("app.openChat", "</kbd><i>x</i>");
    panel.open("preferences");
    expect(rows()[1]).toEqual(["<img src=x onerror=alert(1)>Chat", "</kbd><i>x</i>"]);
    expect(document.querySelector(".ivlo-settings i")).toBeNull();
    // The tabs still work after the rebuild.
    document.querySelector<HTMLButtonElement>('[data-tab="scheduling"]')!.click();
    expect(panel.current()).toEqual({ open: true, tab: "scheduling" });
  });

  it("inside this host the scheduling tab shows the extension's Substack card", () => {
    host = installFakeHost("main");
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (X11; Linux x86_64)");
    const panel = new SettingsPanel(document.body, new ShortcutRegistry(entries));
    panel.open("scheduling");
    const card = document.querySelector<HTMLElement>('.ivlo-settings [data-card="substack-connection"]');
    expect([card?.dataset.variant, card?.querySelector("p")?.textContent]).toEqual(["extension", windowsMessage()]);
    expect(host.calls).toEqual([]);
  });
});

describe("the main page root in the host", () => {
  it("mounts the desktop layer, signals readiness, follows deep links and settings requests", async () => {
    host = installFakeHost("main");
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15");
    host.answers.set("get_pending_deep_link", () => null);
    // The workspace shell's requests stay in the page.
    vi.stubGlobal("fetch", vi.fn(() => Promise.reject(new TypeError("offline"))));
    const { accountStore } = await import("../src/lib/session");
    const { mountRoot } = await import("../src/app/root");
    accountStore.start();
    await flush();
    accountStore.signIn({ id: "a1", refreshToken: "rt" });
    const app = document.createElement("div");
    document.body.appendChild(app);
    const root = mountRoot(app, accountStore);
    await new Promise((r) => setTimeout(r, 200));
    expect(host.commands("plugin:event|emit").map((a) => a.event)).toContain("desktop-main-ready");
    expect(document.querySelectorAll(".ivlo-caption-button")).toHaveLength(3);
    expect(host.commands("set_desktop_state")[0]).toMatchObject({ refreshToken: "rt" });
    host.emit("deep-link", "ivlo://w/acme/inbox");
    await flush();
    expect(location.pathname).toBe("/w/acme/inbox");
    expect(document.querySelector("[data-pane]")?.getAttribute("data-pane")).toBe("inbox");
    host.emit("open-settings");
    expect(root.settings.current()).toEqual({ open: true, tab: "profile" });
    root.unmount();
    await flush();
    expect(document.querySelectorAll(".ivlo-caption-button")).toHaveLength(0);
  });
});

describe("what the root draws per window and view", () => {
  const mount = async (label: string, path: string) => {
    host = installFakeHost(label);
    host.answers.set("get_pending_deep_link", () => null);
    vi.stubGlobal("fetch", vi.fn(() => Promise.reject(new TypeError("offline"))));
    history.replaceState(null, "", path);
    const { accountStore } = await import("../src/lib/session");
    const { mountRoot } = await import("../src/app/root");
    accountStore.start();
    await flush();
    accountStore.signIn({ id: "a1", refreshToken: "rt" });
    const app = document.createElement("div");
    document.body.appendChild(app);
    return mountRoot(app, accountStore);
  };

  it.each([
    ["main", true], ["product-p1", true], ["board-b1", false], ["table-t1", false],
  ])("in %s the workspace sidebar shown is %s", async (label, shown) => {
    const root = await mount(label, "/w/acme/spaces/b1");
    expect(document.querySelector(".ivlo-sidebar") !== null).toBe(shown);
    root.unmount();
  });

  it.each([
    ["/w/acme/inbox", 1], ["/community/c1", 0], ["/ivlo-community", 0],
  ])("at %s the back button moves back %i time(s)", async (path, moves) => {
    const back = vi.spyOn(window.history, "back").mockImplementation(() => {});
    const root = await mount("main", path);
    window.dispatchEvent(new MouseEvent("mouseup", { button: 3, bubbles: true, cancelable: true }));
    expect(back).toHaveBeenCalledTimes(moves);
    root.unmount();
  });
});
