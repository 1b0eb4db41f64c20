import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { billingCheckoutUrl, billingPortalUrl, RECORDING_TEXT, SettingsPanel } from "../src/app/settingsPanel";
import {
  desktopShortcutEntries,
  HOST_KEY_TEXT,
  NEEDS_MODIFIER_TEXT,
  SHORTCUTS_KEY,
  ShortcutRegistry,
} from "../src/desktop/shortcuts";
import { installHistoryKeys, installZoomListener } from "../src/desktop/chrome";
import { startDesktopSync } from "../src/desktop/sync";
import { windowsMessage } from "../src/desktop/branches";
import { withoutTitleHeading } from "../src/app/publishing";
import { AccountStore } from "../src/lib/session";
import { downloadPageUrl, settings } from "../src/config";
import { flush, installFakeHost, type FakeHost } from "./fake_host";

const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";

let host: FakeHost;
const cleanups: (() => void)[] = [];
beforeEach(() => {
  host = installFakeHost("main");
  vi.spyOn(navigator, "userAgent", "get").mockReturnValue(LINUX_UA);
});
afterEach(() => {
  for (const c of cleanups.splice(0).reverse()) c();
  host.remove();
  document.body.innerHTML = "";
  localStorage.clear();
  vi.unstubAllGlobals();
});

const makeRegistry = () => {
  const r = new ShortcutRegistry(desktopShortcutEntries(LINUX_UA));
  cleanups.push(() => r.dispose());
  return r;
};

async function signedIn(email = "ada@example.com"): Promise<AccountStore> {
  const accounts = new AccountStore();
  cleanups.push(accounts.start());
  await flush();
  accounts.signIn({ id: "a1", email, refreshToken: "rt-1" });
  return accounts;
}

function mountPanel(registry = makeRegistry(), accounts = new AccountStore()) {
  const panel = new SettingsPanel(document.body, registry, accounts);
  cleanups.push(() => panel.close());
  return { panel, registry, accounts };
}

const row = (id: string) => document.querySelector<HTMLElement>(`[data-shortcut="${id}"]`)!;
const shown = (id: string) => row(id).querySelector("kbd")!.textContent;
const note = (id: string) => {
  const p = row(id).querySelector<HTMLElement>(".ivlo-binding-note")!;
  return p.hidden ? "" : p.textContent;
};
const byName = (name: string) => {
  const found = [...document.querySelectorAll<HTMLButtonElement>("button")]
    .find((b) => (b.getAttribute("aria-label") ?? b.textContent) === name);
  if (!found) throw new Error(`no button named ${name}`);
  return found;
};

interface Press {
  key: string;
  ctrl?: boolean;
  alt?: boolean;
  shift?: boolean;
}

function press({ key, ctrl = false, alt = false, shift = false }: Press): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { key, ctrlKey: ctrl, altKey: alt, shiftKey: shift, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(e);
  return e;
}

const stored = () => JSON.parse(localStorage.getItem(SHORTCUTS_KEY) ?? "null");

describe("the binding editor", () => {
  it("shows each row for this keyboard, with Ctrl for Mod", () => {
    const { panel } = mountPanel();
    panel.open("preferences");
    expect(["app.navigateBack", "app.openCapture"].map(shown)).toEqual(["Ctrl+[", "Alt+Shift+K"]);
    expect(document.querySelectorAll("[data-shortcut]")).toHaveLength(7);
    expect(byName("Change Open AI chat shortcut").textContent).toBe("Change");
  });

  const cases: [string, string, Press[], { binding: string | null; shown: string; note: string; recording: boolean;
    stored: unknown }][] = [
    ["a new combination is taken and stored", "app.openCapture", [{ key: "Shift" }, { key: "J", ctrl: true, shift: true }],
      { binding: "Mod+Shift+J", shown: "Ctrl+Shift+J", note: "", recording: false, stored: { "app.openCapture": "Mod+Shift+J" } }],
    ["another entry's combination is refused and recording goes on", "app.openCapture", [{ key: "C", alt: true, shift: true }],
      { binding: "Alt+Shift+K", shown: RECORDING_TEXT, note: "Already used by Open AI chat", recording: true, stored: null }],
    ["a zoom reservation is refused", "app.navigateBack", [{ key: "=", ctrl: true }],
      { binding: "Mod+[", shown: RECORDING_TEXT, note: "Already used by Zoom in", recording: true, stored: null }],
    ["a key without a modifier is refused", "app.navigateBack", [{ key: "j" }],
      { binding: "Mod+[", shown: RECORDING_TEXT, note: NEEDS_MODIFIER_TEXT, recording: true, stored: null }],
    ["a function key needs no modifier on a page row", "app.navigateBack", [{ key: "F6" }],
      { binding: "F6", shown: "F6", note: "", recording: false, stored: { "app.navigateBack": "F6" } }],
    ["a key the host cannot grab is refused on a desktop row", "app.openChat", [{ key: "F6", alt: true }],
      { binding: "Alt+Shift+C", shown: RECORDING_TEXT, note: HOST_KEY_TEXT, recording: true, stored: null }],
    ["a refused try, then a good one", "app.openChat", [{ key: "k", alt: true, shift: true }, { key: "M", alt: true, shift: true }],
      { binding: "Alt+Shift+M", shown: "Alt+Shift+M", note: "", recording: false, stored: { "app.openChat": "Alt+Shift+M" } }],
    ["Escape cancels and keeps the panel open", "app.openChat", [{ key: "Escape" }],
      { binding: "Alt+Shift+C", shown: "Alt+Shift+C", note: "", recording: false, stored: null }],
    ["Backspace clears to Unassigned", "app.openChat", [{ key: "Backspace" }],
      { binding: null, shown: "Unassigned", note: "", recording: false, stored: { "app.openChat": null } }],
    ["Delete clears too", "app.navigateForward", [{ key: "Delete" }],
      { binding: null, shown: "Unassigned", note: "", recording: false, stored: { "app.navigateForward": null } }],
  ];
  it.each(cases)("%s", (_, id, keys, want) => {
    const { panel, registry } = mountPanel();
    panel.open("preferences");
    const title = registry.list().find((e) => e.id === id)!.title;
    byName(`Change ${title} shortcut`).click();
    expect([shown(id), registry.recording()]).toEqual([RECORDING_TEXT, true]);
    for (const k of keys) expect(press(k).defaultPrevented).toBe(true);
    expect({ binding: registry.binding(id), shown: shown(id), note: note(id), recording: registry.recording(), stored: stored() })
      .toEqual(want);
    expect(panel.current().open).toBe(true);
  });

  it("an unassigned desktop row still holds its default, which the host grabs all the same", () => {
    const { panel, registry } = mountPanel();
    registry.set("app.openCapture", null);
    panel.open("preferences");
    byName("Change Go back shortcut").click();
    press({ key: "K", alt: true, shift: true });
    expect([registry.binding("app.navigateBack"), note("app.navigateBack")]).toEqual(["Mod+[", "Already used by Open floating capture"]);
  });

  it("while recording, the page's history and zoom keys do nothing", () => {
    const { panel, registry } = mountPanel();
    const back = vi.fn(), forward = vi.fn();
    cleanups.push(installHistoryKeys({ back, forward, recording: () => registry.recording(), registry }));
    cleanups.push(installZoomListener(window, "main"));
    panel.open("preferences");
    byName("Change Go forward shortcut").click();
    press({ key: "=", ctrl: true });
    press({ key: "[", ctrl: true });
    press({ key: "]", ctrl: true });
    expect([back.mock.calls.length, forward.mock.calls.length, host.commands("plugin:webview|set_webview_zoom")])
      .toEqual([0, 0, []]);
    // Done recording: the keys work again.
    press({ key: "[", ctrl: true });
    expect(back).toHaveBeenCalledTimes(1);
  });

  it("Reset goes back to the default, unless another entry now uses it", () => {
    const { panel, registry } = mountPanel();
    panel.open("preferences");
    expect(byName("Reset Open floating capture shortcut").disabled).toBe(true);
    registry.set("app.openCapture", "Alt+Shift+J");
    registry.set("app.openChat", "Alt+Shift+K");
    byName("Reset Open floating capture shortcut").click();
    expect([registry.binding("app.openCapture"), note("app.openCapture")]).toEqual(["Alt+Shift+J", "Already used by Open AI chat"]);
    byName("Reset Open AI chat shortcut").click();
    byName("Reset Open floating capture shortcut").click();
    expect([shown("app.openCapture"), shown("app.openChat"), note("app.openCapture"), stored()])
      .toEqual(["Alt+Shift+K", "Alt+Shift+C", "", {}]);
  });

  it("keeps the focus on the control that changed the row", () => {
    const { panel } = mountPanel();
    panel.open("preferences");
    byName("Change Show/hide Ivlo shortcut").focus();
    byName("Change Show/hide Ivlo shortcut").click();
    press({ key: "L", alt: true, shift: true });
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Change Show/hide Ivlo shortcut");
  });
});

describe("the stored choices", () => {
  it("survive a reload and reach another window, whose desktop sync sends them", async () => {
    const first = makeRegistry();
    first.set("app.openChat", "Alt+Shift+M");
    first.set("app.openDocument", null);
    const reloaded = makeRegistry();
    expect([reloaded.binding("app.openChat"), reloaded.binding("app.openDocument"), reloaded.binding("app.openCapture")])
      .toEqual(["Alt+Shift+M", null, "Alt+Shift+K"]);

    const accounts = await signedIn();
    cleanups.push(startDesktopSync({ accounts, registry: reloaded }));
    // Another window writes the record; this one hears of it through the storage event.
    localStorage.setItem(SHORTCUTS_KEY, JSON.stringify({ "app.openChat": "Alt+Shift+Y" }));
    window.dispatchEvent(new StorageEvent("storage", { key: SHORTCUTS_KEY }));
    const sent = host.commands("set_desktop_state");
    expect(sent.map((s) => [s.chatShortcut, s.documentShortcut])).toEqual([["Alt+Shift+M", null], ["Alt+Shift+Y", "Alt+Shift+D"]]);
  });

  it.each([
    ["not JSON", "{oops"],
    ["an array", "[\"Alt+Shift+M\"]"],
    ["a string", "\"Alt+Shift+M\""],
    ["values of the wrong kind", JSON.stringify({ "app.openChat": 5, "app.openCapture": { k: 1 }, "app.focusMain": "+" })],
  ])("a broken record (%s) reads as no choices", (_, raw) => {
    localStorage.setItem(SHORTCUTS_KEY, raw);
    const r = makeRegistry();
    expect(r.list().map((e) => r.binding(e.id))).toEqual(desktopShortcutEntries(LINUX_UA).map((e) => e.default));
  });

  it("a record mixing good and broken values keeps the good ones", () => {
    localStorage.setItem(SHORTCUTS_KEY, JSON.stringify({ "app.openChat": null, "app.openCapture": 7, "app.focusMain": "alt + shift + q" }));
    const r = makeRegistry();
    expect([r.binding("app.openChat"), r.binding("app.openCapture"), r.binding("app.focusMain")]).toEqual([null, "Alt+Shift+K", "Alt+Shift+Q"]);
  });
});

describe("signing out from the profile tab", () => {
  it("shows the address, signs out, closes the panel, and the host then gets no token", async () => {
    const accounts = await signedIn("ada@example.com");
    const registry = makeRegistry();
    cleanups.push(startDesktopSync({ accounts, registry }));
    const { panel } = mountPanel(registry, accounts);
    panel.open("profile");
    expect(document.querySelector(".ivlo-settings-row p")?.textContent).toBe("Signed in as ada@example.com");
    byName("Sign out").click();
    expect([panel.current().open, accounts.state().user]).toEqual([false, null]);
    const last = host.commands("set_desktop_state").at(-1);
    expect(last).toMatchObject({ refreshToken: null, captureShortcut: "Alt+Shift+K", focusMainShortcut: "Alt+Shift+E" });
  });
});

describe("the publishing section on this host's road", () => {
  const DOC = "# Launch\n\nShip **today**.\n\n<script>alert(1)</script><img src=x onerror=alert(1)>";
  let requests: { path: string; auth: string | null }[] = [];

  beforeEach(() => {
    requests = [];
    vi.stubGlobal("fetch", vi.fn(async (input: string, init: RequestInit) => {
      const u = new URL(input);
      requests.push({ path: u.pathname + u.search, auth: new Headers(init.headers).get("Authorization") });
      const answers: Record<string, unknown> = {
        "/me/workspaces": { workspaces: [{ id: "ws-9", slug: "other", name: "Other", rootOmbrelItemId: "r9" },
          { id: "ws-1", slug: "acme", name: "Acme", rootOmbrelItemId: "root-1" }] },
        "/workspaces/ws-1/sidebar": { boards: [], tables: [], products: [], communities: [], chats: [],
          documents: [{ id: "doc-1", title: "Launch plan" }, { id: "doc-2", title: "Notes" }] },
        "/notes/doc-1/content?workspaceId=ws-1": { content: DOC, title: "Launch plan", contentHash: "h" },
      };
      const body = answers[u.pathname + u.search];
      return new Response(JSON.stringify(body ?? { message: "nope" }), { status: body ? 200 : 404 });
    }));
  });

  async function openIntegrations() {
    const accounts = await signedIn();
    localStorage.setItem("ivlo.lastWorkspace.a1", JSON.stringify({ slug: "acme", route: "/w/acme" }));
    const { panel } = mountPanel(makeRegistry(), accounts);
    panel.open("integrations");
    await vi.waitFor(() => expect(document.querySelector<HTMLSelectElement>("#ivlo-publishing-document")!.disabled).toBe(false));
    return panel;
  }
  const status = (card: string) => document.querySelector(`[data-card="${card}"] [role="status"]`)!.textContent;

  it("lists the last workspace's documents, asked with the account's token", async () => {
    await openIntegrations();
    const options = [...document.querySelectorAll("#ivlo-publishing-document option")].map((o) => o.textContent);
    expect(options).toEqual(["Launch plan", "Notes"]);
    expect(requests).toEqual([{ path: "/me/workspaces", auth: "Bearer rt-1" }, { path: "/workspaces/ws-1/sidebar", auth: "Bearer rt-1" }]);
    expect(document.querySelector('[data-card="substack-connection"] p')?.textContent).toBe(windowsMessage());
  });

  const READ = "/notes/doc-1/content?workspaceId=ws-1";
  const cards: [string, string, unknown, { status: string; commands: Record<string, unknown>[]; reads: string[] }][] = [
    ["a Substack draft fails with the Windows message, never asks the host and reads nothing", "Send to Substack as a draft", null,
      { status: windowsMessage(), commands: [], reads: [] }],
    ["an X article the host could not open", "Prepare an X article", { ok: false, opened: false },
      { status: "The desktop app couldn't open X's editor.", commands: [{ cmd: "x_article_prepare" }], reads: [READ] }],
    ["an X article the host opened", "Prepare an X article", { ok: true, opened: true },
      { status: "X's editor is open with your article.", commands: [{ cmd: "x_article_prepare" }], reads: [READ] }],
  ];
  it.each(cards)("%s", async (_, label, answer, want) => {
    await openIntegrations();
    const before = host.calls.length, asked = requests.length;
    host.answers.set("x_article_prepare", () => answer);
    byName(label).click();
    await vi.waitFor(() => expect(byName(label).disabled).toBe(false));
    expect({ status: status("article"), commands: host.calls.slice(before).map((c) => ({ cmd: c.cmd })),
      reads: requests.slice(asked).map((r) => r.path) }).toEqual(want);
    if (want.commands.length === 0) return;
    const payload = host.commands("x_article_prepare")[0].payload as { title: string; bodyHtml: string };
    expect(payload.title).toBe("Launch plan");
    expect(payload.bodyHtml).toContain("<h1>Launch</h1>");
    expect(payload.bodyHtml).toContain("<strong>today</strong>");
    expect(payload.bodyHtml).not.toMatch(/script|onerror/);
  });

  it.each([
    ["a first heading that repeats the title goes", "# Launch plan\n\nShip it.", "Ship it."],
    ["closing hashes and case do not matter", "\n## launch PLAN ##\nShip it.", "Ship it."],
    ["another first heading stays", "# Launch\n\nShip it.", "# Launch\n\nShip it."],
    ["a heading further down stays", "Intro\n# Launch plan", "Intro\n# Launch plan"],
  ])("article body: %s", (_, markdown, want) => {
    expect(withoutTitleHeading(markdown, "Launch plan")).toBe(want);
  });

  it.each([["Check Substack account", "not_sent"], ["Import subscribers", "uncertain"]])(
    "%s answers %s with the Windows message, without the host", async (label, want) => {
      await openIntegrations();
      const before = host.calls.length;
      byName(label).click();
      await flush();
      const el = document.querySelector<HTMLElement>('[data-card="subscriber-import"] [role="status"]')!;
      expect([el.dataset.status, el.textContent?.endsWith(windowsMessage()), host.calls.length - before]).toEqual([want, true, 0]);
    });

  it.each([
    ["Get the Mac app", () => downloadPageUrl],
    ["Connect Substack", () => settings.substackHome],
  ])("%s opens its page in the system browser", async (label, url) => {
    await openIntegrations();
    byName(label).click();
    expect(host.commands("plugin:opener|open_url")).toEqual([{ url: url() }]);
  });

  it("the Apple Notes card says why it is not here", async () => {
    await openIntegrations();
    expect(document.querySelector('[data-card="apple-notes"] .ivlo-publishing-lead')?.textContent).toBe("Available in the Ivlo app for Mac");
  });

  it.each([
    ["Manage billing", () => billingPortalUrl(), "/billing/manage"],
    ["Upgrade", () => billingCheckoutUrl(), "/billing"],
  ])("billing: %s opens the billing origin in the system browser", (label, url, back) => {
    const { panel } = mountPanel();
    panel.open("billing");
    byName(label).click();
    const [{ url: opened }] = host.commands("plugin:opener|open_url") as { url: string }[];
    expect(opened).toBe(url());
    expect([new URL(opened).origin, new URL(opened).searchParams.get("returnUrl")])
      .toEqual([new URL(settings.billingOrigin).origin, settings.billingOrigin + back]);
  });
});

describe("the panel's keyboard and tabs", () => {
  it("takes the focus, marks the selected tab, keeps Tab inside, closes on Escape and gives the focus back", () => {
    const opener = document.createElement("button");
    opener.textContent = "Settings";
    const outside = document.createElement("button");
    document.body.append(opener, outside);
    opener.focus();
    const { panel } = mountPanel();
    panel.open("preferences");
    const selected = () => [...document.querySelectorAll('[role="tab"][aria-selected="true"]')].map((t) => t.textContent);
    expect(document.querySelector('[role="tablist"]')).not.toBeNull();
    expect([selected(), document.activeElement?.textContent]).toEqual([["Preferences"], "Preferences"]);

    byName("Billing").click();
    expect([selected(), document.activeElement?.textContent, document.querySelector('[role="tabpanel"]')?.getAttribute("aria-labelledby")])
      .toEqual([["Billing"], "Billing", "ivlo-settings-tab-billing"]);

    const items = [...document.querySelectorAll<HTMLElement>(".ivlo-settings button:not([disabled])")];
    items.at(-1)!.focus();
    press({ key: "Tab" });
    expect(document.activeElement).toBe(items[0]);
    press({ key: "Tab", shift: true });
    expect(document.activeElement).toBe(items.at(-1));
    outside.focus();
    expect(document.activeElement?.textContent).toBe("Billing");

    press({ key: "Escape" });
    expect([panel.current().open, document.activeElement]).toEqual([false, opener]);
  });
});

// The switch shows what the system says and turns it off and on again; a
// refusal is said, and the switch goes back to the system's answer.
describe("launch at login", () => {
  const sw = () => document.querySelector<HTMLInputElement>('input[role="switch"]')!;
  const noteText = () => document.querySelector<HTMLElement>(".ivlo-settings-note")!.textContent;
  it.each([
    { name: "turned off", start: true, refuse: false, after: false, note: "" },
    { name: "turned on", start: false, refuse: false, after: true, note: "" },
    { name: "refused", start: true, refuse: true, after: true, note: "Couldn't turn off launch at login." },
  ])("$name", async ({ start, refuse, after, note }) => {
    let enabled = start;
    host.answers.set("plugin:autostart|is_enabled", () => enabled);
    host.answers.set("plugin:autostart|enable", () => { enabled = true; return null; });
    host.answers.set("plugin:autostart|disable", () => {
      if (refuse) throw new Error("read-only folder");
      enabled = false;
      return null;
    });
    const { panel } = mountPanel();
    panel.open("preferences");
    expect(sw().disabled).toBe(true);
    await flush();
    expect(document.querySelector(`label[for="${sw().id}"]`)!.textContent).toBe("Launch at login");
    expect([sw().checked, sw().disabled]).toEqual([start, false]);
    sw().click();
    await flush();
    await flush();
    expect([sw().checked, enabled, noteText()]).toEqual([after, after, note]);
    expect(host.calls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:autostart|")))
      .toEqual(["plugin:autostart|is_enabled", start ? "plugin:autostart|disable" : "plugin:autostart|enable", "plugin:autostart|is_enabled"]);
  });
});
