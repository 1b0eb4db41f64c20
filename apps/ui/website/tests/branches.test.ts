import { afterEach, describe, expect, it } from "vitest";
import {
  prepareSubstackDraft,
  prepareXArticle,
  shareLink,
  subscriberImport,
  windowsMessage,
  youtubeEmbedUrl,
  openInNewWindowLabel,
} from "../src/desktop/branches";
import { settings } from "../src/config";
import { installFakeHost, type FakeHost } from "./fake_host";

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
