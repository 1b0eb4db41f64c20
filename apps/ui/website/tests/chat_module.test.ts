import { afterEach, describe, expect, it, vi } from "vitest";
import { AiServerError } from "../src/lib/aiServer";
import type { ChatClient } from "../src/chat/client";
import { aiChatClient } from "../src/chat/client";
import { markdownFragment, renderReply } from "../src/chat/markdown";
import { REMEMBERED_CHAT_PREFIX } from "../src/chat/memory";
import { CUT_OFF, ReplyError, resumeReply, streamReply } from "../src/chat/stream";
import type { ChatSummary } from "../src/chat/types";
import { WorkspaceChat } from "../src/chat/workspaceChat";
import { flush } from "./fake_host";

afterEach(() => {
  localStorage.clear();
  vi.unstubAllGlobals();
});

// A response whose body arrives in the given chunks.
function sse(chunks: string[], status = 200, end: "close" | "break" = "close"): Response {
  const queue = [...chunks];
  const body = new ReadableStream<Uint8Array>({
    pull(c) {
      const s = queue.shift();
      if (s !== undefined) c.enqueue(new TextEncoder().encode(s));
      else if (end === "close") c.close();
      else c.error(new TypeError("network error"));
    },
  });
  return new Response(body, { status, headers: { "Content-Type": "text/event-stream" } });
}

const delta = (text: string) => `event: delta\ndata: ${JSON.stringify({ text })}\n\n`;

describe("the streamed reply", () => {
  const body = { content: "Hi", mode: "regular", userTimezone: "UTC" };

  it("hands over each piece, also when events are split across chunks, and ends with the server's message", async () => {
    const fetch = vi.fn(async () => sse(["event: del", 'ta\ndata: {"text":"Hel', 'lo"}\n\n', ": keep-alive\n\n", delta(" **you**"),
      "event: mystery\ndata: {}\n\n", 'event: done\ndata: {"message":{"id":"m2","role":"assistant","content":"Hello **you**"},',
      '"title":"Greetings"}\n\n']));
    vi.stubGlobal("fetch", fetch);
    const pieces: string[] = [];
    const r = await streamReply("tok", "chat 1", body, (t) => pieces.push(t));
    expect(pieces).toEqual(["Hello", " **you**"]);
    expect(r).toEqual({ message: { id: "m2", role: "assistant", content: "Hello **you**", format: "markdown", stopped: false,
      connector: null }, title: "Greetings", stopped: false });
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toMatch(/\/chats\/chat%201\/messages$/);
    expect(new Headers(init.headers).get("Authorization")).toBe("Bearer tok");
    expect(JSON.parse(String(init.body))).toEqual(body);
  });

  it.each([
    { name: "an error event", chunks: [delta("Half "), delta("way"), 'event: error\ndata: {"message":"Overloaded."}\n\n'],
      end: "close" as const, message: "Overloaded.", partial: "Half way" },
    { name: "a stream that ends early", chunks: [delta("Half "), delta("way")], end: "close" as const, message: CUT_OFF,
      partial: "Half way" },
    { name: "a broken connection", chunks: [delta("Half ")], end: "break" as const, message: CUT_OFF, partial: "Half " },
  ])("fails on $name and keeps what arrived", async ({ chunks, end, message, partial }) => {
    vi.stubGlobal("fetch", vi.fn(async () => sse(chunks, 200, end)));
    const err = await streamReply("tok", "c", body, () => {}).catch((e) => e);
    expect(err).toBeInstanceOf(ReplyError);
    expect(err).toMatchObject({ message, partial });
  });

  it("fails with the body's message when the server refuses the message", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ message: "Out of credits." }), { status: 402 })));
    await expect(streamReply("tok", "c", body, () => {})).rejects.toMatchObject({ message: "Out of credits.", status: 402 });
  });
});

describe("the running reply", () => {
  it.each([
    { name: "a stopped run ends with the part the server kept", status: 200,
      chunks: [delta("Half "), 'event: stopped\ndata: {"message":{"id":"m3","role":"assistant","content":"Half ","stopped":true}}\n\n'],
      result: { message: { id: "m3", role: "assistant", content: "Half ", format: "markdown", stopped: true, connector: null },
        title: null, stopped: true } },
    { name: "no running reply (204) is nothing to read", status: 204, chunks: [], result: null },
  ])("$name", async ({ status, chunks, result }) => {
    const fetch = vi.fn(async () => (status === 204 ? new Response(null, { status }) : sse(chunks)));
    vi.stubGlobal("fetch", fetch);
    const pieces: string[] = [];
    expect(await resumeReply("tok", "c 1", (t) => pieces.push(t))).toEqual(result);
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toMatch(/\/chats\/c%201\/stream$/);
    expect(init.method ?? "GET").toBe("GET");
    expect(pieces).toEqual(status === 204 ? [] : ["Half "]);
  });
});

describe("the AI server's chat requests", () => {
  it("retries a chat list that failed on the network and reads the summaries field by field", async () => {
    vi.useFakeTimers();
    const fetch = vi.fn()
      .mockRejectedValueOnce(new TypeError("Failed to fetch"))
      .mockResolvedValueOnce(new Response(JSON.stringify({ chats: [{ id: "a", title: 3, updatedAt: "2026-05-01T00:00:00Z",
        startedByAssistant: true }, { title: "no id" }, null] })));
    vi.stubGlobal("fetch", fetch);
    const p = aiChatClient(() => "tok").listChats("ws 1");
    await vi.advanceTimersByTimeAsync(400);
    const chats = await p;
    vi.useRealTimers();
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(fetch.mock.calls[1][0]).toMatch(/\/workspaces\/ws%201\/chats$/);
    expect(chats).toEqual([{ id: "a", title: "", updatedAt: Date.UTC(2026, 4, 1), startedByAssistant: true,
      lastRunFinishedAt: null, lastSeenAt: null }]);
  });
});

describe("replies as markup", () => {
  it.each([
    ["<img src=x onerror=alert(1)>", "img:not([onerror])"],
    ["[x](javascript:alert(1))", "a:not([href])"],
    ["<script>alert(1)</script>", null],
    ['<a href="https://x.org" target="_self">x</a>', 'a[target="_blank"][rel="noopener noreferrer"]'],
    ['<div style="position:fixed" onclick="x()">x</div>', "div:not([style]):not([onclick])"],
    ["<form><input></form><iframe src=x></iframe><style>*{}</style>", null],
  ])("%j loses what could run or cover the page", (source, kept) => {
    const box = document.createElement("div");
    box.append(markdownFragment(source));
    expect(box.querySelector("script, style, form, input, iframe, [onerror], [onclick], [style], [href^='javascript']")).toBeNull();
    if (kept) expect(box.querySelector(kept)).not.toBeNull();
  });

  it("renders Markdown for replies and plain text as text", () => {
    const el = document.createElement("div");
    renderReply(el, "**bold** and `code`", "markdown");
    expect(el.querySelector("strong")?.textContent).toBe("bold");
    expect(el.querySelector("code")?.textContent).toBe("code");
    renderReply(el, "<b>**not bold**</b>", "text");
    expect(el.children.length).toBe(0);
    expect(el.textContent).toBe("<b>**not bold**</b>");
  });
});

// ---- the workspace's conversation ----

const summary = (id: string, title = id): ChatSummary =>
  ({ id, title, updatedAt: 1, startedByAssistant: false, lastRunFinishedAt: null, lastSeenAt: null });

type Reply = { pieces: string[]; fail?: string };

// Replies that end only when `release` is called or the chat's run is stopped, as a server's run does.
class Runs {
  private waiting = new Map<string, (stopped: boolean) => void>();
  hold(chatId: string): Promise<boolean> {
    return new Promise((r) => this.waiting.set(chatId, r));
  }
  end(chatId: string, stopped: boolean) {
    this.waiting.get(chatId)?.(stopped);
    this.waiting.delete(chatId);
  }
}

function fakeClient(chats: Record<string, { role: "user" | "assistant"; content: string }[]>, reply: () => Reply,
  o: { runs?: Runs; running?: Set<string>; summaries?: Record<string, Partial<ChatSummary>> } = {}) {
  let made = 0;
  const calls: string[] = [];
  const streamed = async (id: string, r: Reply, onDelta: (t: string) => void) => {
    let sofar = "";
    for (const p of r.pieces) {
      await Promise.resolve();
      sofar += p;
      onDelta(p);
    }
    if (r.fail) throw new ReplyError(r.fail, sofar);
    const stopped = o.runs ? await o.runs.hold(id) : false;
    return { message: { id: "r", role: "assistant" as const, content: sofar, format: "markdown" as const }, title: stopped ? null
      : "About it", stopped };
  };
  const client: ChatClient = {
    listChats: async () => Object.keys(chats).map((id) => summary(id)),
    getChat: async (id) => {
      calls.push(`get ${id}`);
      if (!chats[id]) throw new AiServerError("Chat not found.", 404);
      return { chat: { ...summary(id), ...o.summaries?.[id] }, running: o.running?.has(id) ?? false,
        messages: chats[id].map((m, i) => ({ id: `${id}-${i}`, format: "markdown" as const, ...m })) };
    },
    createChat: async () => {
      calls.push("create");
      return summary(`made-${++made}`, "");
    },
    send: async (id, body, onDelta) => {
      calls.push(`send ${id} ${body.content}`);
      const r = await streamed(id, reply(), onDelta);
      return { ...r, title: r.stopped ? null : `About ${body.content}` };
    },
    resume: async (id, onDelta) => {
      calls.push(`resume ${id}`);
      if (!o.running?.has(id)) return null;
      return streamed(id, reply(), onDelta);
    },
    stop: async (id) => {
      calls.push(`stop ${id}`);
      o.runs?.end(id, true);
    },
    markSeen: async (id) => {
      calls.push(`seen ${id}`);
    },
    features: async () => ({ research: false, connectors: [] }),
    upload: async (_id, file) => ({ id: "f", name: file.name, size: file.size, type: file.type }),
  };
  return { client, calls };
}

describe("a running reply: stop, resume, seen", () => {
  it("a stopped reply keeps what arrived, ignores what comes after, and the server is told", async () => {
    const runs = new Runs();
    const { client, calls } = fakeClient({ a: [] }, () => ({ pieces: ["Half ", "way"] }), { runs });
    const chat = new WorkspaceChat({ workspaceId: "ws-1", client, rememberCurrent: false, initialChatId: null });
    await chat.openChat("a");
    const sent = chat.send("go");
    await flush();
    expect(chat.state.busy).toBe(true);
    expect(chat.stoppable).toBe(true);
    chat.stop();
    expect(chat.stoppable).toBe(false);
    expect(await sent).toBe(true);
    expect(chat.state).toMatchObject({ busy: false, error: null, status: "idle" });
    expect(chat.state.messages.at(-1)).toMatchObject({ role: "assistant", content: "Half way", stopped: true, streaming: false,
      failed: false });
    expect(calls).toEqual(["get a", "send a go", "stop a", "seen a"]);
  });

  it("a stop that the server never answers still frees the composer", async () => {
    const { client, calls } = fakeClient({ a: [] }, () => ({ pieces: ["Half "] }), { runs: new Runs() });
    client.stop = async (id) => { calls.push(`stop ${id}`); };
    const chat = new WorkspaceChat({ workspaceId: "ws-1", client, rememberCurrent: false, initialChatId: "a" });
    client.send = async (_id, _b, onDelta, signal) => {
      onDelta("Half ");
      return new Promise((_, reject) => signal?.addEventListener("abort", () => reject(new ReplyError(CUT_OFF, "Half "))));
    };
    chat.start();
    await flush();
    const sent = chat.send("go");
    await flush();
    chat.stop();
    await sent;
    expect(chat.state.busy).toBe(false);
    expect(chat.state.error).toBeNull();
    expect(chat.state.messages.at(-1)).toMatchObject({ content: "Half ", stopped: true, failed: false });
  });

  it("opening a chat whose reply still runs reads it again and marks it seen when it ends", async () => {
    const runs = new Runs();
    const running = new Set(["a"]);
    const { client, calls } = fakeClient({ a: [{ role: "user", content: "q" }] }, () => ({ pieces: ["Ans", "wer"] }),
      { runs, running });
    const chat = new WorkspaceChat({ workspaceId: "ws-1", client, rememberCurrent: false, initialChatId: "a" });
    chat.start();
    await flush();
    expect(chat.state).toMatchObject({ busy: true, status: "streaming" });
    expect(chat.state.messages.at(-1)).toMatchObject({ content: "Answer", streaming: true });
    runs.end("a", false);
    await flush();
    expect(chat.state.busy).toBe(false);
    expect(chat.state.messages.map((m) => m.content)).toEqual(["q", "Answer"]);
    expect(calls).toEqual(["get a", "resume a", "seen a"]);
  });

  it.each([
    { name: "a finished run never looked at", finished: 20, seen: 10, marks: true },
    { name: "a run seen after it finished", finished: 20, seen: 30, marks: false },
    { name: "no finished run", finished: null, seen: null, marks: false },
  ])("opening a chat with $name marks it seen: $marks", async ({ finished, seen, marks }) => {
    const { client, calls } = fakeClient({ a: [] }, () => ({ pieces: [] }),
      { summaries: { a: { lastRunFinishedAt: finished, lastSeenAt: seen } } });
    const chat = new WorkspaceChat({ workspaceId: "ws-1", client, rememberCurrent: false, initialChatId: null, now: () => 99 });
    await chat.openChat("a");
    expect(calls.includes("seen a")).toBe(marks);
    if (marks) expect(chat.state.chats.find((c) => c.id === "a")?.lastSeenAt).toBe(99);
  });
});

describe("the workspace's conversation", () => {
  it("keeps what a failed reply brought, shows the error, and sends the next message", async () => {
    const replies: Reply[] = [{ pieces: ["Half ", "way"], fail: "Stopped." }, { pieces: ["Fine."] }];
    const { client, calls } = fakeClient({}, () => replies.shift()!);
    const chat = new WorkspaceChat({ workspaceId: "ws-1", client, rememberCurrent: false, initialChatId: null });
    chat.start();
    await flush();
    expect(await chat.send("first")).toBe(false);
    expect(chat.state).toMatchObject({ busy: false, error: "Stopped.", currentChatId: "made-1" });
    expect(chat.state.messages.map((m) => [m.role, m.content, m.failed])).toEqual([["user", "first", false],
      ["assistant", "Half way", true]]);
    expect(await chat.send("second")).toBe(true);
    expect(chat.state.error).toBeNull();
    expect(chat.state.messages.at(-1)).toMatchObject({ content: "Fine.", streaming: false, failed: false });
    expect(chat.state.chats[0]).toMatchObject({ id: "made-1", title: "About second" });
    expect(calls).toEqual(["create", "send made-1 first", "send made-1 second", "seen made-1"]);
  });

  it("files attached together before the first message go to one new chat", async () => {
    const { client, calls } = fakeClient({}, () => ({ pieces: ["ok"] }));
    const chat = new WorkspaceChat({ workspaceId: "ws-1", client, rememberCurrent: false, initialChatId: null });
    const [a, b] = await Promise.all([chat.upload(new File(["a"], "a"), () => {}), chat.upload(new File(["b"], "b"), () => {})]);
    expect([a.chatId, b.chatId]).toEqual(["made-1", "made-1"]);
    await chat.send("now");
    expect(calls).toEqual(["create", "send made-1 now", "seen made-1"]);
  });

  it("sends one message at a time", async () => {
    const { client, calls } = fakeClient({}, () => ({ pieces: ["ok"] }));
    const chat = new WorkspaceChat({ workspaceId: "ws-1", client, rememberCurrent: false, initialChatId: null });
    const first = chat.send("one");
    expect(await chat.send("two")).toBe(false);
    await first;
    expect(calls.filter((c) => c.startsWith("send"))).toEqual(["send made-1 one"]);
  });

  it("starts a new conversation when the initial chat is gone, and keeps an empty chat on New chat", async () => {
    const { client, calls } = fakeClient({ empty: [] }, () => ({ pieces: [] }));
    const chat = new WorkspaceChat({ workspaceId: "ws-1", client, rememberCurrent: false, initialChatId: "gone" });
    chat.start();
    await flush();
    expect(chat.state).toMatchObject({ currentChatId: null, messages: [], status: "idle", error: null });
    await chat.openChat("empty");
    chat.createNewChat();
    expect(chat.state.currentChatId).toBe("empty");
    expect(calls).toEqual(["get gone", "get empty"]);
  });

  it("drops a chat's messages that arrive after another chat was opened", async () => {
    let release: () => void = () => {};
    const { client } = fakeClient({ a: [{ role: "user", content: "from a" }], b: [{ role: "user", content: "from b" }] },
      () => ({ pieces: [] }));
    const slow = client.getChat;
    client.getChat = async (id) => {
      if (id === "a") await new Promise<void>((r) => { release = r; });
      return slow(id);
    };
    const chat = new WorkspaceChat({ workspaceId: "ws-1", client, rememberCurrent: false, initialChatId: null });
    const a = chat.openChat("a");
    await chat.openChat("b");
    release();
    await a;
    expect(chat.state.currentChatId).toBe("b");
    expect(chat.state.messages.map((m) => m.content)).toEqual(["from b"]);
  });

  it.each([
    { rememberCurrent: false, stored: "main-window-chat" },
    { rememberCurrent: true, stored: "made-1" },
  ])("writes the remembered chat only when remembering is on ($rememberCurrent)", async ({ rememberCurrent, stored }) => {
    localStorage.setItem(`${REMEMBERED_CHAT_PREFIX}ws-1`, "main-window-chat");
    const { client } = fakeClient({ a: [{ role: "user", content: "x" }] }, () => ({ pieces: ["ok"] }));
    const chat = new WorkspaceChat({ workspaceId: "ws-1", client, rememberCurrent, initialChatId: "a" });
    chat.start();
    await flush();
    chat.createNewChat();
    await chat.send("hello");
    expect(localStorage.getItem(`${REMEMBERED_CHAT_PREFIX}ws-1`)).toBe(stored);
  });
});
