// The page script's subscriber import in Debian's Chromium, on a page of the service's
// own https origin (answered by request routing, so nothing leaves the machine). Pauses
// are logged and do not wait, and the two request bounds are shortened, in the test build
// of the script; every request is kept as the page sent it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Answer, buildSettings, launchChromium, raw, seq, servedAnswer, testScript } from "./substack_kit.mjs";

const SETTINGS = buildSettings();
const HOST = SETTINGS.IVLO_SUBSTACK_HOST;
const SERVICE = `https://${HOST}`;
// Long enough for a routed answer on a busy machine; the cases that hold their answer wait it out.
const BOUND_MS = 2000;
const testBuild = await testScript(SETTINGS, { boundMs: BOUND_MS });

// The page's requests and pauses; a fetch of `window.__ivloThrowOn` throws a bare text.
const RECORDER = `window.__ivloLog = [];
{ const pageFetch = window.fetch;
  window.fetch = function (input, init) {
    window.__ivloLog.push(((init && init.method) || 'GET') + ' ' + String(input));
    if (window.__ivloThrowOn === String(input)) throw 'not an error object';
    return pageFetch.call(this, input, init);
  }; }`;

// Route answers keyed "METHOD path": a number is that status with a refusal body, raw() a
// text body, seq() one answer per request in turn, HOLD never answers, REDIRECT a 302;
// any other value is a JSON body with status 200.
const HOLD = new Answer({ hold: true });
const REDIRECT = new Answer({ redirect: "/elsewhere" });

const SELF = "GET /api/v1/user/self";
const PROFILE = "GET /api/v1/user/profile/self";
const READER = "GET /api/v1/reader/user";
const ADD = "POST /api/v1/subscriber/add";

const pub = (id, subdomain, name) => ({ id, subdomain, ...(name === undefined ? {} : { name }) });
const PROFILE_BODY = {
  id: 7, handle: "ann", name: "Ann Lee",
  publicationUsers: [
    { role: "owner", publication: pub(12, "ann", "Ann's Letters") },
    { role: "admin", publication: pub(12, "ann", "again") },
    { role: "contributor", publication: pub(13, "other", "Other") },
    { role: "admin", publication: pub(14, "-dash", "Dash") },
    { role: "admin", publication: pub("15x", "bad", "Bad id") },
    { role: "admin", publication: pub(16, "noname") },
    {},
    { role: "admin" },
  ],
};
const SESSION = { [SELF]: { id: 7, handle: "ann" }, [PROFILE]: PROFILE_BODY };
const IMPORT = { action: "import", accountId: "7", publicationId: "12", emails: ["a@x.io", "b@y.org"] };

const site = { routes: {}, served: {}, requests: [] };

function answerFor(key) {
  let value = Object.hasOwn(site.routes, key) ? site.routes[key] : 404;
  value = servedAnswer(site, key, value);
  if (typeof value === "number") return { status: value, body: JSON.stringify({ error: "refused" }) };
  if (value instanceof Answer) return value.text !== undefined ? { status: value.status, body: value.text } : value;
  return { status: 200, body: JSON.stringify(value) };
}

let browser, context;
const BLANK = "<!doctype html><html><head><title>Substack</title></head><body><p>home</p></body></html>";

before(async () => {
  browser = await launchChromium();
  context = await browser.newContext();
  await context.route(/^https?:\/\//, async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.pathname === "/home") return route.fulfill({ status: 200, contentType: "text/html", body: BLANK });
    if (url.origin !== SERVICE) return route.abort();
    const key = `${req.method()} ${url.pathname}${url.search}`;
    site.requests.push({ key, headers: req.headers(), body: req.postData() });
    const a = answerFor(key);
    if (a.hold) return;
    if (a.redirect) return route.fulfill({ status: 302, headers: { location: a.redirect } });
    return route.fulfill({ status: a.status, contentType: "application/json", body: a.body });
  });
});

after(async () => {
  await browser?.close();
});

async function openPage(origin = SERVICE) {
  const p = await context.newPage();
  await p.addInitScript({ content: RECORDER });
  await p.addInitScript({ content: testBuild });
  await p.goto(`${origin}/home`);
  return p;
}

let shared;
async function importOn(request, routes, { page, throwOn } = {}) {
  site.routes = { ...SESSION, ...routes };
  site.served = {};
  site.requests = [];
  shared ??= await openPage();
  const p = page ?? shared;
  return p.evaluate(async ({ request, throwOn }) => {
    window.__ivloLog.length = 0;
    window.__ivloThrowOn = throwOn;
    try {
      const value = await window.__ivloSubstack.subscriberImport(request);
      return { json: JSON.stringify(value), log: window.__ivloLog.slice() };
    } catch (e) {
      return { rejected: String(e) };
    }
  }, { request, throwOn });
}

const answerOf = (r) => {
  assert.equal(r.rejected, undefined, "the method never rejects");
  return JSON.parse(r.json);
};
const sent = (key) => site.requests.filter((r) => r.key === key);

test("an inspection reads the account and the publications it may import into, and sends nothing", async () => {
  const r = await importOn({ action: "inspect" }, {});
  assert.deepEqual(answerOf(r), {
    ok: true,
    session: {
      accountId: "7", accountLabel: "@ann",
      publications: [{ id: "12", name: "Ann's Letters", subdomain: "ann" }, { id: "16", name: "noname", subdomain: "noname" }],
    },
  });
  assert.deepEqual(r.log, [SELF, PROFILE]);
  const profile = sent(PROFILE)[0];
  assert.equal(profile.headers.accept, "application/json");
  assert.equal(sent(ADD).length, 0);
});

test("an account's label falls back from the handle to the name to its id", async () => {
  const cases = [
    [{ id: 7, name: "Ann Lee" }, "Ann Lee"],
    [{ id: 7, name: null }, "Account 7"],
    [{ profile: { id: 7, handle: "ann" } }, "@ann"],
  ];
  for (const [body, label] of cases) {
    const withPubs = body.profile ? { profile: { ...body.profile, publicationUsers: [] } } : { ...body, publicationUsers: [] };
    const r = await importOn({ action: "inspect" }, { [PROFILE]: withPubs });
    assert.equal(answerOf(r).session?.accountLabel, label, JSON.stringify(body));
  }
});

test("an import checks the account twice and sends the addresses in one request", async () => {
  const r = await importOn(IMPORT, { [ADD]: { ok: true, errors: [] } });
  assert.equal(r.json, '{"ok":true,"status":"submitted"}');
  assert.deepEqual(r.log, [SELF, PROFILE, SELF, ADD]);
  const add = sent(ADD)[0];
  assert.equal(add.body, '{"email":"a@x.io,b@y.org","subscription":false,"sendEmail":false,"publication_id":12}');
  assert.equal(add.headers["content-type"], "application/json");
  assert.equal(add.headers.accept, "application/json");
});

test("publication ids are compared and sent as the service wrote them", async () => {
  const big = "9007199254740993"; // above 2^53: a number conversion would make it ...992
  const profile = {
    id: 7, handle: "ann",
    publicationUsers: [
      { role: "admin", publication: { id: "0012", subdomain: "zeros" } },
      { role: "admin", publication: { id: 1, subdomain: "one" } },
    ],
  };
  const rawProfile = JSON.stringify(profile).replace('"id":1,', `"id":${big},`);
  const cases = [
    ["0012", '{"ok":true,"status":"submitted"}', "12"],
    [big, '{"ok":true,"status":"submitted"}', big],
    ["9007199254740992", null, null],
    ["12", null, null],
  ];
  for (const [publicationId, answer, sentId] of cases) {
    const r = await importOn({ ...IMPORT, publicationId }, { [PROFILE]: raw(rawProfile), [ADD]: {} });
    if (answer) {
      assert.equal(r.json, answer, publicationId);
      assert.match(sent(ADD)[0].body, new RegExp(`"publication_id":${sentId}}$`), publicationId);
    } else {
      assert.equal(r.json, JSON.stringify({ ok: false, status: "not_sent",
        error: "This account no longer has permission to import into the selected publication." }), publicationId);
      assert.equal(sent(ADD).length, 0);
    }
  }
});

test("a request the bridge does not accept, or a page of another origin, sends nothing", async () => {
  const refused = '{"ok":false,"status":"not_sent","error":"Open Substack in the Ivlo app or browser and check your account again."}';
  const six = ["a@x.io", "b@x.io", "c@x.io", "d@x.io", "e@x.io", "f@x.io"];
  const requests = [
    { ...IMPORT, emails: six },
    { ...IMPORT, emails: [] },
    { ...IMPORT, emails: ["a b@x.io"] },
    { ...IMPORT, emails: ["a,b@x.io"] },
    { ...IMPORT, emails: [`${"a".repeat(250)}@x.io`] }, // 255 characters
    { ...IMPORT, emails: ["no-at-sign.io"] },
    { ...IMPORT, accountId: 7 },
    { ...IMPORT, publicationId: "12a" },
    { ...IMPORT, action: "Import" },
    [IMPORT],
    null,
  ];
  for (const request of requests) {
    const r = await importOn(request, {});
    assert.equal(r.json, refused, JSON.stringify(request));
    assert.deepEqual(r.log, [], JSON.stringify(request));
  }
  assert.equal((await importOn({ ...IMPORT, emails: [`${"a".repeat(249)}@x.io`] }, { [ADD]: {} })).json,
    '{"ok":true,"status":"submitted"}', "254 characters pass");
  const other = await openPage(`https://www.${HOST}`);
  const r = await importOn({ action: "inspect" }, {}, { page: other });
  assert.equal(r.json, refused);
  assert.deepEqual(r.log, []);
  await other.close();
});

test("every refusal before the add request says that nothing was sent", async () => {
  const notSent = (error) => JSON.stringify({ ok: false, status: "not_sent", error });
  const cases = [
    ["no account after three reads", { [SELF]: 401, [PROFILE]: 401, [READER]: 401 },
      notSent("Sign in to the intended Substack account, then check again. No subscribers were sent."),
      ["GET /api/v1/user/self", "GET /api/v1/user/profile/self", "GET /api/v1/reader/user", "pause 1500",
        "GET /api/v1/user/self", "GET /api/v1/user/profile/self", "GET /api/v1/reader/user", "pause 1500",
        "GET /api/v1/user/self", "GET /api/v1/user/profile/self", "GET /api/v1/reader/user"]],
    ["another account", { [SELF]: { id: 8, handle: "bob" } },
      notSent("Your Substack account changed. Check the account again before importing.")],
    ["the profile read refused", { [PROFILE]: 500 },
      notSent("Couldn't verify your Substack publication access. Sign in and try again.")],
    ["a profile of another id", { [PROFILE]: { ...PROFILE_BODY, id: 9 } },
      notSent("Substack didn't return a verifiable account. No subscribers were sent.")],
    ["a profile without publications", { [PROFILE]: { id: 7 } },
      notSent("Substack didn't return a verifiable account. No subscribers were sent.")],
    ["an account that changes before the send", { [SELF]: seq({ id: 7 }, { id: 8 }) },
      notSent("Your Substack session changed during verification. Check the account again.")],
    ["a profile that is no JSON", { [PROFILE]: raw("<html>") }, null],
    ["a profile read that never ends", { [PROFILE]: HOLD }, null],
  ];
  for (const [name, routes, want, log] of cases) {
    const r = await importOn(IMPORT, routes);
    const got = answerOf(r);
    if (want) assert.equal(r.json, want, name);
    else {
      assert.equal(got.status, "not_sent", name);
      assert.ok(got.error.length > 0, name);
    }
    if (log) assert.deepEqual(r.log, log, name);
    assert.equal(sent(ADD).length, 0, name);
  }
});

test("the add request's answer decides between not sent, uncertain and submitted", async () => {
  const stopped = (s) => `Substack stopped the import (${s}). Check your publication before continuing.`;
  const unrecognized = "Substack returned an unrecognized result. Check your Subscribers page before retrying.";
  const cases = [
    [401, "not_sent", stopped(401)],
    [403, "not_sent", stopped(403)],
    [404, "not_sent", stopped(404)],
    [429, "not_sent", "Substack is rate limiting imports. Wait before starting another import."],
    [500, "uncertain", stopped(500)],
    [{ errors: ["x"] }, "uncertain", unrecognized],
    [{ error: "bad" }, "uncertain", unrecognized],
    [raw("null"), "uncertain", unrecognized],
    [raw("[]"), "submitted", undefined],
    [{ errors: [] }, "submitted", undefined],
    [raw("not json"), "uncertain", /JSON/],
    [REDIRECT, "uncertain", /fetch/i],
    [HOLD, "uncertain", /abort/i],
  ];
  for (const [answer, status, error] of cases) {
    const r = await importOn(IMPORT, { [ADD]: answer });
    const got = answerOf(r);
    const name = JSON.stringify(answer);
    assert.equal(got.status, status, name);
    assert.equal(got.ok, status === "submitted", name);
    if (error instanceof RegExp) assert.match(got.error, error, name);
    else assert.equal(got.error, error, name);
    assert.equal(sent(ADD).length, 1, name);
  }
  const thrown = await importOn(IMPORT, {}, { throwOn: "/api/v1/subscriber/add" });
  assert.equal(thrown.json, '{"ok":false,"status":"uncertain","error":"Couldn\'t verify the Substack import."}');
});
