import { afterEach, describe, expect, it, vi } from "vitest";
import {
  askConfirm,
  installConfirmShim,
  installDragStrip,
  installOutsideLinkRouting,
  installZoomListener,
  installHistoryKeys,
  isOutsideUrl,
  keepNativeContextMenu,
  mountCaptionButtons,
  parseStoredZoom,
  stepZoom,
  WheelZoom,
  zoomKeyStep,
  type ZoomStep,
} from "../src/desktop/chrome";
import { ShortcutRegistry, desktopShortcutEntries } from "../src/desktop/shortcuts";
import { flush, installFakeHost, type FakeHost } from "./fake_host";

let host: FakeHost | null = null;
const cleanups: (() => void)[] = [];
afterEach(() => {
  for (const c of cleanups.splice(0)) c();
  host?.remove();
  host = null;
  document.body.innerHTML = "";
  localStorage.clear();
});

describe("zoom steps", () => {
  const cases: [number, ZoomStep, number][] = [
    [1, "in", 1.1], [1.1, "in", 1.25], [1.25, "in", 1.5], [3, "in", 3], [0.5, "out", 0.5],
    [2.2, "in", 2.5], [2.2, "out", 2], [1, "out", 0.9], [0.67, "out", 0.5], [2.5, "reset", 1], [1.0005, "in", 1.1],
  ];
  it.each(cases)("%d %s gives %d", (from, step, to) => expect(stepZoom(from, step)).toBe(to));

  const stored: [string | null, number][] = [[null, 1], ["2.2", 2.2], ["7", 1], ["abc", 1], ["0.4", 1], ["", 1], ["3", 3]];
  it.each(stored)("a stored %s reads as %d", (text, factor) => expect(parseStoredZoom(text)).toBe(factor));
});

describe("the wheel rule", () => {
  const feed = (events: [number, number][], factor = 1) => {
    const w = new WheelZoom();
    return events.map(([deltaY, deltaMode]) => w.feed(WheelZoom.delta({ deltaY, deltaMode }, factor)));
  };
  it.each([
    ["line mode -3: the third event steps in", [[-3, 1], [-3, 1], [-3, 1]], [null, null, "in"]],
    ["a sign change restarts the sum", [[-3, 1], [3, 1], [-3, 1], [-3, 1]], [null, null, null, null]],
    ["page mode: each event is a step", [[1, 2], [1, 2]], ["out", "out"]],
    ["pixel mode counts the factor", [[-50, 0], [-50, 0]], [null, "in"]],
  ] as [string, [number, number][], (string | null)[]][])("%s", (_, events, want) => expect(feed(events)).toEqual(want));

  it("pixel deltas scale with the current factor", () => expect(feed([[-49, 0]], 2)).toEqual(["in"]));
});

describe("zoom keys", () => {
  const key = (init: KeyboardEventInit) => new KeyboardEvent("keydown", init);
  it.each([
    [{ key: "=", ctrlKey: true }, "in"], [{ key: "+", ctrlKey: true }, "in"], [{ code: "NumpadAdd", key: "+", ctrlKey: true }, "in"],
    [{ key: "-", ctrlKey: true }, "out"], [{ key: "_", ctrlKey: true }, "out"], [{ key: "0", ctrlKey: true }, "reset"],
    [{ key: "=", ctrlKey: true, altKey: true }, null], [{ key: "=" }, null], [{ key: "=", metaKey: true }, null],
  ] as [KeyboardEventInit, ZoomStep | null][])("%o gives %s", (init, step) => expect(zoomKeyStep(key(init), false)).toBe(step));
});

describe("the zoom listener", () => {
  it("applies the stored factor, steps, stores per web view and removes the key at 1", async () => {
    host = installFakeHost("main");
    localStorage.setItem("ivlo:desktop:zoom:main", "1.25");
    localStorage.setItem("ivlo:desktop:zoom:chat", "2");
    cleanups.push(installZoomListener(window, "main"));
    await flush();
    const ctrl = (key: string) => window.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey: true, cancelable: true }));
    ctrl("-");
    expect(localStorage.getItem("ivlo:desktop:zoom:main")).toBe("1.1");
    ctrl("-");
    expect(localStorage.getItem("ivlo:desktop:zoom:main")).toBeNull();
    expect(localStorage.getItem("ivlo:desktop:zoom:chat")).toBe("2");
    const wheel = (init: WheelEventInit) => {
      const e = new WheelEvent("wheel", { cancelable: true, ...init });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(wheel({ deltaY: -3, deltaMode: 1 })).toBe(false);
    for (let i = 0; i < 3; i++) expect(wheel({ deltaY: -3, deltaMode: 1, ctrlKey: true })).toBe(true);
    host.emit("desktop://zoom", "in");
    host.emit("desktop://zoom", "sideways");
    await flush();
    expect(host.commands("plugin:webview|set_webview_zoom").map((a) => a.value)).toEqual([1.25, 1.1, 1, 1.1, 1.25]);
    expect(host.commands("plugin:webview|set_webview_zoom")[0].label).toBe("main");
    expect(host.commands("plugin:event|listen")[0]).toMatchObject({
      event: "desktop://zoom", target: { kind: "WebviewWindow", label: "main" },
    });
  });

  it("does nothing without a label and warns when the host refuses", async () => {
    expect(installZoomListener(window, "")).toBeTypeOf("function");
    host = installFakeHost("main");
    host.answers.set("plugin:webview|set_webview_zoom", () => {
      throw new Error("no");
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    localStorage.setItem("ivlo:desktop:zoom:main", "2");
    cleanups.push(installZoomListener(window, "main"));
    await flush();
    expect(warn).toHaveBeenCalledWith("[ivlo:desktop] Failed to set zoom.");
  });
});

describe("the drag strip", () => {
  const mouse = (type: string, target: Element, init: MouseEventInit & { detail?: number }) => {
    const e = new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, ...init });
    target.dispatchEvent(e);
    return e.defaultPrevented;
  };
  it("a double click on an empty area drags once and toggles maximize once", async () => {
    host = installFakeHost("main");
    document.body.innerHTML = '<div id="bar"></div><button id="b">x</button><div contenteditable="false" id="ce"></div>';
    cleanups.push(installDragStrip(document, "main"));
    const bar = document.getElementById("bar")!;
    expect(mouse("mousedown", bar, { clientX: 50, clientY: 10, detail: 1 })).toBe(true);
    mouse("mouseup", bar, { clientX: 50, clientY: 10, detail: 1 });
    expect(mouse("mousedown", bar, { clientX: 50, clientY: 10, detail: 2 })).toBe(true);
    mouse("mouseup", bar, { clientX: 50, clientY: 10, detail: 2 });
    await flush();
    expect(host.calls.map((c) => c.cmd)).toEqual(["plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"]);
    expect(host.calls[0].args).toEqual({ label: "main" });
  });

  it.each([
    ["a press at y 28", "bar", { clientY: 28 }],
    ["a press on a button", "b", { clientY: 10 }],
    ["a press with another button", "bar", { clientY: 10, button: 2 }],
  ] as [string, string, MouseEventInit][])("%s does nothing", async (_, id, init) => {
    host = installFakeHost("main");
    document.body.innerHTML = '<div id="bar"></div><button id="b">x</button>';
    cleanups.push(installDragStrip(document, "main"));
    expect(mouse("mousedown", document.getElementById(id)!, { detail: 1, ...init })).toBe(false);
    await flush();
    expect(host.calls).toEqual([]);
  });

  it("a double click released elsewhere does not maximize", async () => {
    host = installFakeHost("main");
    document.body.innerHTML = '<div id="bar"></div>';
    cleanups.push(installDragStrip(document, "main"));
    const bar = document.getElementById("bar")!;
    mouse("mousedown", bar, { clientX: 50, clientY: 10, detail: 2 });
    mouse("mouseup", bar, { clientX: 51, clientY: 10, detail: 2 });
    await flush();
    expect(host.calls).toEqual([]);
  });
});

describe("caption buttons", () => {
  it("query maximize on mount and each resize, follow focus, and act on the own window", async () => {
    host = installFakeHost("main");
    let maximized = false;
    host.answers.set("plugin:window|is_maximized", () => maximized);
    const unmount = mountCaptionButtons(document.body, "main");
    await flush();
    const buttons = () => Array.from(document.querySelectorAll<HTMLButtonElement>(".ivlo-caption-button"));
    expect(buttons().map((b) => b.getAttribute("aria-label"))).toEqual(["Minimize", "Maximize", "Close"]);
    expect(buttons().every((b) => b.tabIndex === -1)).toBe(true);
    maximized = true;
    host.emit("desktop://resize", { width: 1, height: 1 });
    await flush();
    expect(buttons()[1].getAttribute("aria-label")).toBe("Restore");
    host.emit("desktop://blur");
    expect(document.querySelector(".ivlo-caption-buttons")!.classList.contains("is-blurred")).toBe(true);
    host.emit("desktop://focus");
    expect(document.querySelector(".ivlo-caption-buttons")!.classList.contains("is-blurred")).toBe(false);
    for (const b of buttons()) b.click();
    await flush();
    const acts = host.calls.filter((c) => /minimize|toggle_maximize|close/.test(c.cmd));
    expect(acts).toEqual([
      { cmd: "plugin:window|minimize", args: { label: "main" } },
      { cmd: "plugin:window|toggle_maximize", args: { label: "main" } },
      { cmd: "plugin:window|close", args: { label: "main" } },
    ]);
    expect(host.commands("plugin:event|listen").map((a) => [a.event, a.target])).toEqual(
      ["desktop://resize", "desktop://focus", "desktop://blur"].map((e) => [e, { kind: "Window", label: "main" }]));
    unmount();
    await flush();
    expect(host.commands("plugin:event|unlisten")).toHaveLength(3);
    expect(document.querySelector(".ivlo-caption-buttons")).toBeNull();
  });
});

describe("the context-menu policy", () => {
  document.body.innerHTML = "";
  const menu = (html: string, id: string, select?: (doc: Document) => void) => {
    document.body.innerHTML = html;
    select?.(document);
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 5 });
    Object.defineProperty(e, "target", { value: document.getElementById(id) });
    return keepNativeContextMenu(e);
  };
  const selectAll = (id: string) => (doc: Document) => {
    const r = doc.createRange();
    r.selectNodeContents(doc.getElementById(id)!);
    doc.getSelection()!.removeAllRanges();
    doc.getSelection()!.addRange(r);
  };
  it.each([
    ["a text field keeps the native menu", '<input id="t">', "t", undefined, true],
    ["a checkbox does not", '<input type="checkbox" id="t">', "t", undefined, false],
    ["a textarea keeps it", '<textarea id="t"></textarea>', "t", undefined, true],
    ["rich text keeps it", '<div contenteditable=" TRUE "><p id="t">x</p></div>', "t", undefined, true],
    ["a link inside rich text does not", '<div contenteditable><a href="/x" id="t">x</a></div>', "t", undefined, false],
    ["contenteditable false does not", '<div contenteditable="false"><p id="t">x</p></div>', "t", undefined, false],
    ["a link does not", '<a href="https://x.example" id="t">x</a>', "t", undefined, false],
    ["an image keeps it", '<img id="t">', "t", undefined, true],
    ["an unselected paragraph does not", '<p id="t">words</p>', "t", undefined, false],
    ["selected text keeps it", '<p id="t">words</p>', "t", selectAll("t"), true],
    ["a selection elsewhere does not", '<p id="s">words</p><p id="t">other</p>', "t", selectAll("s"), false],
  ] as [string, string, string, ((d: Document) => void) | undefined, boolean][])("%s", (_, html, id, select, keep) =>
    expect(menu(html, id, select)).toBe(keep));
});

describe("outside links", () => {
  const base = "http://localhost:3000/w/a";
  it.each([
    ["mailto:a@b.example", true], ["tel:+123", true], ["https://x.example/p", true], ["http://localhost:3000/x", false],
    ["/w/b", false], ["ftp://x.example", false], ["ivlo://w/x", false], ["http://[bad", false],
  ] as [string, boolean][])("%s outside: %s", (url, outside) => expect(isOutsideUrl(url, base)).toBe(outside));

  it("routes clicks and window.open to the opener, leaving own links in place", async () => {
    host = installFakeHost("main");
    cleanups.push(installOutsideLinkRouting(window));
    document.body.innerHTML = '<a id="out" href="https://x.example/">o</a><a id="blank" target="_blank" href="/own">b</a>' +
      '<a id="own" href="/w/b">i</a><a id="mail" href="mailto:a@b.example">m</a>';
    const click = (id: string) => {
      const e = new MouseEvent("click", { bubbles: true, cancelable: true });
      document.getElementById(id)!.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect([click("out"), click("blank"), click("own"), click("mail")]).toEqual([true, true, false, true]);
    expect(window.open("https://y.example/")).toBeNull();
    await flush();
    expect(host.commands("plugin:opener|open_url").map((a) => a.url)).toEqual([
      "https://x.example/", "http://localhost:3000/own", "mailto:a@b.example", "https://y.example/",
    ]);
  });
});

describe("the native confirmation", () => {
  it.each([["Ok", true], ["yes", true], ["Cancel", false], [null, false]] as [string | null, boolean][])(
    "answer %s gives %s", async (answer, want) => {
      host = installFakeHost("main");
      host.answers.set("plugin:dialog|message", () => answer);
      const original = window.confirm;
      installConfirmShim(window);
      cleanups.push(() => (window.confirm = original));
      expect(await askConfirm("Delete it?")).toBe(want);
      expect(host.commands("plugin:dialog|message")[0]).toEqual({ message: "Delete it?", buttons: "OkCancel", kind: "warning" });
    });

  it("a failed dialog answers false", async () => {
    host = installFakeHost("main");
    host.answers.set("plugin:dialog|message", () => {
      throw new Error("no dialog");
    });
    const original = window.confirm;
    installConfirmShim(window);
    cleanups.push(() => (window.confirm = original));
    expect(await askConfirm("x")).toBe(false);
  });
});

describe("back and forward", () => {
  it("bindings and mouse buttons move once; editable targets keep plain keys", () => {
    vi.useFakeTimers();
    const moves: string[] = [];
    const registry = new ShortcutRegistry(desktopShortcutEntries());
    registry.set("app.navigateBack", "Alt+ArrowLeft");
    cleanups.push(installHistoryKeys({ back: () => moves.push("back"), forward: () => moves.push("forward"),
      recording: () => false, registry }, window));
    document.body.innerHTML = '<input id="i"><div id="d"></div>';
    const key = (id: string, init: KeyboardEventInit) =>
      document.getElementById(id)!.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
    key("d", { key: "ArrowLeft", altKey: true });
    key("i", { key: "ArrowLeft", altKey: true });
    key("d", { key: "]", ctrlKey: true });
    key("d", { key: "]", ctrlKey: true, repeat: true });
    for (const type of ["pointerup", "mouseup", "auxclick"]) {
      document.getElementById("d")!.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button: 4 }));
    }
    vi.runAllTimers();
    document.getElementById("d")!.dispatchEvent(new MouseEvent("mouseup", { bubbles: true, cancelable: true, button: 3 }));
    vi.useRealTimers();
    expect(moves).toEqual(["back", "forward", "forward", "back"]);
  });
});
