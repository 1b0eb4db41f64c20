// @vitest-environment node
// The main page's inline scripts, exactly as the page carries them, run in a
// fresh document per case.
import { JSDOM } from "jsdom";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { bootScript, bootSettings, renderMainPage, pageSettings } from "../build/boot";

const settings = bootSettings({ VITE_IVLO_AFFILIATE_ID: "aff12345", VITE_IVLO_META_PIXEL_ID: "1234567890123456" });
const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15";
const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";

interface Env {
  path?: string;
  storage?: Record<string, string>;
  label?: string;
  ua?: string;
  width?: number;
  prefersDark?: boolean;
  host?: boolean;
}

function page(env: Env, body = '<div id="app"><div class="ivlo-boot-shell"></div></div>') {
  const dom = new JSDOM(`<!doctype html><html><head><script></script></head><body>${body}</body></html>`, {
    url: `https://app.example${env.path ?? "/"}`,
    runScripts: "outside-only",
  });
  const w = dom.window as unknown as Window & Record<string, unknown>;
  for (const [k, v] of Object.entries(env.storage ?? {})) w.localStorage.setItem(k, v);
  Object.defineProperty(w.navigator, "userAgent", { value: env.ua ?? LINUX_UA });
  Object.defineProperty(w, "innerWidth", { value: env.width ?? 1200 });
  if (env.prefersDark !== undefined) {
    w.matchMedia = ((q: string) => ({ matches: env.prefersDark && q.includes("dark") })) as never;
  }
  const calls: string[] = [];
  if (env.label !== undefined || env.host) {
    w.__DESKTOP_INTERNALS__ = {
      metadata: { currentWindow: { label: env.label ?? "main" } },
      invoke: (cmd: string) => {
        calls.push(cmd);
        return Promise.resolve();
      },
    };
    w.__DESKTOP_HOST__ = true;
    w.__DESKTOP__ = { event: { emit: (name: string) => (calls.push(`emit:${name}`), Promise.resolve()) } };
  }
  const run = (name: string) => w.eval(bootScript(name, settings));
  const root = w.document.documentElement;
  return { w, run, root, calls };
}

describe("theme before the first paint", () => {
  const cases: [string, Env, { dark: boolean; mode: string; accent: string; scheme: string }][] = [
    ["light stays light", { storage: { "website.themeMode": "light" } }, { dark: false, mode: "light", accent: "default", scheme: "light" }],
    ["dark with an accent", { storage: { "website.themeMode": "dark", "website.colorTheme": "ocean" } },
      { dark: true, mode: "dark", accent: "ocean", scheme: "dark" }],
    ["blackout becomes dark and mono", { storage: { "website.themeMode": "blackout" } },
      { dark: true, mode: "dark", accent: "mono", scheme: "dark" }],
    ["no choice follows a dark system", { prefersDark: true }, { dark: true, mode: "dark", accent: "default", scheme: "dark" }],
    ["no choice follows a light system", { prefersDark: false }, { dark: false, mode: "light", accent: "default", scheme: "light" }],
    ["no media queries: light", {}, { dark: false, mode: "light", accent: "default", scheme: "light" }],
    ["an unknown mode follows the system", { storage: { "website.themeMode": "sepia" }, prefersDark: true },
      { dark: true, mode: "dark", accent: "default", scheme: "dark" }],
  ];
  it.each(cases)("%s", (_, env, want) => {
    const p = page(env);
    p.run("prepaint");
    expect({
      dark: p.root.classList.contains("dark"), mode: p.root.dataset.mode, accent: p.root.dataset.accent,
      scheme: p.root.style.colorScheme,
    }).toEqual(want);
  });

  it("rewrites the legacy blackout choice in storage", () => {
    const p = page({ storage: { "website.themeMode": "blackout" } });
    p.run("prepaint");
    expect([p.w.localStorage.getItem("website.themeMode"), p.w.localStorage.getItem("website.colorTheme")]).toEqual(["dark", "mono"]);
  });
});

describe("caption inset and silhouette", () => {
  const returning = { "ivlo.lastWorkspace.acc1": "{}" };
  const cases: [string, Env, { inset: string; shell: boolean; width?: string }][] = [
    ["main in the host on Windows", { label: "main", ua: WINDOWS_UA }, { inset: "138px", shell: false }],
    ["main in the host here", { label: "main" }, { inset: "138px", shell: false }],
    ["capture gets no inset", { label: "capture" }, { inset: "", shell: false }],
    ["a browser on Windows gets no inset", { ua: WINDOWS_UA }, { inset: "", shell: false }],
    ["a table pop-out: inset, no silhouette", { label: "table-product-x", storage: returning }, { inset: "138px", shell: false }],
    ["a community pop-out: neither", { label: "community-1", path: "/community/1", storage: returning }, { inset: "", shell: false }],
    ["a returning user at the root", { storage: returning }, { inset: "", shell: true, width: "260px" }],
    ["a returning user on the page's file name", { path: "/index.html", storage: returning }, { inset: "", shell: true, width: "260px" }],
    ["a returning user in a workspace", { path: "/w/acme/home", storage: returning }, { inset: "", shell: true, width: "260px" }],
    ["width 600 is clamped to 480", { storage: { ...returning, "ombrel:sidebar:width": "600" } }, { inset: "", shell: true, width: "480px" }],
    ["width abc reads as 260", { storage: { ...returning, "ombrel:sidebar:width": "abc" } }, { inset: "", shell: true, width: "260px" }],
    ["width 300px reads its digits", { storage: { ...returning, "ombrel:sidebar:width": "300px" } }, { inset: "", shell: true, width: "300px" }],
    ["width 100 is raised to 248", { storage: { ...returning, "ombrel:sidebar:width": "100" } }, { inset: "", shell: true, width: "248px" }],
    ["a viewport of 767 pixels", { width: 767, storage: returning }, { inset: "", shell: false }],
    ["a collapsed sidebar", { storage: { ...returning, "ombrel:sidebar:collapsed": "1" } }, { inset: "", shell: false }],
    ["another route", { path: "/settings", storage: returning }, { inset: "", shell: false }],
    ["a first visit", {}, { inset: "", shell: false }],
  ];
  it.each(cases)("%s", (_, env, want) => {
    const p = page(env);
    p.run("prepaint");
    expect(p.root.style.getPropertyValue("--ivlo-window-controls-inset")).toBe(want.inset);
    expect(p.root.style.getPropertyValue("--ivlo-window-controls-height")).toBe(want.inset ? "32px" : "");
    expect(p.root.getAttribute("data-boot-shell") === "1").toBe(want.shell);
    if (want.width) expect(p.root.style.getPropertyValue("--ivlo-boot-sidebar-width")).toBe(want.width);
  });

  it("survives storage that throws", () => {
    const p = page({ label: "main" });
    Object.defineProperty(p.w, "localStorage", { get: () => { throw new Error("denied"); } });
    p.run("prepaint");
    expect(p.root.dataset.mode).toBe("light");
    expect(p.root.hasAttribute("data-boot-shell")).toBe(false);
  });
});

describe("pop-out ready signal", () => {
  const cases: [string, string | undefined, boolean][] = [
    ["a product pop-out", "product-w-ai-1", true],
    ["a board pop-out", "board-table-product-1", true],
    ["a table pop-out", "table-product-1", true],
    ["the main window", "main", false],
    ["a community pop-out", "community-1", false],
    ["a browser", undefined, false],
  ];
  it.each(cases)("%s", (_, label, sends) => {
    const p = page({ label });
    p.run("popout_ready");
    expect(p.calls.includes("popout_window_ready")).toBe(sends);
  });
});

describe("engine gate", () => {
  const overlay = (p: ReturnType<typeof page>) => p.w.document.querySelector("[data-ivlo-compat-gate]");
  it("does nothing on an engine with look-behind", () => {
    const p = page({ label: "main" });
    p.run("engine_gate");
    expect(overlay(p)).toBeNull();
    expect(p.calls).toEqual([]);
  });

  const forced: [string, Env, string, boolean][] = [
    ["inside the host here", { label: "main", path: "/?ivlo-compat-gate=force" }, "Microsoft Edge WebView2", true],
    ["in a browser", { path: "/?ivlo-compat-gate=force" }, "newer browser than this one", false],
  ];
  it.each(forced)("a forced run %s shows the overlay", (_, env, text, emits) => {
    const p = page(env);
    p.run("engine_gate");
    const o = overlay(p);
    expect(o?.parentElement).toBe(p.w.document.body);
    expect(o?.textContent).toContain("Ivlo can't run here yet");
    expect(o?.textContent).toContain(text);
    expect(p.w.document.getElementById("app")!.innerHTML).toBe("");
    expect(p.calls.includes("emit:desktop-main-ready")).toBe(emits);
  });
});

describe("vendor loaders", () => {
  it("queue calls everywhere but fetch vendor code only in a browser", () => {
    for (const host of [false, true]) {
      const p = page({ host });
      for (const name of ["affiliate", "ads_pixel", "meta_pixel"]) p.run(name);
      const w = p.w as unknown as { fpr: { q: unknown[][] }; fbq: { queue: unknown[] }; oaiq: { q: unknown[][] } };
      expect(w.fpr.q).toEqual([["init", "aff12345"], ["click"]]);
      expect(w.fbq.queue.map((a) => Array.from(a as ArrayLike<unknown>))).toEqual([["init", "1234567890123456"], ["track", "PageView"]]);
      expect(w.oaiq.q[0][0]).toBe("init");
      const srcs = Array.from(p.w.document.querySelectorAll("script[src]"), (s) => s.getAttribute("src"));
      expect(srcs.length > 0).toBe(!host);
    }
  });

  it("a set call goes to the front of the affiliate queue", () => {
    const p = page({});
    p.run("affiliate");
    const w = p.w as unknown as { fpr: ((...a: unknown[]) => void) & { q: unknown[][] } };
    w.fpr("set", "x");
    expect(w.fpr.q[0]).toEqual(["set", "x"]);
  });
});

describe("the page", () => {
  it("carries the six inline scripts in order and no setting can close a script", () => {
    const html = renderMainPage(readFileSync(fileURLToPath(new URL("../index.html", import.meta.url).href), "utf8"),
      { ...settings, affiliateId: "</script><b>" }, pageSettings({}));
    const inline = [...html.matchAll(/<script>\n([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    expect(inline).toHaveLength(6);
    expect(inline[1]).toContain('"\\u003c/script>\\u003cb>"');
    expect(html.indexOf("boot:")).toBe(-1);
  });
});
