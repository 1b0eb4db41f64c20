import { beforeEach, describe, expect, it } from "vitest";
import {
  KEPT_DRAFT_KEY, LAST_DOCUMENT_KEY, LINEAR_SWITCH_KEY, chooseSyncMode, clearKeptDraft, createRowLabel, documentRoute,
  draftInitialContent, firstLineTitle, isUuid, previewFrom, readKeptDraft, readLastDocument, recordServerModel,
  relativeTime, summariesFrom, writeKeptDraft,
} from "../src/document/rules";
import { connectUrl } from "../src/document/collab";
import { SharedCache, PERSIST_LIMIT, PERSIST_MAX_CHARS, PERSIST_TTL_MS } from "../src/document/cache";

beforeEach(() => localStorage.clear());

describe("library items as picker summaries", () => {
  it("lists Markdown documents only, newest first, with the title rules", () => {
    const list = summariesFrom({ items: [
      { id: "a", type: "markdown", presentation: "document", title: "  Plan  ", updatedAt: 100 },
      { id: "card", type: "markdown", presentation: "card", title: "A card", updatedAt: 900 },
      { id: "board", type: "board", title: "Board", updatedAt: 800 },
      { id: "b", type: "markdown", presentation: "document", title: "   ", createdAt: "1970-01-01T00:00:00.300Z" },
      { id: "c", type: "markdown", title: "No dates" },
      { type: "markdown", title: "no id" },
    ] });
    expect(list.map((s) => [s.id, s.title, s.updatedAt])).toEqual([["b", "Untitled", 300], ["a", "Plan", 100], ["c", "No dates", 0]]);
  });

  it.each([
    ["missing", undefined, "T", null],
    ["empty", "", "T", null],
    ["own title and a colon", "Groceries: eggs and milk", "Groceries", "eggs and milk"],
    ["title in other case and a dash", "GROCERIES — eggs", "groceries", "eggs"],
    ["only the title", "Groceries", "Groceries", null],
    ["Markdown taken out", "# Head\n\n> quote **bold** _em_ ~~gone~~ `code` [link](http://x) ![alt](i.png)\n- one\n2. two",
      "", "Head quote bold em gone code link alt one two"],
    ["escapes undone", "price 1\\.5 \\[x\\] a\\|b", "", "price 1.5 [x] a|b"],
    ["fenced code is one blank", "before\n```\nconst x = 1;\n```\nafter", "", "before after"],
    ["cut to 120 characters", "x".repeat(500), "", "x".repeat(120)],
  ])("preview: %s", (_, p, t, want) => {
    expect(previewFrom(p, t)).toBe(want);
  });
});

describe("relative times", () => {
  const N = Date.UTC(2026, 5, 15, 12, 0, 0);
  it.each([
    [0, ""], [-5, ""], [N + 60_000, "Just now"], [N - 59_000, "Just now"], [N - 60_000, "1m ago"], [N - 59 * 60_000, "59m ago"],
    [N - 3_600_000, "1h ago"], [N - 23 * 3_600_000, "23h ago"], [N - 24 * 3_600_000, "Yesterday"],
    [N - 2 * 86_400_000, "2d ago"], [N - 6 * 86_400_000, "6d ago"],
  ])("%s", (u, want) => expect(relativeTime(u, N)).toBe(want));

  it("a week or more back is the short month and day", () => {
    expect(relativeTime(Date.UTC(2026, 0, 3, 12), N, "en-US")).toBe("Jan 3");
  });
});

describe("drafts", () => {
  it.each([
    ["", "# ", "New document"],
    ["   ", "# ", "New document"],
    ["  meeting notes ", "# meeting notes\n\n", 'New document "meeting notes"'],
  ])("query %j starts %j and the row reads %j", (q, content, label) => {
    expect(draftInitialContent(q)).toBe(content);
    expect(createRowLabel(q)).toBe(label);
  });

  it.each([
    ["# ", ""],
    ["", ""],
    ["# Hello\n\nbody", "Hello"],
    ["\r\n\r\n   ## Spaced  \r\nrest", "Spaced"],
    ["    # four blanks is not a heading", "# four blanks is not a heading"],
    ["- a bullet first", "a bullet first"],
    ["#\n\nSecond line", "Second line"],
    ["#hashtag", "#hashtag"],
    [`# ${"é".repeat(400)}`, "é".repeat(300)],
  ])("first-line title of %j is %j", (text, want) => expect(firstLineTitle(text)).toBe(want));
});

describe("choosing the sync mode", () => {
  it.each([
    // [switch value, remembered server model, stored model, mode]
    [null, undefined, "linear", "linear"],
    [null, undefined, "crdt", "crdt"],
    [null, undefined, undefined, "crdt"],
    ["off", undefined, "linear", "crdt"],
    ["on", undefined, "linear", "linear"],
    [null, "linear", "crdt", "linear"],
    ["off", "linear", "crdt", "linear"],
    [null, "anything-else", "linear", "crdt"],
  ])("switch %s, server model %s, stored %s: %s", (sw, server, stored, want) => {
    if (sw !== null) localStorage.setItem(LINEAR_SWITCH_KEY, sw);
    recordServerModel("item-1", server);
    expect(chooseSyncMode("item-1", stored)).toBe(want);
    expect(chooseSyncMode("other-item", stored)).toBe(sw === "off" ? "crdt" : stored === "linear" ? "linear" : "crdt");
  });

  it.each([
    ["0f8fad5b-d9cb-469f-a165-70867728950e", true], ["0F8FAD5B-D9CB-469F-A165-70867728950E", true],
    ["0f8fad5b-d9cb-469f-a165-70867728950", false], ["item-1", false], ["0f8fad5bd9cb469fa16570867728950e", false],
  ])("%s is a UUID: %s", (id, want) => expect(isUuid(id)).toBe(want));
});

describe("page-storage records", () => {
  it.each([
    ["the same workspace", { workspaceId: "w1", itemId: "d1", title: "Plan" }, { itemId: "d1", title: "Plan" }],
    ["a missing title", { workspaceId: "w1", itemId: "d1" }, { itemId: "d1", title: "Untitled" }],
    ["another workspace", { workspaceId: "w2", itemId: "d1", title: "Plan" }, null],
    ["an item id that is not a text", { workspaceId: "w1", itemId: 7 }, null],
    ["unreadable", "{not json", null],
  ])("last document: %s", (_, stored, want) => {
    localStorage.setItem(LAST_DOCUMENT_KEY, typeof stored === "string" ? stored : JSON.stringify(stored));
    expect(readLastDocument("w1")).toEqual(want);
  });

  it("a kept draft belongs to its workspace and is cleared only for its own item", () => {
    writeKeptDraft({ workspaceId: "w1", itemId: "d1", content: "# Hi", saved: { content: "# H", contentHash: "abc" }, syncModel: "crdt" });
    expect(readKeptDraft("w2")).toBeNull();
    expect(readKeptDraft("w1")).toEqual({ workspaceId: "w1", itemId: "d1", content: "# Hi",
      saved: { content: "# H", contentHash: "abc" }, syncModel: "crdt" });
    clearKeptDraft("d2");
    expect(localStorage.getItem(KEPT_DRAFT_KEY)).not.toBeNull();
    clearKeptDraft("d1");
    expect(readKeptDraft("w1")).toBeNull();
  });

  it("the main window's route of a document needs the workspace slug", () => {
    expect(documentRoute("a b", "x/y")).toBe("/w/a%20b/notes/x%2Fy");
    expect(documentRoute(null, "x")).toBeNull();
  });
});

describe("the collaboration socket address", () => {
  const q = { sessionId: "s-1", baggage: "ivlo.distinct_id=u,ivlo.session_id=s-1", token: "t&k" };
  it.each([
    ["https://collab.ivlo.io/", "wss://collab.ivlo.io/connect?"],
    ["https://collab.ivlo.io/base/", "wss://collab.ivlo.io/base/connect?"],
    ["http://127.0.0.1:47361", "ws://127.0.0.1:47361/connect?"],
    ["http://collab.example.com", null],
    ["ftp://collab.ivlo.io", null],
    ["not a url", null],
  ])("%s", (base, prefix) => {
    const url = connectUrl(base, q);
    if (prefix === null) return expect(url).toBeNull();
    expect(url!.startsWith(prefix)).toBe(true);
    const params = new URL(url!).searchParams;
    expect([...params.keys()]).toEqual(["sessionId", "baggage", "token"]);
    expect(params.get("token")).toBe("t&k");
    expect(params.get("baggage")).toBe(q.baggage);
  });
});

describe("the shared cache", () => {
  it("persists per account, forgets entries past a week, keeps the 20 newest and leaves large values in memory", () => {
    let t = 1_000_000;
    let account: string | null = "acct-1";
    const make = () => new SharedCache(() => t, () => account);
    const a = make();
    a.set("k0", { n: 0 }, true);
    expect(make().get("k0")).toEqual({ n: 0 });
    account = "acct-2";
    expect(make().get("k0")).toBeUndefined();
    account = "acct-1";
    t += PERSIST_TTL_MS;
    expect(make().get("k0")).toBeUndefined();
    for (let i = 1; i <= PERSIST_LIMIT + 1; i++) { t += 1; a.set(`k${i}`, i, true); }
    const b = make();
    expect(b.get("k1")).toBeUndefined();
    expect(b.get(`k${PERSIST_LIMIT + 1}`)).toBe(PERSIST_LIMIT + 1);
    a.set("big", "x".repeat(PERSIST_MAX_CHARS), true);
    expect(a.get("big")).toHaveLength(PERSIST_MAX_CHARS);
    expect(make().get("big")).toBeUndefined();
  });

  it("runs one load per key at a time and keeps a failure beside the last value", async () => {
    const c = new SharedCache(() => 0, () => null);
    let calls = 0;
    let fail = false;
    const loader = async () => { calls++; if (fail) throw new Error("down"); return [calls]; };
    await Promise.all([c.revalidate("k", loader, false), c.revalidate("k", loader, false)]);
    expect(calls).toBe(1);
    fail = true;
    await expect(c.revalidate("k", loader, false)).rejects.toThrow("down");
    expect(c.view("k")).toEqual({ data: [1], error: new Error("down") });
  });
});
