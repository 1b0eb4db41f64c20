// The floating chat's page in Debian's Chromium against the loopback AI fake:
// a reply streamed in pieces, replies through the sanitiser, a reply that fails
// half way, the chat switcher, and a chat pop-out (with a stand-in host bridge).
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startCaptureFakes } from "../fakes/capture_fakes.mjs";
import { serverOrigin, shots, startFloatingPages, stopFloatingPages } from "./floating_kit.mjs";

let fakes, dev, context, profile;
const options = {};

before(async () => {
  // The AI fake answers the billing record too.
  ({ fakes, dev, context, profile } = await startFloatingPages(options, { name: "chat", viewport: { width: 640, height: 700 },
    args: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"],
    settings: (f) => ({ VITE_IVLO_API_BASE_URL: f.api, VITE_IVLO_AI_BASE_URL: f.ai, VITE_IVLO_BILLING_ORIGIN: f.ai }) }));
});

after(() => stopFloatingPages({ fakes, dev, context, profile }));

const devOrigin = () => serverOrigin(dev);

// Resets the fakes' options and their chats (built again from the options at the next request).
async function reset(o = {}) {
  await fakes.close();
  for (const k of Object.keys(options)) delete options[k];
  Object.assign(options, o, { apiPort: new URL(fakes.api).port, aiPort: new URL(fakes.ai).port,
    storagePort: new URL(fakes.storage).port });
  fakes = await startCaptureFakes(options);
}

// A signed-in browser page of the floating chat; `host` puts a stand-in host bridge in
// place with the window label given, recording the commands in window.__commands.
async function openChat(name, { remembered = null, host = null } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(({ remembered, host, api }) => {
    localStorage.clear();
    localStorage.setItem("ivlo.accounts.v1", JSON.stringify({ active: "acct-1",
      accounts: [{ id: "acct-1", refreshToken: "fake-token" }] }));
    localStorage.setItem("website.themeMode", "dark");
    if (remembered) localStorage.setItem("website.workspace.ombrel-ai.chat.ws-1", remembered);
    if (!host) return;
    const commands = (window.__commands = []);
    let next = 1;
    window.__DESKTOP_HOST__ = true;
    window.__DESKTOP_EVENT_INTERNALS__ = { unregisterListener() {} };
    window.__DESKTOP_INTERNALS__ = {
      metadata: { currentWindow: { label: host }, currentWebview: { label: host } },
      transformCallback: () => next++,
      invoke(cmd, args) {
        commands.push({ cmd, args });
        if (cmd === "get_desktop_state") return Promise.resolve({ refreshToken: "fake-token", apiBaseUrl: api });
        if (cmd === "plugin:event|listen") return Promise.resolve(next++);
        return Promise.resolve(null);
      },
    };
  }, { remembered, host, api: fakes.api });
  await page.goto(`${devOrigin()}/floating.html${host ? "" : "#/chat"}`);
  await page.waitForSelector(".ivlo-chat-input", { timeout: 20000 });
  page.shot = (suffix = "") => page.screenshot({ path: join(shots, `chat-${name}${suffix}.png`) });
  page.errors = errors;
  return page;
}

const lastReply = (page) => page.locator(".ivlo-chat-message.is-assistant .ivlo-chat-body").last();

// Sends a message and records the reply's text each time it changes until `until` holds.
async function sendAndWatch(page, text, until) {
  await page.locator(".ivlo-chat-input").fill(text);
  await page.keyboard.press("Enter");
  return page.evaluate(async (until) => {
    const seen = [];
    const end = Date.now() + 15000;
    while (Date.now() < end) {
      const bodies = document.querySelectorAll(".ivlo-chat-message.is-assistant .ivlo-chat-body");
      const t = bodies.length ? bodies[bodies.length - 1].textContent.trim() : "";
      if (t && t !== seen[seen.length - 1]) seen.push(t);
      if (new Function("t", `return ${until}`)(t) && !document.querySelector(".ivlo-chat-message.is-streaming")) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    return seen;
  }, until);
}

test("a message gets its reply streamed in pieces, as Markdown through the sanitiser", async () => {
  // Pieces far enough apart that a loaded machine still paints one before the next.
  await reset({ pieceDelayMs: 500, replies: { "show me": { pieces: ["Plain **bold** ", "<img src=x onerror=\"window.__pwned=1\">",
    "[link](javascript:window.__pwned=2) ", "<script>window.__pwned=3</script>done"] } } });
  const page = await openChat("stream");
  assert.match(await page.locator(".ivlo-topbar").innerText(), /New chat/);
  const seen = await sendAndWatch(page, "Hello <b>there</b>", "t.endsWith('Hello there')");
  assert.ok(seen.length >= 2, `the reply grew in pieces: ${JSON.stringify(seen)}`);
  assert.equal(seen[seen.length - 1], "Here is a reply to: Hello there");
  assert.equal(await lastReply(page).locator("strong").innerText(), "a reply");
  // The user's own text is text, and the new chat took its server id and title.
  assert.equal(await page.locator(".ivlo-chat-message.is-user").innerText(), "Hello <b>there</b>");
  assert.equal(await page.locator(".ivlo-chat-message.is-user b").count(), 0);
  assert.equal(await page.locator(".ivlo-chat-switcher-title").innerText(), "Hello <b>there</b>");
  const [create] = fakes.requests("chat", "POST", "/chats");
  assert.equal(create.body.workspaceId, "ws-1");
  const [sent] = fakes.requests("chat", "POST", /^\/chats\/chat-new-1\/messages$/);
  assert.equal(sent.auth, "Bearer fake-token");
  assert.equal(sent.body.content, "Hello <b>there</b>");
  assert.equal(sent.body.mode, "regular");
  assert.equal(typeof sent.body.userTimezone, "string");
  await page.shot("-reply");

  await sendAndWatch(page, "show me", "t.endsWith('done')");
  const reply = lastReply(page);
  assert.equal(await reply.locator("strong").innerText(), "bold");
  assert.equal(await reply.locator("img[onerror], script").count(), 0);
  assert.equal(await reply.locator('a[href^="javascript"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.shot("-sanitised");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a reply that fails half way keeps what arrived, shows the error, and the next message goes through", async () => {
  await reset({ replies: { "cut me": { pieces: ["Only ", "this much"], end: "cut" } } });
  const page = await openChat("fail");
  const cases = [
    { text: "fail: now", kept: "Half of a reply", error: "The assistant stopped half way." },
    { text: "cut me", kept: "Only this much", error: "The reply was cut off. Try again." },
  ];
  for (const c of cases) {
    await sendAndWatch(page, c.text, `t === ${JSON.stringify(c.kept)}`);
    await page.waitForSelector(".ivlo-chat-error:not([hidden])");
    assert.equal((await lastReply(page).innerText()).trim(), c.kept, c.text);
    assert.equal(await page.locator(".ivlo-chat-error").innerText(), c.error, c.text);
    await page.shot(`-${c.text.replace(/\W+/g, "-")}`);
  }
  await sendAndWatch(page, "again", "t.endsWith('again')");
  assert.equal(await page.locator(".ivlo-chat-error").isHidden(), true);
  assert.equal(await page.locator(".ivlo-chat-message.is-user").count(), 3);
  assert.equal((await lastReply(page).innerText()).trim(), "Here is a reply to: again");
  assert.deepEqual(page.errors, []);
  await page.close();
});

const replyText = (page) => page.evaluate(() => {
  const bodies = document.querySelectorAll(".ivlo-chat-message.is-assistant .ivlo-chat-body");
  return bodies.length ? bodies[bodies.length - 1].textContent.trim() : "";
});

test("a stopped reply stays stopped, and a page reloaded while a reply runs picks it up again", async () => {
  const pieces = ["One ", "two ", "three ", "four ", "five ", "six ", "seven ", "end."];
  await reset({ pieceDelayMs: 400, replies: { "count": { pieces }, "count again": { pieces } } });
  const page = await openChat("stop", { remembered: "chat-plan" });
  await page.waitForSelector(".ivlo-chat-message.is-assistant");
  await page.locator(".ivlo-chat-input").fill("count");
  await page.keyboard.press("Enter");
  const stop = page.getByRole("button", { name: "Stop", exact: true });
  await stop.waitFor({ state: "visible" });
  assert.equal(await page.locator(".ivlo-chat-send").isHidden(), true);
  await page.waitForFunction(() => /two/.test(document.querySelector(".ivlo-chat-message.is-streaming")?.textContent ?? ""));
  await stop.click();
  await page.waitForSelector(".ivlo-chat-message.is-stopped");
  const kept = await replyText(page);
  await page.waitForTimeout(1500);
  assert.equal(await replyText(page), kept, "nothing arrives after the stop");
  assert.match(kept, /^One two/);
  assert.doesNotMatch(kept, /end\./);
  assert.equal(await stop.isHidden(), true);
  assert.equal(await page.locator(".ivlo-chat-send").isVisible(), true);
  const [asked] = fakes.requests("chat", "POST", "/chats/chat-plan/stop");
  assert.equal(asked.auth, "Bearer fake-token");
  const ended = fakes.log.find((e) => e.event === "stopped");
  assert.ok(ended && ended.delivered < pieces.length, JSON.stringify(ended));
  await page.shot("-stopped");

  // Reloaded, the chat shows the part the server kept, and nothing runs any more.
  await page.reload();
  await page.waitForSelector(".ivlo-chat-message.is-stopped");
  assert.ok((await replyText(page)).startsWith(kept.replace(/\s*Stopped$/, "")));
  assert.equal(fakes.requests("chat", "GET", "/chats/chat-plan/stream").length, 0);

  // A reload while the next reply runs reads it again from the server, to its end, and marks it seen.
  await page.locator(".ivlo-chat-input").fill("count again");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => /two/.test(document.querySelector(".ivlo-chat-message.is-streaming")?.textContent ?? ""));
  await page.reload();
  await page.waitForSelector(".ivlo-chat-message.is-streaming", { timeout: 10000 });
  assert.equal(fakes.requests("chat", "GET", "/chats/chat-plan/stream").length, 1);
  await page.shot("-resumed");
  await page.waitForFunction(() => !document.querySelector(".ivlo-chat-message.is-streaming"), null, { timeout: 15000 });
  assert.equal(await replyText(page), pieces.join("").trim());
  await page.waitForTimeout(300);
  const seen = fakes.requests("chat", "PATCH", "/chats/chat-plan");
  assert.equal(typeof seen.at(-1)?.body?.lastSeenAt, "number");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the composer bar: probe, attachments to the AI server with a visible failure, and the send options", async () => {
  await reset({ features: { research: true, connectors: [{ id: "notion", name: "Notion" }] } });
  const page = await openChat("bar");
  const button = (name) => page.getByRole("button", { name, exact: true });
  await button("Research").waitFor({ state: "visible" });
  for (const name of ["Attach file", "Web search", "Writing voice", "Mention", "Voice input"])
    assert.equal(await button(name).isVisible(), true, name);
  assert.equal(fakes.requests("chat", "GET", "/chat-features")[0].auth, "Bearer fake-token");
  await page.locator(".ivlo-chat-file-input").setInputFiles([
    { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("twelve bytes") },
    { name: "fail-big.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(2048) },
  ]);
  await page.waitForSelector('.ivlo-chat-attachment.is-ready[data-name="notes.txt"]');
  await page.waitForSelector('.ivlo-chat-attachment.is-failed[data-name="fail-big.bin"]');
  assert.equal(await page.locator('[data-name="fail-big.bin"] [role="alert"]').innerText(), "Couldn't attach: The file is too large.");
  // The first file made the chat on the server; both went to it.
  const uploads = fakes.requests("chat", "POST", /^\/chats\/chat-new-1\/files$/);
  assert.deepEqual(uploads.map((u) => [u.fileName, u.size, u.contentType]).sort(),
    [["fail-big.bin", 2048, "application/octet-stream"], ["notes.txt", 12, "text/plain"]]);
  await page.shot("-attached");
  await button("Web search").click();
  await button("Research").click();
  await page.locator('[data-connector="notion"]').click();
  await sendAndWatch(page, "with a file", "t.endsWith('with a file')");
  const [sent] = fakes.requests("chat", "POST", "/chats/chat-new-1/messages");
  assert.deepEqual(sent.body.fileIds, ["file-1"]);
  assert.equal(sent.body.webSearch, true);
  assert.equal(sent.body.research, true);
  assert.equal(sent.body.voiceProfile, false);
  assert.deepEqual(sent.body.connectors, ["notion"]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("voice input, the slash menu with its cache, and the credit meter with View Usage, against the fakes", async () => {
  await reset({ transcript: "words from the microphone", billing: { creditAllowance: 1000, creditsUsed: 250 } });
  await context.grantPermissions(["microphone"], { origin: devOrigin() });
  const page = await openChat("extras", { host: "chat" });
  const commands = () => page.evaluate(() => window.__commands.filter((c) => c.cmd === "focus_main_window").map((c) => c.args.path));

  await page.getByRole("button", { name: "Voice input", exact: true }).click();
  await page.getByRole("button", { name: "Stop recording", exact: true }).waitFor();
  await page.waitForTimeout(1500);
  await page.getByRole("button", { name: "Stop recording", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".ivlo-chat-input")?.value === "words from the microphone", null,
    { timeout: 10000 });
  const [voice] = fakes.requests("ai", "POST", "/chats/transcribe-voice");
  assert.equal(voice.auth, "Bearer fake-token");
  assert.ok(voice.size >= 1024, `audio of ${voice.size} bytes`);

  await page.locator(".ivlo-chat-input").fill("/");
  await page.waitForSelector(".ivlo-chat-slash-row");
  assert.deepEqual(await page.locator(".ivlo-chat-slash-name").allInnerTexts(), ["Hook writer", "Launch coach"]);
  assert.equal(fakes.requests("api", "GET", "/workspaces/ws-1/skills")[0].auth, "Bearer fake-token");
  const cached = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.endsWith("::floating:customAIs:ws-1")));
  assert.equal(cached.length, 1);
  await page.shot("-slash");
  await page.getByRole("button", { name: "Manage skill" }).click();
  assert.deepEqual(await commands(), ["/w/acme/home?settings=skills"]);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".ivlo-chat-slash").isHidden(), true);

  await page.locator(".ivlo-chat-mode").click();
  await page.waitForSelector(".ivlo-chat-mode-footer:not([hidden])");
  assert.equal(await page.locator(".ivlo-chat-credits-count").innerText(), "250 of 1,000 used");
  await page.shot("-credits");
  await page.getByRole("menuitem", { name: "View Usage" }).click();
  assert.deepEqual((await commands())[1], "/w/acme/home?settings=usage");
  assert.equal(fakes.requests("chat", "GET", "/workspaces/ws-1/billing")[0].auth, "Bearer fake-token");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the switcher lists the chats newest first, searches cleaned titles and switches in place", async () => {
  await reset();
  const page = await openChat("switcher", { remembered: "  chat-plan " });
  await page.waitForSelector(".ivlo-chat-message.is-assistant");
  assert.equal(await page.locator(".ivlo-chat-switcher-title").innerText(), "Plan for May");
  assert.equal(await lastReply(page).locator("strong").innerText(), "May");
  await page.locator(".ivlo-chat-switcher").click();
  assert.equal(await page.locator(".ivlo-chat-switcher").getAttribute("aria-expanded"), "true");
  assert.equal(await page.evaluate(() => document.activeElement?.className), "ivlo-chat-search");
  assert.deepEqual(await page.locator(".ivlo-chat-row-title").allInnerTexts(), ["Plan for May", "Older notes"]);
  assert.equal(await page.locator(".ivlo-chat-row").first().locator(".ivlo-chat-row-dot").count(), 1);
  assert.equal(await page.locator(".ivlo-chat-row-date").first().innerText(), "Today");
  assert.equal(await page.locator(".ivlo-chat-row-tag").count(), 1);
  await page.shot("-open");
  await page.keyboard.type("PLAN");
  assert.deepEqual(await page.locator(".ivlo-chat-row-title").allInnerTexts(), ["Plan for May"]);
  await page.keyboard.type("zzz");
  assert.equal(await page.locator(".ivlo-chat-list").innerText(), "No chats match.");
  await page.locator(".ivlo-chat-search").fill("");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator(".ivlo-chat-menu").count(), 0);
  await page.waitForSelector(".ivlo-chat-greeting");
  assert.equal(await page.locator(".ivlo-chat-switcher-title").innerText(), "Older notes");
  assert.equal(await page.evaluate(() => document.activeElement?.className), "ivlo-chat-input");
  assert.equal(fakes.requests("chat", "GET", "/chats/chat-old").length, 1);
  // The floating window never writes the remembered chat.
  assert.equal(await page.evaluate(() => localStorage.getItem("website.workspace.ombrel-ai.chat.ws-1")), "  chat-plan ");
  // A starter seeds the composer and keeps the text as the workspace's draft.
  await page.locator('[data-starter="titles"]').click();
  assert.equal(await page.locator(".ivlo-chat-input").inputValue(),
    "Study the top video titles and article headlines in this niche: ");
  assert.match(await page.evaluate(() => localStorage.getItem("cc-composer-drafts-v1")), /floating-chat:ws-1/);
  await page.shot("-switched");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a pop-out for a new- id starts a new conversation; other chats and new chats open other pop-outs", async () => {
  await reset();
  const page = await openChat("popout", { host: "chat-new-k3j9x0qa", remembered: "chat-plan" });
  await page.waitForSelector(".ivlo-chat-greeting");
  assert.equal(await page.locator(".ivlo-chat-switcher-title").innerText(), "New chat");
  assert.equal(await page.locator(".ivlo-topbar-close").getAttribute("aria-label"), "Close window");
  assert.equal(fakes.requests("chat", "GET", "/chats/chat-plan").length, 0);
  const opens = () => page.evaluate(() => window.__commands.filter((c) => c.cmd === "open_item_window").map((c) => c.args));
  await page.locator(".ivlo-chat-new").click();
  const [made] = await opens();
  assert.equal(made.kind, "chat");
  assert.match(made.id, /^new-[0-9a-z]{8}$/);
  assert.equal(made.title, "New chat");
  assert.equal(await page.locator(".ivlo-chat-greeting").count(), 1);

  await sendAndWatch(page, "first words", "t.endsWith('first words')");
  assert.equal(fakes.requests("chat", "POST", "/chats").length, 1);
  await page.locator(".ivlo-chat-switcher").click();
  await page.locator('.ivlo-chat-row[data-chat-id="chat-plan"]').click();
  assert.deepEqual((await opens())[1], { kind: "chat", id: "chat-plan", title: "Plan for May" });
  // The pop-out itself stays on its conversation.
  assert.equal(await page.locator(".ivlo-chat-switcher-title").innerText(), "first words");
  assert.equal(fakes.requests("chat", "GET", "/chats/chat-plan").length, 0);
  await page.shot();
  assert.deepEqual(page.errors, []);
  await page.close();
});

// With the pointer resting on "New chat" its tooltip shows beside the button;
// opening the switcher from the keyboard then leaves the search field clear.
test("the new-chat tooltip stays off the switcher's search field", async () => {
  await reset();
  const page = await openChat("tooltip");
  await page.setViewportSize({ width: 560, height: 480 });
  assert.equal(await page.locator(".ivlo-chat-new").getAttribute("title"), null, "a system tooltip would hang over the menu");
  await page.locator(".ivlo-chat-new").hover();
  await page.waitForTimeout(700);
  const tip = await page.locator(".ivlo-chat-new").evaluate((b) => getComputedStyle(b, "::after").opacity);
  assert.equal(tip, "1");
  await page.shot("-hovered");
  await page.locator(".ivlo-chat-switcher").focus();
  await page.keyboard.press("Enter");
  await page.waitForSelector(".ivlo-chat-search");
  await page.waitForTimeout(300);
  const under = await page.locator(".ivlo-chat-search").screenshot();
  await page.shot("-switcher");
  await page.mouse.move(300, 400);
  await page.waitForTimeout(300);
  const away = await page.locator(".ivlo-chat-search").screenshot();
  assert.ok(under.equals(away), "the search field looks different with the pointer on New chat");
  assert.deepEqual(page.errors, []);
  await page.close();
});
