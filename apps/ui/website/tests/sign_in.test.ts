import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settings } from "../src/config";
import { Router } from "../src/app/router";
import { mountSignIn, safeReturnPath, SIGN_IN_TEXTS } from "../src/app/signIn";
import { REALTIME_AUTH_TEXTS, SIGN_IN_TIMEOUT_MS } from "../src/lib/realtimeAuth";
import { AccountStore } from "../src/lib/session";
import { flush } from "./fake_host";

const BASE = "http://127.0.0.1:47400";
const SEND = `${BASE}/runtime/auth/send_magic_code`;
const VERIFY = `${BASE}/runtime/auth/verify_magic_code`;

interface Sent {
  url: string;
  body: Record<string, unknown>;
}

type Answer = (signal: AbortSignal) => Promise<Response>;
const reply = (status: number, body: unknown): Answer => () =>
  Promise.resolve(new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } }));
const ok = reply(200, { sent: true });
const user = reply(200, { user: { id: "u-1", email: "ann@example.com", refresh_token: "rt-1" } });
const offline: Answer = () => Promise.reject(new TypeError("Failed to fetch"));
// Answers only when aborted, as a server that never replies.
const silent: Answer = (signal) => new Promise((_, reject) =>
  signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));

// The realtime database as the page sees it: each request takes the next answer.
function fakeFetch(...answers: Answer[]) {
  const sent: Sent[] = [];
  const fetch = vi.fn((url: string, init: RequestInit) => {
    sent.push({ url, body: JSON.parse(String(init.body)) });
    const next = answers.shift();
    if (!next) throw new Error(`unexpected request to ${url}`);
    return next(init.signal!);
  });
  vi.stubGlobal("fetch", fetch);
  return sent;
}

const saved = { ...settings };
let unmount: (() => void) | null = null;
let accounts: AccountStore;

beforeEach(async () => {
  settings.realtimeBaseUrl = `${BASE}/`;
  settings.realtimeAppId = "app-0123";
  history.replaceState(null, "", "/sign-in?ref=x");
  accounts = new AccountStore();
  accounts.start();
  await flush();
});

afterEach(() => {
  unmount?.();
  unmount = null;
  Object.assign(settings, saved);
  vi.unstubAllGlobals();
  vi.useRealTimers();
  localStorage.clear();
  document.body.innerHTML = "";
});

function mount(returnTo: string | null = null) {
  const view = document.createElement("main");
  document.body.appendChild(view);
  const router = new Router(window);
  const takeReturnTo = vi.fn(() => returnTo);
  unmount = mountSignIn(view, { accounts, router, returnTo: takeReturnTo });
  return { view, takeReturnTo };
}

// The page's controls by their accessible names, as a person finds them.
const field = (name: string) => {
  const label = [...document.querySelectorAll("label")].find((l) => l.textContent === name);
  return document.getElementById(label!.htmlFor) as HTMLInputElement;
};
const button = (name: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent === name && !b.closest("[hidden]")) as HTMLButtonElement;
const alert = () => document.querySelector('[role="alert"]')!.textContent;
const step = () => document.querySelector<HTMLElement>(".ivlo-sign-in-card")!.dataset.step;
const type = (name: string, text: string) => {
  const f = field(name);
  f.value = text;
  f.dispatchEvent(new Event("input", { bubbles: true }));
};
// Enter in a field submits its form.
const enter = (name: string) => field(name).form!.requestSubmit();
const settle = async () => {
  for (let i = 0; i < 5; i++) await flush();
};

async function toCodeStep(email = "ann@example.com") {
  mount();
  type("Email", email);
  enter("Email");
  await settle();
  expect(step()).toBe("code");
}

describe("signing in with a code", () => {
  it("sends the code, checks it, records the account and goes back where the guard kept", async () => {
    const sent = fakeFetch(ok, user);
    const push = vi.spyOn(history, "pushState");
    const { takeReturnTo } = mount("/w/acme/inbox?tab=2");
    type("Email", "  ann@example.com ");
    enter("Email");
    await settle();
    expect(step()).toBe("code");
    expect(document.querySelector(".ivlo-sign-in-lead")!.textContent).toContain("ann@example.com");
    expect(document.activeElement).toBe(field("Code"));
    type("Code", "123 456");
    enter("Code");
    await settle();
    expect(sent).toEqual([
      { url: SEND, body: { "app-id": "app-0123", email: "ann@example.com" } },
      { url: VERIFY, body: { "app-id": "app-0123", email: "ann@example.com", code: "123456" } },
    ]);
    expect(accounts.state().user).toEqual({ id: "u-1", email: "ann@example.com", refreshToken: "rt-1" });
    expect(location.pathname + location.search).toBe("/w/acme/inbox?tab=2");
    expect(push).not.toHaveBeenCalled();
    expect(takeReturnTo).toHaveBeenCalledTimes(1);
  });

  it("keeps every button off and marks the pressed one busy while a request runs", async () => {
    let answer!: (r: Response) => void;
    const sent = fakeFetch(() => new Promise((r) => (answer = r)));
    mount();
    type("Email", "ann@example.com");
    enter("Email");
    await flush();
    const send = button("Send code");
    expect(send.disabled).toBe(true);
    expect(send.dataset.busy).toBe("true");
    expect(document.querySelector(".ivlo-sign-in-card")!.getAttribute("aria-busy")).toBe("true");
    enter("Email");
    await flush();
    expect(sent).toHaveLength(1);
    answer(new Response(JSON.stringify({ sent: true }), { status: 200 }));
    await settle();
    expect(step()).toBe("code");
    expect([button("Sign in").disabled, button("Send a new code").disabled, button("Use another email").disabled])
      .toEqual([false, false, false]);
    expect(send.dataset.busy).toBeUndefined();
  });

  it("sends a new code to the same address, and another address can be typed over the old one", async () => {
    const sent = fakeFetch(ok, ok);
    await toCodeStep();
    type("Code", "999");
    button("Send a new code").click();
    await settle();
    expect(sent[1]).toEqual({ url: SEND, body: { "app-id": "app-0123", email: "ann@example.com" } });
    expect(document.querySelector('[role="status"]')!.textContent).toBe("We sent a new code to ann@example.com.");
    expect(field("Code").value).toBe("");
    button("Use another email").click();
    expect(step()).toBe("email");
    expect(field("Email").value).toBe("ann@example.com");
    expect(document.activeElement).toBe(field("Email"));
  });
});

describe("what a person reads when signing in fails", () => {
  interface Case {
    name: string;
    at: "email" | "code";
    typed: string;
    answers: Answer[];
    text: string;
    requests: number;
  }
  const cases: Case[] = [
    { name: "an address without a domain", at: "email", typed: "ann@", answers: [], text: SIGN_IN_TEXTS.notAnEmail, requests: 0 },
    { name: "an empty address", at: "email", typed: "", answers: [], text: SIGN_IN_TEXTS.notAnEmail, requests: 0 },
    { name: "no answer from the network", at: "email", typed: "ann@example.com", answers: [offline],
      text: REALTIME_AUTH_TEXTS.unreachable, requests: 1 },
    { name: "a server in trouble", at: "email", typed: "ann@example.com", answers: [reply(502, { message: "upstream" })],
      text: "Something went wrong on our end. Please try again.", requests: 1 },
    { name: "a refusal in the server's words", at: "email", typed: "ann@example.com",
      answers: [reply(400, { type: "validation-failed", message: "That address can't get mail." })],
      text: "That address can't get mail.", requests: 1 },
    { name: "a wrong code", at: "code", typed: "111111", answers: [reply(400, { type: "record-not-found", message: "x" })],
      text: REALTIME_AUTH_TEXTS["wrong-code"], requests: 1 },
    { name: "an expired code", at: "code", typed: "111111", answers: [reply(400, { type: "record-expired", message: "x" })],
      text: REALTIME_AUTH_TEXTS["expired-code"], requests: 1 },
    { name: "an empty code", at: "code", typed: "  ", answers: [], text: SIGN_IN_TEXTS.noCode, requests: 0 },
    { name: "a check that hands back no token", at: "code", typed: "111111", answers: [reply(200, { user: { id: "u-1" } })],
      text: "Something went wrong on our end. Please try again.", requests: 1 },
  ];

  it.each(cases)("$name", async ({ at, typed, answers, text, requests }) => {
    const sent = fakeFetch(...(at === "code" ? [ok] : []), ...answers);
    const name = at === "code" ? "Code" : "Email";
    if (at === "code") await toCodeStep();
    else mount();
    type(name, typed);
    enter(name);
    await settle();
    expect(alert()).toBe(text);
    expect(step()).toBe(at);
    expect(sent).toHaveLength(requests + (at === "code" ? 1 : 0));
    // Nothing typed is lost, the field at fault says so, and the page can be used again.
    expect(field(name).value).toBe(typed);
    expect(field(name).getAttribute("aria-invalid")).toBe("true");
    expect(document.activeElement).toBe(field(name));
    expect(button(at === "code" ? "Sign in" : "Send code").disabled).toBe(false);
    expect(accounts.state().user).toBeNull();
    expect(location.pathname).toBe("/sign-in");
  });

  it("a build without an application id sends nothing", async () => {
    settings.realtimeAppId = " ";
    const sent = fakeFetch();
    mount();
    type("Email", "ann@example.com");
    enter("Email");
    await settle();
    expect(alert()).toBe(REALTIME_AUTH_TEXTS["not-configured"]);
    expect(sent).toEqual([]);
  });

  it("a server that never answers is given up on after the sign-in's time-out", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    fakeFetch(silent);
    mount();
    type("Email", "ann@example.com");
    enter("Email");
    await vi.advanceTimersByTimeAsync(SIGN_IN_TIMEOUT_MS - 1000);
    expect(alert()).toBe("");
    await vi.advanceTimersByTimeAsync(3000);
    expect(alert()).toBe(REALTIME_AUTH_TEXTS.unreachable);
    expect(button("Send code").disabled).toBe(false);
  });

  it("the right code after a wrong one signs in, and the error goes", async () => {
    fakeFetch(ok, reply(400, { type: "record-not-found", message: "x" }), user);
    await toCodeStep();
    type("Code", "111111");
    enter("Code");
    await settle();
    expect(alert()).toBe(REALTIME_AUTH_TEXTS["wrong-code"]);
    type("Code", "222222");
    enter("Code");
    await flush();
    expect(alert()).toBe("");
    await settle();
    expect(accounts.state().user?.refreshToken).toBe("rt-1");
    expect(location.pathname).toBe("/");
  });
});

describe("the address after signing in", () => {
  it.each([
    ["/w/acme/inbox?x=1#top", "/w/acme/inbox?x=1#top"],
    [null, "/"],
    ["", "/"],
    ["w/acme", "/"],
    ["//evil.example/x", "/"],
    ["/\\evil.example/x", "/"],
    ["https://evil.example/w/acme", "/"],
    ["/sign-in?ref=x", "/"],
    ["/sign-in/", "/"],
  ])("%j goes to %j", (kept, to) => expect(safeReturnPath(kept, "http://localhost:3000")).toBe(to));
});

describe("the page of someone signed in", () => {
  it("names the account, links to the workspace and signs out", () => {
    accounts.signIn({ id: "u-1", email: "ann@example.com", refreshToken: "rt-1" });
    mount();
    expect(document.querySelector(".ivlo-sign-in-lead")!.textContent).toBe("Signed in as ann@example.com.");
    expect(document.querySelector<HTMLAnchorElement>(".ivlo-sign-in a")!.getAttribute("href")).toBe("/");
    expect(document.querySelector("form")).toBeNull();
    button("Sign out").click();
    expect(accounts.state().user).toBeNull();
  });
});

describe("through the application root", () => {
  it("a workspace address without a sign-in comes back after it", async () => {
    fakeFetch(ok, user);
    history.replaceState(null, "", "/w/acme/inbox?q=1");
    const { mountRoot } = await import("../src/app/root");
    const app = document.createElement("div");
    document.body.appendChild(app);
    const root = mountRoot(app, accounts);
    expect(location.pathname + location.search).toBe("/sign-in?q=1");
    type("Email", "ann@example.com");
    enter("Email");
    await settle();
    type("Code", "123456");
    enter("Code");
    await settle();
    expect(location.pathname + location.search).toBe("/w/acme/inbox?q=1");
    expect(document.querySelector("[data-pane]")?.getAttribute("data-pane")).toBe("inbox");
    root.unmount();
  });
});
