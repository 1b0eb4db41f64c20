// The page script's article, publication and stats methods in Debian's Chromium. The
// service's https hosts (a test host name in place of the build's setting) are routed
// to a loopback server that records every request as it arrives: method, address,
// content type, accept, cookie and body.
import assert from "node:assert/strict";
import { createServer, request as httpRequest } from "node:http";
import { after, before, test } from "node:test";

import { launchChromium, shippedScript } from "./substack_kit.mjs";

const HOST = "pubsvc.test";
const SERVICE = `https://${HOST}`;
const ANN = `https://ann.${HOST}`;
const CUSTOM = "https://essays.ann.test";
const shipped = await shippedScript({
  IVLO_SUBSTACK_HOST: HOST, IVLO_SUBSTACK_IMAGE_CDN_HOST: "cdn.pubsvc.test", IVLO_SUBSTACK_IMAGE_BUCKET: "bucket",
});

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
  browser = await launchChromium(["--host-resolver-rules=MAP * ~NOTFOUND"]);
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
    name: "home page: a failed profile read",
    routes: { [PROFILE]: 500 },
    want: { ok: false, error: "couldn't determine your Substack publication — reconnect Substack in Settings",
      debug: "profile/self:500" },
    calls: [PROFILE],
  },
  {
    name: "home page: a profile read without an answer",
    routes: { [PROFILE]: DROP },
    want: { ok: false, error: "couldn't determine your Substack publication — reconnect Substack in Settings",
      debug: `profile/self:err ${FAILED}` },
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
        // The service's session cookie goes along to the publication's own origin.
        if (r.url.startsWith(ANN)) assert.equal(r.cookie, "sid=s3cret");
      }
    });
  }
  await t.test("a missing request answers instead of rejecting", async () => {
    assert.deepEqual(await run(page, "readStats", {}), { ok: false, error: NO_PUBLICATION });
  });
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Article drafts. The publication is ann's; the user id comes from the reader path.
const DRAFTS = `${ANN}/api/v1/drafts`;
const DRAFT = `${DRAFTS}/901`;
const IMAGE = `POST ${ANN}/api/v1/image`;
const READER = `GET ${ANN}/api/v1/reader/user`;
const uploaded = (body) => {
  const name = JSON.parse(body).image.split(",")[1];
  return { url: `https://img.test/${name}.png`, imageWidth: 640, imageHeight: "480", bytes: 99, contentType: "image/png" };
};
const DRAFT_ROUTES = {
  [READER]: { user: { id: 42 } },
  [`POST ${DRAFTS}`]: { id: 901, draft_updated_at: "2026-01-01T00:00:00Z" },
  [IMAGE]: uploaded,
  [`PUT ${DRAFT}`]: { slug: "hello" },
};
const media = (name) => ({ dataUrl: `data:image/png;base64,${name}`, mimeType: "image/png" });
const payload = (extra = {}, articleExtra = {}) => ({
  article: { title: " Hello ", bodyHtml: "<p>Hi</p>", ...articleExtra },
  triggerAtMs: 0, draftOnly: true, publication: { subdomain: "ann" }, sendEmail: false, sendFreePreview: false,
  audience: "everyone", commentPermission: "everyone", tags: [], ...extra,
});
const sent = () => site.requests.map((r) => ({ call: `${r.method} ${r.url}`, type: r.type, cookie: r.cookie,
  body: r.body === null ? null : JSON.parse(r.body) }));
const image2 = (name, extra = {}) => ({ type: "captionedImage", content: [{ type: "image2", attrs: {
  src: `https://img.test/${name}.png`, height: null, width: 640, bytes: 99, type: "image/png",
  internalRedirect: `${ANN}/i/901?img=${encodeURIComponent(`https://img.test/${name}.png`)}`, belowTheFold: false,
  topImage: false, alt: null, title: null, href: null, ...extra } }] });
const para = (...content) => (content.length ? { type: "paragraph", attrs: { textAlign: null }, content }
  : { type: "paragraph", attrs: { textAlign: null } });
const text = (t, ...marks) => (marks.length ? { type: "text", text: t, marks: marks.map((m) => (typeof m === "string"
  ? { type: m } : m)) } : { type: "text", text: t });
const EMPTY_BODY = JSON.stringify({ type: "doc", content: [para()] });

test("scheduleArticle: a draft with images, cover and tags, every request as the service sees it", async () => {
  const page = await openPage();
  const routes = {
    ...DRAFT_ROUTES,
    [`GET ${ANN}${TAGS_SETTINGS}`]: [{ id: 1, name: " NEWS " }, { id: 2, name: "tech" }, { id: 3, name: "Tech" }, "x"],
    [`POST ${ANN}${TAGS}`]: { id: "t9", name: "Essays" },
    [`POST ${ANN}/api/v1/post/901/tag/1`]: {},
    [`POST ${ANN}/api/v1/post/901/tag/3`]: {},
    [`POST ${ANN}/api/v1/post/901/tag/t9`]: {},
  };
  const bodyHtml = '<p>Hello <strong>big <em>world</em></strong></p><p>before <img alt="x" src="ivlo-media:1"> after</p>' +
    '<IMG SRC="IVLO-MEDIA:0"><script>document.title = "<b>"</script>';
  const answer = await run(page, "scheduleArticle", routes, payload({
    tags: [" News ", "news", "x", 5, "Tech", "Essays"], audience: null, commentPermission: "friends", sendEmail: true,
  }, { subtitle: "Sub <i>", bodyHtml, media: [media("zero"), media("one"), media("two")], cover: media("cover") }));
  assert.deepEqual(answer, { ok: true, id: "901", url: `${ANN}/publish/post/901` });
  const json = "application/json";
  const body = { type: "doc", content: [
    para(text("Hello "), text("big ", "strong"), text("world", "strong", "em")),
    para(text("before ")), image2("one"), para(text(" after")),
    para(text('document.title = "<b>"')),
  ] };
  assert.deepEqual(sent(), [
    { call: READER, type: null, cookie: "sid=s3cret", body: null },
    { call: `POST ${DRAFTS}`, type: json, cookie: "sid=s3cret", body: {
      draft_title: "", draft_subtitle: "", draft_podcast_url: null, draft_podcast_duration: null, draft_body: EMPTY_BODY,
      section_chosen: false, draft_section_id: null, detect_language: true, translations: [],
      draft_bylines: [{ id: 42, is_guest: false }], audience: "everyone", type: "newsletter" } },
    { call: IMAGE, type: json, cookie: "sid=s3cret", body: { image: "data:image/png;base64,one" } },
    { call: IMAGE, type: json, cookie: "sid=s3cret", body: { image: "data:image/png;base64,zero" } },
    { call: IMAGE, type: json, cookie: "sid=s3cret", body: { image: "data:image/png;base64,cover" } },
    { call: `PUT ${DRAFT}`, type: json, cookie: "sid=s3cret", body: {
      draft_title: "Hello", draft_subtitle: "Sub <i>", draft_body: JSON.stringify(body),
      draft_bylines: [{ id: 42, is_guest: false }], section_chosen: false, draft_section_id: null, detect_language: true,
      translations: [], last_updated_at: "2026-01-01T00:00:00Z", audience: "everyone", should_send_email: true,
      should_send_free_preview: false, write_comment_permissions: "everyone", meter_type: "none",
      cover_image: "https://img.test/cover.png", search_engine_title: null, search_engine_description: null } },
    { call: `GET ${ANN}${TAGS_SETTINGS}`, type: null, cookie: "sid=s3cret", body: null },
    { call: `POST ${ANN}/api/v1/post/901/tag/1`, type: json, cookie: "sid=s3cret", body: {} },
    { call: `POST ${ANN}/api/v1/post/901/tag/3`, type: json, cookie: "sid=s3cret", body: {} },
    { call: `POST ${ANN}${TAGS}`, type: json, cookie: "sid=s3cret", body: { name: "Essays" } },
    { call: `POST ${ANN}/api/v1/post/901/tag/t9`, type: json, cookie: "sid=s3cret", body: {} },
  ]);
  // The body's markup was only parsed, never run or put into the page.
  assert.equal(await page.title(), "Substack");
  assert.deepEqual(page.errors, []);
  await page.close();
});

// What a body becomes in the draft (the document of the draft update).
const BODY_CASES = [
  ["only white space", " \n\t ", [para()]],
  ["a paragraph of one space", "<p> </p>", [para()]],
  ["text is carried as text, never as markup", '<p>1 &lt; 2 &amp; "q" <b>&lt;i&gt;</b></p>',
    [para(text('1 < 2 & "q" '), text("<i>", "strong"))]],
  ["white space runs become one space; blank texts stay inside a paragraph", "<p>a \n\n b<br> <s>c</s></p>",
    [para(text("a b"), { type: "hardBreak" }, text(" "), text("c", "strike"))]],
  ["marks: each once, the outer link kept", '<p><a href="https://a.test/">x<a href="https://b.test/">y</a></a>' +
    '<b><strong>z</strong></b><code>c</code><sup>1</sup><sub>2</sub><del>d</del><a>no</a></p>',
    [para(text("x", { type: "link", attrs: { href: "https://a.test/" } }),
      text("y", { type: "link", attrs: { href: "https://b.test/" } }), text("z", "strong"), text("c", "code"),
      text("1", "superscript"), text("2", "subscript"), text("d", "strike"), text("no"))]],
  ["headings, an empty one too", "<h1>T <i>i</i></h1><h2></h2>",
    [{ type: "heading", attrs: { level: 1 }, content: [text("T "), text("i", "em")] }, { type: "heading", attrs: { level: 2 } }]],
  ["lists: items only, nested lists flattened, an empty item", "<ul><li>a<ul><li>b</li></ul></li>x<li></li></ul><ol><li>1</li></ol><ol></ol>",
    [{ type: "bulletList", content: [{ type: "listItem", content: [para(text("a"), text("b"))] },
      { type: "listItem", content: [para()] }] },
    { type: "orderedList", content: [{ type: "listItem", content: [para(text("1"))] }] }]],
  ["a block quote keeps its paragraphs and drops loose text", "<blockquote><p>a</p>b<p>c</p></blockquote><blockquote>d</blockquote>",
    [{ type: "blockquote", content: [para(text("a")), para(text("c"))] }, { type: "blockquote", content: [para(text("d"))] }]],
  ["containers, a rule, loose text and a line break between blocks", "<div>a<section><p>b</p></section></div>c<br>d<hr><span><b>e</b></span><!-- x -->",
    [para(text("a")), para(text("b")), para(text("c")), para(text("d")), { type: "horizontalRule" }, para(text("e", "strong"))]],
  ["subscribe blocks and the paywall; their own content is dropped",
    '<p>a<span data-ivlo-substack-block="subscribe">gone</span>b</p>' +
    '<div data-ivlo-substack-block="subscribe" data-label=" Join "></div>' +
    '<div data-ivlo-substack-block="subscribe-caption" data-label=" " data-caption="Attr"><p data-ivlo-substack-caption> Inner </p></div>' +
    '<div data-ivlo-substack-block="subscribe-caption" data-caption=" Attr " data-language="fr"></div>' +
    '<div data-ivlo-substack-block="subscribe-caption"><i data-ivlo-substack-caption> </i></div>' +
    '<div data-ivlo-substack-block="paywall">x</div><div data-ivlo-substack-block="other">kept</div>',
    [para(text("a")), { type: "button", attrs: { url: "%%checkout_url%%", text: "Subscribe", action: null, class: null } },
      para(text("b")),
      { type: "button", attrs: { url: "%%checkout_url%%", text: "Join", action: null, class: null } },
      ...[["Inner", "en"], ["Attr", "fr"], ["Thanks for reading! Subscribe for free to receive new posts and support my work.", "en"]]
        .map(([caption, language]) => ({ type: "subscribeWidget", attrs: { url: "%%checkout_url%%", text: "Subscribe", language },
          content: [{ type: "ctaCaption", content: [{ type: "text", text: caption }] }] })),
      { type: "paywall" }, para(text("kept"))]],
  ["an image splits its paragraph; other sources are ignored", '<p>x <img src="https://a.test/i.png"><img src="ivlo-media:0"> y</p>',
    [para(text("x ")), image2("zero"), para(text(" y"))]],
];

test("scheduleArticle: the body in the service's document format", async (t) => {
  const page = await openPage();
  for (const [name, bodyHtml, content] of BODY_CASES) {
    await t.test(name, async () => {
      const answer = await run(page, "scheduleArticle", DRAFT_ROUTES, payload({}, { bodyHtml, media: [media("zero")] }));
      assert.deepEqual(answer, { ok: true, id: "901", url: `${ANN}/publish/post/901` });
      const update = site.requests.find((r) => r.method === "PUT");
      assert.deepEqual(JSON.parse(JSON.parse(update.body).draft_body), { type: "doc", content });
    });
  }
  assert.equal(await page.title(), "Substack");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("scheduleArticle: payloads refused before any request", async (t) => {
  const page = await openPage();
  const paywall = "<p>a</p><div data-ivlo-substack-block='paywall'></div>";
  const cases = [
    ["no payload", null, NO_PUBLICATION],
    ["blank domains", payload({ publication: { subdomain: " ", customDomain: "  " } }), NO_PUBLICATION],
    // Only a host may come from the payload: a path, a query or credentials would move the session's requests.
    ...[{ subdomain: "ann.test/x?" }, { subdomain: "a b" }, { customDomain: "essays.ann.test/x" },
      { customDomain: "user@essays.ann.test" }, { customDomain: "https://essays.ann.test?x" }, { customDomain: "essays.ann.test#" },
      { customDomain: "https://" }].map((publication) => [`the address ${JSON.stringify(publication)}`, payload({ publication }),
      NO_PUBLICATION]),
    ["no release time for a release", payload({ draftOnly: false, triggerAtMs: "soon" }), "invalid triggerAtMs: soon"],
    ["no title", payload({}, { title: "  " }), "article requires a title"],
    ["an unknown audience", payload({ audience: "vip" }), "invalid Substack audience: vip"],
    ["free subscribers only, without email", payload({ audience: "only_free" }),
      "free-subscribers-only articles must be sent by email (they do not appear in the publication archive)"],
    ["a free preview without email", payload({ sendFreePreview: true, audience: "only_paid" }, { bodyHtml: paywall }),
      "a free preview requires Substack email delivery"],
    ["a free preview for everyone", payload({ sendFreePreview: true, sendEmail: true }, { bodyHtml: paywall }),
      "a free preview is only available for paid-only or founding-member articles"],
    ["a free preview without a paywall", payload({ sendFreePreview: true, sendEmail: true, audience: "founding" },
      { bodyHtml: "<p>paywall</p><div data-ivlo-substack-block=paywall></div>" }), "a free preview requires an in-body paywall"],
  ];
  for (const [name, p, error] of cases) {
    await t.test(name, async () => {
      assert.deepEqual(await run(page, "scheduleArticle", DRAFT_ROUTES, p), { ok: false, error });
      assert.deepEqual(calls(), []);
    });
  }
  await t.test("a draft only needs no release time and asks for no release", async () => {
    const answer = await run(page, "scheduleArticle", DRAFT_ROUTES, payload({ triggerAtMs: "soon" }));
    assert.deepEqual(answer, { ok: true, id: "901", url: `${ANN}/publish/post/901` });
    assert.deepEqual(calls(), [READER, `POST ${DRAFTS}`, `PUT ${DRAFT}`]);
  });
  await page.close();
});

test("scheduleArticle: the base address of the publication", async (t) => {
  const page = await openPage();
  const cases = [
    ["a custom domain, trimmed, its slash removed, whatever the subdomain", { subdomain: "ann", customDomain: " essays.ann.test/ " }, CUSTOM],
    ["a custom domain with the scheme in capitals", { customDomain: "HTTPS://essays.ann.test//" }, CUSTOM],
    ["a blank custom domain falls back to the subdomain", { subdomain: "ann", customDomain: " " }, ANN],
  ];
  for (const [name, publication, base] of cases) {
    await t.test(name, async () => {
      await run(page, "scheduleArticle", {}, payload({ publication }));
      assert.deepEqual(calls()[0], `GET ${base}/api/v1/reader/user`);
    });
  }
  // The host's own choice of base wins over the payload's publication; only an https origin is one.
  const chosen = [
    ["the host's base over an unverified custom domain", { subdomain: "ann", customDomain: "essays.ann.test" }, ANN, ANN],
    ["the host's base over a plain-http custom domain", { subdomain: "ann", customDomain: "http://essays.ann.test" }, ANN, ANN],
    ["a plain-http base from the host is none", { subdomain: "ann" }, "http://ann.example", undefined],
    ["a base with a path is none", { subdomain: "ann" }, `${ANN}/p`, undefined],
  ];
  for (const [name, publication, given, base] of chosen) {
    await t.test(name, async () => {
      const answer = await run(page, "scheduleArticle", {}, payload({ publication }), given);
      if (base) assert.deepEqual(calls()[0], `GET ${base}/api/v1/reader/user`);
      else {
        assert.deepEqual(calls(), []);
        assert.equal(answer.ok, false);
      }
    });
  }
  await page.close();
});

// Where the user id comes from: the byline of the created draft, or the failure.
const USER_ID_CASES = [
  { name: "the page's preloaded state", html: doc("<script>window._preloads = { user: { id: 5 } };</script>"), id: 5, calls: [] },
  { name: "the page's inline state, the publication's author",
    html: doc(String.raw`<script>var x = 1;</script><script>window._preloads =JSON.parse ( "{\"pub\":{\"author_id\":6},\"q\":\"a\\\"b\"}")</script>`),
    id: 6, calls: [] },
  { name: "an inline state that is not JSON, then the reader's first element", html: doc('<script>window._preloads = JSON.parse("{")</script>'),
    routes: { [READER]: [{ id: 7 }] }, id: 7, calls: [READER] },
  { name: "the profile on the service origin, an id of digits", routes: { [READER]: { user: { id: "8" } },
    [`GET ${SERVICE}/api/v1/user/profile/self`]: { profile: { id: "80" } } }, id: 80,
    calls: [READER, `GET ${ANN}/api/v1/user/profile/self`, `GET ${SERVICE}/api/v1/user/profile/self`] },
  { name: "user/self after a dropped reader and profiles", routes: { [READER]: DROP, [`GET ${ANN}/api/v1/user/self`]: { id: 9 } }, id: 9,
    calls: [READER, `GET ${ANN}/api/v1/user/profile/self`, `GET ${SERVICE}/api/v1/user/profile/self`, `GET ${ANN}/api/v1/user/self`] },
  { name: "a refusal wins over a later failure", routes: { [`GET ${ANN}/api/v1/user/self`]: 401, [`GET ${SERVICE}/api/v1/user/self`]: 500 },
    error: "user/self 401: please sign in to Substack" },
  { name: "nothing answers", error: "couldn't read your Substack user id (user/self 404)" },
  { name: "no numeric id", routes: { [`GET ${ANN}/api/v1/user/self`]: { user: { id: "9" } }, [`GET ${SERVICE}/api/v1/user/self`]: 502 },
    error: "couldn't read your Substack user id (user/self 502)" },
  { name: "no numeric id last", routes: { [`GET ${SERVICE}/api/v1/user/self`]: { id: null } },
    error: "couldn't read your Substack user id (user/self returned no numeric id)" },
  { name: "no answer at all", routes: { [`GET ${SERVICE}/api/v1/user/self`]: DROP },
    error: `couldn't read your Substack user id (user/self failed: ${FAILED})` },
];

test("scheduleArticle: the user id", async (t) => {
  for (const c of USER_ID_CASES) {
    await t.test(c.name, async () => {
      const page = await openPage(`${SERVICE}/home`, c.html);
      const routes = { ...c.routes, [`POST ${DRAFTS}`]: DRAFT_ROUTES[`POST ${DRAFTS}`], [`PUT ${DRAFT}`]: {} };
      if (!(READER in routes)) routes[READER] = 404;
      const answer = await run(page, "scheduleArticle", routes, payload());
      if (c.error) {
        assert.deepEqual(answer, { ok: false, error: c.error });
        assert.ok(!calls().some((call) => call.startsWith("POST")));
      } else {
        assert.equal(answer.ok, true);
        const before = calls().slice(0, calls().indexOf(`POST ${DRAFTS}`));
        assert.deepEqual(before, c.calls);
        assert.deepEqual(JSON.parse(site.requests.find((r) => r.method === "POST").body).draft_bylines, [{ id: c.id, is_guest: false }]);
      }
      await page.close();
    });
  }
});

// Failures once the draft exists: the error, and whether the draft was deleted before the answer.
const long = "e".repeat(200);
const DELETE = `DELETE ${DRAFT}`;
const withTags = (routes) => ({ ...DRAFT_ROUTES, [`GET ${ANN}${TAGS_SETTINGS}`]: [{ id: 1, name: "News" }], ...routes });
const FAILURE_CASES = [
  { name: "the draft is refused, with the answer's first characters", routes: { [`POST ${DRAFTS}`]: raw(long, 500) },
    error: `drafts create 500: ${"e".repeat(180)}`, deleted: false },
  { name: "the draft has no id", routes: { [`POST ${DRAFTS}`]: { id: null } }, error: "drafts create returned no id", deleted: false },
  { name: "an image the payload lacks", html: '<img src="ivlo-media:2">', error: "bodyHtml references media[2] but payload has 1 media",
    deleted: true },
  { name: "an image refused", html: '<img src="ivlo-media:0">', routes: { [IMAGE]: 413 }, error: "image upload 413: refused 413",
    deleted: true },
  { name: "an image without an address", html: '<img src="ivlo-media:0">', routes: { [IMAGE]: { url: "" } },
    error: "image upload returned no url", deleted: true },
  { name: "the cover refused with an empty answer", cover: true, routes: { [IMAGE]: raw("", 500) }, error: "cover image upload 500: ",
    deleted: true },
  { name: "the cover without an address", cover: true, routes: { [IMAGE]: [] }, error: "cover image upload returned no url", deleted: true },
  { name: "an unquoted media source is not uploaded", html: "<img src=ivlo-media:0>",
    error: "media[0] referenced by bodyHtml was not uploaded", deleted: true },
  { name: "the update refused for a lost sign-in keeps the draft", routes: { [`PUT ${DRAFT}`]: 401 },
    error: "drafts update 401: refused 401", deleted: false },
  { name: "the update refused otherwise", routes: { [`PUT ${DRAFT}`]: 500 }, error: "drafts update 500: refused 500", deleted: true },
  { name: "the update without an answer keeps the draft", routes: { [`PUT ${DRAFT}`]: DROP }, error: FAILED, deleted: false },
  { name: "no tag list", tags: ["News"], routes: { [`GET ${ANN}${TAGS_SETTINGS}`]: 404, [`GET ${ANN}${TAGS}`]: raw("down", 503) },
    error: "publication tags 503: down", deleted: true },
  { name: "a tag list that is not JSON", tags: ["News"], routes: { [`GET ${ANN}${TAGS_SETTINGS}`]: raw("<html>") },
    error: "publication tags returned invalid JSON", deleted: true },
  { name: "a tag list that is no list", tags: ["News"], routes: { [`GET ${ANN}${TAGS}`]: { tags: [] } },
    error: "publication tags returned an invalid list", deleted: true },
  { name: "a new tag refused", tags: ["Essays"], routes: withTags({ [`POST ${ANN}${TAGS}`]: 400 }),
    error: 'create tag "Essays" 400: refused 400', deleted: true },
  { name: "a new tag without an answer", tags: ["Essays"], routes: withTags({ [`POST ${ANN}${TAGS}`]: raw("5") }),
    error: 'create tag "Essays" returned no tag', deleted: true },
  { name: "a known tag without an id", tags: ["news"], routes: withTags({ [`GET ${ANN}${TAGS_SETTINGS}`]: [{ name: "NEWS", id: null }] }),
    error: 'tag "news" has no id', deleted: true },
  { name: "attaching refused", tags: ["News"], routes: withTags({ [`POST ${ANN}/api/v1/post/901/tag/1`]: 403 }),
    error: 'attach tag "News" 403: refused 403', deleted: false },
];

test("scheduleArticle: failures after the draft exists", async (t) => {
  const page = await openPage();
  for (const c of FAILURE_CASES) {
    await t.test(c.name, async () => {
      const p = payload({ tags: c.tags ?? [] }, { bodyHtml: c.html ?? "<p>Hi</p>", media: [media("zero")],
        cover: c.cover ? media("cover") : null });
      const answer = await run(page, "scheduleArticle", { ...DRAFT_ROUTES, ...c.routes }, p);
      assert.deepEqual(answer, { ok: false, error: c.error });
      assert.equal(calls().includes(DELETE), c.deleted);
      if (c.deleted) {
        assert.equal(calls().at(-1), DELETE);
        assert.equal(site.requests.at(-1).cookie, "sid=s3cret");
      }
    });
  }
  await page.close();
});

// A release at a given time, for callers that ask for more than a draft.
const WHEN = Date.UTC(2026, 0, 2, 3, 4, 5, 6);
const ISO = "2026-01-02T03:04:05.006Z";
const PREPUBLISH = `GET ${DRAFT}/prepublish?publish_date=${encodeURIComponent(ISO)}`;
const RELEASE = `POST ${DRAFT}/scheduled_release`;
const RELEASE_CASES = [
  { name: "released by email, the release's slug", extra: { sendEmail: true, audience: "only_paid" },
    routes: { [PREPUBLISH]: { errors: [] }, [RELEASE]: { postSchedules: [{ id: 1 }], slug: "release-slug" } },
    want: { ok: true, id: "901", url: `${ANN}/p/release-slug` },
    release: { trigger_at: ISO, post_audience: "only_paid", email_audience: "only_paid" } },
  { name: "a failed check is ignored; the update's slug", routes: { [PREPUBLISH]: 500, [RELEASE]: { postSchedules: [1], slug: "" } },
    want: { ok: true, id: "901", url: `${ANN}/p/hello` }, release: { trigger_at: ISO, post_audience: "everyone" } },
  { name: "no slug at all: no address", routes: { [`PUT ${DRAFT}`]: {}, [PREPUBLISH]: DROP, [RELEASE]: { postSchedules: [1] } },
    want: { ok: true, id: "901" }, release: { trigger_at: ISO, post_audience: "everyone" } },
  { name: "the check rejects the draft", routes: { [PREPUBLISH]: { errors: [{ message: long }] } },
    want: { ok: false, error: `prepublish rejected the draft: ${JSON.stringify([{ message: long }]).slice(0, 300)}` }, deleted: true },
  { name: "the release refused", routes: { [RELEASE]: raw("busy", 500) }, want: { ok: false, error: "scheduled_release 500: busy" },
    release: { trigger_at: ISO, post_audience: "everyone" }, deleted: true },
  { name: "the release accepted without schedules keeps the draft", routes: { [RELEASE]: { postSchedules: [] } },
    want: { ok: false, error: "scheduled_release accepted but returned no postSchedules (draft 901) — schedule not recorded" },
    release: { trigger_at: ISO, post_audience: "everyone" } },
  { name: "a time out of the date range keeps the draft", extra: { triggerAtMs: 9e15 },
    want: { ok: false, error: "Invalid time value" }, calls: [READER, `POST ${DRAFTS}`, `PUT ${DRAFT}`] },
];

test("scheduleArticle: the release", async (t) => {
  const page = await openPage();
  for (const c of RELEASE_CASES) {
    await t.test(c.name, async () => {
      const answer = await run(page, "scheduleArticle", { ...DRAFT_ROUTES, ...c.routes },
        payload({ draftOnly: false, triggerAtMs: WHEN, ...c.extra }));
      assert.deepEqual(answer, c.want);
      const base = [READER, `POST ${DRAFTS}`, `PUT ${DRAFT}`, PREPUBLISH];
      const want = c.calls ?? [...base, ...(c.release ? [RELEASE] : []), ...(c.deleted ? [DELETE] : [])];
      assert.deepEqual(calls(), want);
      const release = site.requests.find((r) => `${r.method} ${r.url}` === RELEASE);
      if (c.release) assert.deepEqual([release.type, JSON.parse(release.body)], ["application/json", c.release]);
      const check = site.requests.find((r) => `${r.method} ${r.url}` === PREPUBLISH);
      if (check) assert.equal(check.accept, "application/json");
    });
  }
  await page.close();
});
