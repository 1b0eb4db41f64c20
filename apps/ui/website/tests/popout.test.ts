import { afterEach, describe, expect, it, vi } from "vitest";
import {
  backgroundHex,
  boardRule,
  canPopOut,
  installNavigationGuard,
  openBoardWindow,
  openItemWindow,
  openNewChatWindow,
  openProductWindow,
  pageBackground,
  popoutKindOf,
  productRule,
  tableRule,
} from "../src/desktop/popout";
import { flush, installFakeHost, type FakeHost } from "./fake_host";

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
  history.replaceState(null, "", "/");
  document.documentElement.removeAttribute("style");
  document.body.removeAttribute("style");
});

describe("which routes pop out", () => {
  it.each([
    ["/community/join", false], ["/community/abc", true], ["/community/", false], ["/w/acme/ai/42", true],
    ["/w/acme/spaces/42", false], ["/w/acme/course/7?x=1", true], ["/w/acme/chat", false], ["/w//ai/1", false],
    ["/w/acme/ai/1/extra", false],
  ] as [string, boolean][])("%s: %s", (route, can) => expect(canPopOut(route)).toBe(can));

  it.each([["board-table-product-1", "board"], ["table-product-1", "table"], ["product-x", "product"], ["community-1", ""], ["main", ""]])(
    "label %s is a %s pop-out", (label, kind) => expect(popoutKindOf(label)).toBe(kind));
});

describe("window background", () => {
  it.each([
    ["rgb(34, 34, 34)", "#222222"], ["rgba(34, 34, 34, 0.5)", null], ["rgba(1, 2, 255, 1)", "#0102ff"],
    ["transparent", null], ["#222", null],
  ] as [string, string | null][])("%s sends %j", (color, hex) => expect(backgroundHex(color)).toBe(hex));
});

describe("the colour the page shows", () => {
  // The theme paints the root element; the body is clear unless a page paints it.
  it.each([
    ["a light theme on the root", "rgb(252, 252, 250)", "", "#fcfcfa"],
    ["a dark theme on the root", "rgb(22, 22, 22)", "rgb(34, 34, 34)", "#161616"],
    ["a clear root shows the body", "rgba(0, 0, 0, 0)", "rgb(1, 2, 3)", "#010203"],
    ["a transparent root shows the body", "transparent", "rgb(34, 34, 34)", "#222222"],
    ["nothing painted", "", "", null],
    ["a see-through root", "rgba(34, 34, 34, 0.5)", "rgb(1, 2, 3)", null],
  ])("%s", async (_, root, body, hex) => {
    document.documentElement.style.backgroundColor = root;
    document.body.style.backgroundColor = body;
    expect(pageBackground()).toBe(hex);
    host = installFakeHost("main");
    openProductWindow("/w/a/ai/1");
    await flush();
    expect(host.commands("open_product_window")[0].background).toBe(hex);
  });
});

describe("open commands", () => {
  it("send what the host needs, and fall back to the browser outside it", async () => {
    expect(openProductWindow("/w/a/ai/1")).toBe(false);
    host = installFakeHost("main");
    document.body.style.backgroundColor = "rgb(34, 34, 34)";
    expect(openBoardWindow("my ws", "b/1", "Board")).toBe(true);
    expect(openBoardWindow(null, "b")).toBe(false);
    expect(openProductWindow("/w/a/spaces/1")).toBe(false);
    expect(openProductWindow("/community/c1", null, "community")).toBe(true);
    expect(openItemWindow("document", "d1")).toBe(true);
    openNewChatWindow();
    await flush();
    expect(host.commands("open_product_window")).toEqual([
      { path: "/w/my%20ws/spaces/b%2F1", title: "Board", kind: null, background: "#222222" },
      { path: "/community/c1", title: null, kind: "community", background: "#222222" },
    ]);
    const items = host.commands("open_item_window");
    expect(items[0]).toEqual({ kind: "document", id: "d1", title: null });
    expect(items[1]).toMatchObject({ kind: "chat", title: "New chat" });
    expect(String(items[1].id)).toMatch(/^new-[0-9a-z]{8}$/);
  });

  it("a failed open logs its warning", async () => {
    host = installFakeHost("main");
    host.answers.set("open_item_window", () => {
      throw new Error("no");
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    openItemWindow("chat", "c");
    await flush();
    expect(warn).toHaveBeenCalledWith("[ivlo:item-window] Failed to open.");
  });
});

describe("pop-out rules", () => {
  const run = async (rule: typeof productRule, current: string, next: string) => {
    host = installFakeHost("product-x");
    const allowed = rule(current, next);
    await flush();
    const sent = host.calls.map((c) => [c.cmd, c.args.path]);
    host.remove();
    host = null;
    return { allowed, sent };
  };
  it.each([
    ["product: another product opens its own pop-out", productRule, "/w/a/ai/1", "/w/a/ai/2", false, [["open_product_window", "/w/a/ai/2"]]],
    ["product: a settings route brings main forward", productRule, "/w/a/ai/1", "/w/a/home?settings=profile", false, [["focus_main_window", "/w/a/home?settings=profile"]]],
    ["product: the same product stays", productRule, "/w/a/ai/1", "/w/a/ai/1?tab=2", true, []],
    ["board: the same board with a query stays", boardRule, "/w/a/spaces/1", "/w/a/spaces/1?view=grid", true, []],
    ["board: another board opens a second window", boardRule, "/w/a/spaces/1", "/w/a/spaces/2", false, [["open_product_window", "/w/a/spaces/2"]]],
    ["board: home goes to main", boardRule, "/w/a/spaces/1", "/", false, [["focus_main_window", "/"]]],
    ["table: the same item stays", tableRule, "/w/a/tables/1?item=9", "/w/a/tables/1?item=9&x=1", true, []],
    ["table: a product pops out", tableRule, "/w/a/tables/1?item=9", "/w/a/ai/3", false, [["open_product_window", "/w/a/ai/3"]]],
  ] as [string, typeof productRule, string, string, boolean, unknown[]][])("%s", async (_, rule, cur, next, allowed, sent) => {
    const r = await run(rule, cur, next);
    expect(r.allowed).toBe(allowed);
    expect(r.sent).toEqual(sent);
  });

  it("the guard drops a refused history change and keeps allowed ones", async () => {
    host = installFakeHost("board-table-product-1");
    history.replaceState(null, "", "/w/a/spaces/1");
    const remove = installNavigationGuard(window, "board");
    history.pushState(null, "", "/w/a/spaces/1?view=grid");
    expect(location.pathname + location.search).toBe("/w/a/spaces/1?view=grid");
    history.pushState(null, "", "/w/a/spaces/2");
    expect(location.pathname).toBe("/w/a/spaces/1");
    remove();
    await flush();
    expect(host.commands("open_product_window").map((a) => a.path)).toEqual(["/w/a/spaces/2"]);
  });
});
