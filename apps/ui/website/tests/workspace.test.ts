import { afterEach, describe, expect, it, vi } from "vitest";
import { settings } from "../src/config";
import { dispositionFileName, fileNameFrom } from "../src/app/workspaceApi";
import { flush, installFakeHost, type FakeHost } from "./fake_host";

// A small workspace pair as the product API answers it.
const WORKSPACES = [
  { id: "ws-1", slug: "acme", name: "Acme Studio", rootOmbrelItemId: "root-1" },
  { id: "ws-2", slug: "side", name: "Side project", rootOmbrelItemId: "root-2" },
];
const SIDEBAR = {
  boards: [{ id: "b1", title: "Ideas" }],
  tables: [{ id: "t1", title: "Calendar" }],
  products: [
    { kind: "download", id: "p-dl", title: "Guide", fileName: "guide.txt" },
    { kind: "newsletter", id: "p-nl", title: "Weekly", videoId: "vid 1" },
    { kind: "podcast", id: "p-x", title: "Not a product kind" },
  ],
  communities: [{ id: "c1", name: "Club" }],
  chats: [{ id: "chat-1", title: "[Plan](https://example.org)  for May" }],
  documents: [{ id: "doc-1", title: "Launch: plan/v2" }],
};

interface Seen {
  method: string;
  path: string;
  auth: string | null;
  body: unknown;
}

// The product API: answers from the fixture, or `fail` for "METHOD /path" keys
// (each a status, used once when `once` holds).
function fakeApi(fail: Record<string, { status: number; once?: boolean }> = {}) {
  const seen: Seen[] = [];
  let release: (() => void) | null = null;
  const gate = { hold: false, open: () => release?.() };
  vi.stubGlobal("fetch", vi.fn(async (input: string, init: RequestInit = {}) => {
    const u = new URL(input);
    const method = init.method ?? "GET";
    const headers = (init.headers ?? {}) as Record<string, string>;
    seen.push({ method, path: u.pathname + u.search, auth: headers.Authorization ?? null,
      body: typeof init.body === "string" ? JSON.parse(init.body) : null });
    if (gate.hold && u.pathname === "/me/workspaces") await new Promise<void>((r) => (release = r));
    const f = fail[`${method} ${u.pathname}`];
    if (f) {
      if (f.once) delete fail[`${method} ${u.pathname}`];
      return new Response("", { status: f.status });
    }
    const json = (v: unknown) => new Response(JSON.stringify(v), { status: 200, headers: { "Content-Type": "application/json" } });
    if (u.pathname === "/me/workspaces") return json({ workspaces: WORKSPACES });
    if (/^\/workspaces\/ws-[12]\/sidebar$/.test(u.pathname)) return json(SIDEBAR);
    if (u.pathname === "/communities/unread") return json({ total: 7 });
    if (u.pathname === "/workspaces/ws-1/products/p-dl/file") {
      return new Response("guide text", { status: 200, headers: { "Content-Disposition": 'attachment; filename="other.txt"' } });
    }
    if (u.pathname === "/notes/doc-1/content") return json({ content: "# Launch\n\nFriday.", contentHash: "h", title: "Launch" });
    if (u.pathname === "/me/last-active-workspace") return json({});
    return new Response(JSON.stringify({ message: "No such route." }), { status: 404 });
  }));
  return { seen, gate, paths: (method = "GET") => seen.filter((s) => s.method === method).map((s) => s.path) };
}

let host: FakeHost | null = null;
let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
  host?.remove();
  host = null;
  history.replaceState(null, "", "/");
  document.body.innerHTML = "";
  document.title = "";
  localStorage.clear();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.resetModules();
});

const settle = async () => {
  for (let i = 0; i < 6; i++) await flush();
};

// The main page's root at `path` in the window `label`, signed in as user-1.
async function mount(path: string, label: string | null = "main", before?: () => void) {
  if (label) host = installFakeHost(label);
  host?.answers.set("save_downloaded_file", (a) => `/home/u/Downloads/${a.defaultName}`);
  history.replaceState(null, "", path);
  before?.();
  const { accountStore } = await import("../src/lib/session");
  const { mountRoot } = await import("../src/app/root");
  accountStore.start();
  await flush();
  accountStore.signIn({ id: "user-1", email: "u@acme.test", refreshToken: "rt-1" });
  const app = document.createElement("div");
  document.body.appendChild(app);
  const root = mountRoot(app, accountStore);
  unmount = () => root.unmount();
  await settle();
  return { root, accountStore };
}

const sidebar = () => document.querySelector<HTMLElement>('aside[aria-label="Workspace"]');
const rowOf = (kind: string, text: string) => [...document.querySelectorAll<HTMLElement>(`.ivlo-sidebar-row[data-kind="${kind}"]`)]
  .find((r) => r.textContent?.includes(text))!;
const buttonNamed = (scope: ParentNode, name: string) => [...scope.querySelectorAll<HTMLElement>("button, a")]
  .find((b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name) ?? null;
const click = (el: Element, init: MouseEventInit = {}) =>
  el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init }));
const paneTitle = () => document.querySelector(".ivlo-pane-title, .ivlo-pane-status-title")?.textContent ?? null;

describe("which workspace the shell shows", () => {
  it.each([
    ["the root lands in the first workspace", "/", null, "/w/acme", "ws-1"],
    ["the root lands in the last workspace visited", "/", "side", "/w/side", "ws-2"],
    ["a pane shortcut lands in the first workspace's pane", "/schedule", null, "/w/acme/schedule", "ws-1"],
    ["the route's slug wins over the last workspace", "/w/acme/spaces/b1", "side", "/w/acme/spaces/b1", "ws-1"],
    ["a community route uses the last workspace", "/community/c1", "side", "/community/c1", "ws-2"],
  ])("%s", async (_, path, last, landed, workspaceId) => {
    const api = fakeApi();
    await mount(path, "main", () => {
      if (last) localStorage.setItem("ivlo.lastWorkspace.user-1", JSON.stringify({ slug: last, route: `/w/${last}` }));
    });
    expect(location.pathname).toBe(landed);
    expect(api.paths().filter((p) => p.endsWith("/sidebar"))).toEqual([`/workspaces/${workspaceId}/sidebar`]);
    expect(api.seen.every((s) => s.auth === "Bearer rt-1")).toBe(true);
  });

  it("a slug that is none of the user's workspaces offers the first one", async () => {
    fakeApi();
    await mount("/w/nope/spaces/b1");
    expect(paneTitle()).toBe("We couldn't find that workspace.");
    click(buttonNamed(document, "Go to Acme Studio")!);
    await settle();
    expect(location.pathname).toBe("/w/acme");
  });
});

describe("loading and errors", () => {
  it("shows the loading state, then a failure with Try again, which loads the workspace", async () => {
    const api = fakeApi({ "GET /me/workspaces": { status: 503, once: true } });
    api.gate.hold = true;
    await mount("/w/acme");
    expect(paneTitle()).toBe("Loading your workspace…");
    expect(document.querySelector('[role="status"][aria-busy="true"]')).not.toBeNull();
    expect(sidebar()?.getAttribute("aria-busy")).toBe("true");
    api.gate.hold = false;
    api.gate.open();
    await settle();
    const alert = document.querySelector('[role="alert"]')!;
    expect(alert.textContent).toContain("Couldn't load your workspace");
    expect(alert.textContent).toContain("Something went wrong on our end. Please try again.");
    click(buttonNamed(alert, "Try again")!);
    await settle();
    expect(paneTitle()).toBe("Acme Studio");
    expect(sidebar()?.hasAttribute("aria-busy")).toBe(false);
  });

  it("a sidebar that fails to load is retried on its own", async () => {
    const api = fakeApi({ "GET /workspaces/ws-1/sidebar": { status: 500, once: true } });
    await mount("/w/acme");
    click(buttonNamed(document.querySelector('[role="alert"]')!, "Try again")!);
    await settle();
    expect(api.paths().filter((p) => p.endsWith("/sidebar"))).toEqual(["/workspaces/ws-1/sidebar", "/workspaces/ws-1/sidebar"]);
    expect(rowOf("board", "Ideas")).toBeTruthy();
  });
});

describe("the sidebar inside the host", () => {
  it("lists the sections in order with the product kinds it knows", async () => {
    fakeApi();
    await mount("/w/acme");
    expect([...sidebar()!.querySelectorAll("h2")].map((e) => e.textContent))
      .toEqual(["Boards", "Tables", "Products", "Communities", "Chats", "Documents"]);
    expect([...document.querySelectorAll('.ivlo-sidebar-row[data-kind="product"]')].map((r) => r.textContent))
      .toEqual(["Guide", "Weekly"]);
    expect(rowOf("chat", "Plan").textContent).toBe("Plan for May");
  });

  it.each([
    ["a board row's action", () => buttonNamed(rowOf("board", "Ideas"), "Open in new window"), "open_product_window",
      { path: "/w/acme/spaces/b1", title: "Ideas", kind: null }],
    ["a table row's action", () => buttonNamed(rowOf("table", "Calendar"), "Open in new window"), "open_product_window",
      { path: "/w/acme/tables/t1", title: "Calendar", kind: null }],
    ["a chat row", () => rowOf("chat", "Plan").querySelector("button"), "open_item_window",
      { kind: "chat", id: "chat-1", title: "Plan for May" }],
    ["a document row", () => rowOf("document", "Launch").querySelector("button"), "open_item_window",
      { kind: "document", id: "doc-1", title: "Launch: plan/v2" }],
    ["Ctrl+click on a product row", () => rowOf("product", "Guide").querySelector("a"), "open_product_window",
      { path: "/w/acme/download/p-dl", title: "Guide", kind: null }, { ctrlKey: true }],
    ["Ctrl+click on a community row", () => rowOf("community", "Club").querySelector("a"), "open_product_window",
      { path: "/community/c1", title: "Club", kind: null }, { ctrlKey: true }],
  ] as [string, () => Element | null, string, Record<string, unknown>, MouseEventInit?][])(
    "%s sends %s and stays where it is", async (_, control, cmd, args, init) => {
      fakeApi();
      await mount("/w/acme");
      click(control()!, init);
      await flush();
      expect(host!.commands(cmd)).toMatchObject([args]);
      expect(location.pathname).toBe("/w/acme");
    });

  it("New chat opens a fresh chat pop-out", async () => {
    fakeApi();
    await mount("/w/acme");
    click(buttonNamed(sidebar()!, "New chat")!);
    await flush();
    const [sent] = host!.commands("open_item_window");
    expect(sent).toMatchObject({ kind: "chat", title: "New chat" });
    expect(String(sent.id)).toMatch(/^new-[0-9a-z]{8}$/);
  });

  it("a plain click on a product shows it in place and marks its row", async () => {
    fakeApi();
    await mount("/w/acme");
    click(rowOf("product", "Guide").querySelector("a")!);
    await settle();
    expect(location.pathname).toBe("/w/acme/download/p-dl");
    expect(host!.commands("open_product_window")).toEqual([]);
    expect(paneTitle()).toBe("Guide");
    expect(rowOf("product", "Guide").querySelector("a")!.getAttribute("aria-current")).toBe("page");
  });
});

describe("the panes", () => {
  it("a product's pop-out button opens its window; a board cannot pop out", async () => {
    fakeApi();
    await mount("/w/acme/download/p-dl");
    const pop = buttonNamed(document.querySelector(".ivlo-pane")!, "Open Guide in a floating window")!;
    expect(pop.textContent).toBe("Pop out");
    click(pop);
    await flush();
    expect(host!.commands("open_product_window")).toMatchObject([{ path: "/w/acme/download/p-dl", title: "Guide" }]);
    history.pushState(null, "", "/w/acme/spaces/b1");
    window.dispatchEvent(new PopStateEvent("popstate"));
    await settle();
    expect(paneTitle()).toBe("Ideas");
    expect(document.querySelector(".ivlo-pane .ivlo-popout-button")).toBeNull();
  });

  it("Download saves the product's file under its product name and shows the saved notice", async () => {
    const api = fakeApi();
    await mount("/w/acme/download/p-dl");
    click(buttonNamed(document.querySelector(".ivlo-pane")!, "Download")!);
    await settle();
    expect(api.paths()).toContain("/workspaces/ws-1/products/p-dl/file");
    expect(host!.commands("save_downloaded_file")).toEqual([{ defaultName: "guide.txt", contentsBase64: btoa("guide text") }]);
    const toast = document.querySelector(".ivlo-toast")!;
    expect([toast.querySelector("span")?.textContent, toast.querySelector("button")?.textContent])
      .toEqual(["Saved guide.txt", "Show in folder"]);
  });

  it("a file the server refuses gives the failure notice and no save", async () => {
    fakeApi({ "GET /workspaces/ws-1/products/p-dl/file": { status: 404 } });
    await mount("/w/acme/download/p-dl");
    click(buttonNamed(document.querySelector(".ivlo-pane")!, "Download")!);
    await settle();
    expect(host!.commands("save_downloaded_file")).toEqual([]);
    expect(document.querySelector(".ivlo-toast--error")?.textContent).toBe("Couldn't save guide.txt: We couldn't find that.");
  });

  it("a product with a video embeds it through the product's embed page inside the host", async () => {
    fakeApi();
    await mount("/w/acme/newsletter/p-nl");
    const src = new URL(document.querySelector<HTMLIFrameElement>(".ivlo-pane iframe")!.src);
    expect([src.origin + src.pathname, src.searchParams.get("v")]).toEqual([`${settings.publicSite}/embed/youtube.html`, "vid 1"]);
    expect(document.querySelector(".ivlo-pane iframe")!.getAttribute("title")).toBe("Weekly");
  });

  it("Copy link copies the share link on the web-app origin", async () => {
    fakeApi();
    const writeText = vi.fn(async (_: string) => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    try {
      await mount("/community/c1");
      click(buttonNamed(document.querySelector(".ivlo-pane")!, "Copy link")!);
      await settle();
    } finally {
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
    expect(writeText.mock.calls).toEqual([[`${settings.webAppOrigin}/community/c1`]]);
    expect(document.querySelector(".ivlo-toast")?.textContent).toBe("Link copied");
  });

  it("Export as Markdown saves the document's text under a file name made safe", async () => {
    const api = fakeApi();
    await mount("/w/acme");
    click(buttonNamed(rowOf("document", "Launch"), "Export as Markdown")!);
    await settle();
    expect(api.paths()).toContain("/notes/doc-1/content?workspaceId=ws-1");
    expect(host!.commands("save_downloaded_file")).toEqual([
      { defaultName: "Launch- plan-v2.md", contentsBase64: btoa("# Launch\n\nFriday.") }]);
    expect(host!.commands("open_item_window")).toEqual([]);
  });
});

describe("board and table pop-outs", () => {
  it.each([
    ["board-b1", "/w/acme/spaces/b1", "Ideas"],
    ["table-t1", "/w/acme/tables/t1", "Calendar"],
    // The route the host opens a table's window at.
    ["table-t1", "/w/acme/all-items?item=t1", "Calendar"],
  ])(
    "%s shows its item alone and records nothing", async (label, path, title) => {
      const api = fakeApi();
      await mount(path, label);
      expect(sidebar()).toBeNull();
      expect(paneTitle()).toBe(title);
      expect(api.paths("PUT")).toEqual([]);
      expect(api.paths().some((p) => p.startsWith("/communities/unread"))).toBe(false);
      expect(localStorage.getItem("ivlo.lastWorkspace.user-1")).toBeNull();
    });
});

describe("the last workspace", () => {
  it("the main window records it once per workspace: the record, the PUT and the extension message", async () => {
    const sendMessage = vi.fn((_id: string, _m: unknown, reply: (r: unknown) => void) => reply({ ok: true }));
    vi.stubGlobal("chrome", { runtime: { sendMessage } });
    // The page's own instance of the settings (modules load afresh for each test).
    const { settings: live } = await import("../src/config");
    live.extensionId = "abcdefghijklmnopabcdefghijklmnop";
    {
      const api = fakeApi();
      await mount("/w/acme", null);
      history.pushState(null, "", "/w/acme/spaces/b1");
      window.dispatchEvent(new PopStateEvent("popstate"));
      await settle();
      history.pushState(null, "", "/w/side");
      window.dispatchEvent(new PopStateEvent("popstate"));
      await settle();
      expect(api.seen.filter((s) => s.method === "PUT").map((s) => [s.path, s.body])).toEqual([
        ["/me/last-active-workspace", { workspaceId: "ws-1" }], ["/me/last-active-workspace", { workspaceId: "ws-2" }]]);
      expect(sendMessage.mock.calls.map((c) => [c[0], c[1]])).toEqual([
        [live.extensionId, { type: "ivlo/active-workspace", workspaceId: "ws-1", userId: "user-1" }],
        [live.extensionId, { type: "ivlo/active-workspace", workspaceId: "ws-2", userId: "user-1" }]]);
      expect(JSON.parse(localStorage.getItem("ivlo.lastWorkspace.user-1")!)).toMatchObject(
        { workspaceId: "ws-2", workspaceSlug: "side", rootOmbrelItemId: "root-2", slug: "side", route: "/w/side" });
    }
  });

  it("a failed announcement is made again by the next write of the same workspace", async () => {
    const api = fakeApi({ "PUT /me/last-active-workspace": { status: 500, once: true } });
    localStorage.setItem("ivlo.accounts.v1", JSON.stringify({ active: "u", accounts: [{ id: "u", refreshToken: "rt-1" }] }));
    const { lastWorkspaceCache } = await import("../src/lib/lastWorkspaceCache");
    lastWorkspaceCache.write("ws-1", "acme", "root-1");
    await settle();
    lastWorkspaceCache.write("ws-1", "acme", "root-1");
    await settle();
    lastWorkspaceCache.write("ws-1", "acme", "root-1");
    await settle();
    expect(api.paths("PUT")).toEqual(["/me/last-active-workspace", "/me/last-active-workspace"]);
  });
});

describe("the community watcher in the shell", () => {
  it("feeds the badge in the main window; the community view holds the title; the toggle turns the icon badge off", async () => {
    fakeApi();
    document.title = "Ivlo";
    await mount("/w/acme");
    expect(host!.commands("set_badge_count")).toEqual([{ count: 7 }]);
    expect(document.title).toBe("Ivlo");
    expect(sidebar()!.querySelector(".ivlo-sidebar-count")?.textContent).toBe("7");
    click(rowOf("community", "Club").querySelector("a")!);
    await settle();
    expect(document.title).toBe("(7) Ivlo");
    const toggle = [...document.querySelectorAll("label")].find((l) => l.textContent === "Show unread count on the app icon")!
      .querySelector("input")!;
    expect(toggle.checked).toBe(true);
    toggle.click();
    expect(localStorage.getItem("ivlo.community.iconBadge")).toBe("off");
    expect(host!.commands("set_badge_count")).toEqual([{ count: 7 }, { count: 0 }]);
    history.pushState(null, "", "/w/acme");
    window.dispatchEvent(new PopStateEvent("popstate"));
    await settle();
    expect(document.title).toBe("Ivlo");
  });

  it("does not run in a product pop-out", async () => {
    const api = fakeApi();
    await mount("/w/acme/download/p-dl", "product-p-dl");
    expect(sidebar()).not.toBeNull();
    expect(api.paths().some((p) => p.startsWith("/communities/unread"))).toBe(false);
    expect(host!.commands("set_badge_count")).toEqual([]);
  });
});

describe("file names", () => {
  it.each([
    ['attachment; filename="brand kit.txt"', "brand kit.txt"],
    ["attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf; filename=\"resume.pdf\"", "résumé.pdf"],
    ["attachment; filename=plain.csv", "plain.csv"],
    ["attachment", null],
    [null, null],
  ])("the disposition %s names %s", (header, want) => expect(dispositionFileName(header)).toBe(want));

  it.each([
    ["../../etc/passwd", "", "etc-passwd"],
    ["Q1: plan / \"draft\"", ".md", "Q1- plan - -draft.md"],
    ["  ...  ", ".md", "Untitled.md"],
  ])("the title %s saves as %s%s", (title, ext, want) => expect(fileNameFrom(title, ext)).toBe(want));
});
