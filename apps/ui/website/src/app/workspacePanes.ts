// The panes of the workspace shell: what the current route shows beside the
// sidebar, with the desktop controls that belong to it (pop-out, copy link,
// download, the video embed, Markdown export, the unread badge).
import { youtubeEmbedUrl, shareLink } from "../desktop/branches";
import { canPopOut, openDocumentWindow } from "../desktop/popout";
import { attachTooltip, popOutButton } from "../desktop/popoutControls";
import { downloadFile, FILE_SAVE_FAILED_EVENT, ICON_BADGE_CHANGED_EVENT, ICON_BADGE_KEY, setIconBadgePreference } from "../desktop/sync";
import { productDocumentApi } from "../document/api";
import { h, type Child } from "../lib/dom";
import { isDesktopShell } from "../shell";
import type { Match } from "./router";
import type { CommunityWatcher } from "./communityWatcher";
import type { Toasts } from "./toasts";
import { icon, type IconName } from "./workspaceIcons";
import { fetchProductFile, fileNameFrom, type Product, type Sidebar, type Workspace } from "./workspaceApi";

export interface PaneContext {
  workspace: Workspace;
  // Null while the sidebar loads.
  sidebar: Sidebar | null;
  token: string;
  toasts: Toasts;
  // The main window's watcher; null in pop-outs.
  watcher: CommunityWatcher | null;
}

export interface Pane {
  el: HTMLElement;
  cleanup(): void;
}

const enc = encodeURIComponent;
export const productRoute = (slug: string, p: Pick<Product, "kind" | "id">) => `/w/${enc(slug)}/${p.kind}/${enc(p.id)}`;
export const communityRoute = (id: string) => `/community/${enc(id)}`;
export const documentRoute = (slug: string, id: string) => `/w/${enc(slug)}/notes/${enc(id)}`;

const KIND_LABELS: Record<string, string> = {
  course: "Course", download: "Download", community: "Community", newsletter: "Newsletter", ask: "Ask", ai: "Custom AI",
};

const capitalised = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

function header(eyebrow: string, glyph: IconName, title: string, ...actions: Child[]): HTMLElement {
  return h("header", { class: "ivlo-pane-header" },
    h("div", { class: "ivlo-pane-heading" },
      h("p", { class: "ivlo-pane-eyebrow" }, icon(glyph, 14), eyebrow),
      h("h1", { class: "ivlo-pane-title" }, title)),
    h("div", { class: "ivlo-pane-actions" }, ...actions));
}

function pane(...children: Child[]): HTMLElement {
  return h("article", { class: "ivlo-pane" }, ...children);
}

const note = (text: string) => h("p", { class: "ivlo-pane-note" }, text);

function actionButton(label: string, glyph: IconName, run: (b: HTMLButtonElement) => void, name?: string): HTMLButtonElement {
  const b = h("button", { type: "button", class: "ivlo-pane-button", ...(name ? { "aria-label": name } : {}) }, icon(glyph), label);
  b.addEventListener("click", () => run(b));
  return b;
}

// Writes `text` to the clipboard; the command route for engines that refuse
// the asynchronous clipboard outside a secure context.
async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // fall back below
  }
  const area = h("textarea", { class: "ivlo-pane-copy-buffer", "aria-hidden": "true", readonly: true });
  area.value = text;
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand?.("copy") ?? false;
  area.remove();
  if (!ok) throw new Error("copy refused");
}

function copyLinkButton(route: string, toasts: Toasts): HTMLButtonElement {
  return actionButton("Copy link", "link", () => {
    copyText(shareLink(route)).then(
      () => toasts.show({ text: "Link copied" }),
      () => toasts.show({ text: "Couldn't copy the link.", kind: "error" }));
  });
}

// A download product's file, saved through the page's download function (the
// host's save dialog and its notices); a failed request gets the same
// failure notice as a failed save.
async function downloadProduct(ctx: PaneContext, product: Product, button: HTMLButtonElement): Promise<void> {
  // Names from the server go through the same cleaning as titles.
  const fallbackName = fileNameFrom(product.fileName ?? product.title, "");
  button.disabled = true;
  try {
    const { blob, fileName } = await fetchProductFile(ctx.token, ctx.workspace.id, product.id);
    await downloadFile(product.fileName || !fileName ? fallbackName : fileNameFrom(fileName, ""), blob);
  } catch (e) {
    const reason = e instanceof Error ? e.message : String(e ?? "");
    window.dispatchEvent(new CustomEvent(FILE_SAVE_FAILED_EVENT, { detail: { fileName: fallbackName, reason } }));
  } finally {
    button.disabled = false;
  }
}

// A document's text as the product API holds it, saved as Markdown.
export async function exportDocument(ctx: Pick<PaneContext, "token" | "workspace">, id: string, title: string): Promise<void> {
  const fileName = fileNameFrom(title, ".md");
  try {
    const { content } = await productDocumentApi(ctx.token).read(id, ctx.workspace.id);
    await downloadFile(fileName, new Blob([content], { type: "text/markdown;charset=utf-8" }));
  } catch (e) {
    const reason = e instanceof Error ? e.message : String(e ?? "");
    window.dispatchEvent(new CustomEvent(FILE_SAVE_FAILED_EVENT, { detail: { fileName, reason } }));
  }
}

export function exportButton(ctx: Pick<PaneContext, "token" | "workspace">, id: string, title: string, compact: boolean) {
  const label = "Export as Markdown";
  const run = (b: HTMLButtonElement) => {
    b.disabled = true;
    void exportDocument(ctx, id, title).finally(() => {
      b.disabled = false;
    });
  };
  if (!compact) return actionButton(label, "download", run);
  const b = h("button", { type: "button", class: "ivlo-sidebar-icon-action", "aria-label": label }, icon("download", 14));
  b.addEventListener("click", (e) => {
    e.preventDefault();
    e.stopPropagation();
    run(b);
  });
  attachTooltip(b, label);
  return b;
}

function productPane(ctx: PaneContext, product: Product, route: string): Pane {
  const actions: Child[] = [popOutButton(product.title, route), copyLinkButton(route, ctx.toasts)];
  const body: Child[] = [];
  if (product.videoId) {
    body.push(h("div", { class: "ivlo-pane-video" },
      h("iframe", {
        src: youtubeEmbedUrl(product.videoId, { playsinline: 1, rel: 0, modestbranding: 1 }),
        title: product.title,
        allow: "autoplay; encrypted-media; picture-in-picture; fullscreen",
        referrerpolicy: "strict-origin-when-cross-origin",
        loading: "lazy",
      })));
  }
  if (product.kind === "download") {
    const name = product.fileName ?? "The product's file";
    const button = actionButton("Download", "download", (b) => void downloadProduct(ctx, product, b));
    button.classList.add("is-primary");
    body.push(h("div", { class: "ivlo-pane-file" },
      h("span", { class: "ivlo-pane-file-icon" }, icon("document", 20)),
      h("div", { class: "ivlo-pane-file-text" }, h("strong", {}, name), h("span", {}, "Included with this product")),
      button));
  }
  if (!product.videoId && product.kind !== "download") {
    body.push(note(`${KIND_LABELS[product.kind]} pages are not part of this desktop client.`));
  }
  return { el: pane(header(KIND_LABELS[product.kind], "product", product.title, ...actions), ...body), cleanup: () => {} };
}

function badgePreferenceOn(): boolean {
  try {
    return localStorage.getItem(ICON_BADGE_KEY) !== "off";
  } catch {
    return true;
  }
}

// The community view: it holds the title badge while shown, and carries the
// app-icon badge preference.
function communityPane(ctx: PaneContext, name: string, route: string | null, list: Child): Pane {
  const release = ctx.watcher?.badge.holdTitleBadge() ?? (() => {});
  const toggle = h("input", { type: "checkbox", class: "ivlo-pane-switch", role: "switch" });
  toggle.checked = badgePreferenceOn();
  toggle.addEventListener("change", () => setIconBadgePreference(toggle.checked));
  const sync = () => {
    toggle.checked = badgePreferenceOn();
  };
  window.addEventListener(ICON_BADGE_CHANGED_EVENT, sync);
  window.addEventListener("storage", sync);
  const unread = h("p", { class: "ivlo-pane-unread" });
  const stopUnread = ctx.watcher?.subscribe((n) => {
    unread.textContent = n === 0 ? "You're all caught up." : `${n} unread ${n === 1 ? "message" : "messages"} in this workspace`;
    unread.classList.toggle("has-unread", n > 0);
  }) ?? (() => {});
  const actions: Child[] = route ? [popOutButton(name, route), copyLinkButton(route, ctx.toasts)] : [];
  const el = pane(header("Community", "community", name, ...actions),
    ctx.watcher ? unread : null,
    list,
    h("label", { class: "ivlo-pane-setting" }, toggle,
      h("span", {}, "Show unread count on the app icon")));
  return {
    el,
    cleanup: () => {
      release();
      stopUnread();
      window.removeEventListener(ICON_BADGE_CHANGED_EVENT, sync);
      window.removeEventListener("storage", sync);
    },
  };
}

function documentPane(ctx: PaneContext, id: string, title: string): Pane {
  const preview = h("pre", { class: "ivlo-pane-document", "aria-busy": "true" });
  let live = true;
  productDocumentApi(ctx.token).read(id, ctx.workspace.id).then((d) => {
    if (!live) return;
    preview.textContent = d.content;
    preview.removeAttribute("aria-busy");
  }, (e) => {
    if (!live) return;
    preview.textContent = e instanceof Error ? e.message : "Couldn't load the document.";
    preview.removeAttribute("aria-busy");
  });
  const open = isDesktopShell()
    ? actionButton("Open in floating window", "window", () => void openDocumentWindow(id, title)) : null;
  return {
    el: pane(header("Document", "document", title, open, exportButton(ctx, id, title, false)), preview),
    cleanup: () => {
      live = false;
    },
  };
}

function placeholder(eyebrow: string, glyph: IconName, title: string, text: string): Pane {
  return { el: pane(header(eyebrow, glyph, title), note(text)), cleanup: () => {} };
}

// The pane of a route of the workspace (one the shell shows) at `url`.
export function paneFor(m: Match, url: URL, ctx: PaneContext): Pane {
  const s = ctx.sidebar;
  const slug = ctx.workspace.slug;
  // The host opens a table's window on the all-items view of that one item.
  const item = m.name === "pane" && m.segment === "all-items" ? url.searchParams.get("item") : null;
  if (item) m = { name: "table", slug, itemId: item };
  switch (m.name) {
    case "board": {
      const title = s?.boards.find((b) => b.id === m.spaceId)?.title ?? "Board";
      return placeholder("Board", "board", title, "A board's cards are not part of this desktop client.");
    }
    case "table": {
      const title = s?.tables.find((t) => t.id === m.itemId)?.title ?? "Table";
      return placeholder("Table", "table", title, "A table's rows are not part of this desktop client.");
    }
    case "note": {
      const title = s?.documents.find((d) => d.id === m.itemId)?.title ?? "Document";
      return documentPane(ctx, m.itemId, title);
    }
    case "product-view": {
      const product = s?.products.find((p) => p.id === m.id && p.kind === m.view);
      if (product) return productPane(ctx, product, productRoute(slug, product));
      return placeholder(KIND_LABELS[m.view] ?? "Product", "product", KIND_LABELS[m.view] ?? "Product",
        s ? "We couldn't find that product." : "Loading…");
    }
    case "community": {
      const c = s?.communities.find((x) => x.id === m.communityId);
      const route = communityRoute(m.communityId);
      return communityPane(ctx, c?.name ?? "Community", canPopOut(route) ? route : null, null);
    }
    case "community-home": {
      const list = h("ul", { class: "ivlo-pane-list" }, ...(s?.communities ?? []).map((c) =>
        h("li", {}, h("a", { href: communityRoute(c.id), class: "ivlo-pane-list-link" }, icon("community"), c.name))));
      return communityPane(ctx, "Communities", null, list);
    }
    case "pane": {
      const title = capitalised(m.pane);
      return placeholder("Workspace", "pane", title, `${title} is not part of this desktop client.`);
    }
    default:
      return placeholder("Workspace", "pane", ctx.workspace.name,
        "Choose a board, table or product in the sidebar. Chats and documents open in floating windows.");
  }
}
