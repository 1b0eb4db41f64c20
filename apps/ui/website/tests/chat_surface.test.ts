import { AiServerError } from "../src/lib/aiServer";
import { afterEach, describe, expect, it, vi } from "vitest";
import { swrForget } from "../src/chat/slash";
import { ReplyError, UNREACHABLE } from "../src/chat/stream";
import type { ChatClient } from "../src/chat/client";
import { REMEMBERED_CHAT_PREFIX } from "../src/chat/memory";
import type { ChatSummary } from "../src/chat/types";
import { mountChatSurface, type ChatSurface } from "../src/chat/surface";
import { mountFrame, type Frame } from "../src/floating/frame";
import type { FloatingSession } from "../src/floating/session";
import { requestSettings } from "../src/lib/settingsEvents";
import { flush, installFakeHost, type FakeHost } from "./fake_host";

const session = (o: Partial<FloatingSession> = {}): FloatingSession => ({
  refreshToken: "tok", apiBaseUrl: "http://api", workspaceId: "ws-1", workspaceSlug: "my ws", rootOmbrelItemId: "root",
  bootstrap: {}, shortcuts: { capture: null, chat: "Alt+Shift+C", document: null, focusMain: null }, ...o,
});

const summary = (id: string, title: string, updatedAt: number): ChatSummary =>
  ({ id, title, updatedAt, startedByAssistant: false, lastRunFinishedAt: null, lastSeenAt: null });

const CHATS = [summary("9f2c", "Launch plan", 3), summary("b", "Budget", 2), summary("c", "Copy ideas", 1)];

function client(opened: string[], more: Partial<ChatClient> = {}): ChatClient {
  return {
    listChats: async () => CHATS,
    getChat: async (id) => {
      opened.push(id);
      return { chat: CHATS.find((c) => c.id === id) ?? null, running: false,
        messages: [{ id: "m", role: "user", content: `in ${id}`, format: "text" }] };
    },
    createChat: async () => summary("made", "", 4),
    send: async () => ({ message: { id: "r", role: "assistant", content: "ok", format: "markdown" }, title: null, stopped: false }),
    resume: async () => null,
    stop: async () => {},
    markSeen: async () => {},
    features: async () => ({ research: false, connectors: [] }),
    upload: async (_id, f) => ({ id: "f1", name: f.name, size: f.size, type: f.type }),
    ...more,
  };
}

let host: FakeHost | null = null;
let frame: Frame | null = null;
let surface: ChatSurface | null = null;
let hidden = 0;

async function mount(label: string, chatId?: string, s = session(), more: Partial<ChatClient> = {}) {
  host = installFakeHost(label);
  const app = document.createElement("div");
  document.body.append(app);
  hidden = 0;
  frame = mountFrame(app, { popout: chatId !== undefined, hide: () => { hidden += 1; } });
  const opened: string[] = [];
  surface = mountChatSurface(frame.card, { session: s, chatId, hide: () => {}, client: () => client(opened, more) });
  await flush();
  await flush();
  return { opened, el: surface.el };
}

afterEach(() => {
  surface?.unmount();
  frame?.dispose();
  host?.remove();
  document.body.replaceChildren();
  localStorage.clear();
  swrForget();
  vi.unstubAllGlobals();
  surface = frame = host = null;
});

const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const key = (el: Element, k: string) => el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
const titles = () => [...document.querySelectorAll(".ivlo-chat-row-title")].map((e) => e.textContent);
const selected = () => document.querySelector('.ivlo-chat-row[aria-selected="true"] .ivlo-chat-row-title')?.textContent;
const composerFocused = () => document.activeElement === $(".ivlo-chat-input");
const elsewhere = () => { $<HTMLButtonElement>(".ivlo-chat-mode").focus(); };

describe("the chat a window shows", () => {
  it.each([
    { window: "floating", label: "chat", chatId: undefined, opened: ["b"], title: "Budget" },
    { window: "pop-out 9f2c", label: "chat-9f2c", chatId: "9f2c", opened: ["9f2c"], title: "Launch plan" },
    { window: "pop-out new-", label: "chat-new-k3j9x0qa", chatId: "new-k3j9x0qa", opened: [], title: "New chat" },
  ])("$window", async ({ label, chatId, opened, title }) => {
    localStorage.setItem(`${REMEMBERED_CHAT_PREFIX}ws-1`, "b");
    const m = await mount(label, chatId);
    expect(m.opened).toEqual(opened);
    expect($(".ivlo-chat-switcher-title").textContent).toBe(title);
    expect(document.querySelector(".ivlo-chat-greeting") !== null).toBe(opened.length === 0);
  });

  it("reads the remembered chat again when the workspace changes", async () => {
    localStorage.setItem(`${REMEMBERED_CHAT_PREFIX}ws-1`, "b");
    localStorage.setItem(`${REMEMBERED_CHAT_PREFIX}ws-2`, "c");
    const m = await mount("chat");
    surface!.setSession(session({ refreshToken: "tok2" }));
    await flush();
    surface!.setSession(session({ workspaceId: "ws-2" }));
    await flush();
    expect(m.opened).toEqual(["b", "c"]);
  });
});

describe("the composer", () => {
  it("keeps a message typed while the chat is still loading", async () => {
    host = installFakeHost("chat");
    const app = document.createElement("div");
    document.body.append(app);
    frame = mountFrame(app, { popout: false, hide: () => {} });
    localStorage.setItem(`${REMEMBERED_CHAT_PREFIX}ws-1`, "b");
    const never: ChatClient = { ...client([]), getChat: () => new Promise(() => {}) };
    surface = mountChatSurface(frame.card, { session: session(), hide: () => {}, client: () => never });
    const input = $<HTMLTextAreaElement>(".ivlo-chat-input");
    input.value = "too early";
    key(input, "Enter");
    expect(input.value).toBe("too early");
  });

  it("hands a link of a reply to the system's handler inside the host", async () => {
    await mount("chat-9f2c", "9f2c");
    const reply = document.createElement("div");
    reply.innerHTML = '<a href="https://example.org/a">a</a>';
    $(".ivlo-chat-thread").append(reply);
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    reply.querySelector("a")!.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(host!.commands("plugin:opener|open_url")).toEqual([{ url: "https://example.org/a" }]);
  });

  it("writes the picked chat mode for the workspace, and the next window starts in it", async () => {
    await mount("chat");
    $(".ivlo-chat-mode").click();
    $('[role="menuitemradio"][data-mode="experimental"]').click();
    expect(document.querySelector(".ivlo-chat-mode-menu")).toBeNull();
    expect(localStorage.getItem("website.workspace.ombrel-ai.chat-mode.ws-1")).toBe("experimental");
    surface!.unmount();
    surface = mountChatSurface(frame!.card, { session: session(), hide: () => {}, client: () => client([]) });
    expect($(".ivlo-chat-mode").textContent).toBe("Experimental");
  });
});

describe("the composer bar", () => {
  const named = (name: string) => document.querySelector<HTMLButtonElement>(`.ivlo-chat-view button[aria-label="${name}"]`);

  it.each([
    { probe: { research: true, connectors: [{ id: "notion", name: "Notion" }] }, research: true, connectors: ["Notion"] },
    { probe: { research: false, connectors: [] }, research: false, connectors: [] },
    { probe: null, research: false, connectors: [] },
  ])("offers research and connectors only where the probe does: $probe", async ({ probe, research, connectors }) => {
    await mount("chat", undefined, session(), {
      features: async () => (probe ? probe : Promise.reject(new Error("down"))) });
    await flush();
    for (const name of ["Attach file", "Web search", "Writing voice", "Mention"]) expect(named(name)?.hidden, name).toBe(false);
    expect(named("Research")!.hidden).toBe(!research);
    const row = $(".ivlo-chat-connectors");
    expect(row.hidden).toBe(connectors.length === 0);
    expect([...row.querySelectorAll("button")].map((b) => b.textContent)).toEqual(connectors);
  });

  it("sends the choices, the ready files and the time zone with the message, and mentions insert at the caret", async () => {
    const bodies: Record<string, unknown>[] = [];
    await mount("chat-9f2c", "9f2c", session(), {
      features: async () => ({ research: true, connectors: [{ id: "notion", name: "Notion" }, { id: "drive", name: "Drive" }] }),
      send: async (_id, body) => {
        bodies.push(body as unknown as Record<string, unknown>);
        return { message: { id: "r", role: "assistant", content: "ok", format: "markdown" }, title: null, stopped: false };
      },
    });
    await flush();
    named("Web search")!.click();
    named("Research")!.click();
    named("Writing voice")!.click();
    named("Writing voice")!.click();
    $('[data-connector="drive"]').click();
    expect(named("Web search")!.getAttribute("aria-pressed")).toBe("true");
    const input = $<HTMLTextAreaElement>(".ivlo-chat-input");
    input.value = "ask";
    input.setSelectionRange(3, 3);
    named("Mention")!.click();
    expect(input.value).toBe("ask @");
    const files = $<HTMLInputElement>(".ivlo-chat-file-input");
    Object.defineProperty(files, "files", { value: [new File(["abc"], "notes.txt", { type: "text/plain" })], configurable: true });
    files.dispatchEvent(new Event("change"));
    await flush();
    expect($(".ivlo-chat-attachment").classList.contains("is-ready")).toBe(true);
    key(input, "Enter");
    await flush();
    expect(bodies).toHaveLength(1);
    expect(bodies[0]).toMatchObject({ content: "ask @", webSearch: true, research: true, writingVoice: false, voiceProfile: false,
      connectors: ["drive"], fileIds: ["f1"] });
    expect(typeof bodies[0].userTimezone).toBe("string");
    expect(document.querySelector(".ivlo-chat-attachment")).toBeNull();
  });

  it("shows an upload's progress, holds the message while it runs, and shows a failure in words", async () => {
    const progress: ((p: number) => void)[] = [];
    const done: ((r: unknown) => void)[] = [];
    const fail: ((e: unknown) => void)[] = [];
    let sent = 0;
    await mount("chat-9f2c", "9f2c", session(), {
      upload: (_id, f, onProgress) => new Promise((resolve, reject) => {
        progress.push(onProgress);
        done.push(() => resolve({ id: "f", name: f.name, size: f.size, type: f.type }));
        fail.push(reject);
      }),
      send: async () => {
        sent += 1;
        return { message: { id: "r", role: "assistant", content: "ok", format: "markdown" }, title: null, stopped: false };
      },
    });
    const files = $<HTMLInputElement>(".ivlo-chat-file-input");
    Object.defineProperty(files, "files", { value: [new File(["a"], "a.png"), new File(["b"], "b.png")], configurable: true });
    files.dispatchEvent(new Event("change"));
    await flush();
    progress[0](0.5);
    expect($('[data-name="a.png"] [role="progressbar"]').getAttribute("aria-valuenow")).toBe("50");
    const input = $<HTMLTextAreaElement>(".ivlo-chat-input");
    input.value = "with files";
    key(input, "Enter");
    expect(sent).toBe(0);
    expect(input.value).toBe("with files");
    fail[1](new AiServerError("The file is too large.", 413));
    done[0](null);
    await flush();
    expect($('[data-name="b.png"] [role="alert"]').textContent).toBe("Couldn't attach: The file is too large.");
    key(input, "Enter");
    await flush();
    expect(sent).toBe(1);
  });
});

// The product API and the billing server as the page's own requests reach them.
function stubServers(answers: Record<string, unknown>) {
  const seen: string[] = [];
  vi.stubGlobal("fetch", vi.fn(async (url: string, init?: RequestInit) => {
    const u = new URL(url);
    seen.push(`${u.pathname}${u.search} ${new Headers(init?.headers).get("Authorization")}`);
    const a = answers[u.pathname + u.search];
    return a === undefined ? new Response("{}", { status: 503 }) : new Response(JSON.stringify(a));
  }));
  return seen;
}

const type = (text: string) => {
  const input = $<HTMLTextAreaElement>(".ivlo-chat-input");
  input.value = text;
  input.dispatchEvent(new Event("input"));
  return input;
};
const slashNames = () => [...document.querySelectorAll(".ivlo-chat-slash-row .ivlo-chat-slash-name")].map((e) => e.textContent);

describe("the slash menu", () => {
  const answers = {
    "/workspaces/ws-1/skills": { skills: [{ id: "s1", name: "Hook writer", description: "Openers" }] },
    "/custom-ai?workspaceId=ws-1": { customAIs: [{ id: "c1", name: "Launch coach" }, { id: "c2", name: "Hook doctor" }] },
  };

  it("lists the workspace's skills and custom AIs only, filters them, and a pick goes with the message", async () => {
    const seen = stubServers(answers);
    const bodies: Record<string, unknown>[] = [];
    await mount("chat-9f2c", "9f2c", session(), { send: async (_id, body) => {
      bodies.push(body as unknown as Record<string, unknown>);
      return { message: { id: "r", role: "assistant", content: "ok", format: "markdown" }, title: null, stopped: false };
    } });
    type("/");
    await flush();
    expect(slashNames()).toEqual(["Hook writer", "Launch coach", "Hook doctor"]);
    expect(seen).toEqual(["/workspaces/ws-1/skills Bearer tok", "/custom-ai?workspaceId=ws-1 Bearer tok"]);
    const input = type("/hook");
    expect(slashNames()).toEqual(["Hook writer", "Hook doctor"]);
    key(input, "ArrowDown");
    key(input, "Enter");
    expect($(".ivlo-chat-picked-name").textContent).toBe("Hook doctor");
    expect($<HTMLElement>(".ivlo-chat-slash").hidden).toBe(true);
    type("write me one");
    key(input, "Enter");
    await flush();
    expect(bodies[0]).toMatchObject({ content: "write me one", customAiId: "c2" });
    expect(bodies[0].skillId).toBeUndefined();
  });

  it("keeps the custom AIs cached for the next window, which shows them before the server answers", async () => {
    stubServers(answers);
    await mount("chat");
    type("/");
    await flush();
    const stored = Object.keys(localStorage).filter((k) => k.endsWith("::floating:customAIs:ws-1"));
    expect(stored).toEqual(["ivlo.swr.v1::anon::floating:customAIs:ws-1"]);
    surface!.unmount();
    swrForget();
    stubServers({});
    surface = mountChatSurface(frame!.card, { session: session(), hide: () => {}, client: () => client([]) });
    type("/");
    expect(slashNames()).toEqual(["Launch coach", "Hook doctor"]);
    await flush();
    expect(slashNames()).toEqual(["Launch coach", "Hook doctor"]);
  });

  it("Escape closes the menu without hiding the window; Manage skill asks the main window for the skills settings", async () => {
    stubServers(answers);
    await mount("chat");
    const input = type("/");
    await flush();
    $<HTMLButtonElement>(".ivlo-chat-slash-manage").click();
    expect(host!.commands("focus_main_window").map((a) => a.path)).toEqual(["/w/my%20ws/home?settings=skills"]);
    key(input, "Escape");
    expect($<HTMLElement>(".ivlo-chat-slash").hidden).toBe(true);
    expect(hidden).toBe(0);
  });
});

describe("the mode menu's credit meter", () => {
  it.each([
    { record: { creditAllowance: 500, creditsUsed: 120 }, meter: "120 of 500 used" },
    { record: { creditAllowance: 0, creditsUsed: 0 }, meter: null },
    { record: null, meter: null },
  ])("with the billing record $record shows $meter", async ({ record, meter }) => {
    const seen = stubServers(record ? { "/workspaces/ws-1/billing": record } : {});
    await mount("chat");
    $(".ivlo-chat-mode").click();
    await flush();
    expect(seen).toEqual(["/workspaces/ws-1/billing Bearer tok"]);
    expect([...document.querySelectorAll('.ivlo-chat-mode-menu [role="menuitemradio"]')].map((e) => e.getAttribute("data-mode")))
      .toEqual(["regular", "experimental"]);
    const footer = $<HTMLElement>(".ivlo-chat-mode-footer");
    expect(footer.hidden).toBe(meter === null);
    if (!meter) return;
    expect($(".ivlo-chat-credits-count").textContent).toBe(meter);
    [...footer.querySelectorAll("button")].find((b) => b.textContent === "View Usage")!.click();
    expect(host!.commands("focus_main_window").map((a) => a.path)).toEqual(["/w/my%20ws/home?settings=usage"]);
    expect(document.querySelector(".ivlo-chat-mode-menu")).toBeNull();
  });
});

describe("unsent messages and the connector card", () => {
  const reply = (connector?: { id: string; name: string }) => async () =>
    ({ message: { id: "r", role: "assistant" as const, content: "ok", format: "markdown" as const, connector }, title: null,
      stopped: false });

  const running: ChatClient["send"] = async (_id, _body, onDelta) => {
    onDelta("first piece");
    return new Promise(() => {});
  };
  it.each([
    { name: "that never reached the server comes back, also in the next window", send: async () => {
      throw new ReplyError(UNREACHABLE, "");
    }, kept: "hello there" },
    { name: "that the server took is gone from both stores", send: reply(), kept: "" },
    { name: "whose reply still runs when the window goes is gone too", send: running, kept: "" },
  ])("a message $name", async ({ send, kept }) => {
    await mount("chat-9f2c", "9f2c", session(), { send: send as ChatClient["send"] });
    const input = type("hello there");
    key(input, "Enter");
    await flush();
    await flush();
    expect(input.value).toBe(kept);
    const unsent = JSON.parse(localStorage.getItem("cc-composer-unsent-v1") ?? "{}");
    expect(unsent["floating-chat:ws-1"]?.text ?? "").toBe(kept);
    surface!.unmount();
    localStorage.removeItem("cc-composer-drafts-v1");
    surface = mountChatSurface(frame!.card, { session: session(), hide: () => {}, client: () => client([]), chatId: "9f2c" });
    expect($<HTMLTextAreaElement>(".ivlo-chat-input").value).toBe(kept);
  });

  it.each([
    { url: "https://connect.example.org/notion", opened: ["https://connect.example.org/notion"],
      status: "Finish connecting Notion in your browser, then ask again." },
    { url: "javascript:alert(1)", opened: [], status: "Couldn't connect Notion." },
  ])("Connect on the card opens the product API's address $url only when it is a web address", async ({ url, opened, status }) => {
    const calls: [string, RequestInit | undefined][] = [];
    vi.stubGlobal("fetch", vi.fn(async (u: string, init?: RequestInit) => {
      calls.push([u, init]);
      return new Response(JSON.stringify({ url }));
    }));
    await mount("chat-9f2c", "9f2c", session(), { send: reply({ id: "notion", name: "Notion" }) });
    key(type("use my notes"), "Enter");
    await flush();
    expect($(".ivlo-chat-connector-title").textContent).toBe("Notion isn't connected");
    $<HTMLButtonElement>(".ivlo-chat-connector-connect").click();
    await flush();
    await flush();
    expect(calls[0][0]).toBe("http://api/integrations/notion/connect");
    expect(new Headers(calls[0][1]?.headers).get("Authorization")).toBe("Bearer tok");
    expect(JSON.parse(String(calls[0][1]?.body))).toEqual({ workspaceId: "ws-1" });
    expect(host!.commands("plugin:opener|open_url").map((a) => a.url)).toEqual(opened);
    expect($(".ivlo-chat-connector-status").textContent).toBe(status);
  });
});

describe("the switcher", () => {
  it("moves its selection within the list, closes on Escape without hiding the window, and switches on Enter", async () => {
    const m = await mount("chat");
    $(".ivlo-chat-switcher").click();
    const search = $<HTMLInputElement>(".ivlo-chat-search");
    expect(document.activeElement).toBe(search);
    expect(titles()).toEqual(["Launch plan", "Budget", "Copy ideas"]);
    expect(selected()).toBe("Launch plan");
    key(search, "ArrowUp");
    expect(selected()).toBe("Launch plan");
    for (let i = 0; i < 4; i++) key(search, "ArrowDown");
    expect(selected()).toBe("Copy ideas");
    search.value = "i";
    search.dispatchEvent(new Event("input"));
    expect(titles()).toEqual(["Copy ideas"]);
    expect(selected()).toBe("Copy ideas");
    key(search, "Escape");
    expect(document.querySelector(".ivlo-chat-menu")).toBeNull();
    expect($(".ivlo-chat-switcher").getAttribute("aria-expanded")).toBe("false");
    expect(hidden).toBe(0);
    $(".ivlo-chat-switcher").click();
    key($(".ivlo-chat-search"), "ArrowDown");
    key($(".ivlo-chat-search"), "Enter");
    await flush();
    expect(m.opened).toEqual(["b"]);
    expect($(".ivlo-chat-switcher-title").textContent).toBe("Budget");
    expect(composerFocused()).toBe(true);
    // Escape elsewhere in the floating window hides it.
    key($(".ivlo-chat-input"), "Escape");
    expect(hidden).toBe(1);
  });

  it("in a pop-out opens another pop-out for another chat, and only closes and focuses for the current one", async () => {
    const m = await mount("chat-9f2c", "9f2c");
    $(".ivlo-chat-switcher").click();
    document.querySelector<HTMLElement>('.ivlo-chat-row[data-chat-id="b"]')!.click();
    await flush();
    expect(host!.commands("open_item_window")).toEqual([{ kind: "chat", id: "b", title: "Budget" }]);
    expect($(".ivlo-chat-switcher-title").textContent).toBe("Launch plan");
    elsewhere();
    $(".ivlo-chat-switcher").click();
    document.querySelector<HTMLElement>('.ivlo-chat-row[data-chat-id="9f2c"]')!.click();
    expect(document.querySelector(".ivlo-chat-menu")).toBeNull();
    expect(composerFocused()).toBe(true);
    expect(host!.commands("open_item_window")).toHaveLength(1);
    expect(m.opened).toEqual(["9f2c"]);
  });
});

describe("the host's signals", () => {
  it.each([
    { window: "floating", label: "chat", chatId: undefined, focused: true },
    { window: "pop-out", label: "chat-9f2c", chatId: "9f2c", focused: false },
  ])("chat-opened in the $window window focuses the composer: $focused", async ({ label, chatId, focused }) => {
    await mount(label, chatId);
    elsewhere();
    host!.emit("chat-opened");
    expect(composerFocused()).toBe(focused);
  });

  it.each([
    { detail: { tab: "skills", anchor: "x y" }, path: "/w/my%20ws/home?settings=skills&settingsAnchor=x%20y" },
    { detail: { tab: "preferences" }, path: "/w/my%20ws/home?settings=preferences" },
    { detail: { tab: "mascot" }, path: "/w/my%20ws/home?settings=mascot" },
    { detail: { tab: "billing" }, path: undefined },
  ])("settings for $detail.tab are handed to the main window", async ({ detail, path }) => {
    await mount("chat");
    requestSettings(detail);
    expect(host!.commands("focus_main_window").map((a) => a.path)).toEqual(path ? [path] : []);
  });

  it.each([
    { slug: "my ws", path: "/w/my%20ws/custom-ai" },
    { slug: null, path: null },
  ])("the custom-AI starter focuses the main window at $path", async ({ slug, path }) => {
    await mount("chat-new-x", "new-x", session({ workspaceSlug: slug }));
    $('[data-starter="custom-ai"]').click();
    expect(host!.commands("focus_main_window")).toEqual([{ path }]);
  });

  it("starters seed the composer with their prompt, one request each", async () => {
    await mount("chat-new-x", "new-x");
    const input = $<HTMLTextAreaElement>(".ivlo-chat-input");
    $('[data-starter="transcripts"]').click();
    expect(input.value).toBe("Pull the video transcripts for this creator: ");
    expect(composerFocused()).toBe(true);
    input.value = "typed";
    $('[data-starter="transcripts"]').click();
    expect(input.value).toBe("Pull the video transcripts for this creator: ");
  });
});
