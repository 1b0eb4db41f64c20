// The main page's workspace shell in Debian's Chromium against the loopback
// product API serving the demo data set: the sidebar's rows and the panes'
// controls with a stand-in host bridge, and the same page in a browser.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { DEMO_FILE } from "../fakes/demo_data.mjs";
import { serverOrigin, shots, startFloatingPages, stopFloatingPages, until } from "./floating_kit.mjs";

let fakes, dev, context, profile;

before(async () => {
  ({ fakes, dev, context, profile } = await startFloatingPages({}, { name: "workspace", viewport: { width: 1200, height: 760 },
    settings: (f) => ({ VITE_IVLO_API_BASE_URL: f.api }) }));
});

after(() => stopFloatingPages({ fakes, dev, context, profile }));

// A page signed in with the fakes' token; `host` puts a stand-in host bridge in
// place for the window label given, recording the commands in window.__commands.
async function openPage(path, { host = null, dark = false } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(({ host, dark }) => {
    if (window.top !== window) return;
    localStorage.clear();
    localStorage.setItem("ivlo.accounts.v1", JSON.stringify({ active: "user-1",
      accounts: [{ id: "user-1", email: "maya@acme.test", refreshToken: "fake-token" }] }));
    if (dark) localStorage.setItem("website.themeMode", "dark");
    if (!host) return;
    const commands = (window.__commands = []);
    let next = 1;
    window.__DESKTOP_HOST__ = true;
    window.__DESKTOP_EVENT_INTERNALS__ = { unregisterListener() {} };
    window.__DESKTOP_INTERNALS__ = {
      metadata: { currentWindow: { label: host }, currentWebview: { label: host } },
      transformCallback: () => next++,
      invoke(cmd, args) {
        commands.push({ cmd, args });
        if (cmd === "plugin:event|listen") return Promise.resolve(next++);
        if (cmd === "save_downloaded_file") return Promise.resolve(`/home/maya/Downloads/${args.defaultName}`);
        return Promise.resolve(null);
      },
    };
  }, { host, dark });
  await page.goto(`${serverOrigin(dev)}${path}`);
  await page.waitForSelector(".ivlo-sidebar-nav, .ivlo-pane", { timeout: 20000 });
  page.errors = errors;
  page.shot = (name) => page.screenshot({ path: join(shots, `workspace-${name}.png`) });
  page.commands = (cmd) => page.evaluate((cmd) => window.__commands.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
  return page;
}

const sidebar = (page) => page.getByRole("complementary", { name: "Workspace" });

test("inside the host the shell reaches every window from the demo workspace", async () => {
  fakes.log.length = 0;
  const page = await openPage("/", { host: "main" });
  assert.equal(new URL(page.url()).pathname, "/w/acme");
  const side = sidebar(page);
  assert.deepEqual(await side.locator("h2").allTextContents(), ["Boards", "Tables", "Products", "Communities", "Chats", "Documents"]);
  await page.shot("home");

  await side.getByRole("listitem").filter({ hasText: "Ideas" }).getByRole("button", { name: "Open in new window" }).click();
  await side.getByRole("button", { name: "Plan for May" }).click();
  await side.getByRole("button", { name: "Launch plan" }).click();
  await side.getByRole("button", { name: "New chat" }).click();
  await until(async () => (await page.commands("open_item_window")).length === 3, "the item windows");
  assert.deepEqual((await page.commands("open_product_window")).map((a) => a.path), ["/w/acme/spaces/board-1"]);
  assert.deepEqual((await page.commands("open_item_window")).map((a) => [a.kind, a.id.replace(/^new-.*/, "new-")]),
    [["chat", "chat-plan"], ["document", "0f8fad5b-d9cb-469f-a165-70867728950e"], ["chat", "new-"]]);

  await side.getByRole("link", { name: "Brand kit guide" }).click();
  await page.getByRole("button", { name: "Download", exact: true }).click();
  await page.getByText(`Saved ${DEMO_FILE.fileName}`).waitFor();
  const [saved] = await page.commands("save_downloaded_file");
  assert.equal(saved.defaultName, DEMO_FILE.fileName);
  assert.equal(Buffer.from(saved.contentsBase64, "base64").toString("utf8"), DEMO_FILE.content);
  await page.shot("download");

  await page.getByRole("button", { name: "Open Brand kit guide in a floating window" }).click();
  await until(async () => (await page.commands("open_product_window")).length === 2, "the product pop-out");
  assert.equal((await page.commands("open_product_window"))[1].path, "/w/acme/download/prod-guide");

  await side.getByRole("link", { name: "Acme Creators Club" }).click();
  await until(async () => (await page.title()).startsWith("(7) "), "the unread prefix");
  assert.deepEqual(await page.commands("set_badge_count"), [{ count: 7 }]);
  await page.shot("community");

  assert.deepEqual(fakes.requests("api").filter((e) => e.auth !== "Bearer fake-token"), []);
  assert.deepEqual(fakes.requests("api", "PUT").map((e) => [e.path, e.body]),
    [["/me/last-active-workspace", { workspaceId: "ws-1" }]]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("in a browser the pop-out controls are new-tab links and the video uses the provider's embed", async () => {
  const page = await openPage("/w/acme/newsletter/prod-weekly", { dark: true });
  const pop = page.getByRole("link", { name: "Open The Weekly in a new tab" });
  assert.equal(await pop.getAttribute("target"), "_blank");
  assert.match(await page.locator(".ivlo-pane iframe").getAttribute("src"), /^https:\/\/www\.youtube\.com\/embed\/M7lc1UVf-VE\?/);
  await page.shot("video-browser-dark");
  assert.deepEqual(page.errors, []);
  await page.close();
});
