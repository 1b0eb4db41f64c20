// The pages in an ordinary browser: Debian's Chromium loads the built pages
// from a plain static server, and the page modules from the development
// server. Outside the host nothing may throw, every host operation rejects,
// and links are built on the page's own origin.
import assert from "node:assert/strict";
import { createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { after, before, test } from "node:test";

const web = process.env.IVLO_WEB;
const require = createRequire(join(web, "package.json"));
const { chromium } = require("playwright-core");
const shots = process.env.IVLO_SHOTS;
mkdirSync(shots, { recursive: true });

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
  ".png": "image/png", ".ico": "image/x-icon", ".webmanifest": "application/manifest+json" };

// dist/ as a static host would serve it, unknown paths answered with the main page.
function serveDist() {
  const dist = process.env.IVLO_WEB_DIST || join(web, "dist");
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, "index.html");
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

let profile, browser, context, dist, dev;

before(async () => {
  dist = await serveDist();
  const { createServer: createVite } = await import(require.resolve("vite"));
  dev = await createVite({ root: web, configFile: join(web, "vite.config.ts"), logLevel: "error",
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false } });
  await dev.listen();
  profile = mkdtempSync(join(tmpdir(), "ivlo-web-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.IVLO_CHROMIUM,
    headless: true,
    viewport: { width: 1100, height: 700 },
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
  // Nothing leaves this machine.
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
});

after(async () => {
  await context?.close();
  await dev?.close();
  dist?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

const origin = (server) => `http://127.0.0.1:${server.address().port}`;

async function open(url) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector(".ivlo-app") !== null, null, { timeout: 20000 });
  return { page, errors };
}

test("the built main page runs in a browser without the desktop layer", async () => {
  const base = origin(dist);
  const { page, errors } = await open(`${base}/w/acme/home`);
  await page.screenshot({ path: join(shots, "browser-main.png") });
  const seen = await page.evaluate(() => ({
    mode: document.documentElement.dataset.mode,
    inset: getComputedStyle(document.documentElement).getPropertyValue("--ivlo-window-controls-inset"),
    captions: document.querySelectorAll(".ivlo-caption-buttons").length,
    path: location.pathname,
    confirmIsNative: String(window.confirm).includes("[native code]"),
    vendorScripts: Array.from(document.querySelectorAll("script[src]"), (s) => s.src).filter((s) => !s.startsWith(location.origin)),
  }));
  assert.deepEqual(errors, []);
  assert.ok(seen.mode === "light" || seen.mode === "dark");
  assert.equal(seen.inset, "");
  assert.equal(seen.captions, 0);
  assert.equal(seen.path, "/sign-in", "a workspace route without a sign-in goes to the sign-in page");
  assert.equal(seen.confirmIsNative, true, "the browser keeps its own confirm");
  await page.close();
});

test("the shell module outside the host: no host, every command rejects, nothing throws", async () => {
  const base = origin(dev.httpServer);
  const { page, errors } = await open(`${base}/`);
  const r = await page.evaluate(async () => {
    const shell = await import("/src/shell.ts");
    const rejected = [];
    const thrown = [];
    const ops = {
      invoke: () => shell.invoke("get_desktop_state"),
      listenEvent: () => shell.listenEvent("deep-link", () => {}),
      emitEvent: () => shell.emitEvent("desktop-main-ready"),
      setBadgeCount: () => shell.setBadgeCount(3),
      getPendingDeepLink: () => shell.getPendingDeepLink(),
      substackStatus: () => shell.substackStatus(),
      onUpdateAvailable: () => shell.onUpdateAvailable(() => {}),
    };
    for (const [name, op] of Object.entries(ops)) {
      try {
        await op().then(() => {}, () => rejected.push(name));
      } catch {
        thrown.push(name);
      }
    }
    return {
      desktop: shell.isDesktopShell(), windows: shell.isWindowsDesktop(), mac: shell.isMacDesktop(),
      webAppOrigin: shell.webAppOrigin(), own: location.origin, rejected, thrown, count: Object.keys(ops).length,
      saved: await shell.saveDownloadedFile("a.txt", "x"),
    };
  });
  assert.deepEqual(errors, []);
  assert.equal(r.desktop, false);
  assert.equal(r.windows, false);
  assert.equal(r.mac, false);
  assert.equal(r.webAppOrigin, r.own);
  assert.deepEqual(r.thrown, []);
  assert.equal(r.rejected.length, r.count);
  assert.equal(r.saved, null);
  await page.close();
});
