// The page script's article, publication and stats methods in Debian's Chromium. The
// service's https hosts (a test host name in place of the build's setting) are routed
// to a loopback server that records every request as it arrives: method, address,
// content type, accept, cookie and body.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..");
const web = process.env.IVLO_WEB || join(repo, "apps", "ui", "website");
const require = createRequire(join(web, "package.json"));
const { chromium } = require("playwright-core");

const HOST = "pubsvc.test";
const SERVICE = `https://${HOST}`;
const ANN = `https://ann.${HOST}`;
const CUSTOM = "https://essays.ann.test";
const source = readFileSync(join(repo, "src", "scripts", "substack_bridge.js"), "utf8");
const shipped = source.replaceAll("@IVLO_SUBSTACK_HOST@", HOST)
  .replaceAll("@IVLO_SUBSTACK_IMAGE_CDN_HOST@", "cdn.pubsvc.test").replaceAll("@IVLO_SUBSTACK_IMAGE_BUCKET@", "bucket");

// Route answers, keyed by "METHOD address": a number is that status with a short
// refusal body, raw() a text body, DROP a connection closed without an answer; any
// other value is a JSON body with status 200; a function answers from the request's body.
// Unlisted requests get 404.
class Answer {
  constructor(props) { Object.assign(this, props); }
}
const raw = (text, status = 200) => new Answer({ status, text });
const withStatus = (status, body) => new Answer({ status, text: JSON.stringify(body) });
const DROP = new Answer({ drop: true });

const BLANK = "<!doctype html><html><head><title>Substack</title></head><body><p>home</p></body></html>";
const site = { routes: {}, requests: [], html: BLANK };

function answerOf(value, body) {
  if (typeof value === "function") return answerOf(value(body));
  if (value === undefined) return { status: 404, text: "not found" };
  if (typeof value === "number") return { status: value, text: `refused ${value}` };
  if (value instanceof Answer) return value;
  return { status: 200, text: JSON.stringify(value) };
}

function handle(req, res) {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const url = req.headers["x-ivlo-url"];
    const headers = { connection: "close" };
    if (req.headers.origin) {
      headers["access-control-allow-origin"] = req.headers.origin;
      headers["access-control-allow-credentials"] = "true";
    }
    if (!new URL(url).pathname.startsWith("/api/")) {
      res.writeHead(200, { ...headers, "content-type": "text/html; charset=utf-8" });
      res.end(site.html);
      return;
    }
    const body = Buffer.concat(chunks).toString("utf8");
    site.requests.push({ method: req.method, url, type: req.headers["content-type"] ?? null,
      accept: req.headers.accept ?? null, cookie: req.headers.cookie ?? null, body: body === "" ? null : body });
    const answer = answerOf(site.routes[`${req.method} ${url}`], body);
    if (answer.drop) {
      req.socket.destroy();
      return;
    }
    res.writeHead(answer.status, { ...headers, "content-type": "application/json" });
    res.end(answer.text);
  });
}

let browser, context, server;

// Hands one routed browser request to the loopback server with the headers the browser gave it.
async function forward(route) {
  const req = route.request();
  const headers = { ...(await req.allHeaders()), "x-ivlo-url": req.url() };
  delete headers.host;
  const body = req.postDataBuffer();
  const target = new URL(req.url());
  try {
    const answer = await new Promise((resolve, reject) => {
      const out = httpRequest({ host: "127.0.0.1", port: server.address().port, method: req.method(),
        path: target.pathname + target.search, headers }, (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on("error", reject);
      });
      out.on("error", reject);
      out.end(body ?? undefined);
    });
    delete answer.headers.connection;
    await route.fulfill(answer);
  } catch {
    await route.abort("connectionfailed");
  }
}

before(async () => {
  server = await new Promise((resolve) => {
    const s = createServer(handle);
    s.listen(0, "127.0.0.1", () => resolve(s));
  });
  browser = await chromium.launch({
    executablePath: process.env.IVLO_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", "--host-resolver-rules=MAP * ~NOTFOUND"],
  });
  context = await browser.newContext();
  // Only the test hosts are answered, by the loopback server; anything else is refused here.
  await context.route(/^https:\/\/([a-z0-9-]+\.)*(pubsvc\.test|ann\.test)(\/|$)/, forward);
  await context.route((url) => !/^https:\/\/([a-z0-9-]+\.)*(pubsvc\.test|ann\.test)$/.test(url.origin),
    (route) => route.abort());
  await context.addCookies([{ name: "sid", value: "s3cret", domain: `.${HOST}`, path: "/", secure: true }]);
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function openPage(address = `${SERVICE}/home`, html = BLANK) {
  site.html = html;
  site.routes = {};
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  await page.addInitScript({ content: shipped });
  await page.goto(address);
  return page;
}

// Runs one bridge method against the given routes; the answer as the host's JSON writer writes it.
async function run(page, method, routes, ...args) {
  site.routes = routes;
  site.requests = [];
  const text = await page.evaluate(async ({ method, args }) =>
    JSON.stringify(await window.__ivloSubstack[method](...args)), { method, args });
  return JSON.parse(text);
}

const calls = () => site.requests.map((r) => `${r.method} ${r.url}`);

const FAILED = "Failed to fetch"; // Chromium's text for a request that got no answer
const PROFILE = `GET ${SERVICE}/api/v1/user/profile/self`;
const TAGS_SETTINGS = "/api/v1/publication/post-tag/settings";
const TAGS = "/api/v1/publication/post-tag";
const doc = (head) => `<!doctype html><html><head><title>Substack</title>${head}</head><body></body></html>`;
const pub = (subdomain, extra = {}) => ({ publication: { id: 10, subdomain, ...extra } });

const READ_PUBLICATION_CASES = [
  {
    name: "home page: a refused profile read ends the call",
    routes: { [PROFILE]: 401 },
    want: { ok: false, error: "profile/self 401: please sign in to Substack", debug: "profile/self:401" },
    calls: [PROFILE],
  },
  {
    name: "home page: the primary of two publications, verified, its tags cleaned",
    routes: {
      [PROFILE]: { profile: { publicationUsers: [pub("ann"), { ...pub("bob"), is_primary: true }] } },
      [`GET https://bob.${HOST}/api/v1/publication`]: { id: 22, subdomain: " bob ", custom_domain: " bob.ann.test " },
      [`GET https://bob.${HOST}${TAGS_SETTINGS}`]: { tags: [{ name: "News" }, "news ", " Essays", 5, { name: " " }] },
    },
    want: { ok: true, publicationId: "22", subdomain: "bob", customDomain: "bob.ann.test", tags: ["News", "Essays"],
      verified: true, debug: "profile/self:200 pubs=2 picked=primary | verify:200" },
    calls: [PROFILE, `GET https://bob.${HOST}/api/v1/publication`, `GET https://bob.${HOST}${TAGS_SETTINGS}`],
  },
  {
    name: "home page: an admin entry counts as primary; entries without a usable publication are dropped",
    routes: {
      [PROFILE]: { publicationUsers: ["x", { publication: "y" }, { id: 0 }, { role: "admin", id: 3, subdomain: "cat" }] },
      [`GET https://cat.${HOST}/api/v1/publication`]: { id: "3", subdomain: "cat" },
    },
    want: { ok: true, publicationId: "3", subdomain: "cat", verified: true,
      debug: "profile/self:200 pubs=1 picked=primary | verify:200" },
    calls: [PROFILE, `GET https://cat.${HOST}/api/v1/publication`, `GET https://cat.${HOST}${TAGS_SETTINGS}`,
      `GET https://cat.${HOST}${TAGS}`],
  },
  {
    name: "home page: the picked publication has an id but no subdomain",
    routes: { [PROFILE]: { publicationUsers: [{ publication: { id: 9 }, is_primary: true }, pub("ann")] } },
    want: { ok: false, error: "couldn't determine your Substack publication — reconnect Substack in Settings",
      debug: "profile/self:200 pubs=2 picked=primary" },
    calls: [PROFILE],
  },
  {
    name: "home page: no publication users",
    routes: { [PROFILE]: { profile: { publicationUsers: [] } } },
    want: { ok: false, error: "couldn't determine your Substack publication — reconnect Substack in Settings",
      debug: "profile/self:200 no-publicationUsers" },
    calls: [PROFILE],
  },
  {
    name: "home page: a failed profile read and a dropped one",
    routes: { [PROFILE]: 500 },
    want: { ok: false, error: "couldn't determine your Substack publication — reconnect Substack in Settings",
      debug: "profile/self:500" },
    calls: [PROFILE],
  },
  {
    name: "home page: verify refused",
    routes: { [PROFILE]: { publicationUsers: [pub("ann")] }, [`GET ${ANN}/api/v1/publication`]: 404 },
    want: { ok: false, error: "couldn't verify publication ann (404)", debug: "profile/self:200 pubs=1 picked=first | verify:404" },
    calls: [PROFILE, `GET ${ANN}/api/v1/publication`],
  },
  {
    name: "home page: verify without an answer keeps the candidate, unverified and without tags",
    routes: { [PROFILE]: { publicationUsers: [pub("ann", { customDomain: "essays.ann.test" })] },
      [`GET ${ANN}/api/v1/publication`]: DROP },
    want: { ok: true, publicationId: "10", subdomain: "ann", customDomain: "essays.ann.test", verified: false,
      debug: `profile/self:200 pubs=1 picked=first | verify:err ${FAILED}` },
    calls: [PROFILE, `GET ${ANN}/api/v1/publication`],
  },
  {
    name: "home page: an odd verify answer",
    routes: { [PROFILE]: { publicationUsers: [{ publication: { subdomain: "ann" } }] },
      [`GET ${ANN}/api/v1/publication`]: { id: 10 } },
    want: { ok: true, subdomain: "ann", verified: false, debug: "profile/self:200 pubs=1 picked=first | verify:200 odd-shape" },
    calls: [PROFILE, `GET ${ANN}/api/v1/publication`],
  },
  {
    name: "home page: a subdomain that is no host label is not put into an address",
    routes: { [PROFILE]: { publicationUsers: [pub("ann.test/x?")] } },
    want: { ok: true, publicationId: "10", subdomain: "ann.test/x?", verified: false,
      debug: "profile/self:200 pubs=1 picked=first | verify:skipped bad-subdomain" },
    calls: [PROFILE],
  },
  {
    name: "publish page: the current publication, its tags from the second path",
    address: `${ANN}/publish/home`,
    routes: {
      [`GET ${ANN}/api/v1/publication`]: { id: 77, subdomain: " ", custom_domain: "essays.ann.test" },
      [`GET ${ANN}${TAGS_SETTINGS}`]: { tags: "News", post_tags: ["Ignored"] },
      [`GET ${ANN}${TAGS}`]: [],
    },
    want: { ok: true, publicationId: "77", subdomain: "ann", customDomain: "essays.ann.test", tags: [], verified: true,
      debug: "current-publish-host:200" },
    calls: [`GET ${ANN}/api/v1/publication`, `GET ${ANN}${TAGS_SETTINGS}`, `GET ${ANN}${TAGS}`],
  },
  {
    name: "publish page: a refused current publication trusts the address and the canonical link",
    address: `${ANN}/publish/post/5`,
    html: doc('<link rel="canonical stylesheet" href="https://no.ann.test/"><link rel="canonical" href="https://Essays.Ann.test/p/x">'),
    routes: { [`GET ${ANN}/api/v1/publication`]: 403, [`GET ${ANN}${TAGS_SETTINGS}`]: [] },
    want: { ok: true, subdomain: "ann", customDomain: "essays.ann.test", tags: [], verified: false,
      debug: "current-publish-host:403 | current-publish-host:trusted-url" },
    calls: [`GET ${ANN}/api/v1/publication`, `GET ${ANN}${TAGS_SETTINGS}`],
  },
  {
    name: "publish page: an odd answer; a canonical link on the service gives no custom domain",
    address: `${ANN}/publish/home`,
    html: doc(`<link rel="canonical" href="https://bob.${HOST}/">`),
    routes: { [`GET ${ANN}/api/v1/publication`]: { subdomain: "ann" }, [`GET ${ANN}${TAGS_SETTINGS}`]: raw("<html>") },
    want: { ok: true, subdomain: "ann", verified: false,
      debug: "current-publish-host:200 odd-shape | current-publish-host:trusted-url" },
    calls: [`GET ${ANN}/api/v1/publication`, `GET ${ANN}${TAGS_SETTINGS}`, `GET ${ANN}${TAGS}`],
  },
  {
    name: "publish page: a canonical link to the page's own host gives no custom domain",
    address: `${ANN}/publish/home`,
    html: doc(`<link rel="canonical" href="${ANN}/publish">`),
    routes: { [`GET ${ANN}/api/v1/publication`]: DROP },
    want: { ok: true, subdomain: "ann", verified: false,
      debug: `current-publish-host:err ${FAILED} | current-publish-host:trusted-url` },
    calls: [`GET ${ANN}/api/v1/publication`, `GET ${ANN}${TAGS_SETTINGS}`, `GET ${ANN}${TAGS}`],
  },
  {
    name: "a post page of the publication takes the profile route",
    address: `${ANN}/p/hello`,
    routes: { [PROFILE]: 403 },
    want: { ok: false, error: "profile/self 403: please sign in to Substack", debug: "profile/self:403" },
    calls: [PROFILE],
  },
  {
    name: "two labels before the service's host take the profile route",
    address: `https://a.ann.${HOST}/publish/home`,
    routes: { [PROFILE]: 401 },
    want: { ok: false, error: "profile/self 401: please sign in to Substack", debug: "profile/self:401" },
    calls: [PROFILE],
  },
];

test("readPublication", async (t) => {
  for (const c of READ_PUBLICATION_CASES) {
    await t.test(c.name, async () => {
      const page = await openPage(c.address, c.html);
      assert.deepEqual(await run(page, "readPublication", c.routes), c.want);
      assert.deepEqual(calls(), c.calls);
      // Every read asks for JSON and carries the session's cookie, on the service's other origins too.
      for (const r of site.requests) assert.deepEqual([r.accept, r.cookie, r.body], ["application/json", "sid=s3cret", null]);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }
});

const published = (base, n) =>
  `GET ${base}/api/v1/post_management/published?offset=0&limit=${n}&order_by=post_date&order_direction=desc`;
const STATS = (base) => `POST ${base}/api/v1/subscriber-stats`;
const COUNT1 = (base) => `GET ${base}/api/v1/publication/subscriber-count`;
const COUNT2 = (base) => `GET ${base}/api/v1/subscriber_count`;
const NO_PUBLICATION = "no publication configured for this connection — reconnect Substack in Settings";

const READ_STATS_CASES = [
  {
    name: "no publication: no request",
    request: { subdomain: "  ", customDomain: "" },
    want: { ok: false, error: NO_PUBLICATION },
    calls: [],
  },
  {
    name: "posts under items, objects only, and the subscriber total",
    request: { subdomain: "ann", limit: 0 },
    routes: { [published(ANN, 1)]: { posts: "no", items: [{ id: 1, title: "A" }, 5, null, [2]] },
      [STATS(ANN)]: { subscribers: [{ total_count: 12 }] } },
    want: { ok: true, posts: [{ id: 1, title: "A" }, [2]], subscribers: { total_count: 12, source: "subscriber-stats" },
      debug: "post_management:200 n=2 | subs:subscriber-stats:200 total=12" },
    calls: [published(ANN, 1), STATS(ANN)],
  },
  {
    name: "no posts and a total of zero still answer",
    request: { customDomain: " essays.ann.test/ ", subdomain: "ann", limit: 500 },
    routes: { [published(CUSTOM, 50)]: { posts: [] }, [STATS(CUSTOM)]: withStatus(201, { subscribers: [{ total_count: 0 }] }) },
    want: { ok: true, posts: [], subscribers: { total_count: 0, source: "subscriber-stats" },
      debug: "post_management:200 n=0 | subs:subscriber-stats:201 total=0" },
    calls: [published(CUSTOM, 50), STATS(CUSTOM)],
  },
  {
    name: "a total given as text: the fallbacks, a 200 that is not JSON passed over",
    request: { subdomain: "ann" },
    routes: { [published(ANN, 25)]: { data: [{ id: 3 }] }, [STATS(ANN)]: { subscribers: [{ total_count: "7" }] },
      [COUNT1(ANN)]: raw("seven"), [COUNT2(ANN)]: { count: 7 } },
    want: { ok: true, posts: [{ id: 3 }], subscribers: { count: 7 },
      debug: `post_management:200 n=1 | subs:subscriber-stats:200 no-total | subs:/api/v1/publication/subscriber-count:200 | ` +
        "subs:/api/v1/subscriber_count:200" },
    calls: [published(ANN, 25), STATS(ANN), COUNT1(ANN), COUNT2(ANN)],
  },
  {
    name: "a falsy fallback answer is not taken",
    request: { subdomain: "ann", limit: 3 },
    routes: { [published(ANN, 3)]: { results: [{ id: 4 }] }, [COUNT1(ANN)]: raw("0"), [COUNT2(ANN)]: withStatus(202, { n: 1 }) },
    want: { ok: true, posts: [{ id: 4 }], subscribers: null,
      debug: "post_management:200 n=1 | subs:subscriber-stats:404 no-total | subs:/api/v1/publication/subscriber-count:200 | " +
        "subs:/api/v1/subscriber_count:202" },
    calls: [published(ANN, 3), STATS(ANN), COUNT1(ANN), COUNT2(ANN)],
  },
  {
    name: "the posts refused for a lost sign-in",
    request: { subdomain: "ann" },
    routes: { [published(ANN, 25)]: 403 },
    want: { ok: false, error: "post_management 403: please sign in to Substack", debug: "post_management:403" },
    calls: [published(ANN, 25)],
  },
  {
    name: "nothing answers",
    request: { subdomain: "ann", limit: null },
    routes: { [published(ANN, 25)]: DROP, [STATS(ANN)]: DROP, [COUNT1(ANN)]: 500 },
    want: { ok: false, error: "no stats endpoints answered",
      debug: `post_management:err ${FAILED} | subs:subscriber-stats:err ${FAILED} | ` +
        "subs:/api/v1/publication/subscriber-count:500 | subs:/api/v1/subscriber_count:404" },
    calls: [published(ANN, 25), STATS(ANN), COUNT1(ANN), COUNT2(ANN)],
  },
];

test("readStats", async (t) => {
  const page = await openPage();
  for (const c of READ_STATS_CASES) {
    await t.test(c.name, async () => {
      assert.deepEqual(await run(page, "readStats", c.routes ?? {}, c.request), c.want);
      assert.deepEqual(calls(), c.calls);
      for (const r of site.requests) {
        const post = r.method === "POST";
        assert.deepEqual([r.accept, r.type, r.body], ["application/json", post ? "application/json" : null, post ? "{}" : null]);
      }
    });
  }
  await t.test("a missing request answers instead of rejecting", async () => {
    assert.deepEqual(await run(page, "readStats", {}), { ok: false, error: NO_PUBLICATION });
  });
  assert.deepEqual(page.errors, []);
  await page.close();
});
