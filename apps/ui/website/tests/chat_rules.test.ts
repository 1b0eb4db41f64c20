import { afterEach, describe, expect, it } from "vitest";
import { readChatMode, writeChatMode, CHAT_MODE_PREFIX, REMEMBERED_CHAT_PREFIX } from "../src/chat/memory";
import type { ChatSummary } from "../src/chat/types";
import {
  cleanChatTitle, dateLabel, Greeting, GREETINGS, initialChat, settingsRoute, switcherTitle, userTimezone, visibleChats,
} from "../src/chat/rules";

afterEach(() => localStorage.clear());

const chat = (id: string, title: string, updatedAt = 0): ChatSummary =>
  ({ id, title, updatedAt, startedByAssistant: false, lastRunFinishedAt: null, lastSeenAt: null });

describe("the chat a window starts on", () => {
  it.each([
    { window: "pop-out new-", chatId: "new-k3j9x0qa", stored: "chat-1", want: null },
    { window: "pop-out", chatId: "9f2c", stored: "chat-1", want: "9f2c" },
    { window: "floating, stored with blanks", chatId: undefined, stored: "  chat-1 ", want: "chat-1" },
    { window: "floating, blank stored", chatId: undefined, stored: "   ", want: null },
    { window: "floating, nothing stored", chatId: undefined, stored: null, want: null },
  ])("$window", ({ chatId, stored, want }) => {
    if (stored !== null) localStorage.setItem(`${REMEMBERED_CHAT_PREFIX}ws-1`, stored);
    localStorage.setItem(`${REMEMBERED_CHAT_PREFIX}ws-2`, "other-workspace");
    expect(initialChat(chatId, "ws-1")).toBe(want);
  });
});

describe("the chat mode of a workspace", () => {
  it.each([
    { stored: null, want: "regular" },
    { stored: "experimental", want: "experimental" },
    { stored: "turbo", want: "regular" },
  ])("reads $stored as $want", ({ stored, want }) => {
    if (stored !== null) localStorage.setItem(`${CHAT_MODE_PREFIX}ws-1`, stored);
    expect(readChatMode("ws-1")).toBe(want);
  });

  it("is written under the workspace's key and read back by the next window", () => {
    writeChatMode("ws-1", "experimental");
    expect(localStorage.getItem(`${CHAT_MODE_PREFIX}ws-1`)).toBe("experimental");
    expect(readChatMode("ws-1")).toBe("experimental");
    expect(readChatMode("ws-2")).toBe("regular");
  });
});

describe("the greeting", () => {
  it("stays while the chat stays and is picked again when the current chat changes", () => {
    const draws = [0, 0.99, 0.5, 0.5];
    const g = new Greeting(null, () => draws.shift() ?? 0);
    expect(g.for(null)).toBe(GREETINGS[0]);
    expect(g.for(null)).toBe(GREETINGS[0]);
    expect(g.for("chat-1")).toBe(GREETINGS[11]);
    expect(g.for("chat-1")).toBe(GREETINGS[11]);
    expect(g.for(null)).toBe(GREETINGS[6]);
  });
});

describe("chat titles", () => {
  it.each([
    ["[Plan](https://x.org/p)   for May", "Plan for May"],
    ['[a \\] b](https://x.org "Title")  and [c\\\\d](x)', "a ] b and c\\d"],
    ["  line\n\tbreaks  ", "line breaks"],
    ["   ", "Untitled chat"],
    ["[](https://x.org)", "Untitled chat"],
    ["[unclosed](", "[unclosed]("],
  ])("%j is shown as %j", (title, shown) => expect(cleanChatTitle(title)).toBe(shown));

  it("shows New chat for a current chat missing from the list or none", () => {
    const chats = [chat("a", "")];
    expect(switcherTitle(chats, "a")).toBe("Untitled chat");
    expect(switcherTitle(chats, "gone")).toBe("New chat");
    expect(switcherTitle(chats, null)).toBe("New chat");
  });

  it("lists newest first and searches cleaned titles in lower case", () => {
    const chats = [chat("old", "PLANNING", 1), chat("new", "[Plan](u) for May", 3), chat("mid", "Budget", 2), chat("bad", "x", NaN)];
    expect(visibleChats(chats, "").map((c) => c.id)).toEqual(["new", "mid", "old", "bad"]);
    expect(visibleChats(chats, " plan ").map((c) => c.id)).toEqual(["new", "old"]);
    expect(visibleChats(chats, "u)")).toEqual([]);
  });
});

describe("date labels", () => {
  const now = new Date(2026, 4, 20, 0, 1);
  it.each([
    { at: new Date(2026, 4, 19, 23, 59).getTime(), want: "Yesterday" },
    { at: new Date(2026, 4, 20, 0, 0).getTime(), want: "Today" },
    { at: new Date(2026, 4, 17, 12, 0).getTime(), want: "Sunday" },
    { at: new Date(2026, 4, 13, 12, 0).getTime(), want: "May 13" },
    { at: Number.NaN, want: "" },
  ])("$want", ({ at, want }) => expect(dateLabel(at, now, "en-US")).toBe(want));
});

describe("hand-offs to the main window", () => {
  it.each([
    { slug: "my ws", tab: "skills", anchor: "x y", want: "/w/my%20ws/home?settings=skills&settingsAnchor=x%20y" },
    { slug: null, tab: "preferences", anchor: undefined, want: "/?settings=preferences" },
    { slug: "acme", tab: "usage", anchor: undefined, want: "/w/acme/home?settings=usage" },
  ])("$tab in $slug", ({ slug, tab, anchor, want }) => expect(settingsRoute(slug, tab, anchor)).toBe(want));

  it.each([
    ["Europe/Kiev", "Europe/Kyiv"],
    ["America/New_York", "America/New_York"],
    ["", "UTC"],
  ])("sends the time zone %j as %j", (zone, want) => expect(userTimezone(zone)).toBe(want));
});
