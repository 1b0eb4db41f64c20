// The Substack cards of the scheduling settings and the analytics view. Which
// card shows is the desktop branches' decision; the cards only carry it out.
import {
  EXTENSION_MISSING_MESSAGE,
  hasExtensionMessaging,
  road,
  substackConnectionCard,
  substackSignIn,
  substackStatsCard,
  windowsMessage,
} from "../desktop/branches";
import {
  substackConnect,
  substackHide,
  substackReadProfile,
  substackReadPublication,
  substackStatsRetry,
  substackStatus,
} from "../shell";
import { h } from "../lib/dom";

function ignore(): void {}

function button(label: string, run: () => void): HTMLButtonElement {
  const b = h("button", { type: "button", class: "ivlo-choice" }, label);
  b.addEventListener("click", run);
  return b;
}

interface Profile {
  ok?: boolean;
  name?: unknown;
  handle?: unknown;
}

// The host's own Substack session (macOS host only): its status, the signed-in
// profile, and the service window to sign in with.
function hostSessionCard(card: HTMLElement): void {
  const who = h("p", { class: "ivlo-footnote" });
  const refresh = () =>
    substackStatus().then((s) => {
      const connected = (s as { connected?: unknown } | null)?.connected === true;
      card.dataset.connected = String(connected);
      if (!connected) {
        who.textContent = "";
        return;
      }
      return Promise.all([substackReadProfile(), substackReadPublication()]).then(([profile]) => {
        const p = profile as Profile | null;
        const name = typeof p?.name === "string" && p.name ? p.name : typeof p?.handle === "string" ? p.handle : "";
        who.textContent = p?.ok ? name : "";
      });
    }).catch(ignore);
  card.append(who,
    button("Connect", () => void substackConnect().then(refresh, ignore)),
    button("Done", () => void substackHide().then(refresh, ignore)));
  void refresh();
}

function extensionCard(card: HTMLElement): void {
  if (hasExtensionMessaging()) card.append(button("Sign in to Substack", substackSignIn));
  else card.append(h("p", { class: "ivlo-footnote" }, road() === "windows" ? windowsMessage() : EXTENSION_MISSING_MESSAGE));
}

export function mountSubstackConnectionCard(container: HTMLElement): HTMLElement {
  const variant = substackConnectionCard();
  const card = h("section", { class: "ivlo-card", "data-card": "substack-connection", "data-variant": variant },
    h("h3", {}, "Substack"));
  if (variant === "host-session") hostSessionCard(card);
  else extensionCard(card);
  container.append(card);
  return card;
}

// Null where the card is not shown.
export function mountSubstackStatsCard(container: HTMLElement): HTMLElement | null {
  const variant = substackStatsCard();
  if (variant === null) return null;
  const card = h("section", { class: "ivlo-card", "data-card": "substack-stats", "data-variant": variant },
    h("h3", {}, "Substack stats"));
  if (variant === "host") {
    card.append(button("Connect", () => void substackConnect().catch(ignore)),
      button("Refresh", () => void substackStatsRetry().catch(ignore)));
  }
  container.append(card);
  return card;
}
