// The sign-in page in Debian's Chromium, outside the host, against the loopback
// fake of the realtime database's magic-code paths. Its address and an
// application id reach the page as build settings of the development server,
// as a deployment's would. A person's part is typed on the keyboard.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startRealtimeFakes } from "../fakes/realtime_fakes.mjs";

const web = process.env.IVLO_WEB;
const require = createRequire(join(web, "package.json"));
const { chromium } = require("playwright-core");
const shots = process.env.IVLO_SHOTS;
mkdirSync(shots, { recursive: true });

const APP_ID = "0d3a9c1e-5b7f-4e2a-9c8d-1f2e3a4b5c6d";
const sentCodes = [];
let realtime, dev, context, profile;

before(async () => {
  realtime = await startRealtimeFakes({ appId: APP_ID, onCode: (email, code) => sentCodes.push({ email, code }) });
  Object.assign(process.env, { VITE_IVLO_REALTIME_URL: realtime.origin, VITE_IVLO_REALTIME_APP_ID: APP_ID });
  const { createServer } = await import(require.resolve("vite"));
  dev = await createServer({ root: web, configFile: join(web, "vite.config.ts"), logLevel: "error",
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false } });
  await dev.listen();
  profile = mkdtempSync(join(tmpdir(), "ivlo-sign-in-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.IVLO_CHROMIUM, headless: true, viewport: { width: 1000, height: 680 },
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  // Nothing leaves this machine.
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
});

after(async () => {
  await context?.close();
  await dev?.close();
  await realtime?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

const devOrigin = () => `http://127.0.0.1:${dev.httpServer.address().port}`;
const shot = (page, name) => page.screenshot({ path: join(shots, `sign-in-${name}.png`) });

test("a person types an address, a wrong code, then the right one, and lands where they were going", async () => {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${devOrigin()}/w/acme/inbox?q=1`);
  await page.waitForURL(/\/sign-in\?q=1$/, { timeout: 20000 });
  const email = page.getByLabel("Email", { exact: true });
  await email.waitFor({ timeout: 20000 });
  await shot(page, "email");

  // The field has focus when the page opens; Enter sends the code.
  await page.keyboard.type("Ann@Example.com");
  await page.keyboard.press("Enter");
  const code = page.getByLabel("Code", { exact: true });
  await code.waitFor();
  assert.deepEqual(sentCodes.map((c) => c.email), ["Ann@Example.com"]);
  const right = sentCodes[0].code;
  assert.match(right, /^\d{6}$/);
  await shot(page, "code");

  const wrong = String((Number(right) + 1) % 1_000_000).padStart(6, "0");
  await page.keyboard.type(wrong);
  await page.keyboard.press("Enter");
  const alert = page.getByRole("alert");
  await page.waitForFunction(() => document.querySelector('[role="alert"]')?.textContent !== "");
  assert.equal(await alert.innerText(), "That code isn't right. Check it and try again.");
  assert.equal(await code.inputValue(), wrong, "the typed code stays");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "code");
  await shot(page, "wrong-code");

  await page.keyboard.press("Control+A");
  await page.keyboard.type(right);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.waitForURL(/\/w\/acme\/inbox\?q=1$/);
  assert.deepEqual(errors, []);
  const record = await page.evaluate(() => JSON.parse(localStorage.getItem("ivlo.accounts.v1")));
  assert.deepEqual(record, { active: "user-1",
    accounts: [{ id: "user-1", email: "Ann@Example.com", refreshToken: "fake-token" }] });
  const checks = realtime.log.filter((e) => e.path === "/runtime/auth/verify_magic_code");
  assert.deepEqual(checks.map((e) => [e.body["app-id"], e.body.code]), [[APP_ID, wrong], [APP_ID, right]]);

  // Signed in, the sign-in page says who and offers the way out.
  await page.goto(`${devOrigin()}/sign-in`);
  await page.getByText("Signed in as Ann@Example.com.").waitFor();
  await shot(page, "signed-in");
  await page.getByRole("button", { name: "Sign out" }).click();
  await email.waitFor();
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("ivlo.accounts.v1")).active), null);
  await page.close();
});
