import { afterEach, describe, expect, it, vi } from "vitest";
import {
  EXTENSION_MISSING_MESSAGE,
  prepareSubstackDraft,
  prepareXArticle,
  shareLink,
  subscriberImport,
  windowsMessage,
  youtubeEmbedUrl,
  openInNewWindowLabel,
} from "../src/desktop/branches";
import { settings } from "../src/config";
import { mountSubstackConnectionCard, mountSubstackStatsCard } from "../src/app/substackCards";
import { flush, installFakeHost, type FakeHost } from "./fake_host";

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
});

describe("the Windows road inside the host", () => {
  it("a Substack draft fails with the Windows message without calling the host; an X article calls it", async () => {
    host = installFakeHost("main");
    await expect(prepareSubstackDraft({ title: "t" })).rejects.toThrow(windowsMessage());
    expect(host.calls).toEqual([]);
    host.answers.set("x_article_prepare", () => ({ ok: true, opened: true }));
    await expect(prepareXArticle({ title: "t" })).resolves.toMatchObject({ ok: true });
    host.answers.set("x_article_prepare", () => ({ ok: true, opened: false }));
    await expect(prepareXArticle({ title: "t" })).rejects.toThrow("The desktop app couldn't open X's editor.");
    expect(host.commands("x_article_prepare")[0]).toEqual({ payload: { title: "t" } });
  });

  it.each([["inspect", "not_sent"], ["import", "uncertain"]])("a subscriber import with action %s answers %s", async (action, status) => {
    host = installFakeHost("main");
    expect(await subscriberImport(action, {})).toEqual({ ok: false, status, error: windowsMessage() });
    expect(host.calls).toEqual([]);
  });

  it("links are built on the public web-app origin and videos on the product's embed page", () => {
    host = installFakeHost("main");
    expect(shareLink("/p/1")).toBe(`${settings.webAppOrigin}/p/1`);
    expect(windowsMessage()).toBe(`The Windows app does this through Chrome. Open ${settings.webAppOrigin} in Chrome with the Ivlo extension installed and do it from there.`);
    const u = new URL(youtubeEmbedUrl("abc", { autoplay: 1, rel: 0, unknown: 5 }));
    expect([u.origin + u.pathname, u.searchParams.get("v"), u.searchParams.get("autoplay"), u.searchParams.get("rel"),
      u.searchParams.has("unknown")]).toEqual([`${settings.publicSite}/embed/youtube.html`, "abc", "1", "0", false]);
    expect(openInNewWindowLabel()).toBe("Open in new window");
  });
});

describe("in a browser", () => {
  it("links use the page's own origin and videos the provider", () => {
    expect(shareLink("/p/1")).toBe(`${location.origin}/p/1`);
    expect(youtubeEmbedUrl("abc")).toBe("https://www.youtube.com/embed/abc");
    expect(openInNewWindowLabel()).toBe("Open in new tab");
  });
});

describe("the Substack cards by road", () => {
  const roads: [string, string | null, { connection: string; note: string | null; stats: string | null }][] = [
    ["the macOS host", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", { connection: "host-session", note: null, stats: "host" }],
    ["the Windows road", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", { connection: "extension", note: "windows", stats: null }],
    ["this host's road", "Mozilla/5.0 (X11; Linux x86_64)", { connection: "extension", note: "windows", stats: null }],
    ["a browser", null, { connection: "extension", note: "missing", stats: "backend" }],
  ];
  it.each(roads)("on %s", async (_, ua, want) => {
    if (ua) {
      host = installFakeHost("main");
      vi.spyOn(navigator, "userAgent", "get").mockReturnValue(ua);
    }
    const box = document.createElement("div");
    const connection = mountSubstackConnectionCard(box);
    const stats = mountSubstackStatsCard(box);
    await flush();
    const note = connection.querySelector("p")?.textContent || null;
    expect({
      connection: connection.dataset.variant,
      note: note === windowsMessage() ? "windows" : note === EXTENSION_MISSING_MESSAGE ? "missing" : null,
      stats: stats?.dataset.variant ?? null,
    }).toEqual(want);
    expect(box.querySelectorAll("[data-card]")).toHaveLength(stats ? 2 : 1);
    // Only the macOS road asks the host about its Substack session.
    expect((host?.calls ?? []).some((c) => c.cmd.startsWith("substack_"))).toBe(want.connection === "host-session");
  });

  it("on the macOS host the cards use the host's session and show the profile as text", async () => {
    host = installFakeHost("main");
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)");
    host.answers.set("substack_status", () => ({ connected: true }));
    host.answers.set("substack_read_profile", () => ({ ok: true, name: "<b>Ann</b>" }));
    const box = document.createElement("div");
    const card = mountSubstackConnectionCard(box);
    const stats = mountSubstackStatsCard(box)!;
    await flush();
    await flush();
    expect([card.dataset.connected, card.querySelector("p")?.textContent, card.querySelector("b")]).toEqual(["true", "<b>Ann</b>", null]);
    const press = (root: HTMLElement, label: string) =>
      [...root.querySelectorAll("button")].find((b) => b.textContent === label)!.click();
    press(stats, "Refresh");
    press(card, "Connect");
    await flush();
    expect(host.calls.map((c) => c.cmd)).toEqual([
      "substack_status", "substack_read_profile", "substack_read_publication", "substack_stats_retry", "substack_connect",
      "substack_status", "substack_read_profile", "substack_read_publication",
    ]);
  });
});
