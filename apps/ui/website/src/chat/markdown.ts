// Replies as the thread shows them: Markdown turned into markup and then
// through the sanitiser, or plain text. Nothing the server sends reaches the
// page as markup without passing the sanitiser.
import createDOMPurify, { type DOMPurify } from "dompurify";
import { Marked } from "marked";

const marked = new Marked({ gfm: true, breaks: true, async: false });
let purifier: DOMPurify | null = null;

function purify(): DOMPurify {
  if (purifier) return purifier;
  const p = createDOMPurify(window);
  // Links leave the page in a new context, never with a handle on this window.
  p.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A") {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
  purifier = p;
  return p;
}

const SANITIZE = {
  RETURN_DOM_FRAGMENT: true as const,
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed"],
  FORBID_ATTR: ["style"],
};

export function markdownFragment(source: string): DocumentFragment {
  const html = marked.parse(source) as string;
  return purify().sanitize(html, SANITIZE);
}

export function renderReply(el: HTMLElement, content: string, format: "markdown" | "text"): void {
  if (format === "text") {
    el.replaceChildren(document.createTextNode(content));
    return;
  }
  el.replaceChildren(markdownFragment(content));
}
