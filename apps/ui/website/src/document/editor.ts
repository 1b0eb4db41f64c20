// The Markdown editor of the document window, on CodeMirror: a local editor
// for drafts and read-only previews, and the live editor that edits either a
// CRDT document of a collaboration room or a linear document saved whole.
import { EditorState, type Extension } from "@codemirror/state";
import { EditorView, keymap, placeholder as placeholderExt } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { markdown } from "@codemirror/lang-markdown";
import { tags } from "@lezer/highlight";
import * as Y from "yjs";
import { yCollab, yUndoManagerKeymap } from "y-codemirror.next";
import { RoomConnection, TEXT_NAME } from "./collab";
import type { LinearSync } from "./linearSync";
import { documentImages, type ImageResolver } from "./images";

const FONT = "var(--font-sans, 'Geist', -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif)";

const look = EditorView.theme({
  "&": { height: "100%", backgroundColor: "transparent", color: "inherit", fontSize: "15px" },
  "&.cm-focused": { outline: "none" },
  ".cm-scroller": { fontFamily: FONT, lineHeight: "1.6" },
  ".cm-content": { padding: "8px 20px 24px", caretColor: "currentColor" },
  ".cm-cursor": { borderLeftColor: "currentColor" },
  ".cm-placeholder": { color: "var(--fl-muted)" },
});

const headings = HighlightStyle.define([
  { tag: tags.heading1, fontSize: "1.5em", fontWeight: "600", fontFamily: FONT },
  { tag: tags.heading2, fontSize: "1.3em", fontWeight: "600", fontFamily: FONT },
  { tag: [tags.heading3, tags.heading4, tags.heading5, tags.heading6], fontWeight: "600", fontFamily: FONT },
  { tag: tags.strong, fontWeight: "600" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: tags.strikethrough, textDecoration: "line-through" },
  { tag: [tags.processingInstruction, tags.meta], color: "var(--fl-muted)" },
  { tag: tags.link, textDecoration: "underline" },
]);

function base(extra: Extension[], readOnly: boolean, images?: ImageResolver): Extension[] {
  return [
    images ? documentImages(images) : [],
    markdown(),
    syntaxHighlighting(headings),
    EditorView.lineWrapping,
    EditorView.contentAttributes.of({ spellcheck: "true", "aria-label": "Document" }),
    placeholderExt("Untitled"),
    look,
    EditorState.readOnly.of(readOnly),
    EditorView.editable.of(!readOnly),
    ...extra,
  ];
}

export interface EditorHandle {
  view: EditorView;
  markdown(): string;
  focus(atEnd?: boolean): void;
  destroy(): void;
}

function handle(view: EditorView, onDestroy: () => void = () => {}): EditorHandle {
  return {
    view,
    markdown: () => view.state.doc.toString(),
    focus(atEnd = false) {
      if (atEnd) view.dispatch({ selection: { anchor: view.state.doc.length } });
      view.focus();
    },
    destroy() {
      onDestroy();
      view.destroy();
    },
  };
}

export function readOnlyEditor(parent: HTMLElement, content: string, images?: ImageResolver): EditorHandle {
  return handle(new EditorView({ parent, state: EditorState.create({ doc: content, extensions: base([], true, images) }) }));
}

// A local editor: the change callback runs once the text has been still for the delay.
export function draftEditor(parent: HTMLElement, o: { content: string; onChange(): void; changeDelayMs?: number;
  images?: ImageResolver }): EditorHandle {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const listener = EditorView.updateListener.of((u) => {
    if (!u.docChanged) return;
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => { timer = null; o.onChange(); }, o.changeDelayMs ?? 150);
  });
  const view = new EditorView({ parent, state: EditorState.create({ doc: o.content,
    extensions: base([history(), keymap.of([...defaultKeymap, ...historyKeymap]), listener], false, o.images) }) });
  return handle(view, () => { if (timer) clearTimeout(timer); });
}

export function linearEditor(parent: HTMLElement, o: { content: string; sync: LinearSync; images?: ImageResolver }): EditorHandle {
  const listener = EditorView.updateListener.of((u) => {
    if (u.docChanged) o.sync.changed(u.state.doc.toString());
  });
  const view = new EditorView({ parent, state: EditorState.create({ doc: o.content,
    extensions: base([history(), keymap.of([...defaultKeymap, ...historyKeymap]), listener], false, o.images) }) });
  return handle(view, () => o.sync.dispose());
}

export const OFFLINE_BEFORE_SYNC = "Can't reach the live editing server, so this document is read-only for now.";
export const OFFLINE_AFTER_SYNC = "Not connected. What you write now is sent once the connection is back.";
export const NO_LIVE_ADDRESS = "Live editing isn't available at this address, so this document is read-only.";

// The room's text once the server has answered the first sync; until then the
// loaded content shows read-only, so that two windows never seed one room twice.
// While the room cannot be reached the editor says so and offers to try again.
export function crdtEditor(parent: HTMLElement, o: { content: string; url: string | null; room: string;
  onReady?(h: EditorHandle): void; images?: ImageResolver; WebSocketImpl?: typeof WebSocket }): EditorHandle {
  const doc = new Y.Doc();
  const text = doc.getText(TEXT_NAME);
  const notice = document.createElement("div");
  notice.className = "ivlo-doc-offline";
  notice.setAttribute("role", "status");
  notice.hidden = true;
  const words = document.createElement("span");
  const retry = document.createElement("button");
  retry.type = "button";
  retry.className = "ivlo-doc-retry";
  retry.textContent = "Try again";
  notice.append(words, retry);
  parent.append(notice);
  const say = (message: string | null) => {
    words.textContent = message ?? "";
    notice.hidden = message === null;
  };
  const view = new EditorView({ parent, state: EditorState.create({ doc: o.content, extensions: base([], true, o.images) }) });
  const h = handle(view, () => { conn?.destroy(); doc.destroy(); notice.remove(); });
  const conn = o.url ? new RoomConnection({ url: o.url, room: o.room, doc, WebSocketImpl: o.WebSocketImpl, onSynced: () => {
    view.setState(EditorState.create({ doc: text.toString(), extensions: base([
      yCollab(text, null, { undoManager: new Y.UndoManager(text) }),
      keymap.of([...yUndoManagerKeymap, ...defaultKeymap]),
    ], false, o.images) }));
    view.dom.dataset.synced = "true";
    say(null);
    o.onReady?.(h);
  }, onStatus: (st) => {
    if (st === "disconnected") say(conn?.synced ? OFFLINE_AFTER_SYNC : OFFLINE_BEFORE_SYNC);
    else if (st === "connected" && conn?.synced) say(null);
  } }) : null;
  if (!conn) {
    say(NO_LIVE_ADDRESS);
    retry.hidden = true;
  }
  retry.addEventListener("click", () => {
    words.textContent = "Connecting…";
    conn?.reconnect();
  });
  return h;
}
