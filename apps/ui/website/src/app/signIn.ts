// The sign-in page of the main window.
import { h } from "../lib/dom";
import { markSvg } from "../mark";
import { PRODUCT_NAME } from "../product";
import type { AccountStore } from "../lib/session";
import type { Router } from "./router";

export interface SignInDeps {
  accounts: AccountStore;
  router: Router;
  // The address the sign-in guard kept for after the sign-in (taken once).
  returnTo(): string | null;
}

export function mountSignIn(view: HTMLElement, { accounts }: SignInDeps): () => void {
  const product = h("div", { class: "product" });
  product.innerHTML = markSvg(40);
  product.append(h("span", { class: "name" }, PRODUCT_NAME));
  const email = accounts.state().user?.email ?? null;
  const section = h("section", { class: "ivlo-page ivlo-sign-in" }, product);
  if (email) {
    const out = h("button", { type: "button", "data-sign-out": true }, "Sign out");
    out.addEventListener("click", () => accounts.signOut());
    section.append(h("p", {}, `Signed in as ${email}.`), out);
  } else {
    section.append(h("p", {}, "Sign in to your workspace to continue."));
  }
  view.replaceChildren(section);
  return () => section.remove();
}
