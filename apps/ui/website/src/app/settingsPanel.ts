// The settings panel: opened by the address's `settings` parameter and by the
// page event "ivlo:open-settings".
import { isDesktopShell } from "../shell";
import { onSettingsRequest, type OpenSettingsDetail } from "../lib/settingsEvents";
import { setThemeMode, storedThemeMode, type ThemeMode } from "../lib/theme";
import { DESKTOP_SHORTCUT_FOOTNOTE, shortcutRegistry, type ShortcutRegistry } from "../desktop/shortcuts";
import type { Router } from "./router";
import { h } from "../lib/dom";
import { mountSubstackConnectionCard } from "./substackCards";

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

export class SettingsPanel {
  private state: PanelState = { open: false, tab: "profile" };
  private readonly el: HTMLElement;

  constructor(host: HTMLElement, private readonly registry: ShortcutRegistry = shortcutRegistry) {
    this.el = document.createElement("div");
    this.el.className = "ivlo-settings";
    this.el.hidden = true;
    this.el.setAttribute("role", "dialog");
    this.el.setAttribute("aria-label", "Settings");
    host.appendChild(this.el);
  }

  current(): PanelState {
    return { ...this.state };
  }

  handle(d: OpenSettingsDetail): void {
    if (d.toggle && this.state.open) return this.close();
    this.open(d.tab, d.anchor ?? null);
  }

  open(tab: string, anchor: string | null = null): void {
    this.state = { open: true, tab: (SETTINGS_TABS as readonly string[]).includes(tab) ? tab : "profile" };
    this.render();
    if (anchor) this.el.querySelector(`[data-anchor="${CSS.escape(anchor)}"]`)?.scrollIntoView({ block: "start" });
  }

  close(): void {
    this.state = { ...this.state, open: false };
    this.render();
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
      this.el.remove();
    };
  }

  private render(): void {
    this.el.hidden = !this.state.open;
    if (!this.state.open) return;
    const nav = h("nav", { class: "ivlo-settings-nav" }, ...SETTINGS_TABS.map((t) => {
      const b = h("button", { type: "button", class: `ivlo-settings-tab${t === this.state.tab ? " is-active" : ""}`, "data-tab": t },
        TAB_TITLES[t]);
      b.addEventListener("click", () => this.open(t));
      return b;
    }));
    const close = h("button", { type: "button", class: "ivlo-settings-close", "aria-label": "Close settings" }, "×");
    close.addEventListener("click", () => this.close());
    const content = h("div", { class: "ivlo-settings-content" });
    this.el.replaceChildren(h("div", { class: "ivlo-settings-card" }, nav,
      h("section", { class: "ivlo-settings-body" }, h("header", {}, h("h2", {}, TAB_TITLES[this.state.tab]), close), content)));
    if (this.state.tab === "preferences") this.renderPreferences(content);
    else if (this.state.tab === "scheduling") mountSubstackConnectionCard(content);
  }

  private renderPreferences(content: HTMLElement): void {
    const theme = h("div", { "data-anchor": "theme" }, h("h3", {}, "Theme"));
    for (const mode of ["system", "light", "dark"] as ThemeMode[]) {
      const b = h("button", { type: "button", class: `ivlo-choice${storedThemeMode() === mode ? " is-active" : ""}` },
        mode === "system" ? "System" : mode === "light" ? "Light" : "Dark");
      b.addEventListener("click", () => {
        setThemeMode(mode);
        this.render();
      });
      theme.appendChild(b);
    }
    content.appendChild(theme);
    if (!isDesktopShell()) return;
    for (const section of ["Navigation", "Desktop app"] as const) {
      const rows = this.registry.list().filter((e) => e.section === section).map((e) =>
        h("li", {}, h("span", {}, e.title), h("kbd", {}, this.registry.binding(e.id) ?? "Unassigned")));
      content.appendChild(h("div", { "data-anchor": section === "Navigation" ? "navigation" : "desktop-app" },
        h("h3", {}, section), h("ul", { class: "ivlo-shortcuts" }, ...rows),
        section === "Desktop app" && h("p", { class: "ivlo-footnote" }, DESKTOP_SHORTCUT_FOOTNOTE)));
    }
  }
}
