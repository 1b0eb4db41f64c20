// The bottom row (modes, tags, card or document, destination, dictation,
// capture) and the key hints under it.
import { h } from "../lib/dom";
import { icon, isMacPlatform, spinner } from "../floating/frame";
import { destinationLabel, saveDestination, tagsEnabled } from "./destinations";
import { MODES } from "./rules";
import type { CaptureHub, CaptureState } from "./state";

export interface BottomPart {
  el: HTMLElement;
  hints: HTMLElement;
  render(): void;
  renderHints(): void;
}

// `composer` takes the focus when the button that had it is gone after a rebuild.
export function bottomPart(s: CaptureState, hub: CaptureHub, composer: HTMLElement): BottomPart {
  const el = h("div", { class: "ivlo-capture-bottom" });
  const hints = h("div", { class: "ivlo-capture-hints" });
  const captureHint = isMacPlatform() ? "⌘↵" : "Ctrl+Enter";
  const pickerHint = isMacPlatform() ? "⌘⇧↵" : "Ctrl+Shift+Enter";

  const render = () => {
    const boards = hub.boards();
    const modeButtons = MODES.map((m) => {
      const label = m === "text" ? "Text" : m === "link" ? "Link" : "Media";
      const b = h("button", { type: "button", class: "ivlo-capture-mode", "aria-label": label, title: label,
        "aria-pressed": String(m === s.mode), "data-mode": m }, icon(m, 14), h("span", {}, label));
      b.addEventListener("click", () => hub.setMode(m));
      return b;
    });
    const right: HTMLElement[] = [];
    if (tagsEnabled(s.session.bootstrap)) {
      const n = s.selectedTags.length;
      const name = n > 0 ? `Tags on save (${n})` : "Tag on save";
      const tb = h("button", { type: "button", class: "ivlo-capture-tags", "aria-label": name, title: name }, icon("tag", 14),
        n > 0 ? h("span", { class: "ivlo-badge" }, String(n)) : null);
      tb.addEventListener("click", () => hub.openTagPopover(tb));
      right.push(tb);
    }
    if (s.mode === "text") {
      const kb = h("button", { type: "button", class: "ivlo-capture-kind", title: "Toggle between a card and a document",
        "data-kind": s.textKind }, icon(s.textKind === "sticky" ? "card" : "document", 14),
      h("span", {}, s.textKind === "sticky" ? "Card" : "Document"));
      kb.addEventListener("click", () => hub.toggleKind());
      right.push(kb);
    }
    const db = h("button", { type: "button", class: "ivlo-capture-destination", title: `Change destination (${pickerHint})` },
      h("span", {}, destinationLabel(s.destination, boards)));
    db.addEventListener("click", () => hub.openDestinationPicker());
    right.push(db);
    const dictation = s.dictation;
    if (s.mode === "text" && dictation) right.push(dictation.el);
    const disabled = s.saving || !hub.hasContent() || saveDestination(s.destination, boards) === null;
    const cb = h("button", { type: "button", class: "ivlo-capture-save", "aria-label": `Capture (${captureHint})`,
      title: `Capture (${captureHint})`, disabled }, s.saving ? spinner(14) : icon("send", 14));
    cb.addEventListener("click", () => void hub.save());
    right.push(cb);
    // A button that had the focus keeps it across the rebuild, so the composer's keys still reach it.
    const active = document.activeElement as HTMLElement | null;
    const focused = active && el.contains(active) && !dictation?.el.contains(active)
      ? `.${active.classList[0]}${active.dataset.mode ? `[data-mode="${active.dataset.mode}"]` : ""}` : null;
    el.replaceChildren(
      h("div", { class: "ivlo-capture-modes" }, ...modeButtons, h("span", { class: "ivlo-hint" }, "Tab")),
      h("div", { class: "ivlo-capture-actions" }, ...right));
    if (focused) (el.querySelector<HTMLElement>(focused) ?? composer).focus();
  };

  const renderHints = () => {
    const caps = (keys: string[]) => keys.map((k) => h("kbd", {}, k));
    const m = isMacPlatform();
    hints.replaceChildren(
      h("span", { class: "ivlo-capture-hint" }, ...caps(m ? ["⌘", "↵"] : ["Ctrl", "Enter"]), " capture"),
      h("span", { class: "ivlo-capture-hint" }, ...caps(m ? ["⌘", "⇧", "↵"] : ["Ctrl", "Shift", "Enter"]), " change destination"));
  };

  return { el, hints, render, renderHints };
}
