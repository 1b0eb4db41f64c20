// Reads and types into the capture's Markdown editor as its owner sees it.
import { EditorView } from "@codemirror/view";

export const editorView = (root: ParentNode) =>
  EditorView.findFromDOM(root.querySelector(".ivlo-capture-editor .cm-editor") as HTMLElement)!;
export const editorText = (root: ParentNode) => editorView(root).state.doc.toString();
// Replaces the whole text as typing would; returns the editable element.
export function typeText(root: ParentNode, value: string): HTMLElement {
  const v = editorView(root);
  v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value }, userEvent: "input.type" });
  return v.contentDOM;
}
