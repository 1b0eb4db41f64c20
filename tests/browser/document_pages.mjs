// The document window's page in Debian's Chromium, outside the host, against
// the loopback fakes of the product API and the collaboration server. Their
// addresses reach the page as build settings of the development server.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { resetFakes, serverOrigin, shots, startFloatingPages, stopFloatingPages, until } from "./floating_kit.mjs";
import { sha256 } from "../fakes/document_fakes.mjs";

const LAUNCH_PLAN = "0f8fad5b-d9cb-469f-a165-70867728950e";
let fakes, dev, context, profile;
const options = {};

before(async () => {
  ({ fakes, dev, context, profile } = await startFloatingPages(options, { name: "document", viewport: { width: 480, height: 640 },
    settings: (f) => ({ VITE_IVLO_API_BASE_URL: f.api, VITE_IVLO_COLLAB_URL: f.collab }) }));
});

after(() => stopFloatingPages({ fakes, dev, context, profile }));

const devOrigin = () => serverOrigin(dev);

// A signed-in page of the web client on the document surface; page storage is
// cleared on the first page of a test only.
async function openDocuments(name, { clear = true } = {}) {
  const page = await context.newPage();
  const errors = [];
  const consoleLines = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => consoleLines.push(m.text()));
  await page.addInitScript(({ clear }) => {
    if (clear && !sessionStorage.getItem("seeded")) {
      localStorage.clear();
      sessionStorage.setItem("seeded", "1");
    }
    localStorage.setItem("ivlo.accounts.v1", JSON.stringify({ active: "acct-1", accounts: [{ id: "acct-1", refreshToken: "fake-token" }] }));
    localStorage.setItem("website.themeMode", "dark");
  }, { clear });
  await page.goto(`${devOrigin()}/floating.html#/document`);
  await page.waitForSelector(".ivlo-document", { timeout: 20000 });
  page.shot = (suffix = "") => page.screenshot({ path: join(shots, `document-${name}${suffix}.png`) });
  page.errors = errors;
  page.consoleLines = consoleLines;
  return page;
}

const reset = (o = {}) => resetFakes(fakes, options, o);
const docPosts = () => fakes.requests("api", "POST", "/workspace-items/markdown").filter((e) => e.body?.presentation === "document");
const editorText = (page) => page.$$eval(".ivlo-doc-live .cm-line", (ls) => ls.map((l) => l.textContent).join("\n"));

async function startDraft(page, query) {
  await page.waitForSelector(".ivlo-doc-row[data-item-id]");
  await page.locator(".ivlo-doc-search").fill(query);
  await page.keyboard.press("Enter");
  await page.waitForSelector(".ivlo-doc-live[data-draft] .cm-content");
  await page.locator(".ivlo-doc-live .cm-content").click();
  await page.keyboard.press("Control+End");
}

test("the picker lists the workspace's documents, newest first, without cards", async () => {
  reset();
  const page = await openDocuments("picker");
  await page.waitForSelector(".ivlo-doc-row[data-item-id]");
  const titles = await page.locator(".ivlo-doc-row .ivlo-doc-row-title").allInnerTexts();
  assert.deepEqual(titles, ["New document", "Launch plan", "Reading notes"]);
  assert.match(await page.locator(`.ivlo-doc-row[data-item-id="${LAUNCH_PLAN}"] .ivlo-doc-row-detail`).innerText(),
    /^2h ago · Ship the beta on Friday\.$/);
  const [list] = fakes.requests("api", "GET", "/workspaces/ws-1/mobile/library");
  assert.equal(list.query, "?type=markdown&presentation=document&limit=300");
  assert.equal(list.auth, "Bearer fake-token");
  await page.shot();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a new document typed is saved after the quiet time and handed to the live editor", async () => {
  reset({ createSyncModel: "crdt" });
  const page = await openDocuments("draft");
  await startDraft(page, "Weekly sync");
  await page.keyboard.type("Agenda: hiring.");
  const [create] = await until(() => docPosts().length && docPosts(), "the create request");
  assert.equal(create.body.workspaceId, "ws-1");
  assert.match(create.body.itemId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.equal(create.body.overwriteContent, undefined);
  // The hand-off follows the first save whose text is still current.
  await page.waitForSelector('.ivlo-doc-live[data-mode="crdt"] .cm-editor[data-synced]', { timeout: 15000 });
  const stored = fakes.documents.store.get(create.body.itemId);
  assert.equal(stored.content, "# Weekly sync\n\nAgenda: hiring.");
  assert.equal(await page.locator(".ivlo-topbar-title span").innerText(), "Weekly sync");
  // The live editor writes into the room, and the room into the document.
  await page.keyboard.type(" Budget.");
  await until(() => fakes.documents.store.get(create.body.itemId).content.endsWith("Budget."), "the room's text in the store");
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("ivlo.floatingDocument.last"))).itemId, create.body.itemId);
  assert.equal(await page.evaluate(() => localStorage.getItem("ivlo.floatingDocument.draft")), null);
  await page.shot();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a 409 on overwriting a draft is answered by one re-read and an overwrite with the window's text", async () => {
  reset({ createSyncModel: "linear" });
  const page = await openDocuments("conflict");
  let posts = 0;
  let releaseCreate;
  const created = new Promise((r) => { releaseCreate = r; });
  await page.route(`${fakes.api}/workspace-items/markdown`, async (route) => {
    if (route.request().method() !== "POST") return route.continue();
    posts += 1;
    // The first save waits until more text is typed; before the first overwrite the server's copy moves on.
    if (posts === 1) await created;
    if (posts === 2) {
      const id = route.request().postDataJSON().itemId;
      const d = fakes.documents.store.get(id);
      Object.assign(d, { content: "# Budget\n\nedited elsewhere", contentHash: sha256("# Budget\n\nedited elsewhere") });
    }
    return route.continue();
  });
  await startDraft(page, "Budget");
  await until(() => posts === 1, "the first save");
  await page.keyboard.type("Rent and food.");
  releaseCreate();
  await until(() => docPosts().length >= 3, "the overwrite after the re-read");
  const [create, stale, retried] = docPosts();
  const read = fakes.requests("api", "GET", new RegExp(`^/notes/${create.body.itemId}/content$`));
  assert.equal(create.body.content, "# Budget\n\n");
  assert.equal(stale.body.baseContentHash, sha256("# Budget\n\n"));
  assert.equal(stale.body.overwriteContent, true);
  assert.equal(stale.body.allowShrink, true);
  assert.equal(read.length, 1);
  assert.equal(read[0].query, "?workspaceId=ws-1");
  assert.equal(retried.body.baseContentHash, sha256("# Budget\n\nedited elsewhere"));
  assert.equal(retried.body.content, "# Budget\n\nRent and food.");
  await until(() => fakes.documents.store.get(create.body.itemId).content === "# Budget\n\nRent and food.", "the window's text on the server");
  await page.waitForSelector('.ivlo-doc-live[data-mode="linear"]');
  assert.equal(await page.locator(".ivlo-doc-banner").isVisible(), false);
  await page.shot();
  await page.close();
});

test("a failed save keeps the text, shows why and retries; a window closed during a save keeps the text for the next opening", async () => {
  reset({ fail: { "POST /workspace-items/markdown": { status: 503, body: JSON.stringify({ message: "Saving is paused." }), times: 1 } } });
  const page = await openDocuments("retry");
  await startDraft(page, "Offline");
  await page.keyboard.type("Do not lose me.");
  await page.waitForSelector(".ivlo-doc-banner:not([hidden])");
  assert.equal(await page.locator(".ivlo-doc-banner span").innerText(), "Not saved yet. Saving is paused.");
  await page.shot("-banner");
  await until(() => docPosts().length >= 2, "the retry");
  await page.waitForSelector(".ivlo-doc-banner[hidden]", { state: "attached" });
  assert.equal(fakes.documents.store.get(docPosts()[1].body.itemId).content, "# Offline\n\nDo not lose me.");
  await page.close();

  reset();
  const first = await openDocuments("closed");
  // The server never answers this save: the window goes away while it runs.
  await first.route(`${fakes.api}/workspace-items/markdown`, () => {});
  await startDraft(first, "Unsent");
  await first.keyboard.type("Typed before closing.");
  await until(async () => JSON.parse(await first.evaluate(() => localStorage.getItem("ivlo.floatingDocument.draft")) ?? "null")
    ?.content?.endsWith("closing."), "the kept text");
  await first.close();
  const again = await openDocuments("reopened", { clear: false });
  await again.waitForSelector(".ivlo-doc-live[data-draft] .cm-content");
  assert.equal(await editorText(again), "# Unsent\n\nTyped before closing.");
  await until(() => docPosts().some((p) => p.body.content === "# Unsent\n\nTyped before closing."), "the kept text saved");
  await again.shot();
  await again.close();
});

test("two pages editing one crdt document see each other's text", async () => {
  reset();
  const a = await openDocuments("crdt-a");
  const b = await openDocuments("crdt-b", { clear: false });
  for (const p of [a, b]) {
    await p.locator(`.ivlo-doc-row[data-item-id="${LAUNCH_PLAN}"]`).click();
    await p.waitForSelector('.ivlo-doc-live[data-mode="crdt"] .cm-editor[data-synced]', { timeout: 15000 });
  }
  await a.locator(".cm-content").click();
  await a.keyboard.press("Control+End");
  await a.keyboard.type(" From A.");
  await until(async () => (await editorText(b)).includes("From A."), "A's text in B");
  await b.locator(".cm-content").click();
  await b.keyboard.press("Control+End");
  await b.keyboard.type(" From B.");
  await until(async () => (await editorText(a)).includes("From B."), "B's text in A");
  assert.equal(await editorText(a), await editorText(b));
  assert.match(fakes.documents.store.get(LAUNCH_PLAN).content, /From A\. From B\.$/);
  const sockets = fakes.log.filter((e) => e.server === "collab" && e.method === "WS");
  assert.equal(sockets.length, 2);
  for (const s of sockets) {
    assert.equal(s.path, "/connect");
    assert.deepEqual(s.params, ["sessionId", "baggage", "token"]);
    assert.equal(s.tokenMatches, true);
    assert.match(s.baggage, new RegExp(`ivlo\\.session_id=${s.sessionId}$`));
  }
  assert.deepEqual(fakes.log.filter((e) => e.method === "JOIN").map((e) => e.room), [`note:${LAUNCH_PLAN}`, `note:${LAUNCH_PLAN}`]);
  const probes = fakes.requests("collab", "GET", `/api/notes/${LAUNCH_PLAN}/content`);
  assert.ok(probes.length >= 1 && probes.every((p) => p.auth === "Bearer fake-token" && p.query === "?workspaceId=ws-1"));
  for (const p of [a, b]) {
    assert.ok(!p.consoleLines.some((l) => l.includes("fake-token")), "the token never reaches the console");
    assert.deepEqual(p.errors, []);
  }
  await a.shot();
  await b.shot();
  await a.close();
  await b.close();
});

test("a document's pictures are resolved through the product API; one that cannot be shows its placeholder", async () => {
  reset();
  const id = "3b241101-e2bb-4255-8caf-4136c566a962";
  const content = "# Moodboard\n\nThe cover:\n\n![Cover](media/ws-1/cover.png)\n\n![Lost](media/ws-1/lost.png)";
  fakes.documents.store.set(id, { id, type: "markdown", presentation: "document", title: "Moodboard", previewText: content,
    syncModel: "linear", createdAt: Date.now(), updatedAt: Date.now(), content, contentHash: sha256(content) });
  const page = await openDocuments("images");
  await page.locator(`.ivlo-doc-row[data-item-id="${id}"]`).click();
  await page.waitForFunction(() => document.querySelector(".ivlo-doc-live .cm-doc-image img")?.naturalWidth > 0, null, { timeout: 15000 });
  const missing = page.locator(".cm-doc-image.is-missing");
  await missing.waitFor();
  assert.equal(await missing.getAttribute("aria-label"), "Image unavailable: Lost");
  const box = await page.locator(".cm-doc-image img").boundingBox();
  assert.ok(box.width > 100 && box.height > 50, `the picture at ${JSON.stringify(box)}`);
  const asks = fakes.requests("api", "POST", `/notes/${id}/media/read-url`);
  assert.deepEqual(asks.map((a) => a.body).sort((x, y) => x.storagePath.localeCompare(y.storagePath)), [
    { storagePath: "media/ws-1/cover.png", workspaceId: "ws-1", workspaceSlug: "acme" },
    { storagePath: "media/ws-1/lost.png", workspaceId: "ws-1", workspaceSlug: "acme" }]);
  assert.ok(asks.every((a) => a.auth === "Bearer fake-token"));
  await page.shot();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a live document whose room cannot be reached says so, and Try again connects", async () => {
  reset();
  const page = await openDocuments("offline");
  let refuse = true;
  await page.routeWebSocket(/\/connect/, (ws) => {
    if (refuse) ws.close();
    else ws.connectToServer();
  });
  await page.locator(`.ivlo-doc-row[data-item-id="${LAUNCH_PLAN}"]`).click();
  const notice = page.locator(".ivlo-doc-offline:not([hidden])");
  await notice.waitFor({ timeout: 15000 });
  assert.match(await notice.innerText(), /Can't reach the live editing server, so this document is read-only for now\./);
  assert.equal(await page.locator(".ivlo-doc-live .cm-content").getAttribute("contenteditable"), "false");
  await page.shot();
  refuse = false;
  await notice.getByRole("button", { name: "Try again" }).click();
  await page.waitForSelector('.ivlo-doc-live .cm-editor[data-synced]', { timeout: 15000 });
  assert.equal(await page.locator(".ivlo-doc-offline").isHidden(), true);
  assert.equal(await page.locator(".ivlo-doc-live .cm-content").getAttribute("contenteditable"), "true");
  await page.close();
});
