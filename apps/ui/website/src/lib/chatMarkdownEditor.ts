// The Markdown editor in its chat variant: a compact composer on CodeMirror
// whose headings are drawn styled with their "#" marks hidden, with the
// "Untitled" heading placeholder when its first line is a title. The value
// reaches the owner shortly after typing; value() reads it at once.
import { EditorState, StateField, type Extension, type Range, type Text } from "@codemirror/state";
import { Decoration, EditorView, WidgetType, keymap, placeholder as placeholderExt, type DecorationSet } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { markdown } from "@codemirror/lang-markdown";

export const CHAT_EDITOR_CHANGE_DELAY_MS = 50;
export const HEADING_PLACEHOLDER = "Untitled";
const FONT = "'Geist', -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif";
export const HEADING_SIZES_PX = [20, 18, 17, 16, 16, 16];

export interface ChatEditorOptions {
  content: string;
  // The first line is the document's title: its empty heading shows "Untitled".
  titled: boolean;
  placeholder: string;
  label: string;
  className?: string;
  // Every change, at once, with the text before and after it.
  onInput?(before: string, after: string): void;
  // The value, once typing has paused.
  onChange(value: string): void;
}

export interface ChatEditor {
  view: EditorView;
  value(): string;
  focusEnd(): void;
  destroy(): void;
}

class Placeholder extends WidgetType {
  constructor(readonly text: string, readonly kind: string) {
    super();
  }
  eq(o: Placeholder) {
    return o.text === this.text && o.kind === this.kind;
  }
  toDOM() {
    const s = document.createElement("span");
    s.className = `cm-chat-placeholder cm-chat-placeholder-${this.kind}`;
    s.setAttribute("aria-hidden", "true");
    s.textContent = this.text;
    return s;
  }
  ignoreEvent() {
    return false;
  }
}

const HEADING = /^(#{1,6})(?:[ \t]+|$)/;
const FENCE = /^\s*(```|~~~)/;

export interface HeadingLine {
  line: number;
  level: number;
  markEnd: number;
  from: number;
  empty: boolean;
}

// Heading lines outside fenced code, with where their "#" mark ends.
export function headingLines(doc: Text): HeadingLine[] {
  const out: HeadingLine[] = [];
  let fenced = false;
  for (let n = 1; n <= doc.lines; n++) {
    const l = doc.line(n);
    if (FENCE.test(l.text)) { fenced = !fenced; continue; }
    if (fenced) continue;
    const m = HEADING.exec(l.text);
    if (!m) continue;
    out.push({ line: n, level: m[1].length, from: l.from, markEnd: l.from + m[0].length,
      empty: l.text.slice(m[0].length).trim() === "" });
  }
  return out;
}

interface Decos {
  all: DecorationSet;
  marks: DecorationSet;
}

function decorate(state: EditorState, o: { titled: boolean; placeholder: string }): Decos {
  const doc = state.doc;
  const all: Range<Decoration>[] = [];
  const marks: Range<Decoration>[] = [];
  const add = (to: Range<Decoration>[], from: number, end: number, d: Decoration) => to.push(d.range(from, end));
  const heads = headingLines(doc);
  const first = heads[0]?.line === 1 ? heads[0] : null;
  for (const hd of heads) {
    add(all, hd.from, hd.from, Decoration.line({ class: `cm-chat-heading cm-chat-h${hd.level}` }));
    const hide = Decoration.replace({});
    if (hd.markEnd > hd.from) {
      add(all, hd.from, hd.markEnd, hide);
      add(marks, hd.from, hd.markEnd, hide);
    }
    if (o.titled && hd === first && hd.empty) {
      add(all, hd.markEnd, hd.markEnd, Decoration.widget({ widget: new Placeholder(HEADING_PLACEHOLDER, "heading"), side: 1 }));
    }
  }
  if (o.titled && first) {
    const rest = doc.sliceString(doc.line(1).to);
    if (rest.trim() === "") {
      if (doc.lines >= 2) {
        const l2 = doc.line(2);
        add(all, l2.from, l2.from, Decoration.widget({ widget: new Placeholder(o.placeholder, "body"), side: 1 }));
      } else {
        const end = doc.line(1).to;
        add(all, end, end, Decoration.widget({ widget: new Placeholder(o.placeholder, "body"), side: 1, block: true }));
      }
    }
  }
  return { all: Decoration.set(all, true), marks: Decoration.set(marks, true) };
}

const look = EditorView.theme({
  "&": { backgroundColor: "transparent", color: "inherit", fontSize: "15px" },
  "&.cm-focused": { outline: "none" },
  ".cm-scroller": { fontFamily: FONT, lineHeight: "1.5" },
  ".cm-content": { padding: "0", caretColor: "currentColor", fontFamily: FONT },
  ".cm-line": { padding: "0", margin: "0" },
  ".cm-cursor": { borderLeftColor: "currentColor" },
  ".cm-chat-placeholder": { pointerEvents: "none" },
  ".cm-chat-heading": { fontWeight: "600", fontFamily: FONT, paddingTop: "4px", paddingBottom: "4px" },
  ...Object.fromEntries(HEADING_SIZES_PX.map((px, i) => [`.cm-chat-h${i + 1}`, { fontSize: `${px}px` }])),
});

// Images go in through the capture's media mode, never as pasted data.
const refuseImages = EditorView.domEventHandlers({
  paste(e) {
    const items = Array.from(e.clipboardData?.items ?? []);
    if (items.some((i) => i.kind === "file" && i.type.startsWith("image/"))) {
      e.preventDefault();
      return true;
    }
    return false;
  },
});

export function chatMarkdownEditor(parent: HTMLElement, o: ChatEditorOptions): ChatEditor {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const field = StateField.define<Decos>({
    create: (s) => decorate(s, o),
    update: (d, tr) => (tr.docChanged ? decorate(tr.state, o) : d),
    provide: (f) => [EditorView.decorations.from(f, (d) => d.all),
      EditorView.atomicRanges.of((v) => v.state.field(f).marks)],
  });
  const listener = EditorView.updateListener.of((u) => {
    if (!u.docChanged) return;
    o.onInput?.(u.startState.doc.toString(), u.state.doc.toString());
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => { timer = null; o.onChange(view.state.doc.toString()); }, CHAT_EDITOR_CHANGE_DELAY_MS);
  });
  const extensions: Extension[] = [
    markdown(),
    history(),
    keymap.of([...defaultKeymap, ...historyKeymap]),
    EditorView.lineWrapping,
    EditorView.contentAttributes.of({ spellcheck: "true", "aria-label": o.label, ...(o.className ? { class: o.className } : {}) }),
    o.titled ? [] : placeholderExt(o.placeholder),
    field,
    look,
    refuseImages,
    listener,
  ];
  const view = new EditorView({ parent, state: EditorState.create({ doc: o.content, extensions }) });
  view.dom.classList.add("ivlo-chat-editor");
  return {
    view,
    value: () => view.state.doc.toString(),
    focusEnd() {
      view.dispatch({ selection: { anchor: view.state.doc.length } });
      view.focus();
    },
    destroy() {
      // A pending change is handed over before the editor goes.
      if (timer) { clearTimeout(timer); timer = null; o.onChange(view.state.doc.toString()); }
      view.destroy();
    },
  };
}
