// The services' fakes as the end-to-end tests lean on them: tunnels only to
// the fake hosts, the session cookie and the reads it opens, the control
// interface, the publishing service's writing and reading paths. Run with: node --test service_fakes_test.mjs (CMAKE names cmake).
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import tls from "node:tls";
import { after, before, beforeEach, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
let fakes;
let port;
let ca;
let pki;

before(async () => {
  pki = fs.mkdtempSync(path.join(os.tmpdir(), "service-fakes-test-"));
  execFileSync(process.env.CMAKE ?? "cmake", [`-DDIR=${pki}`, "-P", path.join(here, "service_pki.cmake")]);
  ca = fs.readFileSync(path.join(pki, "ca.pem"));
  fakes = spawn(process.execPath, [path.join(here, "service_fakes.mjs"), "--port", "0", "--pki", pki], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  port = await new Promise((resolve, reject) => {
    let out = "";
    fakes.stdout.on("data", (d) => {
      out += d;
      const m = /^listening (\d+)\n/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    fakes.on("exit", (code) => reject(new Error(`the fakes ended (${code})`)));
  });
});

after(() => {
  fakes?.kill();
  fs.rmSync(pki, { recursive: true, force: true });
});

beforeEach(() => control("POST", "/__fake/reset"));

function collect(res) {
  return new Promise((resolve, reject) => {
    let body = "";
    res.setEncoding("utf8");
    res.on("data", (d) => (body += d));
    res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body }));
    res.on("error", reject);
  });
}

async function control(method, p, value) {
  const r = await new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: p }, (res) => collect(res).then(resolve, reject));
    req.on("error", reject);
    req.end(value === undefined ? undefined : JSON.stringify(value));
  });
  return { ...r, json: r.body ? JSON.parse(r.body) : null };
}

// A CONNECT through the proxy; the proxy's own answer when it refuses.
function tunnel(host) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method: "CONNECT", path: `${host}:443` });
    req.on("connect", (res, socket) => resolve({ status: res.statusCode, socket }));
    req.on("response", (res) => resolve({ status: res.statusCode }));
    req.on("error", reject);
    req.end();
  });
}

// One https request to a fake host through the proxy, trusting only the test authority.
async function fetchVia(url, { method = "GET", headers = {}, body } = {}) {
  const u = new URL(url);
  const t = await tunnel(u.hostname);
  assert.equal(t.status, 200, `tunnel to ${u.hostname}`);
  return new Promise((resolve, reject) => {
    const req = https.request(
      {
        method,
        host: u.hostname,
        port: 443,
        path: u.pathname + u.search,
        headers,
        createConnection: () => tls.connect({ socket: t.socket, servername: u.hostname, ca }),
      },
      (res) => collect(res).then(resolve, reject),
    );
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

async function signIn() {
  const r = await fetchVia("https://substack.com/sign-in?as=ann");
  return r.headers["set-cookie"][0].split(";")[0];
}

const DEFAULT_ACCOUNT = {
  id: 7,
  handle: "ann",
  name: "Ann Lee",
  photo_url: "https://substackcdn.com/image/fetch/w_48,h_48/ann.png",
};

describe("tunnels", () => {
  test("only the fake hosts are reached", async () => {
    const cases = [
      ["substack.com", 200],
      ["pub.substack.com", 200],
      ["www.instagram.com", 200],
      ["instagram.com", 200],
      ["x.com", 200],
      ["example.com", 502],
      ["substack.com.example.com", 502],
      ["notsubstack.com", 502],
    ];
    for (const [host, status] of cases) {
      const t = await tunnel(host);
      t.socket?.destroy();
      assert.equal(t.status, status, host);
    }
  });

  test("plain proxying to the outside is refused", async () => {
    const r = await new Promise((resolve, reject) => {
      const req = http.request({ host: "127.0.0.1", port, path: "http://example.com/" }, (res) =>
        collect(res).then(resolve, reject),
      );
      req.on("error", reject);
      req.end();
    });
    assert.equal(r.status, 502);
  });

  test("each service's start page", async () => {
    const cases = [
      ["https://substack.com/home", "Substack"],
      ["https://substack.com/", "Substack"],
      ["https://pub.substack.com/home", "Substack"],
      ["https://www.instagram.com/", "Instagram"],
      ["https://instagram.com/", "Instagram"],
      ["https://x.com/compose/articles", "X Articles"],
      ["https://substack.com/home/", "Substack"],
      ["https://ann.substack.com/publish/home/", "Substack"],
      ["https://ann.substack.com/publish/post/12/", "Substack"],
      ["https://ann.substack.com/p/hello", "Substack"],
    ];
    for (const [url, title] of cases) {
      const r = await fetchVia(url);
      assert.equal(r.status, 200, url);
      assert.match(r.headers["content-type"], /^text\/html/, url);
      assert.ok(r.body.includes(`<title>${title}</title>`), url);
    }
  });
});

describe("session", () => {
  const reads = [
    ["/api/v1/user/profile/self", DEFAULT_ACCOUNT],
    ["/api/v1/user/self", DEFAULT_ACCOUNT],
    ["/api/v1/reader/user", { user: DEFAULT_ACCOUNT }],
    ["/api/v1/subscriptions?tvOnly=true", []],
    ["/api/v1/settings", {}],
  ];

  test("signing in sets the persistent session cookie and goes home", async () => {
    const r = await fetchVia("https://substack.com/sign-in?as=ann");
    assert.equal(r.status, 302);
    assert.equal(r.headers.location, "/home");
    const [cookie] = r.headers["set-cookie"];
    assert.match(cookie, /^substack\.sid=[0-9a-f]+; /);
    const attrs = cookie.split("; ").slice(1);
    assert.deepEqual(attrs.sort(), ["Domain=substack.com", "HttpOnly", "Max-Age=31536000", "Path=/", "SameSite=Lax", "Secure"]);
  });

  test("the profile reads answer the account with the cookie and 401 without", async () => {
    const cookie = await signIn();
    for (const [p, body] of reads) {
      const out = await fetchVia(`https://substack.com${p}`);
      assert.equal(out.status, 401, p);
      assert.deepEqual(JSON.parse(out.body), { error: "Please sign in" }, p);
      const inside = await fetchVia(`https://pub.substack.com${p}`, { headers: { Cookie: cookie } });
      assert.equal(inside.status, 200, p);
      assert.deepEqual(JSON.parse(inside.body), body, p);
    }
  });

  test("the account can be replaced and a reset forgets the session", async () => {
    const cookie = await signIn();
    const bob = { id: 9, handle: "bob", name: "Bob", photo_url: "https://substackcdn.com/b.png" };
    assert.equal((await control("POST", "/__fake/account", bob)).status, 200);
    const r = await fetchVia("https://substack.com/api/v1/user/self", { headers: { Cookie: cookie } });
    assert.deepEqual(JSON.parse(r.body), bob);
    await control("POST", "/__fake/reset");
    const gone = await fetchVia("https://substack.com/api/v1/user/self", { headers: { Cookie: cookie } });
    assert.equal(gone.status, 401);
  });

  test("the request log says which requests carried a live session", async () => {
    const cookie = await signIn();
    await fetchVia("https://substack.com/home", { headers: { Cookie: cookie } });
    await fetchVia("https://x.com/compose/articles", { method: "POST" });
    await fetchVia("https://substack.com/home", { headers: { Cookie: "substack.sid=unknown" } });
    assert.deepEqual((await control("GET", "/__fake/requests")).json, [
      { host: "substack.com", method: "GET", path: "/sign-in?as=ann", session: false },
      { host: "substack.com", method: "GET", path: "/home", session: true },
      { host: "x.com", method: "POST", path: "/compose/articles", session: false },
      { host: "substack.com", method: "GET", path: "/home", session: false },
    ]);
    await control("POST", "/__fake/reset");
    assert.deepEqual((await control("GET", "/__fake/requests")).json, []);
  });

  test("CORS with credentials only for https origins under substack.com", async () => {
    const cases = [
      ["https://substack.com", true],
      ["https://pub.substack.com", true],
      ["http://substack.com", false],
      ["https://notsubstack.com", false],
      ["https://substack.com.example.com", false],
    ];
    for (const [origin, allowed] of cases) {
      const r = await fetchVia("https://substack.com/api/v1/settings", { headers: { Origin: origin } });
      assert.equal(r.headers["access-control-allow-origin"], allowed ? origin : undefined, origin);
      assert.equal(r.headers["access-control-allow-credentials"], allowed ? "true" : undefined, origin);
    }
    const pre = await fetchVia("https://substack.com/api/v1/drafts", {
      method: "OPTIONS",
      headers: {
        Origin: "https://pub.substack.com",
        "Access-Control-Request-Method": "PUT",
        "Access-Control-Request-Headers": "content-type,x-thing",
      },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers["access-control-allow-origin"], "https://pub.substack.com");
    assert.match(pre.headers["access-control-allow-methods"], /\bPUT\b/);
    assert.equal(pre.headers["access-control-allow-headers"], "content-type,x-thing");
  });
});

describe("routes", () => {
  test("an override answers one path of one host, with or without its query", async () => {
    await control("POST", "/__fake/route", { host: "substack.com", path: "/api/v1/posts", status: 201, body: { a: 1 } });
    await control("POST", "/__fake/route", {
      host: "substack.com",
      path: "/api/v1/posts?page=2",
      bodyText: "second",
      headers: { "Content-Type": "text/plain", "X-Fake": "yes" },
    });
    const cases = [
      ["https://substack.com/api/v1/posts", 201, "application/json", '{"a":1}'],
      ["https://substack.com/api/v1/posts?page=1", 201, "application/json", '{"a":1}'],
      ["https://substack.com/api/v1/posts?page=2", 200, "text/plain", "second"],
      ["https://pub.substack.com/api/v1/posts", 404, "text/plain", "not found"],
    ];
    for (const [url, status, type, body] of cases) {
      const r = await fetchVia(url);
      assert.equal(r.status, status, url);
      assert.equal(r.headers["content-type"], type, url);
      assert.equal(r.body, body, url);
    }
  });

  test("an override replaces a built-in answer and may come late", async () => {
    await control("POST", "/__fake/route", { host: "x.com", path: "/compose/articles", delayMs: 50, bodyText: "<title>Late</title>" });
    const r = await fetchVia("https://x.com/compose/articles");
    assert.equal(r.body, "<title>Late</title>");
  });

  test("a held path never answers; a reset lets its connection go", async () => {
    await control("POST", "/__fake/route", { host: "substack.com", path: "/held", hold: true });
    const pending = fetchVia("https://substack.com/held").then(
      () => "answered",
      () => "dropped",
    );
    // The request is logged once it is being held.
    for (let i = 0; i < 200; i++) {
      const log = (await control("GET", "/__fake/requests")).json;
      if (log.some((e) => e.path === "/held")) break;
      await new Promise((ok) => setTimeout(ok, 10));
    }
    await control("POST", "/__fake/reset");
    assert.equal(await pending, "dropped");
  });

  test("a dropped path closes its connection unanswered, and is logged", async () => {
    await control("POST", "/__fake/route", { host: "ann.substack.com", path: "/api/v1/reader/user", drop: true });
    const got = await fetchVia("https://ann.substack.com/api/v1/reader/user").then(
      (r) => `answered ${r.status}`,
      () => "dropped",
    );
    assert.equal(got, "dropped");
    const log = (await control("GET", "/__fake/requests")).json;
    assert.deepEqual(log.map((e) => `${e.host} ${e.path}`), ["ann.substack.com /api/v1/reader/user"]);
  });

  test("bad control requests are refused with their reason", async () => {
    const cases = [
      ["POST", "/__fake/route", { path: "/x" }, 400],
      ["POST", "/__fake/route", { host: "x.com", path: "x" }, 400],
      ["POST", "/__fake/account", [1], 400],
      ["GET", "/__fake/nothing", undefined, 404],
    ];
    for (const [method, p, body, status] of cases) {
      const r = await control(method, p, body);
      assert.equal(r.status, status, `${method} ${p}`);
      assert.equal(typeof r.json.error, "string");
    }
  });
});

describe("publishing", () => {
  const ANN = "https://ann.substack.com";
  const account = {
    ...DEFAULT_ACCOUNT,
    publicationUsers: [{ is_primary: true, publication: { id: 55, subdomain: "ann", name: "Ann's Notes", custom_domain: null } }],
  };
  // A PNG header of 3 by 2 pixels is all the service reads of an image.
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]),
    Buffer.from("IHDR"),
    Buffer.from([0, 0, 0, 3, 0, 0, 0, 2, 8, 6, 0, 0, 0]),
  ]);
  const dataUrl = `data:image/png;base64,${png.toString("base64")}`;
  const future = new Date(Date.now() + 86400000).toISOString();
  const past = "2020-01-01T00:00:00.000Z";
  let cookie;

  beforeEach(async () => {
    await control("POST", "/__fake/account", account);
    cookie = await signIn();
  });

  // One JSON exchange with the signed-in session: [status, parsed body].
  async function call(method, url, body) {
    const r = await fetchVia(url, { method, headers: { Cookie: cookie, "content-type": "application/json" }, body });
    return [r.status, /json/.test(r.headers["content-type"] ?? "") ? JSON.parse(r.body) : r.body];
  }
  const written = async () => (await control("GET", "/__fake/substack")).json;

  test("every writing and reading path needs a live session", async () => {
    const cases = [
      ["POST", "https://substack.com/api/v1/image"],
      ["POST", "https://substack.com/api/v1/comment/attachment"],
      ["POST", "https://substack.com/api/v1/comment/feed"],
      ["POST", "https://substack.com/api/v1/comment/draft"],
      ["GET", "https://substack.com/api/v1/feed/drafts?limit=20"],
      ["DELETE", "https://substack.com/api/v1/comment/5"],
      ["GET", "https://substack.com/api/v1/reader/saved?filter=all"],
      ["GET", `${ANN}/api/v1/publication`],
      ["POST", `${ANN}/api/v1/drafts`],
      ["PUT", `${ANN}/api/v1/drafts/5`],
      ["POST", `${ANN}/api/v1/post/5/tag/6`],
      ["GET", `${ANN}/api/v1/post_management/published?offset=0&limit=25`],
      ["POST", `${ANN}/api/v1/subscriber-stats`],
    ];
    for (const [method, url] of cases) {
      const r = await fetchVia(url, { method, body: {} });
      assert.equal(r.status, 401, `${method} ${url}`);
    }
  });

  test("notes: an uploaded image becomes an attachment, a reply needs its parent, drafts are listed and deleted", async () => {
    assert.equal((await call("POST", "https://substack.com/api/v1/image", { image: "data:text/plain;base64,aGk=" }))[0], 400);
    const [st, image] = await call("POST", "https://substack.com/api/v1/image", { image: dataUrl });
    assert.equal(st, 200);
    assert.deepEqual({ ...image, url: undefined, id: undefined }, {
      url: undefined, id: undefined, contentType: "image/png", bytes: png.length, imageWidth: 3, imageHeight: 2,
    });
    const attach = (url) => call("POST", "https://substack.com/api/v1/comment/attachment", { type: "image", url });
    assert.equal((await attach("https://elsewhere.test/a.png"))[0], 400);
    const [, att] = await attach(image.url);
    const doc = { type: "doc", attrs: { schemaVersion: "v1", title: null }, content: [{ type: "paragraph" }] };
    const feed = (body) => call("POST", "https://substack.com/api/v1/comment/feed", body);
    assert.equal((await feed({ bodyJson: "text" }))[0], 400);
    assert.equal((await feed({ bodyJson: doc, attachmentIds: ["nope"] }))[0], 400);
    const [, first] = await feed({ bodyJson: doc, attachmentIds: [att.id] });
    assert.equal((await feed({ bodyJson: doc, parent_id: 1 }))[0], 404);
    const [replied, reply] = await feed({ bodyJson: doc, parent_id: first.id });
    assert.equal(replied, 200);

    const draft = (trigger_at) => call("POST", "https://substack.com/api/v1/comment/draft",
      { body: "hi", body_json: doc, type: "feed", trigger_at });
    assert.equal((await draft("tomorrow"))[0], 400);
    const [, d] = await draft(future);
    assert.deepEqual((await call("GET", "https://substack.com/api/v1/feed/drafts?limit=20"))[1],
      { drafts: [{ id: d.id, body: "hi", trigger_at: future, type: "feed" }] });
    assert.equal((await call("DELETE", `https://substack.com/api/v1/comment/${d.id}`))[0], 200);
    assert.equal((await call("DELETE", `https://substack.com/api/v1/comment/${d.id}`))[0], 404);

    const w = await written();
    assert.equal(w.images.length, 1);
    assert.equal(w.images[0].sha256, crypto.createHash("sha256").update(png).digest("hex"));
    assert.deepEqual(w.notes.map((n) => n.id), [first.id, reply.id]);
    assert.deepEqual(w.notes[0].request.attachmentIds, [att.id]);
    assert.deepEqual(w.noteDrafts, []);
  });

  test("article drafts: made for the signed-in byline, updated against their last version, tagged and released", async () => {
    const drafts = `${ANN}/api/v1/drafts`;
    assert.equal((await call("POST", drafts, { draft_bylines: [{ id: 8, is_guest: false }] }))[0], 400);
    assert.equal((await call("POST", "https://bob.substack.com/api/v1/drafts", { draft_bylines: [{ id: 7 }] }))[0], 404);
    const [, made] = await call("POST", drafts, { draft_bylines: [{ id: 7, is_guest: false }] });
    const url = `${drafts}/${made.id}`;
    const body = JSON.stringify({ type: "doc", content: [] });
    assert.equal((await call("PUT", url, { draft_title: "Hello world", draft_body: "{}" }))[0], 400);
    assert.equal((await call("PUT", url, { draft_title: "x", draft_body: body, last_updated_at: "2001-01-01" }))[0], 409);
    const [, updated] = await call("PUT", url, { draft_title: "Hello world", draft_body: body, last_updated_at: made.draft_updated_at });
    assert.equal(updated.slug, "hello-world");

    const tags = `${ANN}/api/v1/publication/post-tag`;
    assert.deepEqual((await call("GET", `${tags}/settings`))[1], [{ id: 301, name: "News", slug: "news" }]);
    assert.equal((await call("POST", tags, { name: " news " }))[0], 409);
    const [, tech] = await call("POST", tags, { name: "Tech" });
    assert.equal((await call("POST", `${ANN}/api/v1/post/${made.id}/tag/999`, {}))[0], 404);
    assert.equal((await call("POST", `${ANN}/api/v1/post/${made.id}/tag/${tech.id}`, {}))[0], 200);

    const check = (when) => call("GET", `${url}/prepublish?publish_date=${encodeURIComponent(when)}`);
    assert.deepEqual((await check(past))[1], { errors: ["The publish date must be in the future"] });
    assert.deepEqual((await check(future))[1], { errors: [] });
    assert.equal((await call("POST", `${url}/scheduled_release`, { trigger_at: past }))[0], 400);
    const [, released] = await call("POST", `${url}/scheduled_release`, { trigger_at: future, post_audience: "everyone" });
    assert.equal(released.slug, "hello-world");
    assert.equal(released.postSchedules[0].trigger_at, future);

    const [w] = (await written()).drafts;
    assert.equal(w.publication, "ann");
    assert.equal(w.updates.length, 1);
    assert.deepEqual(w.tags, ["Tech"]);
    assert.equal(w.schedules[0].request.trigger_at, future);
    assert.equal((await call("DELETE", url))[0], 200);
    assert.equal((await call("PUT", url, { draft_title: "again", draft_body: body }))[0], 404);
  });

  test("the publication and its stats are read from its own site only", async () => {
    assert.deepEqual((await call("GET", `${ANN}/api/v1/publication`))[1], account.publicationUsers[0].publication);
    assert.equal((await call("GET", "https://substack.com/api/v1/publication"))[0], 404);
    assert.equal((await call("GET", "https://bob.substack.com/api/v1/publication"))[0], 404);
    const published = (limit) => call("GET", `${ANN}/api/v1/post_management/published?offset=0&limit=${limit}&order_by=post_date`);
    assert.deepEqual((await published(1))[1].posts.map((p) => p.id), [701]);
    assert.equal((await published(51))[0], 400);
    assert.deepEqual((await call("POST", `${ANN}/api/v1/subscriber-stats`, {}))[1], { subscribers: [{ total_count: 3 }] });
    assert.deepEqual((await call("GET", `${ANN}/api/v1/publication/subscriber-count`))[1], { count: 3 });
  });

  test("the Saved list pages with an opaque cursor that must come back unchanged", async () => {
    const saved = (query) => call("GET", `https://substack.com/api/v1/reader/saved?${query}`);
    const [, first] = await saved("filter=all");
    assert.deepEqual(first.items.map((e) => e.post?.id ?? e.comment?.id), [801, 9001]);
    assert.match(first.nextCursor, /[+/]/);
    const [, second] = await saved(new URLSearchParams({ filter: "all", cursor: first.nextCursor }).toString());
    assert.deepEqual(second.items.map((e) => e.post.id), [802]);
    assert.equal(second.nextCursor, null);
    const [, posts] = await saved("filter=posts");
    assert.deepEqual(posts.items.map((e) => e.post.id), [801, 802]);
    assert.equal(posts.nextCursor, null);
    for (const query of ["filter=Notes", `filter=posts&cursor=${encodeURIComponent(first.nextCursor)}`, "filter=all&cursor=%%%"]) {
      assert.equal((await saved(query))[0], 400, query);
    }
    await control("POST", "/__fake/substack/saved", { items: [{ note: { id: 1 } }], pageSize: 1 });
    assert.deepEqual((await saved("filter=notes"))[1], { items: [{ note: { id: 1 } }], nextCursor: null });
    assert.equal((await control("POST", "/__fake/substack/saved", { items: [], pageSize: 0 })).status, 400);
  });
});

describe("photo service and composer", () => {
  test("web API reads need the signed-in session, which a reset or sign-out forgets", async () => {
    const read = (cookie) => fetchVia("https://www.instagram.com/api/v1/feed/saved/posts/?max_id=9",
      { headers: { ...(cookie ? { cookie } : {}), "x-ig-app-id": "123456789012345", "x-requested-with": "XMLHttpRequest" } });
    assert.deepEqual(JSON.parse((await read(null)).body), { message: "login_required", status: "fail" });
    const login = await fetchVia("https://www.instagram.com/accounts/login/");
    assert.equal(login.status, 302);
    assert.match(login.headers["set-cookie"][0], /^sessionid=[0-9a-f]{32}; Domain=instagram.com; .*Secure; HttpOnly/);
    const cookie = login.headers["set-cookie"][0].split(";")[0];
    const r = await read(cookie);
    assert.equal(r.status, 200);
    const page = JSON.parse(r.body);
    assert.equal(page.items.length, 2);
    assert.deepEqual(page.seen, { query: "?max_id=9", appId: "123456789012345", requestedWith: "XMLHttpRequest", accept: null });
    assert.equal((await fetchVia("https://instagram.com/api/v1/other/", { headers: { cookie } })).status, 404);
    await fetchVia("https://www.instagram.com/accounts/logout/", { headers: { cookie } });
    assert.equal((await read(cookie)).status, 401);
    const again = (await fetchVia("https://www.instagram.com/accounts/login/")).headers["set-cookie"][0].split(";")[0];
    await control("POST", "/__fake/reset");
    assert.equal((await read(again)).status, 401);
  });

  test("the composer's pages and its report path", async () => {
    for (const p of ["/compose/articles", "/compose/articles/edit/new"]) {
      const r = await fetchVia(`https://x.com${p}`);
      assert.equal(r.status, 200, p);
      assert.ok(r.body.includes("public-DraftEditor-content"), p);
    }
    const report = await fetchVia("https://x.com/__x/report?s=%7B%7D");
    assert.equal(report.status, 204);
    const log = (await control("GET", "/__fake/requests")).json;
    assert.deepEqual(log.at(-1), { host: "x.com", method: "GET", path: "/__x/report?s=%7B%7D", session: false });
  });
});
