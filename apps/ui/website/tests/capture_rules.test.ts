import { beforeEach, describe, expect, it } from "vitest";
import {
  addHistory, appendDictation, classifyFile, compactMarkdown, DRAFT_PREFIX, entryPath, HISTORY_PREFIX, isNotHeading,
  linkTitle, looksLikeLink, makeHeading, parseLink, readDraft, readHistory, startState, stripHeading, textTitle,
  textToSave, timeSince, writeDraft, EMPTY_DRAFT, type HistoryEntry,
} from "../src/capture/rules";

beforeEach(() => localStorage.clear());

describe("what looks like a link", () => {
  it.each([
    ["example.org/x", true, "https://example.org/x"],
    ["  https://Example.org  ", true, "https://example.org/"],
    ["HTTP://a.b", true, "http://a.b/"],
    ["localhost", false, "https://localhost/"],
    ["two words.com", false, null],
    ["", false, null],
    ["https://", false, null],
    ["notes", false, "https://notes/"],
  ])("%j", (text, link, parsed) => {
    expect(looksLikeLink(text)).toBe(link);
    expect(parseLink(text)?.href ?? null).toBe(parsed);
  });
});

describe("headings of a document-kind text", () => {
  it.each([
    ["Hello", "# Hello"],
    ["   Hello", "# Hello"],
    ["## Plan", "## Plan"],
    ["", "# "],
    ["#tag", "# #tag"],
  ])("make %j", (t, out) => expect(makeHeading(t)).toBe(out));

  it("the round trip restores a plain text and keeps a heading that was there", () => {
    const round = (t: string) => {
      const was = isNotHeading(t);
      const note = makeHeading(t);
      return was ? stripHeading(note) : note;
    };
    expect(round("Hello")).toBe("Hello");
    expect(round("## Plan")).toBe("## Plan");
    expect(round("")).toBe("");
  });

  it.each([
    ["# \n\nBody", "note", "Body"],
    ["##   \nBody", "note", "Body"],
    ["# Title\nBody", "note", "# Title\nBody"],
    ["# \n\nBody", "sticky", "# \n\nBody"],
    ["  plain  ", "sticky", "plain"],
  ] as const)("text to save %j (%s)", (t, kind, out) => expect(textToSave(t, kind)).toBe(out));
});

describe("file classes", () => {
  it.each([
    ["image/png", "a.png", "image"],
    ["", "notes.MD", "markdown"],
    ["text/markdown", "x", "markdown"],
    ["", "book.epub", "epub"],
    ["application/pdf", "x.bin", "pdf"],
    ["", "doc.PDF", "pdf"],
    ["text/plain", "notes.txt", null],
    ["image/svg+xml", "x.md", "image"],
  ])("%s %s", (type, name, kind) => expect(classifyFile(type, name)).toBe(kind));

  it("markdown loses blank lines outside fences only", () => {
    expect(compactMarkdown("\n# A\n\nb\n```\n\nkeep\n```\n\n")).toBe("# A\nb\n```\n\nkeep\n```");
    expect(compactMarkdown("  \n\n ")).toBe("");
  });
});

describe("drafts", () => {
  it("a stored draft is read field by field, anything else as empty", () => {
    localStorage.setItem(`${DRAFT_PREFIX}w1`, JSON.stringify({ mode: "media", value: 3, textKind: "note", linkValue: "a.b", linkNote: null }));
    expect(readDraft("w1")).toEqual({ mode: "text", value: "", textKind: "note", linkValue: "a.b", linkNote: "" });
    localStorage.setItem(`${DRAFT_PREFIX}w2`, "{oops");
    expect(readDraft("w2")).toEqual(EMPTY_DRAFT);
    expect(readDraft(null)).toEqual(EMPTY_DRAFT);
  });

  it("a draft too large is not stored, the stored one stays and the caller hears of it", () => {
    expect(writeDraft("w", { ...EMPTY_DRAFT, value: "kept" })).toBe("written");
    expect(writeDraft("w", { ...EMPTY_DRAFT, value: "x".repeat(250_000) })).toBe("too-large");
    expect(readDraft("w").value).toBe("kept");
    expect(writeDraft("w", EMPTY_DRAFT)).toBe("removed");
    expect(localStorage.getItem(`${DRAFT_PREFIX}w`)).toBeNull();
  });

  const draft = (over: Partial<typeof EMPTY_DRAFT>) => ({ ...EMPTY_DRAFT, ...over });
  it.each([
    ["link summon with a link", { value: " example.org/x ", mode: "link" }, draft({ value: "old" }), { mode: "link", linkText: "example.org/x", text: "old" }],
    ["text summon with a link keeps the text", { value: "example.org/x", mode: "text" }, draft({ value: "old" }), { mode: "text", text: "old", linkText: "" }],
    ["text summon with words replaces the text", { value: "two words", mode: "text" }, draft({ value: "old" }), { mode: "text", text: "two words" }],
    ["empty summon keeps the draft's mode", { value: "", mode: "text" }, draft({ mode: "link", linkValue: "a.b" }), { mode: "link", linkText: "a.b" }],
    ["note kind makes the summon a heading", { value: "Hello", mode: "text" }, draft({ textKind: "note" }), { text: "# Hello", textKind: "note" }],
  ] as const)("start: %s", (_n, summon, d, want) => expect(startState(summon, d)).toMatchObject(want));
});

describe("capture history", () => {
  const entry = (i: number): HistoryEntry => ({ id: `e${i}`, destination: "board", boardId: "b", boardTitle: "B", mode: "text",
    title: `t${i}`, savedAt: i });

  it("keeps the 25 newest, newest first", () => {
    for (let i = 1; i <= 26; i++) addHistory("w", entry(i));
    const list = readHistory("w");
    expect(list).toHaveLength(25);
    expect(list[0].id).toBe("e26");
    expect(list.at(-1)!.id).toBe("e2");
  });

  it("reads only well-formed entries; a missing destination is a board", () => {
    localStorage.setItem(`${HISTORY_PREFIX}w`, JSON.stringify([
      { id: "a", boardId: "b", boardTitle: "B", title: "T", savedAt: 1 },
      { id: "b", boardId: "b", boardTitle: "B", title: "T", savedAt: "1" },
      null,
    ]));
    expect(readHistory("w").map((e) => [e.id, e.destination])).toEqual([["a", "board"]]);
  });

  it.each([
    ["\n\n## Plan the week ##  \nmore", "Plan the week"],
    ["   \n", "Untitled"],
    ["# ", "Untitled"],
  ])("title of text %j", (t, title) => expect(textTitle(t)).toBe(title));

  it.each([
    [" A title ", "https://www.example.org/x", "A title"],
    ["", "https://www.example.org/x", "example.org"],
    ["", null, "Link"],
  ])("title of link %j %s", (t, u, title) => expect(linkTitle(t, u ? new URL(u) : null)).toBe(title));

  it.each([
    ["s l", "library", "b", "/w/s%20l/all-items"],
    ["s", "inbox", "b", "/w/s/inbox"],
    ["s", "board", "a/b", "/w/s/spaces/a%2Fb"],
    [null, "board", "b", null],
  ] as const)("path of %s %s", (slug, destination, boardId, path) => expect(entryPath(slug, { destination, boardId })).toBe(path));
});

describe("time since", () => {
  const now = Date.UTC(2026, 5, 15, 12);
  it.each([
    [now - 30_000, "Just now"],
    [now + 5_000, "Just now"],
    [now - 90_000, "1m ago"],
    [now - 59 * 60_000, "59m ago"],
    [now - 3 * 3_600_000, "3h ago"],
    [now - 30 * 3_600_000, "Yesterday"],
    [now - 3 * 86_400_000, "3d ago"],
    [NaN, ""],
    [0, ""],
  ])("%d", (m, text) => expect(timeSince(m, now, "en-US")).toBe(text));

  it("a week or more shows the date", () => expect(timeSince(Date.UTC(2026, 0, 3, 12), now, "en-US")).toBe("Jan 3"));
});

describe("dictated words", () => {
  it.each([
    ["Hello", "world", "Hello world"],
    ["Hello ", " world ", "Hello world"],
    ["", "world", "world"],
    ["# ", "world", "# \n\nworld"],
    ["Hello", "  ", "Hello"],
  ])("%j + %j", (v, t, out) => expect(appendDictation(v, t)).toBe(out));
});
