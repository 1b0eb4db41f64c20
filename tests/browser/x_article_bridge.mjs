// The X composer's page script in Debian's Chromium, installed as the host installs
// it (before the page's own scripts), on the stand-in composer page of the
// services' fakes. Each case hands fill one payload and reads what the page and
// the card show afterwards.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { COMPOSER_PAGE } from "../fakes/x_fakes.mjs";
import { launchChromium, repo } from "./substack_kit.mjs";

const script = readFileSync(join(repo, "src", "scripts", "x_article_bridge.js"), "utf8");
const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

let browser, context;

before(async () => {
  browser = await launchChromium(["--host-resolver-rules=MAP * ~NOTFOUND"]);
  context = await browser.newContext();
  await context.route("https://x.com/**", (route) => {
    if (new URL(route.request().url()).pathname === "/__x/report") return route.fulfill({ status: 204 });
    return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: COMPOSER_PAGE });
  });
  await context.route((url) => url.origin !== "https://x.com", (route) => route.abort());
});

after(async () => {
  await browser?.close();
});

// Runs fill on a fresh composer page; `prepare` runs in the page first.
async function fill(payload, { path = "/compose/articles/edit/new", prepare } = {}) {
  const page = await context.newPage();
  await page.addInitScript({ content: script });
  await page.goto(`https://x.com${path}`);
  if (prepare) await page.evaluate(prepare);
  await page.evaluate((p) => window.__ivloXArticle.fill(p), payload);
  const seen = await page.evaluate(() => {
    const root = document.querySelector("[data-ivlo-x-article-overlay]")?.shadowRoot;
    const body = document.querySelector(".public-DraftEditor-content");
    return {
      path: location.pathname,
      title: document.querySelector("textarea.title")?.value ?? null,
      html: body?.innerHTML ?? null,
      images: body ? Array.from(body.querySelectorAll("img")).map((i) => i.alt) : [],
      card: root ? Array.from(root.querySelectorAll(".lines > div")).map((d) => d.textContent) : null,
      buttons: root ? Array.from(root.querySelectorAll(".actions > button")).map((b) => b.textContent) : null,
      actionsShown: root ? root.querySelector(".actions").style.display : null,
    };
  });
  await page.close();
  return seen;
}

const image = (url, mimeType = "image/png", dataUrl = PNG) => ({ url, dataUrl, mimeType });

test("a whole article: the entry link followed, headings remapped, images and cover in", async () => {
  const seen = await fill(
    {
      title: "Tides",
      bodyHtml: '<h2>Why</h2><p>The moon.</p><img src="https://cdn.test/a.png" alt="A"><h3>How</h3>' +
        "<blockquote><p>One</p><p>Two</p></blockquote><img src='https://cdn.test/b.png'><p>End.</p>",
      cover: image("https://cdn.test/c.png"),
      media: [image("https://cdn.test/a.png"), image("https://cdn.test/b.png")],
    },
    { path: "/compose/articles" },
  );
  assert.equal(seen.path, "/compose/articles/edit/new");
  assert.equal(seen.title, "Tides");
  assert.match(seen.html, /^<h1>Why<\/h1><p>The moon\.<\/p>/);
  assert.match(seen.html, /<h2>How<\/h2>/);
  assert.deepEqual(seen.images, ["article-image-1.png", "article-image-2.png"]);
  assert.deepEqual(seen.card, ["Title filled ✓", "Body filled ✓", "2 body images inserted ✓", "Cover attached ✓",
    "Review the draft, then let X save it."]);
  assert.deepEqual(seen.buttons, []);
  assert.equal(seen.actionsShown, "none");
});

test("the image line and the help buttons follow what was inserted", async () => {
  const cases = [
    {
      name: "one of two without its entry",
      body: '<p>x</p><img src="u1"><img src="u2">',
      media: [image("u1"), { url: "u2" }],
      line: "1 of 2 body images inserted — re-add the rest in X.",
      images: ["article-image-1.png"],
      help: true,
    },
    { name: "a single image", body: '<p>x</p><img src="u1">', media: [image("u1")], line: "1 body image inserted ✓",
      images: ["article-image-1.png"], help: false },
    { name: "a single image without entry", body: '<p>x</p><img src="u1">', media: undefined,
      line: "0 of 1 body images inserted — re-add the rest in X.", images: [], help: true },
    { name: "no images at all", body: "<p>x</p>", media: [image("u1")], line: null, images: [], help: false },
    { name: "unquoted and empty sources are dropped", body: '<p>x</p><img src=u1><img src="">', media: [image("u1")],
      line: null, images: [], help: false },
    { name: "the later of two entries for one address counts", body: '<p>x</p><img src="u1">',
      media: [image("u1", "image/gif"), image("u1", "image/svg+xml")], line: "1 body image inserted ✓",
      images: ["article-image-1.svg"], help: false },
    { name: "types name the files", body: '<p>x</p><img src="u1"><img src="u2">',
      media: [image("u1", null, "data:;base64,QQ=="), image("u2", "weird")], line: "2 body images inserted ✓",
      images: ["article-image-1.jpeg", "article-image-2.jpg"], help: false },
  ];
  for (const c of cases) {
    const seen = await fill({ title: "T", bodyHtml: c.body, media: c.media });
    const want = ["Title filled ✓", "Body filled ✓", ...(c.line ? [c.line] : []), "Review the draft, then let X save it."];
    assert.deepEqual(seen.card, want, c.name);
    assert.deepEqual(seen.images, c.images, c.name);
    assert.deepEqual(seen.buttons, c.help ? ["Copy title", "Copy body"] : [], c.name);
  }
});

test("a cover whose crop is never confirmed, and a card closed early", async () => {
  const noCrop = await fill(
    { title: "T", bodyHtml: "<p>x</p>", cover: image(undefined, "image/svg+xml") },
    {
      prepare: () => new MutationObserver(() => document.querySelectorAll("[role=dialog]").forEach((d) => d.remove()))
        .observe(document.body, { childList: true }),
    },
  );
  assert.deepEqual(noCrop.card, ["Title filled ✓", "Body filled ✓", "Cover attached — confirm the crop X is showing",
    "Review the draft, then let X save it."]);
  assert.deepEqual(noCrop.buttons, []);

  const closed = await fill(
    { title: "Closed early", bodyHtml: "<p>still filled</p>" },
    { prepare: () => setTimeout(() => document.querySelector("[data-ivlo-x-article-overlay]")
      .shadowRoot.querySelector(".close").click(), 100) },
  );
  assert.equal(closed.card, null);
  assert.equal(closed.title, "Closed early");
  assert.match(closed.html, /still filled/);
});

test("no cover input: the cover is left to the user with its download", async () => {
  const seen = await fill(
    { title: "T", bodyHtml: "<p>x</p>", cover: image(undefined) },
    { prepare: () => document.querySelectorAll("input[type=file]").forEach((i) => i.remove()) },
  );
  assert.deepEqual(seen.card, ["Title filled ✓", "Body filled ✓", "Add the cover manually (download below)",
    "Review the draft, then let X save it."]);
  assert.deepEqual(seen.buttons, ["Copy title", "Copy body", "Download cover"]);
});

test("Download cover links only to an inline image, named from the cover's media type", async () => {
  const SVG = "data:image/svg+xml;base64,PHN2Zy8+";
  const cases = [
    { cover: { dataUrl: PNG, mimeType: "image/png" }, link: [PNG, "article-cover.png"] },
    { cover: { dataUrl: SVG, mimeType: "image/svg+xml" }, link: [SVG, "article-cover.svg+xml"] },
    { cover: { dataUrl: PNG }, link: [PNG, "article-cover.jpeg"] },
    { cover: { dataUrl: "data:text/html;base64,PGI+eDwvYj4=", mimeType: "image/png" }, link: null },
    { cover: { dataUrl: "https://cdn.test/c.png", mimeType: "image/png" }, link: null },
  ];
  for (const c of cases) {
    const page = await context.newPage();
    await page.addInitScript({ content: script });
    await page.goto("https://x.com/compose/articles/edit/new");
    // No cover input: the card offers the download. Links are recorded, not followed.
    await page.evaluate(() => {
      document.querySelectorAll("input[type=file]").forEach((i) => i.remove());
      window.__links = [];
      HTMLAnchorElement.prototype.click = function () {
        window.__links.push([this.href, this.download]);
      };
    });
    await page.evaluate((p) => window.__ivloXArticle.fill(p), { title: "T", bodyHtml: "<p>x</p>", cover: c.cover });
    const links = await page.evaluate(() => {
      const root = document.querySelector("[data-ivlo-x-article-overlay]").shadowRoot;
      Array.from(root.querySelectorAll(".actions > button")).find((b) => b.textContent === "Download cover").click();
      return window.__links;
    });
    await page.close();
    assert.deepEqual(links, c.link ? [c.link] : [], JSON.stringify(c.cover));
  }
});

test("a copy button clicked twice in quick succession shows its own label again", async () => {
  const page = await context.newPage();
  await page.addInitScript({ content: script });
  await page.goto("https://x.com/compose/articles/edit/new");
  await page.evaluate(() => document.querySelectorAll("input[type=file]").forEach((i) => i.remove()));
  await page.evaluate((p) => window.__ivloXArticle.fill(p), { title: "T", bodyHtml: "<p>x</p>", cover: image("c") });
  const labels = await page.evaluate(async () => {
    const root = document.querySelector("[data-ivlo-x-article-overlay]").shadowRoot;
    const button = () => root.querySelector(".actions > button");
    button().click();
    await new Promise((r) => setTimeout(r, 300));
    const during = button().textContent;
    button().click();
    await new Promise((r) => setTimeout(r, 1700));
    return [during, button().textContent];
  });
  await page.close();
  assert.match(labels[0], /^(Copied ✓|Copy failed)$/);
  assert.equal(labels[1], "Copy title");
});
