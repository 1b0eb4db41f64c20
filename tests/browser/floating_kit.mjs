// What the floating pages' browser tests share: the capture fakes, the pages'
// development server built with the fakes' addresses, and Debian's Chromium on a
// profile of its own that reaches nothing but the loopback.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startCaptureFakes } from "../fakes/capture_fakes.mjs";

const web = process.env.IVLO_WEB;
const require = createRequire(join(web, "package.json"));
const { chromium } = require("playwright-core");
export const shots = process.env.IVLO_SHOTS;
mkdirSync(shots, { recursive: true });

// The fakes on `options`, the development server with the build settings
// `settings(fakes)` gives, and a Chromium context; what started is ended again
// when a later step fails.
export async function startFloatingPages(options, { settings, name, viewport, args = [] }) {
  const s = {};
  try {
    s.fakes = await startCaptureFakes(options);
    Object.assign(process.env, settings(s.fakes));
    const { createServer } = await import(require.resolve("vite"));
    s.dev = await createServer({ root: web, configFile: join(web, "vite.config.ts"), logLevel: "error",
      server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false } });
    await s.dev.listen();
    s.profile = mkdtempSync(join(tmpdir(), `ivlo-${name}-chromium-`));
    s.context = await chromium.launchPersistentContext(s.profile, {
      executablePath: process.env.IVLO_CHROMIUM, headless: true, viewport,
      args: ["--no-sandbox", "--disable-gpu", "--no-first-run", ...args],
    });
    await s.context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
    return s;
  } catch (e) {
    await stopFloatingPages(s);
    throw e;
  }
}

export async function stopFloatingPages({ fakes, dev, context, profile }) {
  await context?.close();
  await dev?.close();
  await fakes?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
}

export const serverOrigin = (dev) => `http://127.0.0.1:${dev.httpServer.address().port}`;

// The fakes' options replaced by `o` (the fakes read them at each request) and their log emptied.
export function resetFakes(fakes, options, o = {}) {
  for (const k of Object.keys(options)) delete options[k];
  Object.assign(options, o);
  fakes.log.length = 0;
}

// The first truthy value of `fn` (which may answer a promise), tried every 50 ms for `ms`.
export async function until(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
