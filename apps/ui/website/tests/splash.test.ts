// @vitest-environment node
// The splash page as shipped: its own markup and style, and the driver compiled
// the way the build compiles it, fed statuses through a stand-in host API.
import { JSDOM } from "jsdom";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { transformWithEsbuild } from "vite";
import { beforeAll, describe, expect, it } from "vitest";

const file = (p: string) => fileURLToPath(new URL(p, import.meta.url).href);
let driver = "";
beforeAll(async () => {
  const src = file("../src/splash.ts");
  driver = (await transformWithEsbuild(readFileSync(src, "utf8"), src, { loader: "ts", format: "iife", target: "es2020" })).code;
});

async function splash() {
  const dom = new JSDOM(readFileSync(file("../splash.html"), "utf8"), { runScripts: "outside-only" });
  const w = dom.window as unknown as Window & Record<string, unknown>;
  let deliver: (payload: unknown) => void = () => {};
  w.__DESKTOP__ = {
    core: { invoke: () => Promise.resolve(null) },
    event: {
      listen: (_: string, handler: (e: { payload: unknown }) => void) => {
        deliver = (payload) => handler({ payload });
        return Promise.resolve(() => {});
      },
    },
  };
  w.eval(driver);
  await new Promise((r) => setTimeout(r, 0));
  const $ = (id: string) => w.document.getElementById(id)!;
  return {
    deliver: (s: unknown) => deliver(s),
    shown: () => ({
      text: $("status-text").textContent,
      fill: w.getComputedStyle($("progress-fill")).width,
      sliding: $("progress").classList.contains("indeterminate"),
      bar: !($("progress") as HTMLElement).hidden,
    }),
  };
}

const MB = 1048576;

describe("the download bar", () => {
  it("follows a download whose total comes and goes", async () => {
    const page = await splash();
    const steps: [unknown, ReturnType<Awaited<ReturnType<typeof splash>>["shown"]>][] = [
      [{ phase: "downloading", downloaded: 5 * MB, total: 10 * MB },
        { text: "Downloading update… 50% (5.0 MB of 10.0 MB)", fill: "50%", sliding: false, bar: true }],
      // No total: the fill slides at its own width, not the last percentage.
      [{ phase: "downloading", downloaded: 6 * MB },
        { text: "Downloading update… 6.0 MB", fill: "40%", sliding: true, bar: true }],
      [{ phase: "downloading", downloaded: 12 * MB, total: 10 * MB },
        { text: "Downloading update… 100% (12.0 MB of 10.0 MB)", fill: "100%", sliding: false, bar: true }],
      [{ phase: "downloading", total: 0 },
        { text: "Downloading update… 0.0 MB", fill: "40%", sliding: true, bar: true }],
      [{ phase: "downloading", downloaded: MB / 4, total: MB },
        { text: "Downloading update… 25% (0.3 MB of 1.0 MB)", fill: "25%", sliding: false, bar: true }],
      [{ phase: "installing" }, { text: "Installing update…", fill: "25%", sliding: false, bar: false }],
    ];
    for (const [status, want] of steps) {
      page.deliver(status);
      expect(page.shown()).toEqual(want);
    }
  });
});

// The window shows once the page is drawn; that first frame must hold the whole
// mark, not the empty card of a fade-in or of the loop's hidden start.
describe("the first frame", () => {
  it("shows every part of the mark at rest", () => {
    const dom = new JSDOM(readFileSync(file("../splash.html"), "utf8"));
    const sheet = dom.window.document.styleSheets[0] as CSSStyleSheet;
    const rules = [...sheet.cssRules];
    const style = (selector: string) =>
      (rules.find((r) => (r as CSSStyleRule).selectorText === selector) as CSSStyleRule).style;
    expect(style(".mark").getPropertyValue("animation")).toBe("");
    const path = style(".mark path");
    const at = (-parseFloat(path.getPropertyValue("animation-delay")) / parseFloat(path.getPropertyValue("animation-duration"))) * 100;
    for (const part of ["leaf-top", "leaf-bottom", "sparkle"]) {
      const frames = rules.find((r) => (r as CSSKeyframesRule).name === part) as CSSKeyframesRule;
      // The key frames on either side of that point both show the part whole.
      const stops = [...frames.cssRules].flatMap((k) =>
        (k as CSSKeyframeRule).keyText.split(",").map((t) => ({ at: parseFloat(t), style: (k as CSSKeyframeRule).style })));
      stops.sort((a, b) => a.at - b.at);
      const before = stops.filter((s) => s.at <= at).pop()!;
      const after = stops.find((s) => s.at >= at)!;
      expect([part, before.style.opacity, after.style.opacity]).toEqual([part, "1", "1"]);
      expect([part, before.style.transform]).toEqual([part, after.style.transform]);
    }
  });
});
