// The recent captures under the composer, browsed with the arrow keys.
import { h } from "../lib/dom";
import { focusMainWindow, isDesktopShell } from "../shell";
import { icon } from "../floating/frame";
import { entryPath, timeSince, type HistoryEntry } from "./rules";
import type { CaptureHub, CaptureState } from "./state";

export interface RecentPart {
  el: HTMLElement;
  render(): void;
  open(e: HistoryEntry): void;
}

export function recentPart(s: CaptureState, hub: CaptureHub): RecentPart {
  const el = h("div", { class: "ivlo-capture-recent" });

  const open = (e: HistoryEntry) => {
    const path = entryPath(s.session.workspaceSlug, e);
    if (isDesktopShell()) {
      focusMainWindow(path).catch(() => {});
      hub.hide();
    } else if (path) {
      window.location.assign(path);
    }
  };

  const render = () => {
    el.hidden = s.history.length === 0;
    if (s.history.length === 0) {
      el.replaceChildren();
      return;
    }
    const now = Date.now();
    // The list scrolls: a new highlight keeps the place and comes into view.
    const top = el.scrollTop;
    el.replaceChildren(h("div", { class: "ivlo-capture-recent-header" }, "Recent"),
      ...s.history.map((e, i) => {
        const chipIcon = e.destination === "library" ? "library" : e.destination === "inbox" ? "inbox" : "board";
        const row = h("div", { class: "ivlo-capture-recent-row", role: "button", tabindex: "-1", "data-index": String(i),
          "aria-current": i === s.highlight ? "true" : undefined },
        icon(e.mode === "link" ? "link" : e.mode === "media" ? "media" : "text", 14),
        h("span", { class: "ivlo-capture-recent-title" }, e.title),
        h("span", { class: "ivlo-capture-recent-chip" }, icon(chipIcon, 12), h("span", {}, e.boardTitle)),
        h("span", { class: "ivlo-capture-recent-time" }, timeSince(e.savedAt, now)),
        i === s.highlight ? icon("enter", 12) : null);
        row.addEventListener("mouseenter", () => { if (s.highlight !== i) { s.highlight = i; render(); } });
        row.addEventListener("click", () => open(e));
        return row;
      }));
    el.scrollTop = top;
    el.querySelector<HTMLElement>('[aria-current="true"]')?.scrollIntoView?.({ block: "nearest" });
  };

  return { el, render, open };
}
