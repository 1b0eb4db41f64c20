// The page's pop-out controls: the pop-out button of a product or community,
// and the sidebar rows of boards, tables and products. Inside the host they
// open windows through the pop-out commands; in a browser, new tabs.
import { h } from "../lib/dom";
import { readLastWorkspace } from "../lib/lastWorkspace";
import { isDesktopShell } from "../shell";
import { openInNewWindowLabel } from "./branches";
import {
  canPopOut,
  isNewTabIntent,
  openBoardWindow,
  openProductOrNavigate,
  openProductOrTab,
  openTableWindow,
} from "./popout";

export const TOOLTIP_DELAY_MS = 150;

const SVG = "http://www.w3.org/2000/svg";

function pictureInPictureIcon(): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  for (const [k, v] of Object.entries({
    width: "16", height: "16", viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": "2",
    "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true", focusable: "false",
  })) svg.setAttribute(k, v);
  for (const d of ["M11 19h-6a2 2 0 0 1 -2 -2v-10a2 2 0 0 1 2 -2h14a2 2 0 0 1 2 2v4",
    "M14 14m0 1a1 1 0 0 1 1 -1h5a1 1 0 0 1 1 1v3a1 1 0 0 1 -1 1h-5a1 1 0 0 1 -1 -1z"]) {
    const path = document.createElementNS(SVG, "path");
    path.setAttribute("d", d);
    svg.appendChild(path);
  }
  return svg;
}

// Shows `text` under `el` once the pointer or the focus has stayed on it for
// 150 ms; leaving, blurring or pressing it takes the tooltip away.
export function attachTooltip(el: HTMLElement, text: string): void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let tip: HTMLElement | null = null;
  const show = () => {
    timer = undefined;
    if (!el.isConnected) return;
    tip = h("div", { class: "ivlo-tooltip", role: "tooltip" }, text);
    const r = el.getBoundingClientRect();
    tip.style.left = `${r.left + r.width / 2}px`;
    tip.style.top = `${r.bottom + 6}px`;
    el.ownerDocument.body.appendChild(tip);
  };
  const arm = () => {
    if (timer === undefined && !tip) timer = setTimeout(show, TOOLTIP_DELAY_MS);
  };
  const hide = () => {
    clearTimeout(timer);
    timer = undefined;
    tip?.remove();
    tip = null;
  };
  el.addEventListener("mouseenter", arm);
  el.addEventListener("focus", arm);
  for (const type of ["mouseleave", "blur", "click"]) el.addEventListener(type, hide);
}

// The pop-out button of the thing at `route`, called `name`. Inside the host
// it is absent for a route that cannot pop out.
export function popOutButton(name: string, route: string): HTMLElement | null {
  if (!isDesktopShell()) {
    const label = `Open ${name} in a new tab`;
    const link = h("a", { class: "ivlo-popout-button", href: route, target: "_blank", rel: "noopener", "aria-label": label },
      "Open in new tab");
    attachTooltip(link, label);
    return link;
  }
  if (!canPopOut(route)) return null;
  const label = `Open ${name} in a floating window`;
  const button = h("button", { type: "button", class: "ivlo-popout-button", "aria-label": label }, pictureInPictureIcon(),
    "Pop out");
  button.addEventListener("click", (e) => {
    e.preventDefault();
    openProductOrTab(route, name);
  });
  attachTooltip(button, label);
  return button;
}

// What a sidebar row needs of the page.
export interface RowContext {
  // The page's route (path and query).
  route(): string;
  accountId(): string | null;
  navigate(route: string): void;
}

// The workspace of the current route ("/w/" + slug), else the last one visited.
export function rowWorkspaceSlug(route: string, accountId: string | null): string | null {
  const s = route.split(/[?#]/, 1)[0].replace(/^\/+/, "").split("/");
  if (s[0] === "w" && s[1]) {
    try {
      return decodeURIComponent(s[1]);
    } catch {
      return s[1];
    }
  }
  return readLastWorkspace(accountId)?.slug ?? null;
}

export type ItemKind = "board" | "table";

export interface SidebarItem {
  id: string;
  title: string;
}

const itemRoute = (kind: ItemKind, slug: string, id: string) =>
  `/w/${encodeURIComponent(slug)}/${kind === "board" ? "spaces" : "tables"}/${encodeURIComponent(id)}`;

// A board or table row: its link, and the action that opens it in a window of
// its own inside the host (a new tab in a browser).
export function sidebarItemRow(kind: ItemKind, item: SidebarItem, ctx: RowContext): HTMLElement {
  const slug = rowWorkspaceSlug(ctx.route(), ctx.accountId());
  const link = h("a", { class: "ivlo-sidebar-link", href: slug ? itemRoute(kind, slug, item.id) : undefined }, item.title);
  const action = h("button", { type: "button", class: "ivlo-row-action", "data-action": "open-in-new-window" },
    openInNewWindowLabel());
  action.addEventListener("click", (e) => {
    e.preventDefault();
    e.stopPropagation();
    // Read at the click: the route may have changed since the row was drawn.
    const at = rowWorkspaceSlug(ctx.route(), ctx.accountId());
    const open = kind === "board" ? openBoardWindow : openTableWindow;
    if (open(at, item.id, item.title)) return;
    if (!isDesktopShell() && at) window.open(itemRoute(kind, at, item.id), "_blank", "noopener");
  });
  return h("li", { class: "ivlo-sidebar-row", "data-kind": kind }, link, action);
}

// A product row: inside the host a new-tab intent pops the product out and
// any other click shows it in place; in a browser it opens in a new tab.
export function productRow(route: string, title: string, ctx: Pick<RowContext, "navigate">): HTMLElement {
  const link = h("a", { class: "ivlo-sidebar-link", href: route }, title);
  const open = (e: MouseEvent) => {
    e.preventDefault();
    if (isDesktopShell() && isNewTabIntent(e)) openProductOrTab(route, title);
    else openProductOrNavigate(route, ctx.navigate);
  };
  link.addEventListener("click", (e) => {
    if (e.button === 0) open(e);
  });
  link.addEventListener("auxclick", (e) => {
    if (e.button === 1) open(e);
  });
  return h("li", { class: "ivlo-sidebar-row", "data-kind": "product" }, link);
}
