// The sign-in page of the main window: an address, a code e-mailed to it, and
// the account record the rest of the page (and the host) signs in with.
import { h } from "../lib/dom";
import { markSvg } from "../mark";
import { PRODUCT_NAME } from "../product";
import type { AccountStore } from "../lib/session";
import { RealtimeAuthError, sendMagicCode, verifyMagicCode, type SignedInUser } from "../lib/realtimeAuth";
import type { Router } from "./router";

export interface SignInDeps {
  accounts: AccountStore;
  router: Router;
  // The address the sign-in guard kept for after the sign-in (taken once).
  returnTo(): string | null;
}

export const SIGN_IN_TEXTS = {
  notAnEmail: "That doesn't look like an email address. Check it and try again.",
  noCode: "Enter the code from your email.",
  failed: "Something went wrong on our end. Please try again.",
};

// A simple shape check: the server has the last word on what it can mail.
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// Where to go once signed in: a path of this page's own origin, never the
// sign-in page itself; anything else is the root.
export function safeReturnPath(to: string | null, origin = location.origin): string {
  if (typeof to !== "string" || !to.startsWith("/") || to.startsWith("//") || to.startsWith("/\\")) return "/";
  let u: URL;
  try {
    u = new URL(to, origin);
  } catch {
    return "/";
  }
  if (u.origin !== origin || u.pathname.replace(/\/+$/, "") === "/sign-in") return "/";
  return u.pathname + u.search + u.hash;
}

let nextId = 1;

function brand(): HTMLElement {
  const product = h("div", { class: "product ivlo-sign-in-mark" });
  product.innerHTML = markSvg(40);
  product.append(h("span", { class: "name" }, PRODUCT_NAME));
  return product;
}

export function mountSignIn(view: HTMLElement, { accounts, router, returnTo }: SignInDeps): () => void {
  const user = accounts.state().user;
  const card = h("div", { class: "ivlo-sign-in-card" }, brand());
  const section = h("section", { class: "ivlo-page ivlo-sign-in" }, card);
  view.replaceChildren(section);
  if (user) {
    const out = h("button", { type: "button", class: "ivlo-sign-in-secondary", "data-sign-out": true }, "Sign out");
    out.addEventListener("click", () => accounts.signOut());
    card.append(
      h("h1", { class: "ivlo-sign-in-title" }, "You're signed in"),
      h("p", { class: "ivlo-sign-in-lead" }, `Signed in as ${user.email ?? user.id}.`),
      h("div", { class: "ivlo-sign-in-actions" },
        h("a", { href: "/", class: "ivlo-sign-in-submit" }, "Go to your workspace"), out),
    );
    return () => section.remove();
  }
  return mountForm(card, section, { accounts, router, returnTo });
}

function mountForm(card: HTMLElement, section: HTMLElement, { accounts, router, returnTo }: SignInDeps): () => void {
  const id = nextId++;
  const lead = h("p", { class: "ivlo-sign-in-lead" }, "Sign in to your workspace to continue.");

  const emailInput = h("input", { id: `ivlo-sign-in-email-${id}`, class: "ivlo-sign-in-input", type: "email", name: "email",
    autocomplete: "email", spellcheck: "false", autocapitalize: "off", placeholder: "you@example.com",
    "aria-describedby": `ivlo-sign-in-error-${id}` });
  const sendButton = h("button", { type: "submit", class: "ivlo-sign-in-submit" }, "Send code");
  const emailForm = h("form", { class: "ivlo-sign-in-form", "data-step": "email", novalidate: true },
    h("label", { for: emailInput.id, class: "ivlo-sign-in-label" }, "Email"), emailInput, sendButton);

  const codeInput = h("input", { id: `ivlo-sign-in-code-${id}`, class: "ivlo-sign-in-input ivlo-sign-in-code", type: "text",
    name: "code", inputmode: "numeric", autocomplete: "one-time-code", spellcheck: "false", placeholder: "123456",
    "aria-describedby": `ivlo-sign-in-error-${id}` });
  const verifyButton = h("button", { type: "submit", class: "ivlo-sign-in-submit" }, "Sign in");
  const resendButton = h("button", { type: "button", class: "ivlo-sign-in-link" }, "Send a new code");
  const backButton = h("button", { type: "button", class: "ivlo-sign-in-link" }, "Use another email");
  const codeForm = h("form", { class: "ivlo-sign-in-form", "data-step": "code", novalidate: true, hidden: true },
    h("label", { for: codeInput.id, class: "ivlo-sign-in-label" }, "Code"), codeInput, verifyButton,
    h("div", { class: "ivlo-sign-in-links" }, resendButton, backButton));

  const error = h("p", { id: `ivlo-sign-in-error-${id}`, class: "ivlo-sign-in-error", role: "alert" });
  const status = h("p", { class: "ivlo-sign-in-status", role: "status" });
  card.append(h("h1", { class: "ivlo-sign-in-title" }, `Sign in to ${PRODUCT_NAME}`), lead, emailForm, codeForm, error, status);

  let alive = true;
  let busy = false;
  let controller: AbortController | null = null;
  // The address the code went to, as it was sent.
  let sentTo = "";
  const buttons = [sendButton, verifyButton, resendButton, backButton];

  const showError = (text: string, field: HTMLInputElement) => {
    error.textContent = text;
    status.textContent = "";
    emailInput.removeAttribute("aria-invalid");
    codeInput.removeAttribute("aria-invalid");
    field.setAttribute("aria-invalid", "true");
    field.focus();
  };
  const clearMessages = () => {
    error.textContent = "";
    status.textContent = "";
    emailInput.removeAttribute("aria-invalid");
    codeInput.removeAttribute("aria-invalid");
  };
  const showStep = (step: "email" | "code") => {
    emailForm.hidden = step !== "email";
    codeForm.hidden = step !== "code";
    card.dataset.step = step;
    if (step === "code") {
      lead.replaceChildren("We sent a code to ", h("strong", {}, sentTo), ". It may take a minute to arrive.");
      codeInput.focus();
    } else {
      lead.textContent = "Sign in to your workspace to continue.";
      emailInput.focus();
    }
  };

  // Runs one request with every button off and the pressed one marked busy.
  const run = async <T>(pressed: HTMLButtonElement, field: HTMLInputElement, work: (signal: AbortSignal) => Promise<T>):
    Promise<T | undefined> => {
    busy = true;
    controller = new AbortController();
    const signal = controller.signal;
    card.setAttribute("aria-busy", "true");
    pressed.dataset.busy = "true";
    for (const b of buttons) b.disabled = true;
    emailInput.readOnly = codeInput.readOnly = true;
    try {
      return await work(signal);
    } catch (e) {
      if (alive && !signal.aborted) showError(e instanceof RealtimeAuthError ? e.message : SIGN_IN_TEXTS.failed, field);
      return undefined;
    } finally {
      if (alive) {
        busy = false;
        controller = null;
        card.removeAttribute("aria-busy");
        delete pressed.dataset.busy;
        for (const b of buttons) b.disabled = false;
        emailInput.readOnly = codeInput.readOnly = false;
        if (document.activeElement === null || document.activeElement === document.body) field.focus();
      }
    }
  };

  const send = async (pressed: HTMLButtonElement, again: boolean) => {
    if (busy) return;
    const email = again ? sentTo : emailInput.value.trim();
    if (!EMAIL.test(email)) {
      showError(SIGN_IN_TEXTS.notAnEmail, emailInput);
      return;
    }
    clearMessages();
    const sent = await run(pressed, again ? codeInput : emailInput, (signal) => sendMagicCode(email, { signal }).then(() => true));
    if (!alive || !sent) return;
    sentTo = email;
    if (again) {
      codeInput.value = "";
      status.textContent = `We sent a new code to ${email}.`;
      codeInput.focus();
    } else {
      showStep("code");
    }
  };

  const verify = async () => {
    if (busy) return;
    const code = codeInput.value.replace(/\s+/g, "");
    if (code === "") {
      showError(SIGN_IN_TEXTS.noCode, codeInput);
      return;
    }
    clearMessages();
    const signedIn: SignedInUser | undefined = await run(verifyButton, codeInput,
      (signal) => verifyMagicCode(sentTo, code, { signal }));
    if (!alive || !signedIn) return;
    // Taken before the sign-in: the page is drawn again as soon as the record changes.
    const to = safeReturnPath(returnTo());
    accounts.signIn({ id: signedIn.id, email: signedIn.email, refreshToken: signedIn.refreshToken });
    router.navigate(to, { replace: true });
  };

  emailForm.addEventListener("submit", (e) => {
    e.preventDefault();
    void send(sendButton, false);
  });
  codeForm.addEventListener("submit", (e) => {
    e.preventDefault();
    void verify();
  });
  resendButton.addEventListener("click", () => void send(resendButton, true));
  backButton.addEventListener("click", () => {
    if (busy) return;
    clearMessages();
    codeInput.value = "";
    showStep("email");
  });

  card.dataset.step = "email";
  queueMicrotask(() => {
    if (alive && !busy && emailForm.isConnected && !emailForm.hidden) emailInput.focus();
  });

  return () => {
    alive = false;
    controller?.abort();
    section.remove();
  };
}
