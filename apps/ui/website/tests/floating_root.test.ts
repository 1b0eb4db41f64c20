import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountRoot, type SurfaceModule } from "../src/floating/root";
import { flush, installFakeHost, type FakeHost } from "./fake_host";
import { editorText } from "./capture_editor";

let host: FakeHost;
let app: HTMLElement;
let unmount: (() => void) | null = null;

beforeEach(() => {
  localStorage.clear();
  app = document.createElement("div");
  document.body.append(app);
});
afterEach(() => {
  unmount?.();
  unmount = null;
  host?.remove();
  app.remove();
  vi.unstubAllGlobals();
});

const capture = () => import("../src/capture/surface").then((m): SurfaceModule => ({
  mount: (c, session, ctx) => m.mountCaptureSurface(c, { session, popout: ctx.popout, hide: ctx.hide,
    initialValue: ctx.initialValue, initialMode: ctx.initialMode }),
}));
const placeholder = (surface: "chat" | "document") => import("../src/floating/placeholders").then((m): SurfaceModule => ({
  mount: (c, session, ctx) => (surface === "chat" ? m.mountChatSurface : m.mountDocumentSurface)(c, { session, popout: ctx.popout, hide: ctx.hide }),
}));
const settle = async () => { for (let i = 0; i < 6; i++) await flush(); };
// The capture surface's first mount in a worker waits for its module to be
// transformed, which on a busy machine takes longer than waitFor's default second.
const mounted = { timeout: 4_000 };

function json(status: number, body: unknown) {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

describe("the floating page root", () => {
  it.each([
    ["capture", "quick capture"],
    ["chat", "the chat window"],
    ["document", "the document window"],
  ] as const)("signed out in the %s window asks to sign in and opens main without a path", async (surface, label) => {
    host = installFakeHost(surface);
    host.answers.set("get_desktop_state", () => ({ refreshToken: null }));
    host.answers.set("get_capture_config", () => ({ initialValue: "", mode: "text" }));
    unmount = mountRoot(app, { surface, popoutId: null, module: surface === "capture" ? capture() : placeholder(surface) });
    await settle();
    expect(app.querySelector(".ivlo-status-title")?.textContent).toBe("Sign in to Ivlo");
    expect(app.querySelector(".ivlo-status-body")?.textContent)
      .toBe(`Open the main Ivlo window and sign in, then come back to ${label}.`);
    (app.querySelector(".ivlo-status-action") as HTMLElement).click();
    expect(host.commands("focus_main_window")).toEqual([{ path: null }]);
  });

  it("a failed first load shows the error with Try again, which loads again", async () => {
    host = installFakeHost("capture");
    host.answers.set("get_desktop_state", () => ({ refreshToken: "tok", apiBaseUrl: "http://api" }));
    host.answers.set("get_capture_config", () => ({ initialValue: "", mode: "text" }));
    const fetch = vi.fn().mockResolvedValueOnce(new Response("", { status: 503 }))
      .mockImplementation(async () => json(200, { workspaceId: "w", rootOmbrelItemId: "r", destinations: [] }));
    vi.stubGlobal("fetch", fetch);
    unmount = mountRoot(app, { surface: "capture", popoutId: null, module: capture() });
    await settle();
    expect(app.querySelector(".ivlo-status-title")?.textContent).toBe("Couldn't reach Ivlo");
    expect(app.querySelector(".ivlo-status-body")?.textContent).toBe("Ivlo is temporarily unavailable (503). Try again in a minute.");
    (app.querySelector(".ivlo-status-action") as HTMLElement).click();
    await vi.waitFor(() => expect(app.querySelector(".ivlo-capture")).not.toBeNull(), mounted);
  });

  it("an opening announced before the surface is mounted still seeds it", async () => {
    host = installFakeHost("capture");
    host.answers.set("get_desktop_state", () => ({ refreshToken: "tok", apiBaseUrl: "http://api" }));
    host.answers.set("get_capture_config", () => ({ initialValue: "", mode: "text" }));
    let answer!: (r: Response) => void;
    vi.stubGlobal("fetch", vi.fn().mockImplementationOnce(() => new Promise((r) => (answer = r)))
      .mockResolvedValue(json(200, { workspaceId: "w", rootOmbrelItemId: "r" })));
    unmount = mountRoot(app, { surface: "capture", popoutId: null, module: capture() });
    await settle();
    host.emit("capture-opened", { initialValue: "from the clipboard", mode: "text" });
    answer(json(200, { workspaceId: "w", rootOmbrelItemId: "r" }));
    await vi.waitFor(() => expect(app.querySelector(".ivlo-capture-text")).not.toBeNull(), mounted);
    expect(editorText(app)).toBe("from the clipboard");
  });

  it("the seed is read only after the opening listener stands, and a mounted surface is handed each opening", async () => {
    host = installFakeHost("capture");
    host.answers.set("get_desktop_state", () => ({ refreshToken: "tok", apiBaseUrl: "http://api" }));
    host.answers.set("get_capture_config", () => ({ initialValue: "first", mode: "text" }));
    vi.stubGlobal("fetch", vi.fn().mockResolvedValue(json(200, { workspaceId: "w", rootOmbrelItemId: "r" })));
    unmount = mountRoot(app, { surface: "capture", popoutId: null, module: capture() });
    await vi.waitFor(() => expect(app.querySelector(".ivlo-capture-text")).not.toBeNull(), mounted);
    const order = host.calls.filter((c) => (c.cmd === "plugin:event|listen" && c.args.event === "capture-opened") ||
      c.cmd === "get_capture_config").map((c) => c.cmd);
    expect(order).toEqual(["plugin:event|listen", "get_capture_config"]);
    const text = () => editorText(app);
    expect(text()).toBe("first");
    host.emit("capture-opened", { initialValue: "second opening", mode: "text" });
    expect(text()).toBe("second opening");
  });

  it("the chat and document windows show the frame with their loading text, never a blank card", async () => {
    for (const surface of ["chat", "document"] as const) {
      host = installFakeHost(surface);
      host.answers.set("get_desktop_state", () => ({ refreshToken: "tok", apiBaseUrl: "http://api" }));
      vi.stubGlobal("fetch", vi.fn().mockResolvedValue(json(200, { workspaceId: "w", rootOmbrelItemId: "r" })));
      unmount = mountRoot(app, { surface, popoutId: null, module: placeholder(surface) });
      await settle();
      expect(app.querySelector(".ivlo-surface-empty")?.textContent).toBe(surface === "chat" ? "Loading…" : "Loading your documents…");
      expect(app.querySelector(".ivlo-topbar-close")?.getAttribute("aria-label")).toBe("Hide window");
      unmount();
      unmount = null;
      host.remove();
    }
  });

  it("with nothing focused the card takes the focus, so Escape at once hides the window", async () => {
    host = installFakeHost("capture");
    host.answers.set("get_desktop_state", () => ({ refreshToken: null }));
    unmount = mountRoot(app, { surface: "capture", popoutId: null, module: capture() });
    await settle();
    const card = app.querySelector<HTMLElement>(".ivlo-floating-card")!;
    const escape = () => document.activeElement!.dispatchEvent(
      new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    // Brought forward again after focus went elsewhere (the shortcut, no click).
    card.blur();
    window.dispatchEvent(new FocusEvent("focus"));
    expect(document.activeElement).toBe(card);
    escape();
    await flush();
    expect(host.commands("hide_window")).toHaveLength(1);
    // A focused field keeps the focus.
    const field = document.createElement("input");
    card.append(field);
    field.focus();
    window.dispatchEvent(new FocusEvent("focus"));
    expect(document.activeElement).toBe(field);
  });

  it("Escape inside the card hides a floating window but not a pop-out", async () => {
    for (const [label, popoutId, hides] of [["document", null, 1], ["document-42", "42", 0]] as const) {
      host = installFakeHost(label);
      host.answers.set("get_desktop_state", () => ({ refreshToken: null }));
      unmount = mountRoot(app, { surface: "document", popoutId, module: placeholder("document") });
      await settle();
      app.querySelector(".ivlo-floating-card")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
      await flush();
      expect(host.commands("hide_window")).toHaveLength(hides);
      unmount();
      unmount = null;
      host.remove();
    }
  });
});

describe("the workspace of the floating window", () => {
  it("follows the workspace the main window moves to, asking only when it changed", async () => {
    host = installFakeHost("capture");
    host.answers.set("get_desktop_state", () => ({ refreshToken: "tok", apiBaseUrl: "http://api" }));
    host.answers.set("get_capture_config", () => ({ initialValue: "", mode: "text" }));
    const record = (id: string) => JSON.stringify({ workspaceId: id, workspaceSlug: `slug-${id}`, rootOmbrelItemId: `root-${id}` });
    localStorage.setItem("ivlo.lastWorkspace", record("w1"));
    const fetch = vi.fn(async (url: string) => {
      const id = new URL(url).searchParams.get("workspaceId") ?? "w1";
      return json(200, { workspaceId: id, workspaceSlug: `slug-${id}`, rootOmbrelItemId: `root-${id}`, destinations: [] });
    });
    vi.stubGlobal("fetch", fetch);
    unmount = mountRoot(app, { surface: "capture", popoutId: null, module: capture() });
    await vi.waitFor(() => expect(app.querySelector(".ivlo-capture")).not.toBeNull(), mounted);
    await settle();
    const asked = () => fetch.mock.calls.map((c) => new URL(c[0]).searchParams.get("workspaceId"));
    expect(asked()).toEqual(["w1"]);
    // Another window writes the record; this one hears it as a storage event.
    const moved = (id: string, key = "ivlo.lastWorkspace") => {
      localStorage.setItem(key, record(id));
      window.dispatchEvent(new StorageEvent("storage", { key }));
    };
    moved("w1");
    // A theme chosen in another window is followed, and settles.
    localStorage.setItem("website.themeMode", "light");
    window.dispatchEvent(new StorageEvent("storage", { key: "website.themeMode" }));
    await settle();
    expect(asked()).toEqual(["w1"]);
    expect(document.documentElement.dataset.mode).toBe("light");
    localStorage.setItem("ombrel.floating-capture-draft.w2", JSON.stringify({ mode: "text", value: "draft of w2", textKind: "sticky",
      linkValue: "", linkNote: "" }));
    moved("w2");
    await settle();
    expect(asked()).toEqual(["w1", "w2"]);
    // The surface took the new workspace: its draft is the one shown.
    await vi.waitFor(() => expect(editorText(app)).toBe("draft of w2"));
    const cache = JSON.parse(localStorage.getItem("ivlo.floating.bootstrap.v1")!);
    expect(Object.keys(cache).sort()).toEqual(["w1", "w2"]);
  });
});
