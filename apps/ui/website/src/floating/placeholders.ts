// The chat and document surfaces until their modules arrive: the frame with
// the surface's own loading text, never a blank window.
import { h } from "../lib/dom";
import type { FloatingSession } from "./session";
import { spinner, topbar, topbarTitle } from "./frame";

export interface PlaceholderProps {
  session: FloatingSession;
  popout: boolean;
  hide: () => void;
  id?: string;
}

function mount(container: HTMLElement, props: PlaceholderProps, surface: "chat" | "document", title: string, text: string) {
  const hideShortcut = surface === "chat" ? props.session.shortcuts.chat : props.session.shortcuts.document;
  const el = h("div", { class: `ivlo-${surface}`, "data-surface": surface },
    topbar({ popout: props.popout, hide: props.hide, hideShortcut, leading: [topbarTitle(title, surface)] }),
    h("div", { class: "ivlo-surface-empty", role: "status" }, spinner(16), h("span", {}, text)));
  if (props.id) el.dataset.itemId = props.id;
  container.replaceChildren(el);
  return { el, setSession() {}, unmount: () => el.remove() };
}

export const mountChatSurface = (c: HTMLElement, p: PlaceholderProps) => mount(c, p, "chat", "Chat", "Loading…");
export const mountDocumentSurface = (c: HTMLElement, p: PlaceholderProps) =>
  mount(c, p, "document", "Documents", "Loading your documents…");
