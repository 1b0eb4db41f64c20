import { afterEach, describe, expect, it, vi } from "vitest";
import { chatMarkdownEditor, type ChatEditor } from "../src/lib/chatMarkdownEditor";

let ed: ChatEditor | null = null;
let parent: HTMLElement;
afterEach(() => {
  ed?.destroy();
  ed = null;
  parent?.remove();
  vi.useRealTimers();
});

const make = (content: string, titled: boolean, onChange: (v: string) => void = () => {}) => {
  parent = document.createElement("div");
  document.body.append(parent);
  ed = chatMarkdownEditor(parent, { content, titled, placeholder: "Jot something down…", label: "Capture text", onChange });
  return ed;
};
const lines = () => Array.from(parent.querySelectorAll(".cm-line"));
const shown = () => lines().map((l) => l.textContent);
const levels = () => lines().map((l) => /cm-chat-h(\d)/.exec(l.className)?.[1] ?? "-");

describe("the chat variant of the Markdown editor", () => {
  it.each([
    { name: "a blank titled text shows the heading placeholders, never the mark", content: "# ", titled: true,
      shown: ["Untitled"], levels: ["1"], body: true },
    { name: "a title with an empty body line keeps the body placeholder on that line", content: "# Plan\n", titled: true,
      shown: ["Plan", "Jot something down…"], levels: ["1", "-"], body: true },
    { name: "every heading level is styled and drawn without its marks", content: "# a\n## b\n### c\n#### d\n##### e\n###### f",
      titled: true, shown: ["a", "b", "c", "d", "e", "f"], levels: ["1", "2", "3", "4", "5", "6"], body: false },
    { name: "a hash inside fenced code or without a blank after it is text", content: "```\n# not a heading\n```\n#tag",
      titled: false, shown: ["```", "# not a heading", "```", "#tag"], levels: ["-", "-", "-", "-"], body: false },
  ])("$name", ({ content, titled, shown: want, levels: lv, body }) => {
    make(content, titled);
    expect(shown().map((t) => t?.replace("Jot something down…", ""))).toEqual(want.map((t) => t.replace("Jot something down…", "")));
    expect(levels()).toEqual(lv);
    expect(parent.querySelector(".cm-chat-placeholder-heading")?.textContent ?? null).toBe(content === "# " ? "Untitled" : null);
    expect(parent.querySelector(".cm-chat-placeholder-body") !== null).toBe(body);
    expect(ed!.value()).toBe(content);
  });

  it("hands the value over 50 ms after typing stops, and at once when it goes", () => {
    vi.useFakeTimers();
    const seen: string[] = [];
    const e = make("", false, (v) => seen.push(v));
    e.view.dispatch({ changes: { from: 0, insert: "a" }, userEvent: "input.type" });
    vi.advanceTimersByTime(30);
    e.view.dispatch({ changes: { from: 1, insert: "b" }, userEvent: "input.type" });
    vi.advanceTimersByTime(49);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual(["ab"]);
    e.view.dispatch({ changes: { from: 2, insert: "c" }, userEvent: "input.type" });
    e.destroy();
    ed = null;
    expect(seen).toEqual(["ab", "abc"]);
  });

  it("refuses pasted images and takes pasted text", () => {
    const e = make("", false);
    const paste = (items: { kind: string; type: string }[]) => {
      const ev = new Event("paste", { bubbles: true, cancelable: true });
      Object.defineProperty(ev, "clipboardData", { value: { items, getData: (t: string) => (t === "text/plain" ? "words" : ""),
        files: [], types: ["text/plain"] } });
      e.view.contentDOM.dispatchEvent(ev);
      return e.value();
    };
    expect(paste([{ kind: "file", type: "image/png" }, { kind: "string", type: "text/plain" }])).toBe("");
    expect(paste([{ kind: "string", type: "text/plain" }])).toBe("words");
  });
});
