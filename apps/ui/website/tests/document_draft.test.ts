import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DraftSaver, SAVE_FALLBACK_ERROR } from "../src/document/draftSaver";
import { linearSync } from "../src/document/linearSync";
import { ApiRequestError } from "../src/lib/api";
import { sha256Hex, type DocumentApi } from "../src/document/api";

// A hash that settles within the test's own promise turns (the page uses SHA-256).
const hash = async (t: string) => `h(${t})`;

it("the page's hash is the lower-case hexadecimal SHA-256 of the UTF-8 text", async () => {
  expect(await sha256Hex("abc")).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  expect(await sha256Hex("# Café ✓")).toBe(createHash("sha256").update("# Café ✓", "utf8").digest("hex"));
});
import type { KeptDraft } from "../src/document/rules";

// A server of one document: create, overwrite over a matching hash, read.
function fakeServer() {
  const doc: { content: string | null; hash: string | null } = { content: null, hash: null };
  const calls: Array<{ op: string; content?: string; base?: string; keepalive?: boolean }> = [];
  const failures: unknown[] = [];
  // While set, overwrites wait for it: a save that is still running.
  let gate: Promise<void> | null = null;
  let open = () => {};
  const api: Pick<DocumentApi, "create" | "overwrite" | "read"> = {
    async create(_w, _i, content, keepalive) {
      calls.push({ op: "create", content, keepalive });
      if (failures.length) throw failures.shift();
      doc.content = content;
      doc.hash = await hash(content);
      return { syncModel: "linear", title: " Saved title ", previewText: "p" };
    },
    async overwrite(_w, _i, content, base, keepalive) {
      calls.push({ op: "overwrite", content, base, keepalive });
      if (gate) await gate;
      if (failures.length) throw failures.shift();
      if (base !== doc.hash) throw new ApiRequestError(409, "Stale base");
      doc.content = content;
      doc.hash = await hash(content);
    },
    async read() {
      calls.push({ op: "read" });
      return { content: doc.content ?? "", contentHash: doc.hash, title: "" };
    },
  };
  return { doc, calls, failures, api,
    holdOverwrites() { gate = new Promise((r) => { open = r; }); },
    release() { gate = null; open(); } };
}

const settle = async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); await vi.advanceTimersByTimeAsync(0); };

let text: string;
let server: ReturnType<typeof fakeServer>;
let kept: KeptDraft | null;
let handOffs: Array<{ content: string; contentHash: string; syncModel: string | null }>;
const make = (over: Partial<ConstructorParameters<typeof DraftSaver>[0]> = {}) => new DraftSaver({
  api: server.api, workspaceId: "w1", itemId: "d1", flush: () => text, hash: hash,
  keep: (d) => { kept = d; }, onHandOff: (h) => handOffs.push(h), ...over,
});

beforeEach(() => {
  vi.useFakeTimers();
  text = "# ";
  server = fakeServer();
  kept = null;
  handOffs = [];
});
afterEach(() => vi.useRealTimers());

describe("saving a new document", () => {
  it("creates the untouched blank draft after the quiet time and hands it off", async () => {
    const s = make();
    s.schedule();
    await vi.advanceTimersByTimeAsync(599);
    expect(server.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(server.calls).toEqual([{ op: "create", content: "# ", keepalive: false }]);
    expect(handOffs).toEqual([{ content: "# ", contentHash: await hash("# "), syncModel: "linear" }]);
    expect(kept).toBeNull();
  });

  it("Back within the quiet time leaves nothing on the server; typed text is saved at once", async () => {
    const s = make();
    s.schedule();
    s.leave();
    await vi.advanceTimersByTimeAsync(5000);
    expect(server.calls).toEqual([]);
    text = "# Kept";
    const t = make();
    t.schedule();
    t.leave();
    await settle();
    expect(server.calls.map((c) => c.op)).toEqual(["create"]);
  });

  it("text typed during a save goes out in the next save over the saved hash", async () => {
    text = "# A";
    const t = make();
    const first = t.saveNow();
    text = "# AB";
    t.changed();
    await first;
    expect(handOffs).toEqual([]);
    expect(kept?.content).toBe("# AB");
    await vi.advanceTimersByTimeAsync(600);
    await settle();
    expect(server.calls.map((c) => [c.op, c.content])).toEqual([["create", "# A"], ["overwrite", "# AB"]]);
    expect(server.calls[1].base).toBe(await hash("# A"));
    expect(server.doc.content).toBe("# AB");
    expect(handOffs.map((h) => h.content)).toEqual(["# AB"]);
  });

  it.each([
    ["the server's hash", true],
    ["the SHA-256 of the server's content when it gives no hash", false],
  ])("a 409 is answered by one re-read and an overwrite with %s", async (_, withHash) => {
    const s = make();
    text = "# Mine";
    await s.saveNow();
    server.doc.content = "# Theirs";
    server.doc.hash = withHash ? "server-hash" : await hash("# Theirs");
    const realRead = server.api.read;
    if (!withHash) server.api.read = async (...a) => ({ ...(await realRead(...a)), contentHash: null });
    const t = make({ restored: { saved: { content: "# Mine", contentHash: await hash("# Mine") }, syncModel: "crdt" } });
    text = "# Mine, edited";
    await t.saveNow();
    const ops = server.calls.slice(1);
    expect(ops.map((c) => c.op)).toEqual(["overwrite", "read", "overwrite"]);
    expect(ops[2].base).toBe(withHash ? "server-hash" : await hash("# Theirs"));
    expect(server.doc.content).toBe("# Mine, edited");
    expect(handOffs.at(-1)).toMatchObject({ content: "# Mine, edited", syncModel: "crdt" });
  });

  it("a second 409 is a failed save: the text stays, the banner error is set and it retries after 2.5 s", async () => {
    const s = make({ restored: { saved: { content: "# Old", contentHash: "stale" }, syncModel: null } });
    server.doc.content = "# Server";
    server.doc.hash = "h1";
    server.api.read = async () => ({ content: "# Server", contentHash: "also-stale", title: "" });
    text = "# Mine";
    await s.saveNow();
    expect(s.state.error).toBe("Stale base");
    expect(kept?.content).toBe("# Mine");
    expect(server.doc.content).toBe("# Server");
    server.api.read = async () => ({ content: "# Server", contentHash: "h1", title: "" });
    await vi.advanceTimersByTimeAsync(2499);
    expect(server.calls.filter((c) => c.op === "overwrite")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(server.doc.content).toBe("# Mine");
    expect(s.state.error).toBeNull();
  });

  it("a kept draft whose first create reached the server is written over it, not created again for ever", async () => {
    server.doc.content = "# Half";
    server.doc.hash = await hash("# Half");
    server.api.create = async (_w, _i, content) => {
      server.calls.push({ op: "create", content });
      throw new ApiRequestError(409, "A document with this id exists.");
    };
    text = "# Half and the rest";
    const s = make();
    await s.saveNow();
    expect(server.calls.map((c) => c.op)).toEqual(["create", "read", "overwrite"]);
    expect(server.doc.content).toBe("# Half and the rest");
    expect(handOffs.map((h) => h.content)).toEqual(["# Half and the rest"]);
  });

  it.each([
    ["its message", new ApiRequestError(503, "Ivlo is down for a minute."), "Ivlo is down for a minute."],
    ["the fall-back text", new TypeError(""), SAVE_FALLBACK_ERROR],
  ])("a failed first save shows %s, keeps the text and retries", async (_, error, shown) => {
    const s = make();
    text = "# Notes";
    server.failures.push(error);
    await s.saveNow();
    expect(s.state).toMatchObject({ error: shown, saved: null, handedOff: false });
    expect(kept).toMatchObject({ itemId: "d1", content: "# Notes", saved: null });
    await vi.advanceTimersByTimeAsync(2500);
    await settle();
    expect(server.calls.map((c) => c.op)).toEqual(["create", "create"]);
    expect(handOffs).toHaveLength(1);
    expect(kept).toBeNull();
  });

  it("a save while the page goes away outlives it, and the text is kept until the server has it", async () => {
    const s = make();
    text = "# Closing";
    await s.saveNow(true);
    expect(server.calls[0]).toMatchObject({ op: "create", keepalive: true });
    // A window that closes while a save runs: the newer text stays in page storage.
    server = fakeServer();
    text = "# A";
    const t = make({ restored: { saved: { content: "# ", contentHash: await hash("# ") }, syncModel: null } });
    server.doc.hash = await hash("# ");
    server.holdOverwrites();
    const running = t.saveNow(true);
    text = "# A and more";
    t.changed();
    void t.saveNow(true);
    await settle();
    expect(kept).toMatchObject({ content: "# A and more", saved: { content: "# " } });
    server.release();
    await running;
    expect(kept).toMatchObject({ content: "# A and more", saved: { content: "# A" } });
  });
});

describe("linear sync of a live document", () => {
  it("saves the text over the seeded hash without a first read, and answers a 409 with one re-read", async () => {
    const server = fakeServer();
    server.doc.content = "# Doc";
    server.doc.hash = "seed-hash";
    const errors: Array<string | null> = [];
    const sync = linearSync({ api: server.api, workspaceId: "w1", itemId: "d1", seed: { content: "# Doc", contentHash: "seed-hash" },
      hash: hash, onError: (m) => errors.push(m) });
    sync.changed("# Doc!");
    await vi.advanceTimersByTimeAsync(600);
    await settle();
    expect(server.calls.map((c) => [c.op, c.base])).toEqual([["overwrite", "seed-hash"]]);
    server.doc.hash = "moved-on";
    sync.changed("# Doc!!");
    await sync.flush();
    expect(server.calls.slice(1).map((c) => [c.op, c.base])).toEqual([["overwrite", await hash("# Doc!")], ["read", undefined],
      ["overwrite", "moved-on"]]);
    expect(server.doc.content).toBe("# Doc!!");
    expect(errors.every((e) => e === null)).toBe(true);
    sync.dispose();
  });
});
