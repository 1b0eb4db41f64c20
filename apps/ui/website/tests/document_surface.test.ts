import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bodyKey, listKey, mountFloatingDocumentSurface } from "../src/document/surface";
import { SharedCache } from "../src/document/cache";
import { ApiRequestError } from "../src/lib/api";
import type { DocumentApi } from "../src/document/api";
import { LAST_DOCUMENT_KEY } from "../src/document/rules";
import type { FloatingSession } from "../src/floating/session";
import { flush, installFakeHost, type FakeHost } from "./fake_host";
import { forgetResolvedImages } from "../src/document/images";
import { OFFLINE_BEFORE_SYNC } from "../src/document/editor";

const session: FloatingSession = {
  refreshToken: "tok", apiBaseUrl: "http://api", workspaceId: "w1", workspaceSlug: "acme", rootOmbrelItemId: "root",
  bootstrap: { workspaceId: "w1", rootOmbrelItemId: "root" }, shortcuts: { capture: null, chat: null, document: "Mod+Shift+D", focusMain: null },
};
const UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

const library = { items: [
  { id: "d1", type: "markdown", presentation: "document", title: "Team meeting", updatedAt: 300, previewText: "Team meeting: agenda" },
  { id: "d2", type: "markdown", presentation: "document", title: "Meeting <img src=x onerror=\"window.__x=1\">", updatedAt: 200 },
  { id: "c1", type: "markdown", presentation: "card", title: "Meeting card", updatedAt: 900 },
  { id: "d3", type: "markdown", presentation: "document", title: "  ", updatedAt: 100 },
] };

function fakeApi(over: Partial<DocumentApi> = {}): DocumentApi & { reads: string[] } {
  const reads: string[] = [];
  return {
    reads,
    list: async () => library,
    read: async (id) => { reads.push(id); return { content: `# Body of ${id}`, contentHash: "h", title: `Title ${id}` }; },
    create: async () => ({ syncModel: "linear", title: "t", previewText: null }),
    overwrite: async () => {},
    resolveImage: async () => null,
    ...over,
  };
}

// No socket leaves the test: each one is recorded, and opens when told.
class FakeSocket {
  static made: FakeSocket[] = [];
  readyState = 0;
  binaryType = "blob";
  sent: unknown[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(readonly url: string) { FakeSocket.made.push(this); }
  send(d: unknown) { this.sent.push(d); }
  close() { this.readyState = 3; }
  open() { this.readyState = 1; this.onopen?.(); }
}

let host: FakeHost | null = null;
let container: HTMLElement;
let surface: ReturnType<typeof mountFloatingDocumentSurface> | null = null;
let cache: SharedCache;
let probe: ReturnType<typeof vi.fn>;
beforeEach(() => {
  localStorage.clear();
  container = document.createElement("div");
  document.body.append(container);
  cache = new SharedCache(() => Date.now(), () => null);
  FakeSocket.made = [];
  vi.stubGlobal("WebSocket", FakeSocket);
  probe = vi.fn(async () => ({ content: null, contentHash: null, syncModel: "linear", isReadOnly: false, revision: 1 }));
});
afterEach(() => {
  surface?.unmount();
  surface = null;
  host?.remove();
  host = null;
  container.remove();
});

const mount = (o: { api?: DocumentApi; id?: string; popout?: boolean } = {}) =>
  (surface = mountFloatingDocumentSurface(container, { session, popout: o.popout ?? false, hide: () => {}, id: o.id,
    api: o.api ?? fakeApi(), cache, probe }));
const q = <T extends Element = HTMLElement>(sel: string) => container.querySelector(sel) as T;
const rows = () => [...container.querySelectorAll(".ivlo-doc-row")].map((r) => r.querySelector(".ivlo-doc-row-title")!.textContent);
const selected = () => container.querySelector('.ivlo-doc-row[aria-selected="true"] .ivlo-doc-row-title')?.textContent;
const type = (value: string) => {
  const input = q<HTMLInputElement>(".ivlo-doc-search");
  input.value = value;
  input.dispatchEvent(new Event("input"));
};
const key = (k: string) => q(".ivlo-doc-search").dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
const title = () => q(".ivlo-topbar-title span").textContent;
const editorText = () => q(".cm-content")?.textContent;

describe("the picker", () => {
  it("lists documents but no cards, names blank titles Untitled and shows outside titles as text", async () => {
    mount();
    await flush();
    expect(rows()).toEqual(["New document", "Team meeting", 'Meeting <img src=x onerror="window.__x=1">', "Untitled"]);
    expect(container.querySelector("img")).toBeNull();
    expect(q(".ivlo-doc-row[data-item-id=d1] .ivlo-doc-row-detail").textContent).toMatch(/ · agenda$/);
    expect(q(".ivlo-doc-search").getAttribute("placeholder")).toBe("Search documents…");
  });

  it("a query selects the first match, arrows move within the rows, and Enter opens the selected document", async () => {
    mount();
    await flush();
    type("meeting");
    expect(rows()).toEqual(['New document "meeting"', "Team meeting", 'Meeting <img src=x onerror="window.__x=1">']);
    expect(selected()).toBe("Team meeting");
    for (const [k, want] of [["ArrowDown", "Meeting"], ["ArrowDown", "Meeting"], ["ArrowUp", "Team meeting"],
      ["ArrowUp", 'New document "meeting"'], ["ArrowUp", 'New document "meeting"']] as const) {
      key(k);
      expect(selected()?.startsWith(want)).toBe(true);
    }
    key("ArrowDown");
    key("Enter");
    expect(title()).toBe("Team meeting");
    expect(JSON.parse(localStorage.getItem(LAST_DOCUMENT_KEY)!)).toEqual({ workspaceId: "w1", itemId: "d1", title: "Team meeting" });
    await flush();
    expect(editorText()).toBe("# Body of d1");
  });

  it("Enter without a match starts a draft with the query as its heading and an empty line", async () => {
    mount();
    await flush();
    type("  quarterly plan ");
    expect(selected()).toBe('New document "quarterly plan"');
    expect(q(".ivlo-doc-create .ivlo-doc-hint")?.textContent).toBe("↵");
    key("Enter");
    const doc = [...container.querySelectorAll(".cm-line")].map((l) => l.textContent);
    expect(doc).toEqual(["# quarterly plan", "", ""]);
    expect(title()).toBe("quarterly plan");
    expect(localStorage.getItem(LAST_DOCUMENT_KEY)).toBeNull();
  });

  it.each([
    ["a failure with a message", new ApiRequestError(500, "Library is resting."), "Couldn't load your documents. Library is resting."],
    ["a failure without one", new TypeError(""), "Couldn't load your documents. Check your connection and refresh."],
  ])("%s is shown under the rows", async (_, error, text) => {
    mount({ api: fakeApi({ list: async () => { throw error; } }) });
    expect(q(".ivlo-doc-note").textContent).toBe("Loading your documents…");
    await flush();
    expect(q(".ivlo-doc-note").textContent).toBe(text);
  });

  it("each opening of the floating window focuses the search and refreshes the list", async () => {
    host = installFakeHost("document");
    let lists = 0;
    mount({ api: fakeApi({ list: async () => { lists++; return library; } }) });
    await flush();
    expect(lists).toBe(1);
    q<HTMLInputElement>(".ivlo-doc-search").blur();
    host.emit("document-opened");
    await flush();
    expect(lists).toBe(2);
    expect(document.activeElement).toBe(q(".ivlo-doc-search"));
  });

  it("an empty library says so; a persisted list shows at once", async () => {
    mount({ api: fakeApi({ list: async () => ({ items: [] }) }) });
    await flush();
    expect(q(".ivlo-doc-note").textContent).toBe("No documents yet — create your first one above.");
    surface!.unmount();
    cache.set(listKey("w1"), [{ id: "p1", title: "Persisted", updatedAt: 1, previewText: null }], true);
    mount({ api: fakeApi({ list: () => new Promise(() => {}) }) });
    expect(rows()).toEqual(["New document", "Persisted"]);
  });
});

describe("where the window opens", () => {
  it.each([
    ["the last document of this workspace", { workspaceId: "w1", itemId: "d9", title: "Last one" }, "editor"],
    ["the last document of another workspace", { workspaceId: "w2", itemId: "d9", title: "Last one" }, "picker"],
  ])("%s", async (_, record, want) => {
    localStorage.setItem(LAST_DOCUMENT_KEY, JSON.stringify(record));
    mount();
    expect(q(want === "editor" ? ".ivlo-doc-editor" : ".ivlo-doc-picker")).not.toBeNull();
    if (want === "editor") {
      expect(title()).toBe("Last one");
      await flush();
      expect(title()).toBe("Title d9");
    }
  });

  it("Back clears the last document and shows the picker; a pop-out has no way back and no open listener", async () => {
    host = installFakeHost("document");
    localStorage.setItem(LAST_DOCUMENT_KEY, JSON.stringify({ workspaceId: "w1", itemId: "d9", title: "Last" }));
    mount();
    await flush();
    expect(host.commands("plugin:event|listen").map((a) => a.event)).toEqual(["document-opened"]);
    q<HTMLButtonElement>('[aria-label="Back to documents"]').click();
    expect(localStorage.getItem(LAST_DOCUMENT_KEY)).toBeNull();
    expect(q(".ivlo-doc-picker")).not.toBeNull();
    surface!.unmount();
    host.remove();
    host = installFakeHost("document-d5");
    mount({ id: "d5", popout: true });
    await flush();
    expect(q('[aria-label="Back to documents"]')).toBeNull();
    expect(q('[aria-label="Close window"]')).not.toBeNull();
    expect(host.commands("plugin:event|listen")).toEqual([]);
    q<HTMLButtonElement>('[aria-label="Open in Ivlo"]').click();
    expect(host.commands("focus_main_window")).toEqual([{ path: "/w/acme/notes/d5" }]);
  });
});

describe("an existing document", () => {
  it("shows the cached body read-only until a failed read replaces it with the message and a retry", async () => {
    cache.set(bodyKey("d7"), { content: "# Cached text", title: "Cached title" }, true);
    let fail = true;
    const api = fakeApi({ read: async () => {
      if (fail) throw new ApiRequestError(404, "That document is gone.");
      return { content: "# Fresh", contentHash: "h", title: "Fresh" };
    } });
    let release = () => {};
    const gate = new Promise<void>((r) => { release = r; });
    const slowRead = api.read;
    api.read = async (...a) => { await gate; return slowRead(...a); };
    mount({ api, id: "d7", popout: true });
    expect(title()).toBe("Cached title");
    expect(editorText()).toBe("# Cached text");
    expect(q(".cm-content").getAttribute("contenteditable")).toBe("false");
    release();
    await flush();
    expect(q(".ivlo-status-title").textContent).toBe("Couldn't open this document");
    expect(q(".ivlo-status-body").textContent).toBe("That document is gone.");
    fail = false;
    q<HTMLButtonElement>(".ivlo-status-action").click();
    await flush();
    expect(editorText()).toBe("# Fresh");
    expect(title()).toBe("Fresh");
    expect(cache.get(bodyKey("d7"))).toEqual({ content: "# Fresh", title: "Fresh" });
  });

  it.each([
    ["an id that is not a UUID needs no probe", "d1", 0, "linear"],
    ["a UUID is probed and its server model chooses the mode", UUID, 1, "linear"],
  ])("%s", async (_, id, probes, mode) => {
    mount({ id, popout: true });
    await flush();
    expect(probe).toHaveBeenCalledTimes(probes);
    // Without a probe the stored model is unknown: crdt.
    expect(q(".ivlo-doc-live")?.dataset.mode).toBe(probes ? mode : "crdt");
    expect(FakeSocket.made).toHaveLength(probes ? 0 : 1);
  });

  it("a crdt document joins its room on the build's collaboration base, the token in the address only there", async () => {
    mount({ id: "d1", popout: true });
    await flush();
    const [ws] = FakeSocket.made;
    const url = new URL(ws.url);
    expect(`${url.protocol}//${url.host}${url.pathname}`).toBe("wss://collab.ivlo.io/connect");
    expect(url.searchParams.get("token")).toBe("tok");
    expect(url.searchParams.get("baggage")).toMatch(/^(ivlo\.distinct_id=[^,]+,)?ivlo\.session_id=[^,]+$/);
    expect(url.searchParams.get("sessionId")).toBe(url.searchParams.get("baggage")!.split("ivlo.session_id=")[1]);
    ws.open();
    expect(JSON.parse(ws.sent[0] as string)).toEqual({ type: "join", room: "note:d1" });
    // Until the room answers, the loaded text shows and cannot be edited.
    expect(editorText()).toBe("# Body of d1");
    expect(q(".cm-content").getAttribute("contenteditable")).toBe("false");
  });

  it("a probe's content is what the live editor starts from", async () => {
    probe.mockResolvedValueOnce({ content: "# From the room", contentHash: "rh", syncModel: "linear", isReadOnly: false, revision: 3 });
    mount({ id: UUID, popout: true });
    await flush();
    expect(editorText()).toBe("# From the room");
  });
});

describe("pictures and the live connection", () => {
  it("images resolve through the product API once per page; other schemes and failures show the placeholder", async () => {
    forgetResolvedImages();
    const resolveImage = vi.fn(async (_item: string, path: string) => {
      if (path === "media/gone.png") throw new ApiRequestError(404, "Image not found.");
      return `https://cdn.example/${path}`;
    });
    const content = "# Pics\n![cover](media/cover.png)\n![web](https://pics.example/a.png)\n![bad](javascript:alert(1))\n![gone](media/gone.png)";
    const api = fakeApi({ resolveImage, read: async () => ({ content, contentHash: "h", title: "Pics" }) });
    mount({ id: UUID, popout: true, api });
    await flush(); await flush();
    const images = () => [...container.querySelectorAll(".cm-doc-image")].map((b) => b.querySelector("img")?.getAttribute("src") ??
      b.getAttribute("aria-label"));
    expect(images()).toEqual(["https://cdn.example/media/cover.png", "https://pics.example/a.png", "Image unavailable: bad",
      "Image unavailable: gone"]);
    expect(resolveImage.mock.calls).toEqual([[UUID, "media/cover.png", "w1", "acme"], [UUID, "media/gone.png", "w1", "acme"]]);
    surface!.unmount();
    mount({ id: UUID, popout: true, api });
    await flush(); await flush();
    expect(images()[0]).toBe("https://cdn.example/media/cover.png");
    // The picture came from the page's cache; only the failed one was asked for again.
    expect(resolveImage.mock.calls.map((c) => c[1])).toEqual(["media/cover.png", "media/gone.png", "media/gone.png"]);
  });

  it("a room that cannot be reached says so with Try again, which connects at once; the sync clears it", async () => {
    mount({ id: "d1", popout: true });
    await flush();
    const notice = () => q(".ivlo-doc-offline");
    expect(notice().hidden).toBe(true);
    FakeSocket.made[0].onclose?.();
    expect(notice().hidden).toBe(false);
    expect(notice().textContent).toContain(OFFLINE_BEFORE_SYNC);
    const retry = notice().querySelector("button")!;
    expect(retry.textContent).toBe("Try again");
    retry.click();
    expect(FakeSocket.made).toHaveLength(2);
    const ws = FakeSocket.made[1];
    ws.open();
    // The server's answer to the first sync step makes the editor live.
    const { Doc } = await import("yjs");
    const encoding = await import("lib0/encoding");
    const sync = await import("y-protocols/sync");
    const e = encoding.createEncoder();
    sync.writeSyncStep2(e, new Doc());
    ws.onmessage?.({ data: encoding.toUint8Array(e).buffer });
    expect(notice().hidden).toBe(true);
    expect(q(".cm-content").getAttribute("contenteditable")).toBe("true");
  });
});
