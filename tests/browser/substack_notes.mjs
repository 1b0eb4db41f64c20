// The page script's note methods and saved-list read in Debian's Chromium, loaded at
// document start into pages of a loopback stand-in for the service's site and web API.
// Pauses are logged and do not wait in the test build of the script; the server keeps every
// request as it saw it (method, path, headers, body).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { after, before, test } from "node:test";

import { Answer, buildSettings, launchChromium, raw, seq, servedAnswer, shippedScript, testScript } from "./substack_kit.mjs";

// The build's settings, as CMake fills them into the script.
const SETTINGS = buildSettings();
const HOST = SETTINGS.IVLO_SUBSTACK_HOST;
const SERVICE = `https://${HOST}`;
const shipped = await shippedScript(SETTINGS);
// Pauses are logged and do not wait.
const testBuild = await testScript(SETTINGS);

// The page's requests and pauses in the order they happened.
const RECORDER = `window.__ivloLog = [];
{ const pageFetch = window.fetch;
  window.fetch = function (input, init) {
    window.__ivloLog.push(((init && init.method) || 'GET') + ' ' + String(input));
    return pageFetch.call(this, input, init);
  }; }`;

// Route answers, keyed "METHOD path": a number is that status with a refusal body, raw() a
// text body, seq() one answer per request in turn, DROP a connection closed without an
// answer, a function is called with the request; any other value is a JSON body with 200.
const DROP = new Answer({ drop: true });
const REFUSAL = JSON.stringify({ error: "Please sign in" });

const SELF = "GET /api/v1/user/self";
const READER = "GET /api/v1/reader/user";
const IMAGE = "POST /api/v1/image";
const ATTACH = "POST /api/v1/comment/attachment";
const FEED = "POST /api/v1/comment/feed";
const DRAFT = "POST /api/v1/comment/draft";
const DRAFTS = "GET /api/v1/feed/drafts?limit=20";
const SAVED = "GET /api/v1/reader/saved?filter=all";
// The signed-in account every case has unless it says otherwise: one probe finds it live.
const SESSION = { [SELF]: { id: 7, handle: "ann" } };

const site = { routes: {}, served: {}, requests: [] };

function answerFor(key, request) {
  let value = Object.hasOwn(site.routes, key) ? site.routes[key] : raw("not found", 404);
  if (typeof value === "function") value = value(request);
  value = servedAnswer(site, key, value);
  if (typeof value === "number") return { status: value, text: REFUSAL };
  if (value instanceof Answer) return value;
  return { status: 200, text: JSON.stringify(value) };
}

function handle(req, res) {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const url = new URL(req.url, "http://x");
    const path = url.pathname + url.search;
    const headers = { connection: "close" };
    if (req.headers.origin) {
      headers["access-control-allow-origin"] = req.headers.origin;
      headers["access-control-allow-credentials"] = "true";
    }
    if (req.method === "OPTIONS") {
      // Only the one header the page sends is allowed: any other would fail the request.
      res.writeHead(204, { ...headers, "access-control-allow-methods": "GET, POST, DELETE",
        "access-control-allow-headers": "content-type" });
      res.end();
      return;
    }
    if (url.pathname === "/home") {
      res.writeHead(200, { ...headers, "content-type": "text/html; charset=utf-8" });
      res.end(site.html);
      return;
    }
    const text = Buffer.concat(chunks).toString("utf8");
    let body = null;
    if (text !== "") {
      try { body = JSON.parse(text); } catch { body = text; }
    }
    const request = { port: req.socket.localPort, method: req.method, path, type: req.headers["content-type"] ?? null,
      accept: req.headers.accept ?? null, cookie: req.headers.cookie ?? null, body };
    site.requests.push(request);
    const answer = answerFor(`${req.method} ${path}`, request);
    if (answer.drop) {
      req.socket.destroy();
      return;
    }
    res.writeHead(answer.status, { ...headers, "content-type": "application/json" });
    res.end(answer.text);
  });
}

const listen = () => new Promise((resolve) => {
  const server = createServer(handle);
  server.listen(0, "127.0.0.1", () => resolve(server));
});

const BLANK = "<!doctype html><html><head><title>Substack</title></head><body><p>home</p></body></html>";
let browser, context, pageServer, apiServer, page;
const originOf = (server) => `http://127.0.0.1:${server.address().port}`;

before(async () => {
  // Two ports of one site: the second stands for a same-site, cross-origin API.
  pageServer = await listen();
  apiServer = await listen();
  browser = await launchChromium();
  // No request routing: preflights then reach the server as they would the service.
  context = await browser.newContext();
  page = await openPage(BLANK);
});

after(async () => {
  await browser?.close();
  pageServer?.close();
  apiServer?.close();
});

function serve(routes) {
  site.routes = { ...SESSION, ...routes };
  site.served = {};
  site.requests = [];
}

async function openPage(html) {
  site.html = html;
  const p = await context.newPage();
  p.errors = [];
  p.on("pageerror", (e) => p.errors.push(String(e)));
  await p.addInitScript({ content: RECORDER });
  await p.addInitScript({ content: testBuild });
  await p.goto(`${originOf(pageServer)}/home`);
  return p;
}

// Calls one bridge method; the answer comes back as the host's call wrapper writes it
// (undefined keys left out, key order kept), beside the page's log of the call.
async function call(p, method, ...args) {
  return p.evaluate(async ({ method, args }) => {
    window.__ivloLog.length = 0;
    try {
      const value = await window.__ivloSubstack[method](...args);
      return { json: JSON.stringify(value), log: window.__ivloLog.slice() };
    } catch (e) {
      return { rejected: String(e), log: window.__ivloLog.slice() };
    }
  }, { method, args });
}

// The answer as parsed JSON; a RegExp in want stands for an engine's own message.
function assertAnswer(r, want) {
  assert.equal(r.rejected, undefined, "the method resolves");
  const got = JSON.parse(r.json);
  if (want.error instanceof RegExp) {
    assert.match(got.error ?? "", want.error);
    assert.deepEqual({ ...got, error: "" }, { ...want, error: "" });
  } else {
    assert.equal(r.json, JSON.stringify(want));
  }
}

const bodiesOf = (key) => site.requests.filter((r) => `${r.method} ${r.path}` === key).map((r) => r.body);

// Note documents as the service stores them.
const para = (text) => ({ type: "paragraph", content: [{ type: "text", text }] });
const docOf = (...lines) => ({ type: "doc", attrs: { schemaVersion: "v1", title: null },
  content: lines.length ? lines.map(para) : [{ type: "paragraph" }] });
const first = (lines, ids) => ({ bodyJson: docOf(...lines), replyMinimumRole: "everyone", tabId: "for-you",
  surface: "feed", ...(ids ? { attachmentIds: ids } : {}) });
const reply = (lines, parent) => ({ bodyJson: docOf(...lines), replyMinimumRole: "everyone", parent_id: parent,
  surface: "profile" });
const LONG = "x".repeat(300);
const CUT = "x".repeat(180);
const PNG = "data:image/png;base64,iVBORw0KGgo=";
const GIF = "data:image/gif;base64,R0lGODlh";

test("a note's text becomes one paragraph per line", async (t) => {
  const cases = [
    ["lines apart by three line feeds", "one\n\n\ntwo", ["one", "two"]],
    ["empty text", "", []],
    ["only line feeds", "\n\n\n", []],
    ["a line of spaces stays as it is", "  \nx  ", ["  ", "x  "]],
    ["a carriage return belongs to its line", "a\r\nb\r", ["a\r", "b\r"]],
    ["leading and trailing line feeds dropped", "\nhi\n", ["hi"]],
  ];
  for (const [name, text, lines] of cases) {
    await t.test(name, async () => {
      serve({ [FEED]: { id: 1 } });
      assertAnswer(await call(page, "publish", { text }), { ok: true, id: "1" });
      assert.deepEqual(bodiesOf(FEED), [first(lines)]);
    });
  }
});

const PUBLISH_CASES = [
  {
    name: "a single note: a session probe, then the feed post; a numeric id comes back as text",
    routes: { [FEED]: { id: 101 } },
    request: { text: "hello" },
    want: { ok: true, id: "101" },
    log: [SELF, FEED],
    feed: [first(["hello"])],
  },
  {
    name: "an empty thread list posts the request's own note",
    routes: { [FEED]: { id: "5" } },
    request: { text: "solo", posts: [] },
    want: { ok: true, id: "5" },
    log: [SELF, FEED],
    feed: [first(["solo"])],
  },
  {
    name: "a thread: each reply names the previous note as a number, on the profile surface",
    routes: { [FEED]: seq({ id: 11 }, { id: "12" }, { id: 13 }) },
    request: { text: "ignored", posts: [{ text: "a" }, { text: "b" }, { text: "c" }] },
    want: { ok: true, id: "11" },
    log: [SELF, FEED, FEED, FEED],
    feed: [first(["a"]), reply(["b"], 11), reply(["c"], 12)],
  },
  {
    name: "a thread whose second note fails: the first stays, the third is not sent",
    routes: { [FEED]: seq({ id: 11 }, raw(LONG, 500)) },
    request: { posts: [{ text: "a" }, { text: "b" }, { text: "c" }] },
    want: { ok: false, error: `thread post 2/3: comment/feed 500: ${CUT}` },
    log: [SELF, FEED, FEED],
  },
  {
    name: "a single note refused twice: one pause between the two tries, no thread prefix",
    routes: { [FEED]: 401 },
    request: { text: "hi" },
    want: { ok: false, error: `comment/feed 401: ${REFUSAL}` },
    log: [SELF, FEED, "pause 2500", FEED],
  },
  {
    name: "a sign-in answer is tried again and can then succeed",
    routes: { [FEED]: seq(raw("Please sign in", 400), { id: 9 }) },
    request: { text: "hi" },
    want: { ok: true, id: "9" },
    log: [SELF, FEED, "pause 2500", FEED],
  },
  {
    name: "another failure is not tried again",
    routes: { [FEED]: raw("busy", 503) },
    request: { text: "hi" },
    want: { ok: false, error: "comment/feed 503: busy" },
    log: [SELF, FEED],
  },
  {
    name: "the first of two notes without an id stops the thread",
    routes: { [FEED]: { ok: true } },
    request: { posts: [{ text: "a" }, { text: "b" }] },
    want: { ok: false, error: "thread post 1 returned no id; can't continue thread" },
    log: [SELF, FEED],
  },
  {
    name: "a single note answered with a null id is posted",
    routes: { [FEED]: { id: null } },
    request: { text: "a" },
    want: { ok: true },
    log: [SELF, FEED],
  },
  {
    name: "a single note answered with a body that is not JSON is posted",
    routes: { [FEED]: raw("<html>", 201) },
    request: { text: "a" },
    want: { ok: true },
    log: [SELF, FEED],
  },
  {
    name: "the last note of a thread may come back without an id",
    routes: { [FEED]: seq({ id: 1 }, raw("")) },
    request: { posts: [{ text: "a" }, { text: "b" }] },
    want: { ok: true, id: "1" },
    log: [SELF, FEED, FEED],
  },
  {
    name: "images are uploaded and attached in order before the post; their ids are texts",
    routes: { [IMAGE]: seq({ url: "https://img.test/1.png" }, { url: "https://img.test/2.gif" }),
      [ATTACH]: seq({ id: 51 }, { id: "52" }), [FEED]: { id: 3 } },
    request: { text: "pics", media: [{ dataUrl: PNG, name: "ignored" }, { dataUrl: GIF }] },
    want: { ok: true, id: "3" },
    log: [SELF, IMAGE, ATTACH, IMAGE, ATTACH, FEED],
    feed: [first(["pics"], ["51", "52"])],
    image: [{ image: PNG }, { image: GIF }],
    attach: [{ type: "image", url: "https://img.test/1.png" }, { type: "image", url: "https://img.test/2.gif" }],
  },
  {
    name: "an image refused as too large stops before any note is posted",
    routes: { [IMAGE]: raw("too big", 413) },
    request: { text: "pics", media: [{ dataUrl: PNG }] },
    want: { ok: false, error: "image upload failed (413)" },
    log: [SELF, IMAGE],
  },
  {
    name: "an upload without a url",
    routes: { [IMAGE]: { url: "" } },
    request: { text: "pics", media: [{ dataUrl: PNG }] },
    want: { ok: false, error: "image upload returned no url" },
    log: [SELF, IMAGE],
  },
  {
    name: "a failed attachment",
    routes: { [IMAGE]: { url: "u" }, [ATTACH]: 500 },
    request: { text: "pics", media: [{ dataUrl: PNG }] },
    want: { ok: false, error: "attachment failed (500)" },
    log: [SELF, IMAGE, ATTACH],
  },
  {
    name: "an attachment without an id",
    routes: { [IMAGE]: { url: "u" }, [ATTACH]: { id: null } },
    request: { text: "pics", media: [{ dataUrl: PNG }] },
    want: { ok: false, error: "attachment returned no id" },
    log: [SELF, IMAGE, ATTACH],
  },
  {
    name: "an upload answer that is not JSON fails with the engine's message",
    routes: { [IMAGE]: raw("<html>") },
    request: { text: "pics", media: [{ dataUrl: PNG }] },
    want: { ok: false, error: /JSON/ },
    log: [SELF, IMAGE],
  },
  {
    name: "a refused upload in a reply: the pause, then its images again, under the same parent",
    routes: { [FEED]: seq({ id: 1 }, { id: 2 }), [IMAGE]: seq(401, { url: "u" }), [ATTACH]: { id: 8 } },
    request: { posts: [{ text: "a" }, { text: "b", media: [{ dataUrl: PNG }] }] },
    want: { ok: true, id: "1" },
    log: [SELF, FEED, IMAGE, "pause 2500", IMAGE, ATTACH, FEED],
    feed: [first(["a"]), { ...reply(["b"], 1), attachmentIds: ["8"] }],
  },
  {
    name: "signed in as another account: nothing is posted",
    routes: { [SELF]: { id: 7, handle: "bob" } },
    request: { text: "hi", expectedAccount: { handle: "@Ann" } },
    want: { ok: false, error: "wrong Substack account: this browser is signed in as @bob, but this post belongs to " +
      "@ann. Sign in to @ann on Substack, then retry from Ivlo." },
    log: [SELF, SELF],
  },
  {
    name: "the expected account signed in: the note is posted",
    routes: { [FEED]: { id: 4 } },
    request: { text: "hi", expectedAccount: { userId: "7" } },
    want: { ok: true, id: "4" },
    log: [SELF, SELF, FEED],
  },
  {
    name: "an expected handle that is not a text fails instead of rejecting",
    routes: {},
    request: { text: "hi", expectedAccount: { handle: 5 } },
    want: { ok: false, error: "handle is not a text" },
    log: [SELF, SELF],
  },
  {
    name: "a session still signed out after three probes: the note is still sent",
    routes: { [SELF]: 401, [READER]: 403, [FEED]: { id: 6 } },
    request: { text: "hi" },
    want: { ok: true, id: "6" },
    log: [SELF, READER, "pause 1000", SELF, READER, "pause 1000", SELF, READER, FEED],
  },
  {
    name: "a dropped connection fails with the engine's message, without a retry",
    routes: { [FEED]: DROP },
    request: { text: "hi" },
    want: { ok: false, error: /^Failed to fetch$/ },
    log: [SELF, FEED],
  },
  {
    name: "a note without a text fails without a post",
    routes: {},
    request: { media: [] },
    want: { ok: false, error: /split/ },
    log: [SELF],
  },
  {
    name: "no request object at all",
    routes: {},
    request: undefined,
    want: { ok: false, error: /expectedAccount/ },
    log: [SELF],
  },
];

test("publish", async (t) => {
  for (const c of PUBLISH_CASES) {
    await t.test(c.name, async () => {
      serve(c.routes);
      const r = await call(page, "publish", c.request);
      assertAnswer(r, c.want);
      assert.deepEqual(r.log, c.log);
      if (c.feed) assert.deepEqual(bodiesOf(FEED), c.feed);
      if (c.image) assert.deepEqual(bodiesOf(IMAGE), c.image);
      if (c.attach) assert.deepEqual(bodiesOf(ATTACH), c.attach);
    });
  }
  assert.deepEqual(page.errors, []);
});

const AT = "2030-01-01T10:00:00+02:00";
const AT_UTC = "2030-01-01T08:00:00.000Z";
const draftBody = (text, triggerAt, ids) => ({ body: text, body_json: docOf(...text.split(/\n+/).filter(Boolean)),
  type: "feed", trigger_at: triggerAt, ...(ids ? { attachmentIds: ids } : {}) });

// The service's drafts as a small store: a draft made is listed on the next lookup.
function draftStore() {
  const drafts = [];
  return {
    [DRAFTS]: () => ({ drafts }),
    [DRAFT]: (request) => {
      drafts.push({ id: 900 + drafts.length, body: request.body.body, trigger_at: request.body.trigger_at });
      return { id: 900 + drafts.length - 1 };
    },
  };
}

const SCHEDULE_CASES = [
  {
    name: "a text: a lookup of the drafts, then the draft, without attachments",
    routes: { [DRAFTS]: { drafts: [] }, [DRAFT]: { id: 77 } },
    args: ["line one\nline two", AT],
    want: { ok: true, id: "77" },
    log: [SELF, DRAFTS, DRAFT],
    drafts: [draftBody("line one\nline two", AT)],
  },
  {
    name: "the same text at the same instant in another zone notation: that draft, nothing made",
    routes: { [DRAFTS]: { drafts: [{ id: 5, body: "hi", trigger_at: AT_UTC }] } },
    args: ["hi", AT],
    want: { ok: true, id: "5" },
    log: [SELF, DRAFTS],
  },
  {
    name: "entries without an id, or at another instant, or with another text are passed over",
    routes: { [DRAFTS]: { drafts: [null, { body: "hi", trigger_at: AT }, { id: null, body: "hi", trigger_at: AT },
      { id: 1, body: "hi", trigger_at: "2030-01-01T08:00:01Z" }, { id: 2, body: "hi ", trigger_at: AT },
      { id: 3, body: "hi", trigger_at: 1893484800000 }, { id: "4", body: "hi", trigger_at: AT_UTC },
      { id: 5, body: "hi", trigger_at: AT_UTC }] } },
    args: ["hi", AT],
    want: { ok: true, id: "4" },
    log: [SELF, DRAFTS],
  },
  {
    name: "another text at the same instant: a new draft",
    routes: { [DRAFTS]: { drafts: [{ id: 5, body: "hello", trigger_at: AT }] }, [DRAFT]: { id: 6 } },
    args: ["hi", AT],
    want: { ok: true, id: "6" },
    log: [SELF, DRAFTS, DRAFT],
  },
  {
    name: "an instant that does not parse: no match, the draft carries the text as given",
    routes: { [DRAFTS]: { drafts: [{ id: 5, body: "hi", trigger_at: "soon" }] }, [DRAFT]: { id: 6 } },
    args: ["hi", "soon"],
    want: { ok: true, id: "6" },
    log: [SELF, DRAFTS, DRAFT],
    drafts: [draftBody("hi", "soon")],
  },
  {
    name: "a failed lookup only means a new draft",
    routes: { [DRAFTS]: seq(500), [DRAFT]: { id: 6 } },
    args: ["hi", AT],
    want: { ok: true, id: "6" },
    log: [SELF, DRAFTS, DRAFT],
  },
  {
    name: "a lookup body that is not JSON",
    routes: { [DRAFTS]: raw("<html>"), [DRAFT]: { id: 6 } },
    args: ["hi", AT],
    want: { ok: true, id: "6" },
    log: [SELF, DRAFTS, DRAFT],
  },
  {
    name: "a lookup answer without a drafts list",
    routes: { [DRAFTS]: { items: [{ id: 5, body: "hi", trigger_at: AT }] }, [DRAFT]: { id: 6 } },
    args: ["hi", AT],
    want: { ok: true, id: "6" },
    log: [SELF, DRAFTS, DRAFT],
  },
  {
    name: "a null lookup answer",
    routes: { [DRAFTS]: null, [DRAFT]: { id: 6 } },
    args: ["hi", AT],
    want: { ok: true, id: "6" },
    log: [SELF, DRAFTS, DRAFT],
  },
  {
    name: "a note with images: uploaded after the lookup, their ids on the draft",
    routes: { [DRAFTS]: { drafts: [] }, [IMAGE]: { url: "u1" }, [ATTACH]: { id: 31 }, [DRAFT]: { id: 6 } },
    args: [{ text: "pic", media: [{ dataUrl: PNG }] }, AT],
    want: { ok: true, id: "6" },
    log: [SELF, DRAFTS, IMAGE, ATTACH, DRAFT],
    drafts: [draftBody("pic", AT, ["31"])],
  },
  {
    name: "a draft refused twice: one pause, the images not uploaded again",
    routes: { [DRAFTS]: { drafts: [] }, [IMAGE]: { url: "u1" }, [ATTACH]: { id: 31 }, [DRAFT]: raw(LONG, 403) },
    args: [{ text: "pic", media: [{ dataUrl: PNG }] }, AT],
    want: { ok: false, error: `comment/draft 403: ${CUT}` },
    log: [SELF, DRAFTS, IMAGE, ATTACH, DRAFT, "pause 2500", DRAFT],
    drafts: [draftBody("pic", AT, ["31"]), draftBody("pic", AT, ["31"])],
  },
  {
    name: "a draft refused once, then made",
    routes: { [DRAFTS]: { drafts: [] }, [DRAFT]: seq(401, { id: 8 }) },
    args: ["hi", AT],
    want: { ok: true, id: "8" },
    log: [SELF, DRAFTS, DRAFT, "pause 2500", DRAFT],
  },
  {
    name: "another failure of the draft is not tried again",
    routes: { [DRAFTS]: { drafts: [] }, [DRAFT]: seq(raw("no", 500)) },
    args: ["hi", AT],
    want: { ok: false, error: "comment/draft 500: no" },
    log: [SELF, DRAFTS, DRAFT],
  },
  {
    name: "a draft answered without an id",
    routes: { [DRAFTS]: { drafts: [] }, [DRAFT]: raw("ok") },
    args: ["hi", AT],
    want: { ok: true },
    log: [SELF, DRAFTS, DRAFT],
  },
  {
    name: "an upload that fails is not tried again and makes no draft",
    routes: { [DRAFTS]: { drafts: [] }, [IMAGE]: 401 },
    args: [{ text: "pic", media: [{ dataUrl: PNG }] }, AT],
    want: { ok: false, error: "image upload failed (401)" },
    log: [SELF, DRAFTS, IMAGE],
  },
  {
    name: "the expected account comes from the options",
    routes: { [SELF]: { id: 8 } },
    args: ["hi", AT, { expectedAccount: { userId: "7" } }],
    want: { ok: false, error: "wrong Substack account: this browser is signed in as id 8, but this post belongs to " +
      "id 7. Sign in to id 7 on Substack, then retry from Ivlo." },
    log: [SELF, SELF],
  },
  {
    name: "a note post without a text fails before any draft",
    routes: { [DRAFTS]: { drafts: [] } },
    args: [{ media: [] }, AT],
    want: { ok: false, error: /split/ },
    log: [SELF, DRAFTS],
  },
  {
    name: "no note at all",
    routes: {},
    args: [null, AT],
    want: { ok: false, error: /null/ },
    log: [SELF],
  },
];

test("scheduleNote", async (t) => {
  for (const c of SCHEDULE_CASES) {
    await t.test(c.name, async () => {
      serve(c.routes);
      const r = await call(page, "scheduleNote", ...c.args);
      assertAnswer(r, c.want);
      assert.deepEqual(r.log, c.log);
      if (c.drafts) assert.deepEqual(bodiesOf(DRAFT), c.drafts);
    });
  }
  await t.test("called twice for the same text and instant: the second call gives the first draft", async () => {
    serve(draftStore());
    const once = await call(page, "scheduleNote", "hi", AT);
    assertAnswer(once, { ok: true, id: "900" });
    assert.deepEqual(once.log, [SELF, DRAFTS, DRAFT]);
    const again = await call(page, "scheduleNote", { text: "hi", media: [{ dataUrl: PNG }] }, AT_UTC);
    assertAnswer(again, { ok: true, id: "900" });
    assert.deepEqual(again.log, [SELF, DRAFTS]);
    assertAnswer(await call(page, "scheduleNote", "hi!", AT), { ok: true, id: "901" });
  });
  assert.deepEqual(page.errors, []);
});

const DELETE = (segment) => `DELETE /api/v1/comment/${segment}`;
const CANCEL_CASES = [
  ["deleted", "55", { [DELETE(55)]: raw("") }, { ok: true, id: "55" }, [SELF, DELETE(55)]],
  ["a number id is echoed as given", 55, { [DELETE(55)]: {} }, { ok: true, id: 55 }, [SELF, DELETE(55)]],
  ["already gone counts as cancelled", "55", { [DELETE(55)]: 404 }, { ok: true, id: "55" }, [SELF, DELETE(55)]],
  ["refused twice: one pause, then the answer", "55", { [DELETE(55)]: raw(LONG, 403) },
    { ok: false, error: `comment delete 403: ${CUT}` }, [SELF, DELETE(55), "pause 2500", DELETE(55)]],
  ["refused, then deleted", "55", { [DELETE(55)]: seq(401, {}) }, { ok: true, id: "55" },
    [SELF, DELETE(55), "pause 2500", DELETE(55)]],
  ["refused, then gone", "55", { [DELETE(55)]: seq(401, 404) }, { ok: true, id: "55" },
    [SELF, DELETE(55), "pause 2500", DELETE(55)]],
  ["another failure is not tried again", "55", { [DELETE(55)]: raw("oops", 500) },
    { ok: false, error: "comment delete 500: oops" }, [SELF, DELETE(55)]],
  ["the id is one path segment", "a/b c?d", { [DELETE("a%2Fb%20c%3Fd")]: {} }, { ok: true, id: "a/b c?d" },
    [SELF, DELETE("a%2Fb%20c%3Fd")]],
  ["an id that would climb out of the path sends nothing", "..", {}, { ok: false, error: "invalid note id" }, []],
  ["an empty id sends nothing", "", {}, { ok: false, error: "invalid note id" }, []],
  ["a dropped connection", "55", { [DELETE(55)]: DROP }, { ok: false, error: /^Failed to fetch$/ },
    [SELF, DELETE(55)]],
];

test("cancelScheduledNote", async (t) => {
  for (const [name, id, routes, want, log] of CANCEL_CASES) {
    await t.test(name, async () => {
      serve(routes);
      const r = await call(page, "cancelScheduledNote", id);
      assertAnswer(r, want);
      assert.deepEqual(r.log, log);
    });
  }
  await t.test("no account check, even for a signed-out session", async () => {
    serve({ [SELF]: 401, [READER]: 401, [DELETE(9)]: {} });
    const r = await call(page, "cancelScheduledNote", 9);
    assertAnswer(r, { ok: true, id: 9 });
    assert.deepEqual(r.log, [SELF, READER, "pause 1000", SELF, READER, "pause 1000", SELF, READER, DELETE(9)]);
  });
});

const READ_CASES = [
  ["a filter and a cursor", { filter: "notes", cursor: "abc" }, "GET /api/v1/reader/saved?filter=notes&cursor=abc"],
  ["no request object", undefined, SAVED],
  ["a null filter, an empty cursor", { filter: null, cursor: "" }, SAVED],
  ["an empty filter stays empty", { filter: "" }, "GET /api/v1/reader/saved?filter="],
  ["values are form-encoded, never spliced", { filter: "a b&c=d", cursor: "x/y#z" },
    "GET /api/v1/reader/saved?filter=a+b%26c%3Dd&cursor=x%2Fy%23z"],
  ["a numeric cursor", { cursor: 20 }, "GET /api/v1/reader/saved?filter=all&cursor=20"],
];

const READ_FAILURES = [
  ["refused: the session expired", 401, "saved 401: Substack session expired"],
  ["forbidden: the session expired", 403, "saved 403: Substack session expired"],
  ["another status", raw("x", 502), "saved 502"],
  ["not JSON", raw("<html>"), "saved response was not JSON"],
  ["a list", [], "saved response was not a JSON object"],
  ["null", null, "saved response was not a JSON object"],
  ["a number", 5, "saved response was not a JSON object"],
  ["a dropped connection", DROP, /^Failed to fetch$/],
];

test("readBookmarks asks for one page and reports each failure", async (t) => {
  for (const [name, request, asked] of READ_CASES) {
    await t.test(name, async () => {
      serve({ [asked]: { items: [] } });
      const r = await call(page, "readBookmarks", request);
      assertAnswer(r, { ok: true, items: [], debug: "saved raw=0 normalized=0 status=200" });
      assert.deepEqual(r.log, [asked]);
    });
  }
  for (const [name, answer, error] of READ_FAILURES) {
    await t.test(name, async () => {
      // A JSON number body is written by raw() so it is not taken for a status.
      serve({ [SAVED]: typeof answer === "number" && answer < 100 ? raw(String(answer)) : answer });
      const r = await call(page, "readBookmarks");
      assertAnswer(r, { ok: false, items: [], error });
      assert.deepEqual(r.log, [SAVED]);
    });
  }
  const pages = [
    ["the cursor in camel case first", { items: [], nextCursor: " n1 ", next_cursor: "n2" }, "n1"],
    ["a blank cursor passes to the snake-case one", { items: [], nextCursor: " ", next_cursor: "n2" }, "n2"],
    ["no cursor", { items: {}, nextCursor: 3 }, undefined],
  ];
  for (const [name, answer, cursor] of pages) {
    await t.test(name, async () => {
      serve({ [SAVED]: answer });
      assertAnswer(await call(page, "readBookmarks", {}),
        { ok: true, items: [], ...(cursor ? { nextCursor: cursor } : {}), debug: "saved raw=0 normalized=0 status=200" });
    });
  }
  await t.test("every usable entry is kept in order; the rest are counted and dropped", async () => {
    serve({ [SAVED]: raw(JSON.stringify({ items: [{ post: { id: 2, url: "/p/b" } }, null, "x", [], { post: [] },
      { post: { url: "/p/no-id" } }, { comment: { id: 1 } }] }), 203) });
    const r = await call(page, "readBookmarks");
    assertAnswer(r, { ok: true, items: [
      { externalId: "post:2", kind: "post", url: `${SERVICE}/p/b`, title: "Untitled Substack post" },
      { externalId: "note:1", kind: "note", url: `${SERVICE}/p/note/c-1`, title: "Saved Substack Note" },
    ], debug: "saved raw=7 normalized=2 status=203" });
  });
});

// Saved-list entries as the service answers them, and the items they give.
const ISO = "2024-01-02T03:04:05+01:00";
const ISO_MS = Date.parse(ISO);
const post = (fields, entry = {}) => ({ ...entry, post: { id: 1, ...fields } });
const base = (url, title = "Untitled Substack post") => ({ externalId: "post:1", kind: "post", url, title });
const NOTE_TEXT = `${"a".repeat(111)}      ${"b".repeat(13)}`;

const ENTRY_CASES = [
  {
    name: "a post with every field, the first candidate of each rule taken",
    entry: {
      saved_at: 1700000000, created_at: 5,
      user: { name: " Ann Lee ", display_name: "x", handle: "@@AnnL", photo_url: "/img/ann.png", photoUrl: "y" },
      publication: { name: " Ann's ", base_url: "https://ann.example/", subdomain: "ignored", logo_url: "z" },
      post: { id: " p-123 ", post_id: 9, canonical_url: " https://ann.example/p/hello ", url: "x", slug: "hello",
        title: " Hello ", draft_title: "d", body_text: " Body ", description: "x", byline: "x",
        cover_image: "https://cdn.test/c.png", coverImage: "x", post_date: ISO, published_at: 1, created_at: 2 },
    },
    want: { externalId: "post:123", kind: "post", url: "https://ann.example/p/hello", title: "Hello", excerpt: "Body",
      authorName: "Ann Lee", authorHandle: "AnnL", authorAvatarUrl: `${SERVICE}/img/ann.png`, publicationName: "Ann's",
      publicationUrl: "https://ann.example/", imageUrl: "https://cdn.test/c.png", publishedAt: ISO_MS,
      savedAt: 1700000000000 },
  },
  {
    name: "a post's later candidates: the entry's key, draft title, subtitle, camel-case cover, created time",
    entry: { entity_key: "p-77", permalink: "/p/x", post: { title: " ", draft_title: "Draft", subtitle: "Sub",
      body_text: "", coverImage: "//cdn.test/c.png", created_at: "2024-01-02T02:04:05Z" } },
    want: { externalId: "post:77", kind: "post", url: `${SERVICE}/p/x`, title: "Draft", excerpt: "Sub",
      imageUrl: "https://cdn.test/c.png", publishedAt: ISO_MS },
  },
  {
    name: "author and publication from the first byline; the avatar falls back to the publication's logo",
    entry: post({ url: "https://a.test/p/1", byline: "By Line", publishedBylines: [{ handle: "bob",
      publicationUsers: [{ publication: { name: "Bob's", subdomain: "Bob", logo_url: "https://cdn.test/l.png" } }] }] }),
    want: { ...base("https://a.test/p/1"), authorName: "By Line", authorHandle: "bob",
      authorAvatarUrl: "https://cdn.test/l.png", publicationName: "Bob's", publicationUrl: `https://bob.${HOST}/` },
  },
  {
    name: "an unusable link is not replaced by a later one: the slug under the publication's home",
    entry: post({ canonical_url: "javascript:alert(1)", url: "https://a.test/p/1", slug: "my-post",
      publication: { custom_domain: "http://ann.blog" } }),
    want: { ...base("https://ann.blog/p/my-post"), publicationUrl: "https://ann.blog/" },
  },
  {
    name: "without a home the same post is dropped",
    entry: post({ canonical_url: "data:text/plain,x", slug: "my-post" }),
    want: undefined,
  },
  {
    name: "the slug stays one path segment",
    entry: post({ slug: "a/../b?c", publication: { subdomain: "ann" } }),
    want: { ...base(`https://ann.${HOST}/p/a%2F..%2Fb%3Fc`), publicationUrl: `https://ann.${HOST}/` },
  },
  {
    name: "an unusable custom domain gives no home, without trying the subdomain",
    entry: post({ slug: "s", publication: { customDomain: "ann.blog:99999", subdomain: "ann", name: "Ann" } }),
    want: undefined,
  },
  {
    name: "a custom domain already on https",
    entry: post({ url: "/p/1", publication: { custom_domain: " https://ann.blog " } }),
    want: { ...base(`${SERVICE}/p/1`), publicationUrl: "https://ann.blog/" },
  },
  {
    name: "a subdomain that names another host gives no home",
    entry: post({ url: "/p/1", publication: { subdomain: "evil.test/x@" } }),
    want: base(`${SERVICE}/p/1`),
  },
  {
    name: "an id P-1 keeps its capital prefix; a null id passes to the next",
    entry: post({ id: null, post_id: "P-1", url: "/p/1" }),
    want: { ...base(`${SERVICE}/p/1`), externalId: "post:P-1" },
  },
  {
    name: "times: 0 and unparseable texts leave keys out, a negative time stays, large times are milliseconds",
    entry: post({ url: "/p/1", post_date: 0, published_at: -5 }, { saved_at: "not a date", created_at: 10000000000 }),
    want: { ...base(`${SERVICE}/p/1`), savedAt: 10000000000 },
  },
  {
    name: "a negative time is written unchanged",
    entry: post({ url: "/p/1", post_date: "bad", published_at: -5 }, { saved_at: 9999999999 }),
    want: { ...base(`${SERVICE}/p/1`), publishedAt: -5, savedAt: 9999999999000 },
  },
  {
    name: "a post's excerpt is cut to 5,000 units",
    entry: post({ url: "/p/1", truncated_body_text: "y".repeat(5001) }),
    want: { ...base(`${SERVICE}/p/1`), excerpt: "y".repeat(5000) },
  },
  {
    name: "a note with its author: the profile link, a title of the whole short text",
    entry: { saved_at: ISO, user: { name: "Ann", handle: "@ann lee", photoUrl: "https://cdn.test/a.png" },
      comment: { id: "c-55", body: " Short note ", date: 1700000000, image_url: "ftp://x/y" } },
    want: { externalId: "note:55", kind: "note", url: `${SERVICE}/@ann%20lee/note/c-55`, title: "Short note",
      excerpt: "Short note", authorName: "Ann", authorHandle: "ann lee", authorAvatarUrl: "https://cdn.test/a.png",
      publishedAt: 1700000000000, savedAt: ISO_MS },
  },
  {
    name: "a note's long text: the whole excerpt, a title of 117 units without trailing spaces and an ellipsis",
    entry: { note: { comment_id: 8, body_text: NOTE_TEXT, user: { display_name: "Bo" } } },
    want: { externalId: "note:8", kind: "note", url: `${SERVICE}/p/note/c-8`, title: `${"a".repeat(111)}\u2026`,
      excerpt: NOTE_TEXT, authorName: "Bo" },
  },
  {
    name: "a note of exactly 120 units keeps it as its title",
    entry: { note: { id: 8, body: "c".repeat(120) } },
    want: { externalId: "note:8", kind: "note", url: `${SERVICE}/p/note/c-8`, title: "c".repeat(120),
      excerpt: "c".repeat(120) },
  },
  {
    name: "a note without text is titled after its author",
    entry: { entity_key: 3, note: { user_name: "Ann", handle: "Ann" } },
    want: { externalId: "note:3", kind: "note", url: `${SERVICE}/@Ann/note/c-3`, title: "Ann on Substack",
      authorName: "Ann", authorHandle: "Ann" },
  },
  {
    name: "a blank handle given first ends the choice",
    entry: { user: { handle: " " }, comment: { id: 4, handle: "bob", user_handle: "carl" } },
    want: { externalId: "note:4", kind: "note", url: `${SERVICE}/p/note/c-4`, title: "Saved Substack Note" },
  },
  {
    name: "a null handle passes to the next one",
    entry: { user: { handle: null }, comment: { id: 4, handle: null, user_handle: "@carl" } },
    want: { externalId: "note:4", kind: "note", url: `${SERVICE}/@carl/note/c-4`, title: "Saved Substack Note",
      authorHandle: "carl" },
  },
  {
    name: "a note's text from its document: depth first, spaces collapsed, the root's own text not read",
    entry: { comment: { id: 4, body: " ", body_json: { text: "root", content: [
      { type: "paragraph", text: " one ", content: [{ text: "two\n\tthree" }, { content: [{ text: "four" }] }] },
      "skip", { text: 5 }, { text: "five" }] } } },
    want: { externalId: "note:4", kind: "note", url: `${SERVICE}/p/note/c-4`, title: "one two three four five",
      excerpt: "one two three four five" },
  },
  {
    name: "a deeply nested document is read without running out of stack",
    // Written as text: the fixture is too deep for this side's own JSON writer.
    text: `{"comment":{"id":4,"body_json":{"content":[${'{"content":['.repeat(20000)}{"text":"deep"}${"]}".repeat(20000)}]}}}`,
    want: { externalId: "note:4", kind: "note", url: `${SERVICE}/p/note/c-4`, title: "deep", excerpt: "deep" },
  },
  {
    name: "a note's own link, picture from its first attachment, publication by subdomain",
    entry: { publication: { name: "Pub", subdomain: "pub" }, url: "https://x.test/n",
      comment: { id: 4, attachments: [{ image_url: "x", imageUrl: "https://cdn.test/att.png" }, { imageUrl: "z" }],
        photo_url: "/me.png", created_at: ISO } },
    want: { externalId: "note:4", kind: "note", url: "https://x.test/n", title: "Saved Substack Note",
      authorAvatarUrl: `${SERVICE}/me.png`, publicationName: "Pub", publicationUrl: `https://pub.${HOST}/`,
      imageUrl: "https://cdn.test/att.png", publishedAt: ISO_MS },
  },
  {
    name: "a post before a comment in one entry",
    entry: { post: { id: 1, url: "/p/1" }, comment: { id: 2 } },
    want: base(`${SERVICE}/p/1`),
  },
  {
    name: "a comment before a note in one entry; a post that is a list is no post",
    entry: { post: [{ id: 1 }], note: { id: 3 }, comment: { id: 2 } },
    want: { externalId: "note:2", kind: "note", url: `${SERVICE}/p/note/c-2`, title: "Saved Substack Note" },
  },
  {
    name: "a note without an id is dropped",
    entry: { comment: { body: "text", url: "https://x.test/n" } },
    want: undefined,
  },
];

test("saved-list entries become items", async (t) => {
  for (const c of ENTRY_CASES) {
    await t.test(c.name, async () => {
      serve({ [SAVED]: c.text ? raw(`{"items":[${c.text}]}`) : { items: [c.entry] } });
      const r = await call(page, "readBookmarks");
      const items = JSON.parse(r.json).items;
      if (c.want === undefined) assert.deepEqual(items, []);
      else assert.equal(JSON.stringify(items[0]), JSON.stringify(JSON.parse(JSON.stringify(c.want))));
    });
  }
  assert.deepEqual(page.errors, []);
});

test("every request carries the cookies and only its own headers, even across origins", async () => {
  // The page's base points at the API's port: a cross-origin request of the same site,
  // which carries the cookie only in the "include" mode and needs the server's preflight
  // for the JSON content type.
  const api = originOf(apiServer);
  const p = await openPage(`<!doctype html><html><head><base href="${api}/"><title>Substack</title>
    <script>document.cookie = "substack.sid=s3cret; path=/";</script></head><body></body></html>`);
  serve({ [DRAFTS]: { drafts: [] }, [IMAGE]: { url: "https://img.test/1.png" }, [ATTACH]: { id: 5 },
    [FEED]: { id: 1 }, [DRAFT]: { id: 2 }, [DELETE(3)]: {}, [SAVED]: { items: [] } });
  assertAnswer(await call(p, "publish", { text: "hi", media: [{ dataUrl: PNG }] }), { ok: true, id: "1" });
  assertAnswer(await call(p, "scheduleNote", "later", AT), { ok: true, id: "2" });
  assertAnswer(await call(p, "cancelScheduledNote", 3), { ok: true, id: 3 });
  assert.equal(JSON.parse((await call(p, "readBookmarks")).json).ok, true);
  const port = apiServer.address().port;
  const cookie = "substack.sid=s3cret";
  const read = (path) => ({ port, method: "GET", path, type: null, accept: "application/json", cookie, body: null });
  const write = (path, body) => ({ port, method: "POST", path, type: "application/json", accept: "*/*", cookie, body });
  assert.deepEqual(site.requests, [
    read("/api/v1/user/self"),
    write("/api/v1/image", { image: PNG }),
    write("/api/v1/comment/attachment", { type: "image", url: "https://img.test/1.png" }),
    write("/api/v1/comment/feed", first(["hi"], ["5"])),
    read("/api/v1/user/self"),
    read("/api/v1/feed/drafts?limit=20"),
    write("/api/v1/comment/draft", draftBody("later", AT)),
    read("/api/v1/user/self"),
    { port, method: "DELETE", path: "/api/v1/comment/3", type: null, accept: "*/*", cookie, body: null },
    read("/api/v1/reader/saved?filter=all"),
  ]);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("the build's copy of the script is its modules' bundle with the build's settings filled in",
  { skip: !process.env.IVLO_SUBSTACK_BRIDGE_BUILT && "no build copy given" }, () => {
    assert.equal(readFileSync(process.env.IVLO_SUBSTACK_BRIDGE_BUILT, "utf8"), shipped);
  });
