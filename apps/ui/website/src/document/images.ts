// Pictures in documents: Markdown image addresses that name a storage path
// are turned into a readable address by the product API, once per page; web
// addresses are shown as they are; any other scheme is never loaded.
import { Decoration, EditorView, WidgetType, type DecorationSet } from "@codemirror/view";
import { StateField, type EditorState, type Range } from "@codemirror/state";

export type ImageResolver = (src: string) => Promise<string | null>;

export const IMAGE_UNAVAILABLE = "Image unavailable";
const IMAGE = /!\[([^\]\n]*)\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"\n]*")?\s*\)/g;

export function imagesIn(text: string): { alt: string; src: string; end: number }[] {
  const out: { alt: string; src: string; end: number }[] = [];
  for (const m of text.matchAll(IMAGE)) out.push({ alt: m[1], src: m[2], end: (m.index ?? 0) + m[0].length });
  return out;
}

const resolved = new Map<string, Promise<string | null>>();

// One request per storage path of a note for the page's life; a failure is
// forgotten, so a later showing asks again.
export function imageSource(src: string, key: string, resolve: (storagePath: string) => Promise<string | null>): Promise<string | null> {
  const s = src.trim();
  if (/^https?:\/\//i.test(s)) return Promise.resolve(s);
  if (/^[a-z][a-z0-9+.-]*:/i.test(s) || s.startsWith("//") || s === "") return Promise.resolve(null);
  const k = `${key}\n${s}`;
  let p = resolved.get(k);
  if (!p) {
    p = resolve(s).then((url) => (url && /^(https?:|data:image\/|blob:)/i.test(url) ? url : null));
    resolved.set(k, p);
    const forget = () => { if (resolved.get(k) === p) resolved.delete(k); };
    p.then((url) => { if (!url) forget(); }, forget);
  }
  return p.catch(() => null);
}

export function forgetResolvedImages(): void {
  resolved.clear();
}

class ImageWidget extends WidgetType {
  constructor(readonly src: string, readonly alt: string, readonly resolve: ImageResolver) {
    super();
  }
  eq(o: ImageWidget) {
    return o.src === this.src && o.alt === this.alt;
  }
  toDOM() {
    const box = document.createElement("span");
    box.className = "cm-doc-image is-loading";
    box.contentEditable = "false";
    const fail = () => {
      box.className = "cm-doc-image is-missing";
      box.setAttribute("role", "img");
      box.setAttribute("aria-label", this.alt ? `${IMAGE_UNAVAILABLE}: ${this.alt}` : IMAGE_UNAVAILABLE);
      box.textContent = IMAGE_UNAVAILABLE;
    };
    this.resolve(this.src).then((url) => {
      if (!url) return fail();
      const img = document.createElement("img");
      img.alt = this.alt;
      img.addEventListener("load", () => { box.className = "cm-doc-image"; });
      img.addEventListener("error", fail);
      img.src = url;
      box.replaceChildren(img);
    }, fail);
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

function decorate(state: EditorState, resolve: ImageResolver): DecorationSet {
  const text = state.doc.toString();
  const out: Range<Decoration>[] = imagesIn(text).map((i) =>
    Decoration.widget({ widget: new ImageWidget(i.src, i.alt, resolve), side: 1 }).range(i.end));
  return Decoration.set(out, true);
}

export function documentImages(resolve: ImageResolver) {
  return [
    StateField.define<DecorationSet>({
      create: (s) => decorate(s, resolve),
      update: (d, tr) => (tr.docChanged ? decorate(tr.state, resolve) : d),
      provide: (f) => EditorView.decorations.from(f),
    }),
    EditorView.theme({
      ".cm-doc-image": { display: "block", margin: "6px 0" },
      ".cm-doc-image img": { display: "block", maxWidth: "100%", maxHeight: "360px", borderRadius: "8px" },
      ".cm-doc-image.is-loading": { minHeight: "48px", borderRadius: "8px", background: "var(--fl-field)" },
      ".cm-doc-image.is-missing": { padding: "14px 12px", borderRadius: "8px", border: "1px dashed var(--fl-border)",
        color: "var(--fl-muted)", fontSize: "12.5px" },
    }),
  ];
}
