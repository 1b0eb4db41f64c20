// The settings panel: opened by the address's `settings` parameter and by the
// page event "ivlo:open-settings".
import { invoke, isDesktopShell } from "../shell";
import { settings } from "../config";
import { onSettingsRequest, type OpenSettingsDetail } from "../lib/settingsEvents";
import { setThemeMode, storedThemeMode, type ThemeMode } from "../lib/theme";
import { accountStore, type AccountStore } from "../lib/session";
import {
  bindingRefusal,
  DESKTOP_SHORTCUT_FOOTNOTE,
  displayShortcut,
  eventShortcut,
  shortcutRegistry,
  type ShortcutEntry,
  type ShortcutRegistry,
} from "../desktop/shortcuts";
import { billingReturnUrl, openBillingPage } from "../desktop/branches";
import type { Router } from "./router";
import { h } from "../lib/dom";
import { mountSubstackConnectionCard } from "./substackCards";
import { mountPublishing } from "./publishing";

export const SETTINGS_TABS = [
  "profile", "preferences", "personalization", "members", "integrations", "scheduling", "skills", "usage",
  "storage", "mcp", "agency", "api", "call-hours", "mascot", "notifications", "billing",
] as const;
const CUSTOM_AI_TABS = new Set(["prompts", "identity", "briefs"]);

const TAB_TITLES: Record<string, string> = {
  profile: "Profile", preferences: "Preferences", personalization: "Personalization", members: "Members",
  integrations: "Integrations", scheduling: "Scheduling", skills: "Skills", usage: "Usage", storage: "Storage",
  mcp: "MCP", agency: "Agency", api: "API", "call-hours": "Call hours", mascot: "Mascot",
  notifications: "Notifications", billing: "Billing",
};

export const RECORDING_TEXT = "Press the new shortcut…";

// Where the billing buttons go; both come back to the billing page.
export const billingPortalUrl = () =>
  `${settings.billingOrigin}/billing/portal?${new URLSearchParams({ returnUrl: billingReturnUrl("/billing/manage") })}`;
export const billingCheckoutUrl = () =>
  `${settings.billingOrigin}/billing/checkout?${new URLSearchParams({ returnUrl: billingReturnUrl("/billing") })}`;

// Keys that are not a binding's key: modifiers pressed on their own, and keys
// that only compose or that the keyboard could not name.
const NOT_A_KEY = new Set(["Control", "Alt", "AltGraph", "Shift", "Meta", "OS", "Super", "Hyper", "CapsLock", "Fn",
  "Dead", "Process", "Unidentified", "Compose"]);
const isMac = () => /Mac|iPhone|iPad|iPod/.test(navigator.userAgent);

export interface PanelState {
  open: boolean;
  tab: string;
}

// What the address asks of the panel, and the address once it is handled.
export function settingsFromAddress(url: URL, slug: string | null):
  | { kind: "none" }
  | { kind: "open"; tab: string; anchor: string | null; cleaned: string }
  | { kind: "custom-ai"; to: string } {
  const tab = url.searchParams.get("settings");
  if (tab === null) return { kind: "none" };
  if (CUSTOM_AI_TABS.has(tab)) return slug ? { kind: "custom-ai", to: `/w/${encodeURIComponent(slug)}/custom-ai` } : { kind: "none" };
  if (!(SETTINGS_TABS as readonly string[]).includes(tab)) return { kind: "none" };
  const cleaned = new URL(url.href);
  cleaned.searchParams.delete("settings");
  const anchor = tab === "billing" ? null : url.searchParams.get("settingsAnchor");
  if (tab !== "billing") cleaned.searchParams.delete("settingsAnchor");
  return { kind: "open", tab, anchor, cleaned: cleaned.pathname + cleaned.search + cleaned.hash };
}

const FOCUSABLE = "button:not([disabled]), select:not([disabled]), textarea:not([disabled]), input:not([disabled]), " +
  "a[href], [tabindex]:not([tabindex='-1'])";

export class SettingsPanel {
  private state: PanelState = { open: false, tab: "profile" };
  private readonly el: HTMLElement;
  // The element that had the focus before the panel opened.
  private returnFocus: HTMLElement | null = null;
  // The binding editor: the entry being recorded and the last refusal shown.
  private recordingId: string | null = null;
  private endRecording: (() => void) | null = null;
  private notice: { id: string; text: string } | null = null;
  private contentCleanup: (() => void) | null = null;
  private readonly unsubscribe: (() => void)[] = [];

  constructor(
    host: HTMLElement,
    private readonly registry: ShortcutRegistry = shortcutRegistry,
    private readonly accounts: AccountStore = accountStore,
  ) {
    this.el = document.createElement("div");
    this.el.className = "ivlo-settings";
    this.el.hidden = true;
    this.el.setAttribute("role", "dialog");
    this.el.setAttribute("aria-modal", "true");
    this.el.setAttribute("aria-label", "Settings");
    host.appendChild(this.el);
    this.unsubscribe.push(
      registry.subscribe(() => this.rerenderIf("preferences")),
      accounts.subscribe(() => this.rerenderIf("profile")),
    );
  }

  current(): PanelState {
    return { ...this.state };
  }

  handle(d: OpenSettingsDetail): void {
    if (d.toggle && this.state.open) return this.close();
    this.open(d.tab, d.anchor ?? null);
  }

  open(tab: string, anchor: string | null = null): void {
    const wasOpen = this.state.open;
    if (!wasOpen) {
      const active = document.activeElement;
      this.returnFocus = active instanceof HTMLElement && !this.el.contains(active) ? active : null;
      window.addEventListener("keydown", this.onPanelKey);
      document.addEventListener("focusin", this.onFocusIn);
    }
    const next = (SETTINGS_TABS as readonly string[]).includes(tab) ? tab : "profile";
    if (next !== this.state.tab) this.stopRecording();
    this.state = { open: true, tab: next };
    this.render();
    this.focusTab();
    if (anchor) this.el.querySelector(`[data-anchor="${CSS.escape(anchor)}"]`)?.scrollIntoView({ block: "start" });
  }

  close(): void {
    const wasOpen = this.state.open;
    this.stopRecording();
    this.state = { ...this.state, open: false };
    this.render();
    if (!wasOpen) return;
    window.removeEventListener("keydown", this.onPanelKey);
    document.removeEventListener("focusin", this.onFocusIn);
    const back = this.returnFocus;
    this.returnFocus = null;
    if (back?.isConnected) back.focus();
  }

  // Follows the router and the page event; returns the detach function.
  attach(router: Router, slug: () => string | null): () => void {
    const fromAddress = (url: URL) => {
      const ask = settingsFromAddress(url, slug());
      if (ask.kind === "open") {
        router.navigate(ask.cleaned, { replace: true });
        this.open(ask.tab, ask.anchor);
      } else if (ask.kind === "custom-ai") {
        router.navigate(ask.to, { replace: true });
      }
    };
    fromAddress(router.current());
    const a = router.subscribe(fromAddress);
    const b = onSettingsRequest((d) => this.handle(d));
    return () => {
      a();
      b();
      this.close();
      for (const u of this.unsubscribe.splice(0)) u();
      this.el.remove();
    };
  }

  // Escape closes the panel; Tab keeps the focus inside it.
  private readonly onPanelKey = (e: KeyboardEvent) => {
    if (!this.state.open || e.defaultPrevented) return;
    if (e.key === "Escape") {
      e.preventDefault();
      this.close();
      return;
    }
    if (e.key !== "Tab") return;
    const items = [...this.el.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((x) => !x.closest("[hidden]"));
    if (items.length === 0) return;
    const first = items[0], last = items[items.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || !this.el.contains(at))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !this.el.contains(at))) {
      e.preventDefault();
      first.focus();
    }
  };

  private readonly onFocusIn = (e: FocusEvent) => {
    if (!this.state.open || !(e.target instanceof Node) || this.el.contains(e.target)) return;
    this.focusTab();
  };

  private focusTab(): void {
    this.el.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')?.focus();
  }

  private rerenderIf(tab: string): void {
    if (!this.state.open || this.state.tab !== tab) return;
    // Keep the focus on the same control across the rebuild.
    const at = document.activeElement;
    const key = at instanceof HTMLElement && this.el.contains(at) ? at.dataset.focus : undefined;
    this.render();
    const again = key ? [...this.el.querySelectorAll<HTMLElement>("[data-focus]")].find((x) => x.dataset.focus === key) : null;
    if (again) again.focus();
    else this.focusTab();
  }

  private render(): void {
    this.contentCleanup?.();
    this.contentCleanup = null;
    this.el.hidden = !this.state.open;
    if (!this.state.open) {
      this.el.replaceChildren();
      return;
    }
    const tabId = (t: string) => `ivlo-settings-tab-${t}`;
    const nav = h("nav", { class: "ivlo-settings-nav", role: "tablist", "aria-label": "Settings sections",
      "aria-orientation": "vertical" }, ...SETTINGS_TABS.map((t) => {
      const active = t === this.state.tab;
      const b = h("button", { type: "button", role: "tab", id: tabId(t), "aria-selected": String(active),
        "aria-controls": "ivlo-settings-tabpanel", class: `ivlo-settings-tab${active ? " is-active" : ""}`, "data-tab": t,
        "data-focus": `tab:${t}` }, TAB_TITLES[t]);
      b.addEventListener("click", () => {
        this.open(t);
      });
      return b;
    }));
    const close = h("button", { type: "button", class: "ivlo-settings-close", "aria-label": "Close settings",
      "data-focus": "close" }, "×");
    close.addEventListener("click", () => this.close());
    const content = h("div", { class: "ivlo-settings-content" });
    this.el.replaceChildren(h("div", { class: "ivlo-settings-card" }, nav,
      h("section", { class: "ivlo-settings-body", role: "tabpanel", id: "ivlo-settings-tabpanel",
        "aria-labelledby": tabId(this.state.tab) },
      h("header", {}, h("h2", {}, TAB_TITLES[this.state.tab]), close), content)));
    if (this.state.tab === "profile") this.renderProfile(content);
    else if (this.state.tab === "preferences") this.renderPreferences(content);
    else if (this.state.tab === "scheduling") mountSubstackConnectionCard(content);
    else if (this.state.tab === "integrations") this.contentCleanup = mountPublishing(content, this.accounts);
    else if (this.state.tab === "billing") this.renderBilling(content);
  }

  private renderProfile(content: HTMLElement): void {
    const user = this.accounts.state().user;
    if (!user) return;
    const out = h("button", { type: "button", class: "ivlo-settings-button", "data-focus": "sign-out" }, "Sign out");
    out.addEventListener("click", () => {
      this.accounts.signOut();
      this.close();
    });
    content.append(h("section", { class: "ivlo-settings-group", "data-anchor": "account" },
      h("h3", {}, "Account"),
      h("div", { class: "ivlo-settings-row" }, h("p", {}, `Signed in as ${user.email ?? user.id}`), out)));
  }

  private renderBilling(content: HTMLElement): void {
    const manage = h("button", { type: "button", class: "ivlo-settings-button" }, "Manage billing");
    manage.addEventListener("click", () => openBillingPage(billingPortalUrl()));
    const upgrade = h("button", { type: "button", class: "ivlo-settings-button ivlo-settings-button--primary" }, "Upgrade");
    upgrade.addEventListener("click", () => openBillingPage(billingCheckoutUrl()));
    content.append(h("section", { class: "ivlo-settings-group" }, h("h3", {}, "Plan"),
      h("div", { class: "ivlo-settings-actions" }, manage, upgrade)));
  }

  private renderPreferences(content: HTMLElement): void {
    const theme = h("div", { class: "ivlo-settings-group", "data-anchor": "theme" }, h("h3", {}, "Theme"));
    const choices = h("div", { class: "ivlo-settings-actions", role: "group", "aria-label": "Theme" });
    for (const mode of ["system", "light", "dark"] as ThemeMode[]) {
      const b = h("button", { type: "button", class: `ivlo-choice${storedThemeMode() === mode ? " is-active" : ""}`,
        "aria-pressed": String(storedThemeMode() === mode), "data-focus": `theme:${mode}` },
      mode === "system" ? "System" : mode === "light" ? "Light" : "Dark");
      b.addEventListener("click", () => {
        setThemeMode(mode);
        this.rerender();
      });
      choices.appendChild(b);
    }
    theme.appendChild(choices);
    content.appendChild(theme);
    if (!isDesktopShell()) return;
    content.appendChild(this.launchAtLogin());
    for (const section of ["Navigation", "Desktop app"] as const) {
      const rows = this.registry.list().filter((e) => e.section === section).map((e) => this.bindingRow(e));
      content.appendChild(h("div", { class: "ivlo-settings-group", "data-anchor": section === "Navigation" ? "navigation" : "desktop-app" },
        h("h3", {}, section), h("ul", { class: "ivlo-shortcuts" }, ...rows),
        section === "Desktop app" && h("p", { class: "ivlo-footnote" }, DESKTOP_SHORTCUT_FOOTNOTE)));
    }
  }

  // The switch shows the system's answer; until it comes, and after a change
  // the system refused, it shows what the system says then.
  private launchAtLogin(): HTMLElement {
    const box = h("input", { type: "checkbox", role: "switch", class: "ivlo-switch", id: "ivlo-launch-at-login",
      "data-focus": "launch-at-login", disabled: "" }) as HTMLInputElement;
    const note = h("p", { class: "ivlo-settings-note", role: "status" });
    const read = () =>
      invoke<boolean>("plugin:autostart|is_enabled").then((on) => {
        box.checked = on === true;
        box.disabled = false;
      }, () => {
        note.textContent = "Launch at login is not available.";
      });
    box.addEventListener("change", () => {
      const on = box.checked;
      box.disabled = true;
      note.textContent = "";
      invoke(on ? "plugin:autostart|enable" : "plugin:autostart|disable").then(read, () => {
        note.textContent = on ? "Couldn't turn on launch at login." : "Couldn't turn off launch at login.";
        void read();
      });
    });
    void read();
    return h("div", { class: "ivlo-settings-group", "data-anchor": "launch-at-login" },
      h("h3", {}, "Startup"),
      h("div", { class: "ivlo-settings-row" }, h("label", { for: "ivlo-launch-at-login" }, "Launch at login"), box),
      note);
  }

  private rerender(): void {
    this.rerenderIf(this.state.tab);
  }

  private bindingRow(e: ShortcutEntry): HTMLElement {
    const recording = this.recordingId === e.id;
    const binding = this.registry.binding(e.id);
    const shown = recording ? RECORDING_TEXT : binding === null ? "Unassigned" : displayShortcut(binding);
    const change = h("button", { type: "button", class: "ivlo-binding-change", "aria-label": `Change ${e.title} shortcut`,
      "aria-pressed": String(recording), "data-focus": `change:${e.id}` }, recording ? "Cancel" : "Change");
    change.addEventListener("click", () => {
      if (this.recordingId === e.id) this.stopRecording();
      else this.startRecording(e.id);
      this.rerender();
    });
    const reset = h("button", { type: "button", class: "ivlo-binding-reset", "aria-label": `Reset ${e.title} shortcut`,
      "data-focus": `reset:${e.id}`, disabled: binding === e.default }, "Reset");
    reset.addEventListener("click", () => {
      this.stopRecording();
      const refusal = e.default === binding ? null : bindingRefusal(this.registry, e.id, e.default);
      this.notice = refusal ? { id: e.id, text: refusal } : null;
      if (refusal) this.rerender();
      else this.registry.reset(e.id);
    });
    const note = this.notice?.id === e.id ? this.notice.text : "";
    const noteId = `ivlo-binding-note-${e.id}`;
    return h("li", { class: `ivlo-binding${recording ? " is-recording" : ""}`, "data-shortcut": e.id },
      h("span", { class: "ivlo-binding-title" }, e.title),
      h("kbd", { class: `ivlo-binding-keys${binding === null && !recording ? " is-unassigned" : ""}`, "aria-live": "polite" }, shown),
      h("span", { class: "ivlo-binding-actions" }, change, reset),
      h("p", { class: "ivlo-binding-note", id: noteId, role: "alert", hidden: note === "" }, note));
  }

  private startRecording(id: string): void {
    this.stopRecording();
    this.notice = null;
    this.recordingId = id;
    const done = this.registry.startRecording();
    // Capture phase and first in line: no other key handler of the page acts
    // on what is being recorded.
    const onKey = (ev: KeyboardEvent) => this.recordKey(id, ev);
    window.addEventListener("keydown", onKey, true);
    this.endRecording = () => {
      window.removeEventListener("keydown", onKey, true);
      done();
    };
  }

  private stopRecording(): void {
    this.endRecording?.();
    this.endRecording = null;
    this.recordingId = null;
  }

  private recordKey(id: string, ev: KeyboardEvent): void {
    if (ev.isComposing) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    if (NOT_A_KEY.has(ev.key) || ev.repeat) return;
    const plain = !ev.ctrlKey && !ev.altKey && !ev.shiftKey && !ev.metaKey;
    if (plain && ev.key === "Escape") {
      this.stopRecording();
      this.notice = null;
      this.rerender();
      return;
    }
    if (plain && (ev.key === "Backspace" || ev.key === "Delete")) {
      this.stopRecording();
      this.notice = null;
      this.registry.set(id, null);
      return;
    }
    const pressed = eventShortcut(ev, isMac());
    if (!pressed) return;
    const refusal = bindingRefusal(this.registry, id, pressed);
    if (refusal) {
      // Nothing changes; the person may press another combination.
      this.notice = { id, text: refusal };
      this.rerender();
      return;
    }
    this.stopRecording();
    this.notice = null;
    this.registry.set(id, pressed);
  }
}
