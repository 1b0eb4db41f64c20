// The host's content security policy in a real browser: Debian's Chromium
// loads pages from csp_server, which answers with the host's own serving step.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

const require = createRequire(join(process.env.IVLO_WEB, "package.json"));
const { chromium } = require("playwright-core");

const shots = process.env.IVLO_SHOTS;
mkdirSync(shots, { recursive: true });

function startServer(table) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.env.IVLO_CSP_SERVER, [table], { stdio: ["pipe", "pipe", "inherit"] });
    proc.once("error", reject);
    proc.stdout.once("data", (d) => resolve({ proc, origin: `http://127.0.0.1:${parseInt(String(d), 10)}` }));
  });
}

let profile, context, fixture, app;

before(async () => {
  [fixture, app] = await Promise.all([startServer("fixture"), startServer("app")]);
  profile = mkdtempSync(join(tmpdir(), "ivlo-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.IVLO_CHROMIUM,
    headless: true,
    viewport: { width: 900, height: 600 },
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
  // No request leaves this machine: a listed outside origin answers from here,
  // everything else that is not loopback fails at once.
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => {
    if (route.request().url() === "https://www.youtube.com/iframe_api") {
      return route.fulfill({ contentType: "text/javascript", body: "window.__results.listedOrigin = true;" });
    }
    return route.abort();
  });
});

after(async () => {
  await context?.close();
  for (const s of [fixture, app]) s?.proc.stdin.end();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function results(page) {
  await page.waitForFunction(() => document.title.startsWith("csp:"), null, { timeout: 20000 });
  return JSON.parse((await page.title()).slice(4));
}

test("hashed inline scripts run, others and unlisted origins are blocked, styles apply", async () => {
  const page = await context.newPage();
  const response = await page.goto(`${fixture.origin}/csp.html`);
  const policy = response.headers()["content-security-policy"];
  assert.ok(policy.includes("script-src 'self' 'wasm-unsafe-eval'"), policy.slice(0, 200));
  const r = await results(page);
  await page.screenshot({ path: join(shots, "chromium-csp-fixture.png") });

  assert.equal(r.inlineListed, true, "the inline script whose hash is listed runs");
  assert.equal(r.inlineUnlisted, undefined, "an inline script without a listed hash does not run");
  assert.equal(r.moduleFromSelf, true, "module code from the own origin runs");
  assert.equal(r.listedOrigin, true, "a script from a listed outside origin runs");
  assert.equal(r.evalRan, false, "string evaluation is blocked");
  assert.equal(r.wasm, true, "WebAssembly compiles");
  assert.equal(r.styleAttr, "rgb(1, 2, 3)", "an inline style attribute applies");
  assert.equal(r.styleElement, "7px", "an inline style element applies");

  const blocked = r.violations.map((v) => `${v.directive} ${v.blocked}`);
  assert.ok(blocked.includes("script-src-elem inline"), blocked.join(", "));
  assert.ok(blocked.includes("script-src-elem https://unlisted.invalid/analytics.js"), blocked.join(", "));
  assert.ok(blocked.includes("script-src eval"), blocked.join(", "));
  assert.ok(!blocked.some((b) => b.includes("youtube")), blocked.join(", "));
  assert.ok(!blocked.some((b) => b.startsWith("style-src")), blocked.join(", "));
  await page.close();
});

test("scripts, styles and images go out without a policy header", async () => {
  for (const path of ["/assets/check-Z9.js", "/assets/style-Q1.css", "/splash.js"]) {
    const res = await fetch(fixture.origin + path);
    assert.equal(res.status, 200, path);
    assert.equal(res.headers.get("content-security-policy"), null, path);
  }
});

for (const page of ["index.html", "floating.html", "splash.html"]) {
  test(`the product's ${page} loads under its policy`, async () => {
    const p = await context.newPage();
    await p.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => {
        window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`);
      });
    });
    const response = await p.goto(`${app.origin}/${page}`);
    assert.ok(response.headers()["content-security-policy"], "a page carries the policy");
    // The splash driver does nothing without the host; its deferred script has run by "load".
    if (page === "splash.html") await p.waitForLoadState("load");
    else await p.waitForFunction(() => document.documentElement.dataset.ready === "true", null, { timeout: 20000 });
    await p.waitForTimeout(200);
    assert.deepEqual(await p.evaluate(() => window.__violations), []);
    assert.match(await p.title(), /^Ivlo\b/);
    assert.match(await p.evaluate(() => document.body.innerText), /Ivlo/);
    await p.screenshot({ path: join(shots, `chromium-${page.replace(".html", "")}.png`) });
    await p.close();
  });
}
