// The publishing service's page script in Debian's Chromium, loaded as the host
// loads it (at document start, before the page's own scripts) into pages of a
// loopback stand-in for the service's site and web API. The private helpers are
// reached through the test build, which also lists them on a test global.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { after, before, test } from "node:test";

import { buildSettings, launchChromium, shippedScript, testScript } from "./substack_kit.mjs";

// The build's settings, as CMake fills them into the script.
const SETTINGS = buildSettings();
const CDN = SETTINGS.IVLO_SUBSTACK_IMAGE_CDN_HOST;
const BUCKET = SETTINGS.IVLO_SUBSTACK_IMAGE_BUCKET;
const shipped = await shippedScript(SETTINGS);
// Pauses are logged and do not wait, and the helpers are listed on window.__ivloSubstackTest.
const testBuild = await testScript(SETTINGS);

const METHODS = ["subscriberImport", "publish", "readProfile", "scheduleArticle", "readPublication", "scheduleNote",
  "cancelScheduledNote", "readStats", "readBookmarks"];

// Every request of the page, in order, beside the pauses the test build logs.
const RECORDER = `window.__ivloLog = [];
{ const pageFetch = window.fetch;
  window.fetch = function (input, init) { window.__ivloLog.push(String(input)); return pageFetch.call(this, input, init); }; }`;

const P1 = "/api/v1/user/profile/self";
const P2 = "/api/v1/user/self";
const P3 = "/api/v1/reader/user";
const P4 = "/api/v1/subscriptions?tvOnly=true";
const P5 = "/api/v1/settings";

// Route answers: a number is that status with the service's refusal body, raw() a
// text body, seq() one answer per request in turn, DROP a connection closed
// without an answer; any other value is a JSON body with status 200.
class Answer {
  constructor(props) { Object.assign(this, props); }
}
const raw = (text, status = 200) => new Answer({ status, text });
const withStatus = (status, body) => new Answer({ status, text: JSON.stringify(body) });
const seq = (...answers) => new Answer({ seq: answers });
const DROP = new Answer({ drop: true });
const REFUSAL = JSON.stringify({ error: "Please sign in" });

const BLANK = "<!doctype html><html><head><title>Substack</title></head><body><p>home</p></body></html>";
const site = { routes: {}, served: {}, requests: [], html: BLANK };

function answerFor(path) {
  const value = Object.hasOwn(site.routes, path) ? site.routes[path] : 401;
  if (value instanceof Answer && value.seq) {
    const n = site.served[path] = (site.served[path] ?? 0) + 1;
    return answerOf(value.seq[Math.min(n, value.seq.length) - 1]);
  }
  return answerOf(value);
}

function answerOf(value) {
  if (typeof value === "number") return { status: value, text: REFUSAL };
  if (value instanceof Answer) return value;
  return { status: 200, text: JSON.stringify(value) };
}

function handle(req, res) {
  const url = new URL(req.url, "http://x");
  const path = url.pathname + url.search;
  // Fresh connections only: a reused one that is dropped would be retried by the browser.
  const headers = { connection: "close" };
  if (req.headers.origin) {
    headers["access-control-allow-origin"] = req.headers.origin;
    headers["access-control-allow-credentials"] = "true";
  }
  if (url.pathname === "/home") {
    res.writeHead(200, { ...headers, "content-type": "text/html; charset=utf-8" });
    res.end(site.html);
    return;
  }
  if (!url.pathname.startsWith("/api/")) {
    res.writeHead(404, headers);
    res.end();
    return;
  }
  site.requests.push({ port: req.socket.localPort, method: req.method, path, accept: req.headers.accept ?? null,
    cookie: req.headers.cookie ?? null });
  const answer = answerFor(path);
  if (answer.drop) {
    req.socket.destroy();
    return;
  }
  res.writeHead(answer.status, { ...headers, "content-type": "application/json" });
  res.end(answer.text);
}

const listen = () => new Promise((resolve) => {
  const server = createServer(handle);
  server.listen(0, "127.0.0.1", () => resolve(server));
});

let browser, context, pageServer, apiServer;
const originOf = (server) => `http://127.0.0.1:${server.address().port}`;

before(async () => {
  // Two ports of one site: the second stands for a same-site, cross-origin API.
  pageServer = await listen();
  apiServer = await listen();
  browser = await launchChromium();
  context = await browser.newContext();
  // Nothing leaves this machine (the avatar fixtures name outside image hosts).
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
});

after(async () => {
  await browser?.close();
  pageServer?.close();
  apiServer?.close();
});

function serve({ routes = {}, html = BLANK } = {}) {
  site.routes = routes;
  site.served = {};
  site.requests = [];
  site.html = html;
}

async function openPage(scripts, html = BLANK, inContext = context) {
  serve({ html });
  const page = await inContext.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  for (const content of scripts) await page.addInitScript({ content });
  await page.goto(`${originOf(pageServer)}/home`);
  return page;
}

// Calls one helper of the test copy; the value comes back as the host's JSON writer
// would write it (undefined keys left out, key order kept).
async function call(page, name, ...args) {
  await page.evaluate(() => { window.__ivloLog.length = 0; });
  return page.evaluate(async ({ name, args }) => {
    try {
      const value = await window.__ivloSubstackTest[name](...args);
      return { json: value === undefined ? "undefined" : JSON.stringify(value), log: window.__ivloLog.slice() };
    } catch (e) {
      return { threw: String(e), log: window.__ivloLog.slice() };
    }
  }, { name, args });
}

const json = (v) => (v === undefined ? "undefined" : JSON.stringify(v));
const requested = () => site.requests.map((r) => r.path);

test("loading the script leaves only the bridge object, before the page's own scripts, and sends nothing", async () => {
  const html = `<!doctype html><html><head><title>Substack</title><script>
    window.__seen = { bridge: Object.keys(window.__ivloSubstack || {}), body: document.body === null };
  </script></head><body><p>home</p></body></html>`;
  const bare = await openPage([], html);
  const loaded = await openPage([shipped], html);
  const look = (page) => page.evaluate(() => ({
    globals: Object.getOwnPropertyNames(window), dom: document.documentElement.outerHTML, seen: window.__seen,
    title: document.title,
  }));
  const a = await look(bare);
  const b = await look(loaded);
  assert.deepEqual(b.globals.filter((g) => !a.globals.includes(g)), ["__ivloSubstack"]);
  assert.equal(b.dom, a.dom);
  assert.equal(b.title, "Substack");
  assert.deepEqual(b.seen, { bridge: METHODS, body: true });
  assert.deepEqual(site.requests, []);
  assert.deepEqual(loaded.errors, []);
  await bare.close();
  await loaded.close();
});

test("the build's copy of the script is its modules' bundle with only the build's settings filled in",
  { skip: !process.env.IVLO_SUBSTACK_BRIDGE_BUILT && "no build copy given" }, () => {
    assert.equal(readFileSync(process.env.IVLO_SUBSTACK_BRIDGE_BUILT, "utf8"), shipped);
  });

test("normalizeHandle", async (t) => {
  const page = await openPage([RECORDER, testBuild]);
  const cases = [
    ["at-signs then a trailing blank", "@@Ann ", "ann"],
    ["a blank before the at-sign keeps it", " @Ann", "@ann"],
    ["tabs and line breaks trimmed", "\tANN\n", "ann"],
    ["an inner at-sign stays", "@ann@x", "ann@x"],
    ["only at-signs", "@@", ""],
  ];
  for (const [name, input, want] of cases) {
    await t.test(name, async () => assert.equal((await call(page, "normalizeHandle", input)).json, json(want)));
  }
  for (const input of [5, null, undefined, ["ann"], { handle: "ann" }]) {
    await t.test(`throws on ${json(input)}`, async () => {
      assert.match((await call(page, "normalizeHandle", input)).threw ?? "", /TypeError/);
    });
  }
  await page.close();
});

test("isOtherAccount", async (t) => {
  const page = await openPage([RECORDER, testBuild]);
  const cases = [
    ["a number id never matches a text id", { userId: 12 }, { userId: "12" }, true],
    ["handles compare in their normal form", { handle: "@Ann" }, { handle: "ann" }, false],
    ["an id on one side and a handle on the other", { userId: "12" }, { handle: "ann" }, false],
    ["ids decide before handles", { userId: "7", handle: "ann" }, { userId: "7", handle: "bob" }, false],
    ["different ids, same handle", { userId: "7", handle: "ann" }, { userId: "8", handle: "ann" }, true],
    ["a zero id is no id", { userId: 0, handle: "ann" }, { userId: "0", handle: "ANN" }, false],
    ["different handles", { handle: "ann" }, { handle: "bob" }, true],
    ["no expected account", null, { userId: "1" }, false],
    ["no account read", { userId: "1" }, null, false],
  ];
  for (const [name, expected, account, want] of cases) {
    await t.test(name, async () => assert.equal((await call(page, "isOtherAccount", expected, account)).json, json(want)));
  }
  await t.test("a handle that is not a text throws", async () => {
    assert.match((await call(page, "isOtherAccount", { handle: 5 }, { handle: "ann" })).threw ?? "", /TypeError/);
  });
  await page.close();
});

test("isAuthFailureText", async (t) => {
  const page = await openPage([RECORDER, testBuild]);
  const cases = [
    ["401 between a blank and a colon", "request failed 401: Unauthorized", true],
    ["403 alone", "403", true],
    ["the words in capitals", "PLEASE SIGN IN to continue", true],
    ["4010 is no status", "error 4010", false],
    ["403 between letters", "x403y", false],
    ["401 after an underscore", "error_401", false],
    ["another status", "HTTP 500", false],
    ["empty", "", false],
    ["absent", undefined, false],
    ["null", null, false],
  ];
  for (const [name, text, want] of cases) {
    await t.test(name, async () => assert.equal((await call(page, "isAuthFailureText", text)).json, json(want)));
  }
  await page.close();
});

test("profileFields", async (t) => {
  const page = await openPage([RECORDER, testBuild]);
  const cases = [
    ["user: every field trimmed, the id as text", { user: { id: 7, handle: " ann ", name: " Ann Lee ", photo_url: " u " } },
      { userId: "7", handle: "ann", name: "Ann Lee", avatarUrl: "u" }],
    ["profile: display name and camel-case photo", { profile: { id: " 12 ", display_name: "Ann", photoUrl: "p" } },
      { userId: "12", name: "Ann", avatarUrl: "p" }],
    ["blank and wrongly typed values are skipped",
      { subscriber: { id: true, handle: 5, name: "  ", display_name: "D", photo_url: "  ", profile_photo_url: "q" } },
      { name: "D", avatarUrl: "q" }],
    ["a null user falls through to profile", { user: null, profile: { handle: "h" } }, { handle: "h" }],
    ["subscription before the body itself", { subscription: { handle: "s" }, id: 1 }, { handle: "s" }],
    ["user before profile", { user: { handle: "u" }, profile: { handle: "p" } }, { handle: "u" }],
    ["the body itself", { id: 3, handle: "b" }, { userId: "3", handle: "b" }],
    ["an array's first element", [{ id: 3 }], { userId: "3" }],
    ["an empty array", [], {}],
    ["an array of null", [null], {}],
    ["a user that is a text", { user: "x", handle: "ignored" }, {}],
    ["a blank id", { id: "   " }, {}],
    ["null", null, {}],
    ["a text", "ann", {}],
    ["a number", 5, {}],
  ];
  for (const [name, body, want] of cases) {
    await t.test(name, async () => assert.equal((await call(page, "profileFields", body)).json, json(want)));
  }
  await page.close();
});

test("probeSession", async (t) => {
  const page = await openPage([RECORDER, testBuild]);
  const cases = [
    ["403 then a dropped connection: signed out", { [P2]: 403, [P3]: DROP }, "signed-out", [P2, P3]],
    ["500 from both: unknown", { [P2]: 500, [P3]: 500 }, "unknown", [P2, P3]],
    ["401 then a user with an id: live", { [P2]: 401, [P3]: { user: { id: 5 } } }, "live", [P2, P3]],
    ["an id of 0 answers at once", { [P2]: { id: 0 } }, "live", [P2]],
    ["an array's first element with a handle", { [P2]: [{ handle: "ann" }] }, "live", [P2]],
    ["a null user: the body itself", { [P2]: { user: null, id: "3" } }, "live", [P2]],
    ["a body that is not JSON, then 404", { [P2]: raw("<html></html>"), [P3]: 404 }, "unknown", [P2, P3]],
    ["a handle that is not a text, then 403", { [P2]: { user: { handle: 5, name: "x" } }, [P3]: 403 }, "signed-out",
      [P2, P3]],
    ["a null body, then an empty handle text", { [P2]: null, [P3]: { handle: "" } }, "live", [P2, P3]],
  ];
  for (const [name, routes, want, paths] of cases) {
    await t.test(name, async () => {
      serve({ routes });
      assert.equal((await call(page, "probeSession")).json, json(want));
      assert.deepEqual(requested(), paths);
    });
  }
  await page.close();
});

test("readAccount", async (t) => {
  const page = await openPage([RECORDER, testBuild]);
  const cases = [
    ["the profile path after a refusal", { [P2]: 401, [P1]: { profile: { id: 12, handle: " Ann " } } },
      { userId: "12", handle: "Ann" }, [P2, P1]],
    ["blank handles and failures go on to the reader path",
      { [P2]: { user: { id: null, handle: "  " } }, [P1]: 500, [P3]: [{ id: "9" }] }, { userId: "9" }, [P2, P1, P3]],
    ["an empty id and a text user go on", { [P2]: { id: "" }, [P1]: { user: "text" }, [P3]: { handle: "bob", id: 4 } },
      { userId: "4", handle: "bob" }, [P2, P1, P3]],
    ["a dropped connection goes on", { [P2]: DROP, [P1]: { handle: "ann" } }, { handle: "ann" }, [P2, P1]],
    ["no account anywhere", {}, null, [P2, P1, P3]],
  ];
  for (const [name, routes, want, paths] of cases) {
    await t.test(name, async () => {
      serve({ routes });
      assert.equal((await call(page, "readAccount")).json, json(want));
      assert.deepEqual(requested(), paths);
    });
  }
  await page.close();
});

test("checkExpectedAccount", async (t) => {
  const page = await openPage([RECORDER, testBuild]);
  const wrong = (signedIn, expected) => ({ ok: false, error: `wrong Substack account: this browser is signed in as ${
    signedIn}, but this post belongs to ${expected}. Sign in to ${expected} on Substack, then retry from Ivlo.` });
  const cases = [
    ["no expected account: no request", {}, undefined, { ok: true }, []],
    ["an expected account with nothing to compare: no request", {}, { userId: 0, handle: "" }, { ok: true }, []],
    ["signed in by id only while the post names a handle", { [P2]: { id: 7 } }, { userId: "12", handle: "Ann" },
      wrong("id 7", "@ann"), [P2]],
    ["the same handle in another form", { [P2]: { user: { id: 7, handle: "ANN" } } }, { handle: "@Ann" }, { ok: true },
      [P2]],
    ["no account can be read: go ahead", {}, { handle: "ann" }, { ok: true }, [P2, P1, P3]],
    ["ids only", { [P2]: { id: 13 } }, { userId: "12" }, wrong("id 13", "id 12"), [P2]],
    ["the signed-in handle in its normal form", { [P2]: { id: 7, handle: " @Bob " } }, { handle: "ann" },
      wrong("@bob", "@ann"), [P2]],
  ];
  for (const [name, routes, expected, want, paths] of cases) {
    await t.test(name, async () => {
      serve({ routes });
      assert.equal((await call(page, "checkExpectedAccount", expected)).json, json(want));
      assert.deepEqual(requested(), paths);
    });
  }
  await t.test("an expected handle that is not a text rejects", async () => {
    serve({ routes: { [P2]: { handle: "ann" } } });
    assert.match((await call(page, "checkExpectedAccount", { handle: 5 })).threw ?? "", /TypeError/);
  });
  await page.close();
});

test("waitForSession", async (t) => {
  const page = await openPage([RECORDER, testBuild]);
  const probe = [P2, P3];
  const cases = [
    ["signed out three times: three probes, two pauses", { [P2]: 401, [P3]: 401 },
      [...probe, "pause 1000", ...probe, "pause 1000", ...probe]],
    ["unknown at once: one probe", { [P2]: 500, [P3]: 500 }, probe],
    ["live at once: one request", { [P2]: { id: 1 } }, [P2]],
    ["signed out, then live", { [P2]: seq(401, { id: 1 }), [P3]: 401 }, [...probe, "pause 1000", P2]],
  ];
  for (const [name, routes, log] of cases) {
    await t.test(name, async () => {
      serve({ routes });
      const r = await call(page, "waitForSession");
      assert.equal(r.json, "undefined");
      assert.deepEqual(r.log, log);
    });
  }
  await page.close();
});

// readProfile: the answer as the host's wrapper writes it, and the paths read.
const ALL = [P1, P2, P3, P4, P5];
const refusedAll = `${P1}:401 | ${P2}:401 | ${P3}:401 | ${P4}:401`;
const settingsOnly = { [P5]: { theme: "dark" } };
const settingsTrail = `${refusedAll} | ${P5}:200 keys=theme hit=false`;
const script = (text, type = "application/json") => `<script type="${type}">${text}</script>`;
const doc = (body) => `<!doctype html><html><head><title>Substack</title></head><body>${body}</body></html>`;
const CDN_LOOKALIKE = CDN.replaceAll(".", "x");

const READ_PROFILE_CASES = [
  {
    name: "every path refuses: the page is not scanned",
    routes: {},
    want: { ok: false, debug: `${refusedAll} | ${P5}:401 | no-auth:skip-page-scan` },
    paths: ALL,
  },
  {
    name: "a signed-in profile with a handle ends the reads",
    routes: { [P1]: { id: 7, handle: "ann", name: "Ann Lee", photo_url: "https://x.test/ann.png" } },
    want: { ok: true, userId: "7", handle: "ann", name: "Ann Lee", avatarUrl: "https://x.test/ann.png", via: P1,
      debug: `${P1}:200 keys=id,handle,name,photo_url hit=true` },
    paths: [P1],
  },
  {
    name: "a name first, a handle later: the first profile stays and every path is read",
    routes: { [P1]: { user: { name: "Ann Lee" } }, [P2]: { handle: "ann" } },
    want: { ok: true, name: "Ann Lee", via: P1,
      debug: `${P1}:200 keys=user hit=false | ${P2}:200 keys=handle hit=true | ${P3}:401 | ${P4}:401 | ${P5}:401` },
    paths: ALL,
  },
  {
    name: "a profile only from the subscriptions list, no signed-in path: dropped",
    routes: { [P4]: { subscriber: { handle: "ann" } } },
    want: { ok: false,
      debug: `${P1}:401 | ${P2}:401 | ${P3}:401 | ${P4}:200 keys=subscriber hit=true | ${P5}:401 | no-auth:skip-page-scan` },
    paths: ALL,
  },
  {
    name: "a profile from the subscriptions list, once the settings prove the session",
    routes: { [P4]: { subscriber: { handle: "ann", photo_url: "p" } }, [P5]: {} },
    want: { ok: true, handle: "ann", avatarUrl: "p", via: P4,
      debug: `${P1}:401 | ${P2}:401 | ${P3}:401 | ${P4}:200 keys=subscriber hit=true | ${P5}:200 keys= hit=false` },
    paths: ALL,
  },
  {
    name: "bodies described: six keys, array, null, number, text; any 2xx written as 200",
    routes: { [P1]: withStatus(201, { a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7 }), [P2]: [{ id: 1 }], [P3]: null,
      [P4]: raw("5"), [P5]: "x" },
    want: { ok: false, debug: `${P1}:200 keys=a,b,c,d,e,f hit=false | ${P2}:200 keys=array hit=false | ` +
      `${P3}:200 keys=object hit=false | ${P4}:200 keys=number hit=false | ${P5}:200 keys=string hit=false | ` +
      "inline:none | dom:none" },
    paths: ALL,
  },
  {
    name: "a signed-in path whose body is not JSON still proves the session; a dropped connection is an err",
    routes: { [P1]: raw("<html></html>"), [P2]: DROP },
    want: { ok: false, debug: `${P1}:err | ${P2}:err | ${P3}:401 | ${P4}:401 | ${P5}:401 | inline:none | dom:none` },
    paths: ALL,
  },
  {
    name: "the page's own fetch is used, and one that throws makes err entries, not a rejection",
    routes: { [P1]: { handle: "ann" } },
    html: doc(script('window.fetch = () => { throw new TypeError("blocked"); };', "text/javascript")),
    want: { ok: false, debug: `${P1}:err | ${P2}:err | ${P3}:err | ${P4}:err | ${P5}:err | no-auth:skip-page-scan` },
    paths: [],
  },
  {
    name: "settings only: the page's inline data, before any avatar on the page",
    routes: settingsOnly,
    html: doc(script(String.raw`{"user":{"id":7,"name":"Ann Lee","handle":"@ann","photo_url":"https:\/\/x.test\/ann.png"}}`) +
      `<img alt="Bob's avatar" src="https://${CDN}/w_48/bob.png">`),
    want: { ok: true, handle: "ann", name: "Ann Lee", avatarUrl: "https://x.test/ann.png", via: "inline",
      debug: `${settingsTrail} | inline:hit` },
  },
  {
    name: "inline data inside a JSON.parse literal is decoded first",
    routes: settingsOnly,
    html: doc(script(String.raw`window._preloads = JSON.parse( "{\"user\":{\"handle\":\"ann\",\"name\":\"Ann Lee\",` +
      String.raw`\"photo_url\":\"https:\\/\\/x.test\\/ann.png\"}}" );`, "text/javascript")),
    want: { ok: true, handle: "ann", name: "Ann Lee", avatarUrl: "https://x.test/ann.png", via: "inline",
      debug: `${settingsTrail} | inline:hit` },
  },
  {
    name: "a literal that is no JSON string: its escaped quotes are read as quotes",
    routes: settingsOnly,
    html: doc(script(String.raw`window._preloads = JSON.parse("{\"handle\":\"ann\",\"photo_url\":\"\",\"note\":\"it\'s\"}");`,
      "text/javascript")),
    want: { ok: true, handle: "ann", via: "inline", debug: `${settingsTrail} | inline:hit` },
  },
  {
    name: "the photo before the handle",
    routes: settingsOnly,
    html: doc(script('{"photo_url":"https://x.test/a.png","bio":"x","handle":"ann"}')),
    want: { ok: true, handle: "ann", avatarUrl: "https://x.test/a.png", via: "inline",
      debug: `${settingsTrail} | inline:hit` },
  },
  {
    name: "the first script with a pair wins; scripts without both words are passed over",
    routes: settingsOnly,
    html: doc(script('{"handle":"zed"}') + script(`{"handle":"bob","bio":"${"x".repeat(291)}","photo_url":"p"}`) +
      script(`{"name":"Carol","handle":"carol","bio":"${"x".repeat(290)}","photo_url":""}`) +
      script('{"handle":"dan","photo_url":"d"}')),
    want: { ok: true, handle: "carol", name: "Carol", via: "inline", debug: `${settingsTrail} | inline:hit` },
  },
  {
    name: "both words but no pair: a brace between, or more than 300 characters",
    routes: settingsOnly,
    html: doc(script('{"handle":"ann","links":{"x":1},"photo_url":"p"}') +
      script(`{"handle":"bob","bio":"${"x".repeat(291)}","photo_url":"p"}`)),
    want: { ok: false, debug: `${settingsTrail} | inline:no-match | dom:none` },
  },
  {
    name: "an avatar inside a profile link: handle, name and a 256-pixel address",
    routes: settingsOnly,
    html: doc(`<a href="https://substack.com/@ann?utm_source=menu"><img alt="Ann Lee's avatar" ` +
      `src="https://${CDN}/image/fetch/w_48,h_48,c_fill/ann.png"></a>`),
    want: { ok: true, handle: "ann", name: "Ann Lee", avatarUrl: `https://${CDN}/image/fetch/w_256,h_256,c_fill/ann.png`,
      via: "dom", debug: `${settingsTrail} | inline:none | dom:avatar handle=true` },
  },
  {
    name: "an avatar without a link: no handle",
    routes: settingsOnly,
    html: doc(`<div><img alt="Ann Lee\u2019s Avatar" src="https://${CDN}/image/fetch/h_48,w_48/ann.png"></div>`),
    want: { ok: true, name: "Ann Lee", avatarUrl: `https://${CDN}/image/fetch/h_256,w_256/ann.png`, via: "dom",
      debug: `${settingsTrail} | inline:none | dom:avatar handle=false` },
  },
  {
    name: "a header image from the storage bucket, its address resolved; a w_ inside a word stays",
    routes: settingsOnly,
    html: doc(`<header><a href="/@bob/posts"><img src="/img/${BUCKET}/draw_3,w_96/b.png"></a></header>`),
    want: { ok: true, handle: "bob", avatarUrl: `{origin}/img/${BUCKET}/draw_3,w_256/b.png`, via: "dom",
      debug: `${settingsTrail} | inline:none | dom:avatar handle=true` },
  },
  {
    name: "the first image in document order that matches; the host is matched as plain text",
    routes: settingsOnly,
    html: doc(`<img alt="logo" src="https://${CDN_LOOKALIKE}/w_48/l.png"><img src="https://${CDN}/w_48/n.png">` +
      `<img alt="" src="/img/${BUCKET}/x.png"><a href="/about"><img alt="Carol AVATAR" src="/c.png"></a>` +
      `<img alt="Dan's avatar" src="https://${CDN}/d.png">`),
    want: { ok: true, name: "Carol", avatarUrl: "{origin}/c.png", via: "dom",
      debug: `${settingsTrail} | inline:none | dom:avatar handle=false` },
  },
  {
    name: "an alternative text of only the word gives no name",
    routes: settingsOnly,
    html: doc('<img alt="avatar" src="/a.png">'),
    want: { ok: true, avatarUrl: "{origin}/a.png", via: "dom",
      debug: `${settingsTrail} | inline:none | dom:avatar handle=false` },
  },
  {
    name: "no image matches",
    routes: settingsOnly,
    html: doc(`<img alt="logo" src="https://${CDN_LOOKALIKE}/l.png"><img src="https://${CDN}/n.png">` +
      `<img alt="" src="/img/${BUCKET}/x.png">`),
    want: { ok: false, debug: `${settingsTrail} | inline:none | dom:none` },
  },
];

test("readProfile", async (t) => {
  for (const c of READ_PROFILE_CASES) {
    await t.test(c.name, async () => {
      const p = await openPage([RECORDER, shipped], c.html);
      site.routes = c.routes;
      const text = await p.evaluate(async () => JSON.stringify(await window.__ivloSubstack.readProfile()));
      const want = JSON.stringify(c.want).replaceAll("{origin}", originOf(pageServer));
      assert.equal(text, want);
      if (c.paths) assert.deepEqual(requested(), c.paths);
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }
});

test("every read is a GET with the cookies included and JSON asked for, even across origins", async () => {
  // The page's base points at the API's port: relative paths go there, a cross-origin
  // request of the same site, which carries the cookie only in the "include" mode, and
  // any header beyond accept would need a preflight. Playwright answers preflights itself
  // while it routes requests, so this page runs in a context that routes nothing.
  const api = originOf(apiServer);
  const plain = await browser.newContext();
  const p = await openPage([shipped], `<!doctype html><html><head><base href="${api}/"><title>Substack</title>
    <script>document.cookie = "substack.sid=s3cret; path=/";</script></head><body></body></html>`, plain);
  site.routes = { [P1]: { id: 7, handle: "ann" } };
  const text = await p.evaluate(async () => JSON.stringify(await window.__ivloSubstack.readProfile()));
  assert.equal(JSON.parse(text).handle, "ann");
  assert.deepEqual(site.requests, [{ port: apiServer.address().port, method: "GET", path: P1,
    accept: "application/json", cookie: "substack.sid=s3cret" }]);
  await plain.close();
});
