// The capture window's page in Debian's Chromium, outside the host, against
// the loopback fakes of the product API, storage and the AI server. Their
// addresses reach the page as build settings of this test build (VITE_IVLO_*
// of the development server), as a deployment's would.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { resetFakes, serverOrigin, shots, startFloatingPages, stopFloatingPages, until as waitUntil } from "./floating_kit.mjs";

let fakes, dev, context, profile;
const options = {};

before(async () => {
  // One set of servers; each test sets the options it needs on the shared object.
  ({ fakes, dev, context, profile } = await startFloatingPages(options, { name: "capture", viewport: { width: 760, height: 420 },
    args: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"],
    settings: (f) => ({ VITE_IVLO_API_BASE_URL: f.api, VITE_IVLO_AI_BASE_URL: f.ai }) }));
});

after(() => stopFloatingPages({ fakes, dev, context, profile }));

const devOrigin = () => serverOrigin(dev);

// A signed-in page of the web client: the account record is what the page
// reads its token from outside the host.
async function openCapture(name, { clear = true } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(({ clear }) => {
    if (clear && !sessionStorage.getItem("seeded")) {
      localStorage.clear();
      sessionStorage.setItem("seeded", "1");
    }
    localStorage.setItem("ivlo.accounts.v1", JSON.stringify({ active: "acct-1",
      accounts: [{ id: "acct-1", refreshToken: "fake-token" }] }));
    localStorage.setItem("website.themeMode", "dark");
  }, { clear });
  await page.goto(`${devOrigin()}/floating.html#/capture`);
  await page.waitForSelector(".ivlo-capture-bottom", { timeout: 20000 });
  page.shot = (suffix = "") => page.screenshot({ path: join(shots, `capture-${name}${suffix}.png`) });
  page.errors = errors;
  return page;
}

const reset = (o = {}) => resetFakes(fakes, options, o);

const until = (fn, what, ms = 10000) => waitUntil(fn, what, ms);

// What the capture editor shows, placeholders left out.
const shownText = (page) => page.locator(".ivlo-capture-text").evaluate((c) => [...c.querySelectorAll(".cm-line")].map((l) => {
  const x = l.cloneNode(true);
  x.querySelectorAll(".cm-placeholder, .cm-chat-placeholder").forEach((n) => n.remove());
  return x.textContent;
}).join("\n"));

test("a text capture goes to the library as a card and enters the recent list", async () => {
  reset();
  const page = await openCapture("text");
  await page.locator(".ivlo-capture-text").fill("Buy oat milk\n<b>not bold</b>");
  await page.shot("-typed");
  await page.keyboard.press("Control+Enter");
  const [create] = await until(() => fakes.requests("api", "POST", "/workspace-items/markdown").length &&
    fakes.requests("api", "POST", "/workspace-items/markdown"), "the create request");
  assert.equal(create.auth, "Bearer fake-token");
  assert.equal(create.body.workspaceId, "ws-1");
  assert.equal(create.body.presentation, "card");
  assert.equal(create.body.content, "Buy oat milk\n<b>not bold</b>");
  assert.equal(typeof create.body.color, "string");
  assert.equal(create.body.placement, undefined);
  await page.waitForSelector(".ivlo-capture-recent-row");
  const row = await page.locator(".ivlo-capture-recent-row").first().innerText();
  assert.match(row, /Buy oat milk/);
  assert.match(row, /Library/);
  assert.equal(await shownText(page), "");
  assert.equal(await page.locator("b").count(), 0);
  await page.shot();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a link capture shows its preview and saves with the preview's title and the note", async () => {
  reset({ preview: { title: "A <i>fine</i> article", description: "About {{url}}", siteName: "Example", imageUrl: "" } });
  const page = await openCapture("link");
  await page.locator('.ivlo-capture-mode[data-mode="link"]').click();
  await page.locator(".ivlo-capture-link").fill("example.org/x");
  await page.waitForSelector(".ivlo-capture-preview-title");
  assert.equal(await page.locator(".ivlo-capture-preview-title").innerText(), "A <i>fine</i> article");
  assert.equal(await page.locator("i").count(), 0);
  await page.keyboard.press("Control+n");
  await page.locator(".ivlo-capture-note").fill("for the newsletter");
  await page.shot();
  await page.keyboard.press("Control+Enter");
  const [link] = await until(() => fakes.requests("api", "POST", "/workspace-items/link").length &&
    fakes.requests("api", "POST", "/workspace-items/link"), "the link request");
  assert.deepEqual(link.body, { workspaceId: "ws-1", url: "https://example.org/x", title: "A <i>fine</i> article",
    userNote: "for the newsletter" });
  const [preview] = fakes.requests("api", "POST", "/links/preview");
  assert.deepEqual(preview.body, { workspaceId: "ws-1", url: "https://example.org/x" });
  await page.close();
});

test("a board found in the picker receives the capture on top of its order, tagged", async () => {
  reset();
  const page = await openCapture("picker");
  await page.locator(".ivlo-capture-text").fill("Sketch the cover");
  await page.keyboard.press("Control+Shift+Enter");
  await page.waitForSelector(".ivlo-picker");
  await page.keyboard.type("rea");
  assert.deepEqual(await page.locator(".ivlo-picker-row").allInnerTexts(), ["Reading"]);
  await page.shot("-dialog");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".ivlo-picker", { state: "detached" });
  assert.equal(await page.locator(".ivlo-capture-destination").innerText(), "Reading");
  await page.locator(".ivlo-capture-tags").click();
  await page.locator('.ivlo-tag-row[data-id="tag-1"]').click();
  await page.shot("-tags");
  await page.keyboard.press("Escape");
  await page.locator(".ivlo-capture-text").click();
  await page.keyboard.press("Control+Enter");
  const [create] = await until(() => fakes.requests("api", "POST", "/workspace-items/markdown").length &&
    fakes.requests("api", "POST", "/workspace-items/markdown"), "the create request");
  assert.deepEqual(create.body.placement, { boardId: "board-2", prependToCustomOrder: true });
  assert.equal(create.body.deferCollabSync, true);
  const [tag] = await until(() => fakes.requests("api", "PATCH").length && fakes.requests("api", "PATCH"), "the tag request");
  assert.match(tag.path, /^\/workspaces\/ws-1\/items\/item-\d+\/tags$/);
  assert.deepEqual(tag.body, { tagIds: ["tag-1"] });
  await page.close();
});

const bytes = (n, fill = 7) => Buffer.alloc(n, fill);

test("a large file goes up in parts: signed, sent, completed in order and finalised", async () => {
  reset({ multipartAbove: 10_000, partSize: 5_000 });
  const page = await openCapture("multipart");
  await page.locator('.ivlo-capture-mode[data-mode="media"]').click();
  await page.setInputFiles(".ivlo-capture-files", [{ name: "scan.pdf", mimeType: "application/pdf", buffer: bytes(12_345) }]);
  await page.waitForSelector(".ivlo-capture-tile[data-kind=pdf]");
  await page.shot();
  await page.keyboard.press("Control+Enter");
  await until(() => fakes.requests("api", "POST", /\/uploads\/finalize$/).length, "the finalise request");
  const parts = fakes.requests("storage", "PUT", /^\/part\//).map((e) => [e.path.split("/").pop(), e.size]).sort();
  assert.deepEqual(parts, [["1", 5000], ["2", 5000], ["3", 2345]]);
  const [media] = fakes.requests("api", "POST", "/workspace-items/media");
  assert.deepEqual(media.body, { workspaceId: "ws-1", fileName: "scan.pdf", mimeType: "application/pdf", size: 12345, itemType: "pdf" });
  const [complete] = fakes.requests("api", "POST", /\/multipart\/complete$/);
  assert.deepEqual(complete.body.parts.map((p) => p.partNumber), [1, 2, 3]);
  assert.match(complete.body.parts[0].etag, /etag-up-\d+-1/);
  const [fin] = fakes.requests("api", "POST", /\/uploads\/finalize$/);
  assert.equal(fin.body.storagePath, `media/${fin.path.split("/")[2]}/scan.pdf`);
  assert.deepEqual([fin.body.itemType, fin.body.mimeType, fin.body.fileName, fin.body.size], ["pdf", "application/pdf", "scan.pdf", 12345]);
  assert.equal(fakes.requests("api", "POST", /\/multipart\/abort$/).length, 0);
  assert.equal(fakes.requests("api", "POST", /\/trash$/).length, 0);
  await page.close();
});

test("a part answered without an entity tag aborts the upload, trashes the item, and a retry makes no duplicate", async () => {
  reset({ multipartAbove: 10_000, partSize: 5_000, omitEtag: true });
  const page = await openCapture("missing-etag");
  await page.locator('.ivlo-capture-mode[data-mode="media"]').click();
  await page.setInputFiles(".ivlo-capture-files", [
    { name: "small.png", mimeType: "image/png", buffer: bytes(2_000) },
    { name: "large.pdf", mimeType: "application/pdf", buffer: bytes(11_000) },
  ]);
  await page.keyboard.press("Control+Enter");
  await page.waitForSelector(".ivlo-capture-error:not([hidden])");
  assert.match(await page.locator(".ivlo-capture-error").innerText(), /^Missing ETag for multipart upload part \d$/);
  await page.shot();
  const order = fakes.log.filter((e) => e.server === "api").map((e) => e.path.replace(/item-\d+|up-\d+/g, "#"));
  const abortAt = order.indexOf("/media-items/#/uploads/multipart/abort");
  const trashAt = order.indexOf("/workspace-items/#/trash");
  assert.ok(abortAt >= 0 && trashAt > abortAt, `abort then trash: ${order.join(" ")}`);
  assert.equal(fakes.requests("api", "POST", /\/multipart\/complete$/).length, 0);
  assert.equal(await page.locator(".ivlo-capture-tile[data-kind]").count(), 2, "the files stay in the composer");
  // Storage mended: the retry uploads only the file that failed.
  options.omitEtag = false;
  fakes.log.length = 0;
  await page.locator(".ivlo-capture-save").click();
  await until(() => fakes.requests("api", "POST", /\/uploads\/finalize$/).length, "the second finalise");
  const created = fakes.requests("api", "POST", "/workspace-items/media").map((e) => e.body.fileName);
  assert.deepEqual(created, ["large.pdf"]);
  await page.close();
});

test("a document-kind capture shows a styled title with its placeholder and saves what was typed", async () => {
  reset();
  const page = await openCapture("document-kind");
  await page.locator(".ivlo-capture-kind").click();
  const heading = page.locator(".ivlo-capture-text .cm-chat-h1");
  await heading.waitFor();
  const look = await heading.evaluate((l) => {
    const s = getComputedStyle(l);
    return { size: s.fontSize, weight: s.fontWeight, top: s.paddingTop, bottom: s.paddingBottom, text: l.textContent };
  });
  assert.deepEqual(look, { size: "20px", weight: "600", top: "4px", bottom: "4px", text: "Untitled" });
  assert.equal(await page.locator(".cm-chat-placeholder-heading").evaluate((p) => getComputedStyle(p).color), "rgba(255, 255, 255, 0.82)");
  assert.doesNotMatch(await shownText(page), /#/);
  await page.shot("-blank");
  await page.keyboard.type("Launch plan");
  await page.keyboard.press("Enter");
  await page.keyboard.type("First the list");
  assert.equal(await shownText(page), "Launch plan\nFirst the list");
  await page.shot("-typed");
  await page.keyboard.press("Control+Enter");
  const [create] = await until(() => fakes.requests("api", "POST", "/workspace-items/markdown").length &&
    fakes.requests("api", "POST", "/workspace-items/markdown"), "the create request");
  assert.equal(create.body.presentation, "document");
  assert.equal(create.body.content, "# Launch plan\nFirst the list");
  await page.close();
});

test("dictation records from the fake microphone and adds the fake server's words to the text", async () => {
  reset({ transcript: "world" });
  await context.grantPermissions(["microphone"], { origin: devOrigin() });
  const page = await openCapture("dictation");
  await page.locator(".ivlo-capture-text").fill("Hello");
  await page.locator('.ivlo-dictation-button[aria-label="Voice input"]').click();
  await page.waitForSelector('.ivlo-dictation-button[aria-label="Stop recording"]');
  await page.waitForTimeout(1500);
  await page.shot("-recording");
  await page.locator('.ivlo-dictation-button[aria-label="Stop recording"]').click();
  await until(async () => (await shownText(page)) === "Hello world", "the dictated words in the editor");
  const [call] = fakes.requests("ai", "POST", "/chats/transcribe-voice");
  assert.equal(call.auth, "Bearer fake-token");
  assert.match(call.contentType, /^audio\//);
  assert.ok(call.size >= 1024, `audio of ${call.size} bytes`);
  await page.close();
});

// The window as the host opens it, 760 × 300: with a long history the recent
// list shows a whole row under its header and scrolls to the last one, the
// header staying; the composer keeps its editor's height and the hints stay in the window.
test("in the window's own size the recent list shows its rows and scrolls", async () => {
  reset();
  const page = await openCapture("recent-fit");
  await page.setViewportSize({ width: 760, height: 300 });
  const now = Date.now();
  await page.evaluate((now) => {
    const list = Array.from({ length: 8 }, (_, i) => ({ id: `r${i}`, destination: "library", boardId: "", boardTitle: "Library",
      mode: "text", title: `Saved thought ${i + 1}`, savedAt: now - i * 60000 }));
    localStorage.setItem("ombrel:capture:history:ws-1", JSON.stringify(list));
  }, now);
  await page.reload();
  await page.waitForSelector(".ivlo-capture-recent-row");
  await page.shot();
  const seen = await page.evaluate(() => {
    const box = (el) => el.getBoundingClientRect();
    const list = document.querySelector(".ivlo-capture-recent");
    const l = box(list);
    const header = box(document.querySelector(".ivlo-capture-recent-header"));
    const whole = [...document.querySelectorAll(".ivlo-capture-recent-row")]
      .filter((r) => box(r).top >= header.bottom && box(r).bottom <= l.bottom + 0.5).length;
    const hints = [...document.querySelectorAll(".ivlo-capture-hints, .ivlo-capture-hint")].map((h) => box(h).bottom);
    const composer = box(document.querySelector(".ivlo-capture-composer"));
    return { whole, listBottom: l.bottom, scrolls: list.scrollHeight > list.clientHeight, hints, composerHeight: composer.height,
      height: innerHeight };
  });
  assert.ok(seen.whole >= 1, `whole rows in view: ${JSON.stringify(seen)}`);
  assert.ok(seen.composerHeight >= 124, JSON.stringify(seen));
  assert.ok(seen.listBottom <= seen.height, JSON.stringify(seen));
  assert.ok(seen.scrolls, JSON.stringify(seen));
  assert.ok(seen.hints.every((b) => b <= seen.height), JSON.stringify(seen));
  await page.locator(".ivlo-capture-recent").evaluate((l) => { l.scrollTop = l.scrollHeight; });
  const last = await page.locator(".ivlo-capture-recent-row").last().boundingBox();
  const header = await page.locator(".ivlo-capture-recent-header").boundingBox();
  assert.ok(last.y + last.height <= seen.listBottom + 0.5 && last.y >= header.y + header.height - 0.5,
    `the last row at ${JSON.stringify(last)}, the header at ${JSON.stringify(header)}`);
  await page.shot("-scrolled");
  // Hovering a row keeps the list where it is; the arrow keys bring the highlight into view.
  const scrolled = await page.locator(".ivlo-capture-recent").evaluate((l) => l.scrollTop);
  await page.locator(".ivlo-capture-recent-row").last().hover();
  assert.equal(await page.locator(".ivlo-capture-recent").evaluate((l) => l.scrollTop), scrolled);
  await page.locator(".ivlo-capture-recent").evaluate((l) => { l.scrollTop = 0; });
  await page.locator(".ivlo-capture-text").focus();
  await page.mouse.move(5, 5);
  for (let i = 0; i < 9; i++) await page.keyboard.press("ArrowUp");
  for (let i = 0; i < 6; i++) await page.keyboard.press("ArrowDown");
  const lit = page.locator('.ivlo-capture-recent-row[aria-current="true"]');
  assert.equal(await lit.getAttribute("data-index"), "5");
  const litBox = await lit.boundingBox();
  const headerNow = await page.locator(".ivlo-capture-recent-header").boundingBox();
  assert.ok(litBox.y >= headerNow.y + headerNow.height - 0.5 && litBox.y + litBox.height <= seen.listBottom + 0.5,
    `the highlighted row at ${JSON.stringify(litBox)}`);
  await page.close();
});

// Offline: the request never reaches the server, the engine's words stay and
// the explanation chat gives comes with them.
test("a capture saved offline says the server could not be reached", async () => {
  reset();
  const page = await openCapture("offline");
  await page.route((url) => url.origin === new URL(fakes.api).origin, (route) => route.abort("internetdisconnected"));
  await page.locator(".ivlo-capture-text").fill("Written on a train");
  await page.keyboard.press("Control+Enter");
  await page.waitForSelector(".ivlo-capture-error:not([hidden])");
  const parts = await page.locator(".ivlo-capture-error").evaluate((b) => [...b.childNodes].map((n) => n.textContent));
  assert.equal(parts.length, 2, JSON.stringify(parts));
  assert.notEqual(parts[0], "");
  assert.equal(parts[1], "Couldn't reach Ivlo. Check your connection and try again.");
  await page.shot();
  await page.close();
});

// The recent list is browsed with the arrows only while nothing is typed, and the
// tag popover's keys never reach the composer.
test("a link pasted while a recent capture is highlighted is saved; Enter in the tag field makes a tag, not a capture", async () => {
  reset();
  const page = await openCapture("keys");
  await page.evaluate((now) => localStorage.setItem("ombrel:capture:history:ws-1", JSON.stringify([{ id: "r1",
    destination: "board", boardId: "board-1", boardTitle: "Ideas", mode: "text", title: "Older thought", savedAt: now }])), Date.now());
  await page.reload();
  await page.waitForSelector(".ivlo-capture-recent-row");
  await page.locator('.ivlo-capture-mode[data-mode="link"]').click();
  await page.locator(".ivlo-capture-link").focus();
  await page.keyboard.press("ArrowDown");
  await page.waitForSelector('.ivlo-capture-recent-row[aria-current="true"]');
  await page.locator(".ivlo-capture-link").fill("example.org/pasted");
  assert.equal(await page.locator('.ivlo-capture-recent-row[aria-current="true"]').count(), 0);
  await page.keyboard.press("Enter");
  const [link] = await until(() => fakes.requests("api", "POST", "/workspace-items/link").length &&
    fakes.requests("api", "POST", "/workspace-items/link"), "the link capture");
  assert.equal(link.body.url, "https://example.org/pasted");
  assert.match(page.url(), /floating\.html#\/capture$/);

  await page.locator('.ivlo-capture-mode[data-mode="text"]').click();
  await page.locator(".ivlo-capture-text").fill("Kept while tagging");
  await page.locator(".ivlo-capture-tags").click();
  await page.locator(".ivlo-tag-create").fill("fresh");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Tab");
  await until(() => fakes.requests("api", "POST", "/workspaces/ws-1/tags").length, "the tag creation");
  assert.equal(fakes.requests("api", "POST", "/workspace-items/markdown").length, 0);
  assert.equal(await page.locator('.ivlo-capture-mode[aria-pressed="true"]').getAttribute("data-mode"), "text");
  assert.equal(await shownText(page), "Kept while tagging");
  await page.shot();
  await page.close();
});
