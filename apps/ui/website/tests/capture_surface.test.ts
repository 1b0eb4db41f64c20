import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountCaptureSurface, DRAFT_TOO_LARGE, type CaptureSurface } from "../src/capture/surface";
import type { CaptureApi } from "../src/capture/save";
import { DRAFT_PREFIX } from "../src/capture/rules";
import type { FloatingSession } from "../src/floating/session";
import { flush, installFakeHost, type FakeHost } from "./fake_host";
import { editorText, typeText } from "./capture_editor";
import { BOARD_VIEW_MODE_KEY } from "../src/lib/boardViewPreference";

const session = (over: Partial<FloatingSession> = {}): FloatingSession => ({
  refreshToken: "tok", apiBaseUrl: "http://api", workspaceId: "w1", workspaceSlug: "acme", rootOmbrelItemId: "root",
  bootstrap: { workspaceId: "w1", rootOmbrelItemId: "root", destinations: [{ id: "b1", title: "Ideas", pathLabel: "", parentId: null, kind: "folder", path: [] }],
    tagsEnabled: false },
  shortcuts: { capture: "Mod+Shift+K", chat: null, document: null, focusMain: null },
  ...over,
});

function fakeApi(over: Partial<CaptureApi> = {}): CaptureApi & { calls: string[] } {
  const calls: string[] = [];
  let n = 0;
  const rec = <T>(name: string, value: () => T) => async () => { calls.push(name); return value(); };
  return {
    calls,
    createText: rec("createText", () => ({ itemId: `t${++n}` })),
    createLink: rec("createLink", () => ({ itemId: `l${++n}` })),
    placeOnBoard: rec("placeOnBoard", () => undefined),
    createMedia: rec("createMedia", () => ({ itemId: `m${++n}`, storagePath: "p" })),
    uploadApi: () => ({ prepare: async () => ({ strategy: "single", uploadUrl: "http://s/u" }), signPart: async () => "",
      complete: async () => {}, abort: async () => {} }),
    finalize: rec("finalize", () => undefined),
    trash: rec("trash", () => undefined),
    preview: vi.fn(async (url: string) => ({ url, title: '<img src=x onerror="window.__x=1">', description: "", imageUrl: "", siteName: "" })),
    createBoard: rec("createBoard", () => ({ itemId: "nb", title: "New" })),
    listTags: rec("listTags", () => ({ tags: [] })),
    createTag: rec("createTag", () => ({ tag: null })),
    tagItem: rec("tagItem", () => undefined),
    ...over,
  } as CaptureApi & { calls: string[] };
}

let host: FakeHost;
let surface: CaptureSurface | null = null;
let container: HTMLElement;
beforeEach(() => {
  localStorage.clear();
  host = installFakeHost("capture");
  host.answers.set("hide_window", () => null);
  container = document.createElement("div");
  document.body.append(container);
});
afterEach(() => {
  surface?.unmount();
  surface = null;
  host.remove();
  container.remove();
});

const mount = (api: CaptureApi, value = "", mode: "text" | "link" = "text", s = session()) =>
  (surface = mountCaptureSurface(container, { session: s, initialValue: value, initialMode: mode, popout: false, hide: () => void host.answers.get("hide_window")!({}) , api }));
const q = <T extends Element = HTMLElement>(sel: string) => container.querySelector(sel) as T;
const key = (target: Element, k: string, mods: KeyboardEventInit = {}) =>
  target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...mods }));
// Types as a person would: the editor's own input, then its change reaches the surface.
const typeInto = (value: string) => typeText(container, value);

describe("the composer", () => {
  it("clipboard text is text, never markup, and a hostile preview title stays text", async () => {
    vi.useFakeTimers();
    const api = fakeApi();
    mount(api, '<img src=x onerror="window.__x=1">', "text");
    expect(editorText(container)).toBe('<img src=x onerror="window.__x=1">');
    surface!.summon("example.org/x", "link");
    await vi.advanceTimersByTimeAsync(450);
    vi.useRealTimers();
    await flush();
    expect(q(".ivlo-capture-preview-title").textContent).toBe('<img src=x onerror="window.__x=1">');
    expect(container.querySelector("img")).toBeNull();
  });

  it("Tab cycles the modes both ways and wraps", () => {
    mount(fakeApi());
    const pressed = () => q('.ivlo-capture-mode[aria-pressed="true"]').dataset.mode;
    key(q(".ivlo-capture-text"), "Tab", { shiftKey: true });
    expect(pressed()).toBe("media");
    key(q(".ivlo-capture-composer"), "Tab");
    expect(pressed()).toBe("text");
  });

  it("a draft too large to store is reported, and the stored draft stays", async () => {
    vi.useFakeTimers();
    localStorage.setItem(`${DRAFT_PREFIX}w1`, JSON.stringify({ mode: "text", value: "kept", textKind: "sticky", linkValue: "", linkNote: "" }));
    mount(fakeApi());
    typeInto("x".repeat(250_000));
    await vi.advanceTimersByTimeAsync(350);
    vi.useRealTimers();
    expect(q(".ivlo-capture-notice").textContent).toBe(DRAFT_TOO_LARGE);
    expect(q(".ivlo-capture-notice").hidden).toBe(false);
    expect(JSON.parse(localStorage.getItem(`${DRAFT_PREFIX}w1`)!).value).toBe("kept");
  });

  it("a board link capture creates, places, records history and hides", async () => {
    const api = fakeApi();
    mount(api, "example.org/x", "link", session({ bootstrap: { ...session().bootstrap, libraryEnabled: false } }));
    key(q(".ivlo-capture-link"), "Enter", { ctrlKey: true });
    await flush(); await flush();
    expect(api.calls).toEqual(["createLink", "placeOnBoard"]);
    expect(host.commands("hide_window")).toHaveLength(0); // the test's hide hook is the answer itself
    const history = JSON.parse(localStorage.getItem("ombrel:capture:history:w1")!);
    expect(history[0]).toMatchObject({ destination: "board", boardId: "b1", boardTitle: "Ideas", mode: "link" });
    expect(q<HTMLInputElement>(".ivlo-capture-link").value).toBe("");
  });

  it("saving again after a failed placement places the same item instead of making another", async () => {
    let fail = true;
    const api = fakeApi({ placeOnBoard: async () => { api.calls.push("placeOnBoard"); if (fail) throw new Error("Board busy"); } });
    mount(api, "example.org/x", "link", session({ bootstrap: { ...session().bootstrap, libraryEnabled: false } }));
    key(q(".ivlo-capture-link"), "Enter");
    await flush(); await flush();
    expect(q(".ivlo-capture-error").textContent).toBe("Board busy");
    fail = false;
    key(q(".ivlo-capture-link"), "Enter");
    await flush(); await flush();
    expect(api.calls).toEqual(["createLink", "placeOnBoard", "placeOnBoard"]);
  });

  it.each([
    // A request that never reached the server: the engine's words stay, the explanation joins them.
    { name: "offline", thrown: new TypeError("Load failed"), shown: ["Load failed", "Couldn't reach Ivlo. Check your connection and try again."] },
    { name: "refused", thrown: new Error("Board busy"), shown: ["Board busy"] },
  ])("a $name save says why", async ({ thrown, shown }) => {
    const api = fakeApi({ createText: async () => { throw thrown; } });
    mount(api, "a thought");
    key(q(".ivlo-capture-text"), "Enter", { ctrlKey: true });
    await flush(); await flush();
    const box = q(".ivlo-capture-error");
    expect([box.hidden, [...box.childNodes].map((n) => n.textContent)]).toEqual([false, shown]);
  });

  it("without library and boards the capture has no destination and Mod+Enter opens the picker", () => {
    mount(fakeApi(), "words here", "text", session({ bootstrap: { workspaceId: "w1", rootOmbrelItemId: "r", libraryEnabled: false, destinations: [] } }));
    expect(q<HTMLButtonElement>(".ivlo-capture-save").disabled).toBe(true);
    expect(q(".ivlo-capture-destination").textContent).toBe("Choose destination");
    key(q(".ivlo-capture-text"), "Enter", { ctrlKey: true });
    expect(q(".ivlo-picker-empty").textContent).toBe("No boards yet — create one below.");
  });

  it.each([
    { stored: null, view: "grid" },
    { stored: "freeform", view: "freeform" },
  ])("typing a name and Mod+B then Enter creates the board ($view, the board-view preference) and selects it", async ({ stored, view }) => {
    if (stored) localStorage.setItem(BOARD_VIEW_MODE_KEY, stored);
    const api = fakeApi({ createBoard: vi.fn(async () => ({ itemId: "nb", title: "ide" })) });
    mount(api, "words", "text");
    key(q(".ivlo-capture-text"), "Enter", { ctrlKey: true, shiftKey: true });
    const search = q<HTMLInputElement>(".ivlo-picker-search");
    search.value = "ide";
    search.dispatchEvent(new Event("input"));
    key(search, "b", { ctrlKey: true });
    expect(q<HTMLInputElement>(".ivlo-picker-name").value).toBe("ide");
    key(q(".ivlo-picker-name"), "Enter");
    await flush();
    expect(api.createBoard).toHaveBeenCalledWith("ide", view);
    expect(q(".ivlo-picker")).toBeNull();
    expect(q(".ivlo-capture-destination").textContent).toBe("ide");
  });

  it("a default destination that is not offered falls back to the library", () => {
    mount(fakeApi(), "", "text", session({ bootstrap: { ...session().bootstrap, defaultDestination: { kind: "board", boardId: "zz" } } }));
    expect(q(".ivlo-capture-destination").textContent).toBe("Library");
  });

  it("a later opening with text replaces the text, a blank one keeps it; in document kind it becomes a heading and card kind restores it", () => {
    mount(fakeApi(), "first", "text");
    const ta = () => editorText(container);
    surface!.summon("", "text");
    expect(ta()).toBe("first");
    q(".ivlo-capture-kind").click();
    expect(ta()).toBe("# first");
    surface!.summon("Hello", "text");
    expect(ta()).toBe("# Hello");
    q(".ivlo-capture-kind").click();
    expect(ta()).toBe("Hello");
  });

  it("a recent entry opens the main window at its board and hides the capture window", async () => {
    localStorage.setItem("ombrel:capture:history:w1", JSON.stringify([{ id: "e", destination: "board", boardId: "b 1",
      boardTitle: "Ideas", mode: "text", title: "T", savedAt: Date.now() }]));
    let hidden = 0;
    surface = mountCaptureSurface(container, { session: session(), initialValue: "", initialMode: "text", popout: false,
      hide: () => hidden++, api: fakeApi() });
    key(q(".ivlo-capture-text"), "ArrowDown");
    key(q(".ivlo-capture-text"), "Enter");
    await flush();
    expect(host.commands("focus_main_window")).toEqual([{ path: "/w/acme/spaces/b%201" }]);
    expect(hidden).toBe(1);
  });

  it("tags chosen in the popover are put on the created item after the save, a failure only logged", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const tagItem = vi.fn(async () => { throw new Error("tags down"); });
    const api = fakeApi({ listTags: async () => ({ tags: [{ id: "t1", name: "<i>research</i>", normalizedName: "research", color: "#123456" }] }),
      tagItem });
    mount(api, "a note", "text", session({ bootstrap: { ...session().bootstrap, tagsEnabled: true } }));
    await flush();
    q(".ivlo-capture-tags").click();
    const row = q('.ivlo-tag-row[data-id="t1"]');
    expect(row.textContent).toBe("<i>research</i>");
    row.click();
    expect(q(".ivlo-capture-tags").getAttribute("aria-label")).toBe("Tags on save (1)");
    key(q(".ivlo-capture-text"), "Enter", { ctrlKey: true });
    await flush(); await flush();
    expect(tagItem).toHaveBeenCalledWith("t1", ["t1"]);
    expect(warn).toHaveBeenCalledWith("[tags] failed to tag captured item", { itemId: "t1", error: expect.any(Error) });
    expect(q(".ivlo-capture-tags").getAttribute("aria-label")).toBe("Tag on save");
  });
});

describe("the composer's keys and the recent highlight", () => {
  const withHistory = () => localStorage.setItem("ombrel:capture:history:w1", JSON.stringify([{ id: "e", destination: "board",
    boardId: "b1", boardTitle: "Ideas", mode: "text", title: "T", savedAt: Date.now() }]));
  const highlighted = () => container.querySelector('.ivlo-capture-recent-row[aria-current="true"]');

  // Each field that gains content drops the highlight, so Enter then saves what was typed.
  it.each([
    { field: "link", mode: "link" as const, fill: () => {
      const input = q<HTMLInputElement>(".ivlo-capture-link");
      input.value = "example.org/pasted";
      input.dispatchEvent(new Event("input", { bubbles: true }));
      return input;
    }, saved: "createLink" },
    { field: "text", mode: "text" as const, fill: () => typeInto("Pasted words"), saved: "createText" },
  ])("gaining content in the $field field clears the highlight and Enter saves it", async ({ mode, fill, saved }) => {
    withHistory();
    let hidden = 0;
    const api = fakeApi();
    surface = mountCaptureSurface(container, { session: session(), initialValue: "", initialMode: mode, popout: false,
      hide: () => hidden++, api });
    await flush();
    key(q(".ivlo-capture-body"), "ArrowDown");
    expect(highlighted()).not.toBeNull();
    const target = fill();
    await new Promise((r) => setTimeout(r, 80));
    expect(highlighted()).toBeNull();
    key(target, "Enter", mode === "text" ? { ctrlKey: true } : {});
    await flush(); await flush();
    expect(host.commands("focus_main_window")).toEqual([]);
    expect(api.calls).toContain(saved);
    expect(hidden).toBe(1);
  });

  it("keys in the tag popover stay there: no save, no mode switch, no recent highlight", async () => {
    withHistory();
    let hidden = 0;
    const api = fakeApi({ listTags: async () => ({ tags: [{ id: "t1", name: "research", normalizedName: "research", color: null }] }) });
    surface = mountCaptureSurface(container, { session: session({ bootstrap: { ...session().bootstrap, tagsEnabled: true } }),
      initialValue: "something typed", initialMode: "text", popout: false, hide: () => hidden++, api });
    await flush();
    q(".ivlo-capture-tags").click();
    const field = q<HTMLInputElement>(".ivlo-tag-create");
    const pressed = () => q('.ivlo-capture-mode[aria-pressed="true"]').dataset.mode;
    for (const [k, mods] of [["Enter", {}], ["Enter", { ctrlKey: true }], ["Tab", {}], ["ArrowDown", {}]] as const) {
      key(field, k, mods);
    }
    await flush();
    expect(api.calls).not.toContain("createText");
    expect(hidden).toBe(0);
    expect(pressed()).toBe("text");
    expect(highlighted()).toBeNull();
  });
});

describe("the editor in document kind", () => {
  it("after a save the title line stays with its placeholder, and no draft is kept for it", async () => {
    vi.useFakeTimers();
    const api = fakeApi();
    mount(api, "", "text");
    q(".ivlo-capture-kind").click();
    expect(editorText(container)).toBe("# ");
    expect(container.querySelector(".cm-chat-placeholder-heading")?.textContent).toBe("Untitled");
    typeInto("# Plan\nsteps");
    await vi.advanceTimersByTimeAsync(60);
    key(q(".ivlo-capture-text"), "Enter", { ctrlKey: true });
    await vi.advanceTimersByTimeAsync(10);
    vi.useRealTimers();
    await flush();
    expect(api.calls).toContain("createText");
    expect(editorText(container)).toBe("# ");
    expect(container.querySelector(".cm-chat-heading")?.textContent).toBe("Untitled");
    expect(localStorage.getItem(`${DRAFT_PREFIX}w1`)).toBeNull();
  });
});
