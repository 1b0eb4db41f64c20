import { afterEach, describe, expect, it, vi } from "vitest";
import { popOutButton, productRow, sidebarItemRow, TOOLTIP_DELAY_MS, type ItemKind } from "../src/desktop/popoutControls";
import { recordLastWorkspace } from "../src/lib/lastWorkspace";
import { flush, installFakeHost, type FakeHost } from "./fake_host";

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
  document.body.replaceChildren();
  localStorage.clear();
  vi.useRealTimers();
});

const click = (el: Element, init: MouseEventInit = {}, type = "click") =>
  el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, ...init }));

describe("the pop-out button", () => {
  it.each([
    ["inside the host, a product", true, "/w/acme/ai/42", { tag: "BUTTON", text: "Pop out", name: "Open Launch kit in a floating window" }],
    ["inside the host, a community", true, "/community/c1", { tag: "BUTTON", text: "Pop out", name: "Open Launch kit in a floating window" }],
    ["inside the host, a board cannot pop out as a product", true, "/w/acme/spaces/b1", null],
    ["inside the host, the community join page", true, "/community/join", null],
    ["in a browser, a plain new-tab link", false, "/w/acme/ai/42", { tag: "A", text: "Open in new tab", name: "Open Launch kit in a new tab" }],
  ] as [string, boolean, string, { tag: string; text: string; name: string } | null][])("%s", (_, inHost, route, want) => {
    if (inHost) host = installFakeHost("main");
    const el = popOutButton("Launch kit", route);
    expect(el && { tag: el.tagName, text: el.textContent, name: el.getAttribute("aria-label") }).toEqual(want);
    if (el?.tagName === "A") {
      expect([el.getAttribute("href"), el.getAttribute("target"), el.getAttribute("rel")]).toEqual([route, "_blank", "noopener"]);
    }
  });

  it("inside the host a click opens the product window with the page's colour", async () => {
    host = installFakeHost("main");
    document.documentElement.style.backgroundColor = "rgb(252, 252, 250)";
    const el = popOutButton("Launch kit", "/w/acme/ai/42")!;
    document.body.appendChild(el);
    expect(el.querySelector("svg")?.getAttribute("aria-hidden")).toBe("true");
    click(el);
    await flush();
    document.documentElement.removeAttribute("style");
    expect(host.commands("open_product_window")).toEqual([
      { path: "/w/acme/ai/42", title: "Launch kit", kind: null, background: "#fcfcfa" },
    ]);
  });

  it("shows its name as a tooltip after 150 ms of hover or focus, and hides it on leave", () => {
    vi.useFakeTimers();
    host = installFakeHost("main");
    const el = popOutButton("Launch kit", "/w/acme/ai/42")!;
    document.body.appendChild(el);
    const tip = () => document.querySelector('[role="tooltip"]')?.textContent ?? null;
    el.dispatchEvent(new MouseEvent("mouseenter"));
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1);
    expect(tip()).toBeNull();
    vi.advanceTimersByTime(1);
    expect(tip()).toBe("Open Launch kit in a floating window");
    el.dispatchEvent(new MouseEvent("mouseleave"));
    expect(tip()).toBeNull();
    // Leaving before the delay cancels it.
    el.dispatchEvent(new FocusEvent("focus"));
    vi.advanceTimersByTime(100);
    el.dispatchEvent(new FocusEvent("blur"));
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
    expect(tip()).toBeNull();
  });
});

describe("sidebar rows", () => {
  interface Case {
    inHost: boolean;
    kind: ItemKind;
    route: string;
    last?: string;
    label: string;
    // The command's path, or the address of a new tab.
    sent: string | null;
    tab: string | null;
  }
  it.each([
    ["a board in the current workspace", { inHost: true, kind: "board", route: "/w/acme/home?x=1", label: "Open in new window",
      sent: "/w/acme/spaces/b%201", tab: null }],
    ["a table in the current workspace", { inHost: true, kind: "table", route: "/w/acme/spaces/other", label: "Open in new window",
      sent: "/w/acme/tables/b%201", tab: null }],
    ["outside a workspace, the last one visited", { inHost: true, kind: "board", route: "/ivlo-community", last: "my ws",
      label: "Open in new window", sent: "/w/my%20ws/spaces/b%201", tab: null }],
    ["the route's workspace wins over the last one", { inHost: true, kind: "table", route: "/w/acme", last: "old",
      label: "Open in new window", sent: "/w/acme/tables/b%201", tab: null }],
    ["no workspace known: nothing opens", { inHost: true, kind: "board", route: "/ivlo-community", label: "Open in new window",
      sent: null, tab: null }],
    ["in a browser, a new tab", { inHost: false, kind: "board", route: "/w/acme/home", label: "Open in new tab", sent: null,
      tab: "/w/acme/spaces/b%201" }],
  ] as [string, Case][])("%s", async (_, c) => {
    if (c.inHost) host = installFakeHost("main");
    if (c.last) recordLastWorkspace("a1", c.last, `/w/${encodeURIComponent(c.last)}`);
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    const row = sidebarItemRow(c.kind, { id: "b 1", title: "Ideas" }, { route: () => c.route, accountId: () => "a1", navigate: () => {} });
    const action = row.querySelector("[data-action]")!;
    expect(action.textContent).toBe(c.label);
    click(action);
    await flush();
    expect(host?.commands("open_product_window") ?? []).toEqual(
      c.sent ? [{ path: c.sent, title: "Ideas", kind: null, background: null }] : []);
    expect(open.mock.calls).toEqual(c.tab ? [[c.tab, "_blank", "noopener"]] : []);
  });

  it("two quick clicks send two commands; the host decides on reuse", async () => {
    host = installFakeHost("main");
    const row = sidebarItemRow("board", { id: "b1", title: "Ideas" }, { route: () => "/w/acme", accountId: () => null, navigate: () => {} });
    const action = row.querySelector("[data-action]")!;
    click(action);
    click(action);
    await flush();
    expect(host.commands("open_product_window").map((a) => a.path)).toEqual(["/w/acme/spaces/b1", "/w/acme/spaces/b1"]);
  });

  it("the workspace is read at the click, not when the row was drawn", async () => {
    host = installFakeHost("main");
    let route = "/w/first";
    const row = sidebarItemRow("table", { id: "t1", title: "Leads" }, { route: () => route, accountId: () => null, navigate: () => {} });
    route = "/w/second/home";
    click(row.querySelector("[data-action]")!);
    await flush();
    expect(host.commands("open_product_window").map((a) => a.path)).toEqual(["/w/second/tables/t1"]);
  });

  it.each([
    ["inside the host a click shows the product in place", true, {}, "click", { navigated: ["/w/a/ai/1"], sent: [], tab: [] }],
    ["inside the host Ctrl+click pops it out", true, { ctrlKey: true }, "click", { navigated: [], sent: ["/w/a/ai/1"], tab: [] }],
    ["inside the host Cmd+click pops it out", true, { metaKey: true }, "click", { navigated: [], sent: ["/w/a/ai/1"], tab: [] }],
    ["inside the host the middle button pops it out", true, { button: 1 }, "auxclick", { navigated: [], sent: ["/w/a/ai/1"], tab: [] }],
    ["in a browser a click opens a new tab", false, {}, "click", { navigated: [], sent: [], tab: ["/w/a/ai/1"] }],
  ] as [string, boolean, MouseEventInit, string, { navigated: string[]; sent: string[]; tab: string[] }][])(
    "product row: %s", async (_, inHost, init, type, want) => {
      if (inHost) host = installFakeHost("main");
      const open = vi.spyOn(window, "open").mockReturnValue(null);
      const navigated: string[] = [];
      const row = productRow("/w/a/ai/1", "Coach", { navigate: (r) => navigated.push(r) });
      const link = row.querySelector("a")!;
      expect(click(link, init, type)).toBe(false);
      await flush();
      expect({
        navigated,
        sent: (host?.commands("open_product_window") ?? []).map((a) => a.path),
        tab: open.mock.calls.map((c) => c[0]),
      }).toEqual(want);
    });
});
