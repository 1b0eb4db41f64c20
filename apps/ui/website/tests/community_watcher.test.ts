import { afterEach, describe, expect, it, vi } from "vitest";
import { startCommunityWatcher, UNREAD_POLL_MS } from "../src/app/communityWatcher";
import { setIconBadgePreference, UnreadBadge } from "../src/desktop/sync";
import { AccountStore } from "../src/lib/session";
import { installFakeHost, type FakeHost } from "./fake_host";

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
  localStorage.clear();
  document.title = "";
  vi.useRealTimers();
});

// Lets pending promise callbacks run under fake timers.
const drain = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

async function setUp(workspaceId: string | null = "ws-1") {
  vi.useFakeTimers();
  host = installFakeHost("main");
  const accounts = new AccountStore();
  accounts.start();
  await drain();
  accounts.signIn({ id: "u1", refreshToken: "rt" });
  const totals: Record<string, number | Error> = { "ws-1": 7, "ws-2": 150 };
  const fetchUnread = vi.fn(async (_token: string, ws: string) => {
    const t = totals[ws];
    if (t instanceof Error) throw t;
    return t;
  });
  const watcher = startCommunityWatcher({ accounts, workspaceId, fetchUnread, badge: new UnreadBadge(document) });
  await drain();
  const sent = () => host!.commands("set_badge_count").map((a) => a.count);
  return { accounts, watcher, fetchUnread, totals, sent };
}

describe("the community watcher", () => {
  it("polls at start, every 30 s and on window focus, and feeds the badge", async () => {
    const { watcher, fetchUnread, totals, sent } = await setUp();
    expect(fetchUnread.mock.calls).toEqual([["rt", "ws-1"]]);
    expect(sent()).toEqual([7]);
    totals["ws-1"] = 9;
    vi.advanceTimersByTime(UNREAD_POLL_MS - 1);
    await drain();
    expect(fetchUnread).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    await drain();
    expect(sent()).toEqual([7, 9]);
    window.dispatchEvent(new Event("focus"));
    await drain();
    expect(fetchUnread).toHaveBeenCalledTimes(3);
    // An unchanged count is not sent again.
    expect(sent()).toEqual([7, 9]);
    watcher.stop();
  });

  it("a failed poll keeps the last count", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { watcher, totals, sent } = await setUp();
    totals["ws-1"] = new Error("offline");
    window.dispatchEvent(new Event("focus"));
    await drain();
    expect(sent()).toEqual([7]);
    expect(warn).toHaveBeenCalledWith("[ivlo:community] Unread count failed.", expect.any(Error));
    watcher.stop();
  });

  it("waits for a workspace, follows a change of it and drops an answer for the old one", async () => {
    const { watcher, fetchUnread, sent } = await setUp(null);
    expect(fetchUnread).not.toHaveBeenCalled();
    let answerOld: (n: number) => void = () => {};
    fetchUnread.mockImplementationOnce(() => new Promise((r) => (answerOld = r)));
    watcher.setWorkspace("ws-1");
    watcher.setWorkspace("ws-2");
    await drain();
    answerOld(3);
    await drain();
    expect(fetchUnread.mock.calls.map((c) => c[1])).toEqual(["ws-1", "ws-2"]);
    expect(sent()).toEqual([150]);
    watcher.stop();
  });

  it("stops on sign-out: the badge goes to 0 and polling ends until the next sign-in", async () => {
    const { accounts, watcher, fetchUnread, sent } = await setUp();
    document.title = "Ivlo";
    const release = watcher.badge.holdTitleBadge();
    expect(document.title).toBe("(7) Ivlo");
    accounts.signOut();
    expect(sent()).toEqual([7, 0]);
    expect(document.title).toBe("Ivlo");
    vi.advanceTimersByTime(UNREAD_POLL_MS * 3);
    window.dispatchEvent(new Event("focus"));
    await drain();
    expect(fetchUnread).toHaveBeenCalledTimes(1);
    // The preference no longer reaches a stopped badge.
    setIconBadgePreference(false);
    setIconBadgePreference(true);
    expect(sent()).toEqual([7, 0]);
    accounts.signIn({ id: "u2", refreshToken: "rt-2" });
    await drain();
    expect(fetchUnread.mock.calls[1]).toEqual(["rt-2", "ws-1"]);
    expect(sent()).toEqual([7, 0, 7]);
    release();
    watcher.stop();
  });

  it("the icon-badge preference turns the host's count off and on", async () => {
    const { watcher, sent } = await setUp();
    setIconBadgePreference(false);
    expect(localStorage.getItem("ivlo.community.iconBadge")).toBe("off");
    setIconBadgePreference(true);
    expect(localStorage.getItem("ivlo.community.iconBadge")).toBeNull();
    expect(sent()).toEqual([7, 0, 7]);
    watcher.stop();
  });
});
