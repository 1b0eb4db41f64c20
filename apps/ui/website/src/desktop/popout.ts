// Pop-out windows, page side: which routes can pop out, asking the host for a
// window, the ready signal, and the guard that keeps a pop-out on what it shows.
import { currentWindowLabel, focusMainWindow, invoke, isDesktopShell } from "../shell";

function ignore(): void {}

export type PopoutKind = "board" | "table" | "product" | "";

let cachedKind: PopoutKind | null = null;

export function popoutKindOf(label: string): PopoutKind {
  if (label.startsWith("board-")) return "board";
  if (label.startsWith("table-")) return "table";
  if (label.startsWith("product-")) return "product";
  return "";
}

// Learned once per page.
export function popoutKind(): PopoutKind {
  if (cachedKind === null) cachedKind = popoutKindOf(currentWindowLabel());
  return cachedKind;
}

const PRODUCT_KINDS = new Set(["ai", "course", "download", "community", "newsletter", "ask"]);

function segments(route: string): string[] {
  const path = route.split(/[?#]/, 1)[0].replace(/^\/+/, "");
  return path === "" ? [] : path.split("/");
}

export function canPopOut(route: string): boolean {
  const s = segments(route);
  if (s.length === 2 && s[0] === "community") return s[1] !== "" && s[1] !== "join";
  return s.length === 4 && s[0] === "w" && s[1] !== "" && PRODUCT_KINDS.has(s[2]) && s[3] !== "";
}

export function productId(route: string): string | null {
  return canPopOut(route) && segments(route)[0] === "w" ? segments(route)[3] : null;
}

export function boardRoute(route: string): { slug: string; id: string } | null {
  const s = segments(route);
  if (s.length === 4 && s[0] === "w" && s[1] !== "" && s[2] === "spaces" && s[3] !== "") return { slug: s[1], id: s[3] };
  return null;
}

export function tableRoute(route: string): { slug: string; id: string } | null {
  const s = segments(route);
  if (s.length === 4 && s[0] === "w" && s[1] !== "" && s[2] === "tables" && s[3] !== "") return { slug: s[1], id: s[3] };
  return null;
}

// "#rrggbb" for an opaque rgb()/rgba() colour, else null.
export function backgroundHex(color: string): string | null {
  const m = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(color.trim());
  if (!m) return null;
  if (m[4] !== undefined && Number(m[4]) < 1) return null;
  return "#" + [m[1], m[2], m[3]].map((c) => Math.min(255, Number(c)).toString(16).padStart(2, "0")).join("");
}

const isClear = (color: string) => {
  const c = color.replace(/\s+/g, "").toLowerCase();
  return c === "" || c === "transparent" || /^rgba\(\d+,\d+,\d+,0(\.0*)?\)$/.test(c);
};

// The colour the page shows: the root element carries the theme's background,
// the body only where a page paints its own; a clear layer lets the next show.
export function pageBackground(doc: Document = document): string | null {
  try {
    const view = doc.defaultView ?? window;
    for (const el of [doc.documentElement, doc.body]) {
      if (!el) continue;
      const color = view.getComputedStyle(el).backgroundColor;
      if (!isClear(color)) return backgroundHex(color);
    }
    return null;
  } catch {
    return null;
  }
}

function send(cmd: string, args: Record<string, unknown>, warning: string): void {
  invoke(cmd, args).catch(() => console.warn(warning));
}

export function openBoardWindow(slug: string | null, boardId: string | null, title?: string | null): boolean {
  if (!isDesktopShell() || !slug || !boardId) return false;
  send("open_product_window", {
    path: `/w/${encodeURIComponent(slug)}/spaces/${encodeURIComponent(boardId)}`,
    title: title ?? null, kind: null, background: pageBackground(),
  }, "[ivlo:board-window] Failed to open.");
  return true;
}

export function openTableWindow(slug: string | null, tableId: string | null, title?: string | null): boolean {
  if (!isDesktopShell() || !slug || !tableId) return false;
  send("open_product_window", {
    path: `/w/${encodeURIComponent(slug)}/tables/${encodeURIComponent(tableId)}`,
    title: title ?? null, kind: null, background: pageBackground(),
  }, "[ivlo:table-window] Failed to open.");
  return true;
}

export function openProductWindow(route: string, title?: string | null, kind?: string | null): boolean {
  if (!isDesktopShell() || !canPopOut(route)) return false;
  send("open_product_window", { path: route, title: title ?? null, kind: kind ?? null, background: pageBackground() },
    "[ivlo:product-window] Failed to open.");
  return true;
}

export function openItemWindow(kind: "chat" | "document", id: string, title?: string | null): boolean {
  if (!isDesktopShell()) return false;
  send("open_item_window", { kind, id, title: title ?? null }, "[ivlo:item-window] Failed to open.");
  return true;
}

export const openChatWindow = (chatId: string, title?: string | null) => openItemWindow("chat", chatId, title);
export const openDocumentWindow = (documentId: string, title?: string | null) =>
  openItemWindow("document", documentId, title);

export function openNewChatWindow(): boolean {
  let id = "";
  while (id.length < 8) id += Math.floor(Math.random() * 36).toString(36);
  return openItemWindow("chat", `new-${id}`, "New chat");
}

let readySent = false;

// Once per page life, when the view that fills a product pop-out is ready.
export function signalPopoutReady(): void {
  if (readySent || !isDesktopShell() || popoutKind() === "") return;
  readySent = true;
  invoke("popout_window_ready").catch(ignore);
}

export function isNewTabIntent(e: MouseEvent): boolean {
  return e.metaKey || e.ctrlKey || e.button === 1;
}

function openTab(route: string): Window | null {
  return window.open(route, "_blank", "noopener");
}

export function openProductOrTab(route: string, title?: string | null): void {
  if (!openProductWindow(route, title)) openTab(route);
}

export function openProductOrNavigate(route: string, navigate: (route: string) => void): void {
  if (isDesktopShell()) navigate(route);
  else openTab(route);
}

export interface ProductTarget {
  go(route: string): void;
  close(): void;
}

export function prepareProductTarget(title?: string | null): ProductTarget | null {
  if (isDesktopShell()) {
    return {
      go: (route) => {
        if (!openProductWindow(route, title)) focusMainWindow(route).catch(ignore);
      },
      close: ignore,
    };
  }
  const tab = window.open("", "_blank");
  if (!tab) return null;
  try {
    tab.opener = null;
  } catch {
    // some engines keep the opener read-only
  }
  return { go: (route) => tab.location.assign(route), close: () => tab.close() };
}

// ---------------- navigation guard ----------------

export type Rule = (current: string, next: string) => boolean;

const routeOnly = (r: string) => r.split(/[?#]/, 1)[0];

// Opens `next` elsewhere: a product pop-out, or the main window when it
// cannot pop out.
function elsewhere(next: string): void {
  if (!openProductWindow(next)) focusMainWindow(next).catch(ignore);
}

export const productRule: Rule = (current, next) => {
  const cur = routeOnly(current), nxt = routeOnly(next);
  if (!canPopOut(nxt)) {
    focusMainWindow(next).catch(ignore);
    return false;
  }
  const a = productId(cur), b = productId(nxt);
  if (a && b && a !== b) {
    openProductWindow(next);
    return false;
  }
  return true;
};

function otherBoardOrElsewhere(next: string): false {
  const board = boardRoute(next);
  if (board) openBoardWindow(decodeURIComponent(board.slug), decodeURIComponent(board.id));
  else elsewhere(next);
  return false;
}

export const boardRule: Rule = (current, next) => {
  const a = boardRoute(current), b = boardRoute(next);
  if (a && b && a.id === b.id) return true;
  return otherBoardOrElsewhere(next);
};

export const tableRule: Rule = (current, next) => {
  const item = (r: string) => new URLSearchParams(r.includes("?") ? r.slice(r.indexOf("?") + 1).split("#")[0] : "").get("item");
  const a = item(current);
  if (a !== null && a === item(next)) return true;
  return otherBoardOrElsewhere(next);
};

export function ruleFor(kind: PopoutKind): Rule | null {
  if (kind === "board") return boardRule;
  if (kind === "table") return tableRule;
  if (kind === "product") return productRule;
  return null;
}

// The page's route: path and query over http(s) and the local asset scheme's
// history routing, else the part after "#".
export function routeOf(url: URL, hashRouting: boolean): string {
  if (hashRouting) return url.hash.replace(/^#/, "") || "/";
  return url.pathname + url.search;
}

// Wraps history so that a pop-out never leaves its product, board or table.
export function installNavigationGuard(win: Window = window, kind = popoutKind(), hashRouting = false): () => void {
  const rule = ruleFor(kind);
  if (!rule) return ignore;
  const history = win.history;
  const push = history.pushState.bind(history);
  const replace = history.replaceState.bind(history);
  let lastAllowed = new URL(win.location.href);
  const wrap = (op: typeof push) => (data: unknown, unused: string, url?: string | URL | null) => {
    if (url !== undefined && url !== null) {
      const next = new URL(String(url), win.location.href);
      if (next.origin === win.location.origin) {
        const cur = routeOf(new URL(win.location.href), hashRouting);
        const nxt = routeOf(next, hashRouting);
        if (cur !== nxt && !rule(cur, nxt)) return;
      }
      op(data, unused, url);
      lastAllowed = new URL(win.location.href);
      return;
    }
    op(data, unused, url);
  };
  history.pushState = wrap(push);
  history.replaceState = wrap(replace);
  const onHash = (e: HashChangeEvent) => {
    if (!hashRouting) return;
    const now = new URL(win.location.href);
    const before = routeOf(lastAllowed, true);
    const after = routeOf(now, true);
    if (before === after || rule(before, after)) {
      lastAllowed = now;
      return;
    }
    e.stopImmediatePropagation();
    replace(history.state, "", lastAllowed.href);
  };
  win.addEventListener("hashchange", onHash, true);
  return () => {
    history.pushState = push;
    history.replaceState = replace;
    win.removeEventListener("hashchange", onHash, true);
  };
}
