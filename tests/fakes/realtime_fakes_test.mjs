// The realtime fake keeps the rules the sign-in page and the demo rely on: one
// live code per address, replaced by each send, used up by a sign-in, and
// refused once older than its time to live.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startRealtimeFakes } from "./realtime_fakes.mjs";

const options = {};
const sent = [];
let fakes;

before(async () => {
  fakes = await startRealtimeFakes(Object.assign(options, { onCode: (email, code) => sent.push({ email, code }) }));
});
after(() => fakes.close());

async function call(path, body) {
  const r = await fetch(`${fakes.origin}/runtime/auth/${path}`, { method: "POST",
    headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return { status: r.status, body: await r.json() };
}
const send = (email, appId = "app-1") => call("send_magic_code", { "app-id": appId, email });
const verify = (email, code, appId = "app-1") => call("verify_magic_code", { "app-id": appId, email, code });
const type = (r) => [r.status, r.body.type];

test("a new code replaces the old one and is used up by the sign-in", async () => {
  assert.deepEqual(await send("Ann@Example.com"), { status: 200, body: { sent: true } });
  await send("ann@example.com ");
  const [first, second] = sent.splice(0).map((s) => s.code);
  assert.match(second, /^\d{6}$/);
  if (first !== second) assert.deepEqual(type(await verify("ann@example.com", first)), [400, "record-not-found"]);
  assert.deepEqual(await verify(" ANN@example.com", second),
    { status: 200, body: { user: { id: "user-1", email: "ANN@example.com", refresh_token: "fake-token" } } });
  assert.deepEqual(type(await verify("ann@example.com", second)), [400, "record-not-found"]);
});

test("a code past its time to live is expired, and a wrong code leaves the right one valid", async () => {
  options.codeTtlMs = 50;
  await send("bo@example.com");
  const { code } = sent.pop();
  assert.deepEqual(type(await verify("bo@example.com", code === "000000" ? "000001" : "000000")), [400, "record-not-found"]);
  await new Promise((r) => setTimeout(r, 80));
  assert.deepEqual(type(await verify("bo@example.com", code)), [400, "record-expired"]);
  delete options.codeTtlMs;
});

test("requests without an application id, or with another one than it expects, are refused", async () => {
  assert.deepEqual(type(await send("cy@example.com", "")), [400, "param-missing"]);
  options.appId = "app-2";
  assert.deepEqual(type(await send("cy@example.com", "app-1")), [400, "validation-failed"]);
  assert.equal((await send("cy@example.com", "app-2")).status, 200);
  delete options.appId;
  assert.deepEqual(type(await send("not an address")), [400, "validation-failed"]);
  assert.equal(sent.splice(0).length, 1);
});
