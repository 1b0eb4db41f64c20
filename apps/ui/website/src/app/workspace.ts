// The workspace shell after sign-in: the workspace (the route's slug picks it,
// else the last one visited, else the first), its sidebar with the pop-out
// controls, and the pane of the current route. Board and table pop-outs show
// their item alone and record nothing about the workspace.
import { openChatWindow, openDocumentWindow, openNewChatWindow, type PopoutKind } from "../desktop/popout";
import { attachTooltip, productRow, sidebarItemRow, type RowContext } from "../desktop/popoutControls";
import { cleanChatTitle } from "../chat/rules";
import { h, type Child } from "../lib/dom";
import { readLastWorkspace } from "../lib/lastWorkspace";
import { lastWorkspaceCache } from "../lib/lastWorkspaceCache";
import type { AccountStore } from "../lib/session";
import { requestSettings } from "../lib/settingsEvents";
import { markSvg } from "../mark";
import type { CommunityWatcher } from "./communityWatcher";
import type { Match, Router } from "./router";
import type { Toasts } from "./toasts";
import { icon, type IconName } from "./workspaceIcons";
import { communityRoute, documentRoute, exportButton, paneFor, productRoute, type Pane } from "./workspacePanes";
import { fetchSidebar, fetchWorkspaces, type Sidebar, type Workspace } from "./workspaceApi";

export interface ShellDeps {
  accounts: AccountStore;
  router: Router;
  toasts: Toasts;
  kind: PopoutKind;
  // The main window's community watcher; null in pop-outs.
  watcher: CommunityWatcher | null;
}

export interface WorkspaceShell {
  // Shows the route `m` (a workspace route) at `url`.
  show(m: Match, url: URL): void;
  unmount(): void;
}

type Load<T> = { state: "loading" } | { state: "ready"; value: T } | { state: "error"; message: string };

const SHELL_ROUTES = new Set(["home", "pane-shortcut", "workspace", "pane", "board", "table", "note", "product-view",
  "community", "community-home"]);
export const isShellRoute = (m: Match) => SHELL_ROUTES.has(m.name);

const message = (e: unknown) => (e instanceof Error && e.message ? e.message : "Couldn't reach Ivlo.");

export function mountWorkspaceShell(view: HTMLElement, deps: ShellDeps): WorkspaceShell {
  const { accounts, router, toasts, kind, watcher } = deps;
  const itemAlone = kind === "board" || kind === "table";
  const root = h("div", { class: "ivlo-workspace" });
  const sidebarEl = itemAlone ? null : h("aside", { class: "ivlo-sidebar", "aria-label": "Workspace" });
  const main = h("section", { class: "ivlo-workspace-main" });
  if (sidebarEl) root.append(sidebarEl);
  root.append(main);
  view.replaceChildren(root);

  let token: string | null = null;
  let workspaces: Load<Workspace[]> = { state: "loading" };
  const sidebars = new Map<string, Load<Sidebar>>();
  let current: { m: Match; url: URL } | null = null;
  let shown: Workspace | null = null;
  let drawnSidebar: { workspace: Workspace; load: Load<Sidebar> } | null = null;
  let pane: Pane | null = null;
  let generation = 0;
  let alive = true;

  const accountId = () => accounts.state().user?.id ?? null;

  const loadWorkspaces = () => {
    const mine = ++generation;
    const t = token!;
    workspaces = { state: "loading" };
    sidebars.clear();
    fetchWorkspaces(t).then((list) => {
      if (!alive || mine !== generation) return;
      workspaces = { state: "ready", value: list };
      refresh();
    }, (e) => {
      if (!alive || mine !== generation) return;
      workspaces = { state: "error", message: message(e) };
      refresh();
    });
  };

  const loadSidebar = (w: Workspace) => {
    const mine = generation;
    sidebars.set(w.id, { state: "loading" });
    fetchSidebar(token!, w.id).then((value) => {
      if (!alive || mine !== generation) return;
      sidebars.set(w.id, { state: "ready", value });
      refresh();
    }, (e) => {
      if (!alive || mine !== generation) return;
      sidebars.set(w.id, { state: "error", message: message(e) });
      refresh();
    });
  };

  const retry = () => {
    if (workspaces.state !== "ready") loadWorkspaces();
    else if (shown) loadSidebar(shown);
    refresh();
  };

  // The workspace the route names, else the last visited, else the first.
  const choose = (list: Workspace[], slug: string | null): Workspace | null => {
    if (slug) return list.find((w) => w.slug === slug) ?? null;
    const last = readLastWorkspace(accountId())?.slug;
    return list.find((w) => w.slug === last) ?? list[0] ?? null;
  };

  const setPane = (next: Pane | null, fallback?: HTMLElement) => {
    pane?.cleanup();
    pane = next;
    main.replaceChildren(...(next ? [next.el] : fallback ? [fallback] : []));
  };

  const status = (title: string, body: string | null, action?: { label: string; run(): void }, busy = false) => {
    const button = action ? h("button", { type: "button", class: "ivlo-pane-button is-primary" }, action.label) : null;
    if (button && action) button.addEventListener("click", () => action.run());
    return h("div", { class: "ivlo-pane-status", role: busy ? "status" : "alert", "aria-busy": busy ? "true" : undefined },
      busy ? h("span", { class: "ivlo-pane-spinner", "aria-hidden": "true" }) : null,
      h("h1", { class: "ivlo-pane-status-title" }, title),
      body ? h("p", {}, body) : null,
      button);
  };

  const refresh = () => {
    if (!alive || !current) return;
    const { m, url } = current;
    root.dataset.route = m.name;
    main.dataset.pane = m.name === "pane" ? m.pane : m.name;
    if (workspaces.state !== "ready") {
      drawSidebar(null, null);
      if (workspaces.state === "loading") setPane(null, status("Loading your workspace…", null, undefined, true));
      else setPane(null, status("Couldn't load your workspace", workspaces.message, { label: "Try again", run: retry }));
      return;
    }
    const slug = "slug" in m ? m.slug : null;
    const w = choose(workspaces.value, slug);
    if (!w) {
      drawSidebar(null, null);
      const first = workspaces.value[0];
      setPane(null, slug && first
        ? status("We couldn't find that workspace.", null, { label: `Go to ${first.name}`, run: () => router.navigate(`/w/${encodeURIComponent(first.slug)}`) })
        : status("No workspace yet", "Your account is not a member of any workspace."));
      return;
    }
    // "/" and the short pane routes land in the chosen workspace.
    if (m.name === "home" || m.name === "pane-shortcut") {
      const base = `/w/${encodeURIComponent(w.slug)}`;
      router.navigate(m.name === "home" ? base : `${base}/${m.segment}`, { replace: true });
      return;
    }
    if (shown?.id !== w.id) {
      shown = w;
      if (!itemAlone) {
        lastWorkspaceCache.write(w.id, w.slug, w.rootOmbrelItemId);
        watcher?.setWorkspace(w.id);
      }
    }
    root.dataset.workspace = w.slug;
    let load = sidebars.get(w.id);
    if (!load) {
      loadSidebar(w);
      load = sidebars.get(w.id)!;
    }
    drawSidebar(w, load);
    markCurrent(url);
    if (load.state === "error") {
      setPane(null, status("Couldn't load your workspace", load.message, { label: "Try again", run: retry }));
      return;
    }
    // Panes wait for the sidebar only where their title comes from it.
    if (load.state === "loading") {
      setPane(null, status("Loading your workspace…", null, undefined, true));
      return;
    }
    setPane(paneFor(m, url, { workspace: w, sidebar: load.value, token: token!, toasts, watcher }));
  };

  // ---- the sidebar ----

  const rowCtx: RowContext = {
    route: () => {
      const u = router.current();
      return u.pathname + u.search;
    },
    accountId,
    navigate: (r) => void router.navigate(r),
  };

  const section = (title: string, glyph: IconName, rows: HTMLElement[], extra?: Child) => {
    const id = `ivlo-sidebar-${title.toLowerCase()}`;
    return h("section", { class: "ivlo-sidebar-section", "aria-labelledby": id },
      h("div", { class: "ivlo-sidebar-section-head" },
        h("h2", { class: "ivlo-sidebar-heading", id }, title), extra),
      rows.length
        ? h("ul", { class: "ivlo-sidebar-list", "data-glyph": glyph }, ...rows)
        : h("p", { class: "ivlo-sidebar-empty" }, "None yet"));
  };

  // The row's text goes in a span of its own, so that a long title ends in an ellipsis.
  const withIcon = (row: HTMLElement, glyph: IconName) => {
    const link = row.querySelector(".ivlo-sidebar-link");
    if (link) link.replaceChildren(icon(glyph, 15), h("span", { class: "ivlo-sidebar-text" }, link.textContent ?? ""));
    return row;
  };

  // A chat or document row opens its floating pop-out inside the host; in a
  // browser it shows the matching pane instead.
  const itemButton = (glyph: IconName, title: string, open: () => boolean, fallback: string) => {
    const b = h("button", { type: "button", class: "ivlo-sidebar-link ivlo-sidebar-item" }, icon(glyph, 15),
      h("span", { class: "ivlo-sidebar-text" }, title));
    b.addEventListener("click", () => {
      if (!open()) router.navigate(fallback);
    });
    return b;
  };

  const unreadChip = h("span", { class: "ivlo-sidebar-count", hidden: true });
  const stopUnread = watcher?.subscribe((n) => {
    unreadChip.hidden = n <= 0;
    unreadChip.textContent = n > 99 ? "99+" : String(n);
    unreadChip.setAttribute("aria-label", `${n} unread`);
  }) ?? (() => {});

  const drawSidebar = (w: Workspace | null, load: Load<Sidebar> | null) => {
    if (!sidebarEl) return;
    if (drawnSidebar && w && drawnSidebar.workspace === w && drawnSidebar.load === load) return;
    drawnSidebar = w && load ? { workspace: w, load } : null;
    const user = accounts.state().user;
    const head = h("header", { class: "ivlo-sidebar-header" },
      h("span", { class: "ivlo-sidebar-mark" }),
      h("div", { class: "ivlo-sidebar-workspace" },
        h("strong", {}, w?.name ?? "Ivlo"),
        user?.email ? h("span", {}, user.email) : null));
    head.querySelector(".ivlo-sidebar-mark")!.innerHTML = markSvg(22);
    const settings = h("button", { type: "button", class: "ivlo-sidebar-footer-button" }, icon("settings", 15), "Settings");
    settings.addEventListener("click", () => requestSettings({ tab: "profile" }));
    const foot = h("footer", { class: "ivlo-sidebar-footer" }, settings);
    if (!w || !load || load.state !== "ready") {
      const skeleton = h("div", { class: "ivlo-sidebar-skeleton", "aria-hidden": "true" },
        ...Array.from({ length: 9 }, (_, i) => h("span", { class: i % 4 === 0 ? "is-label" : "" })));
      sidebarEl.setAttribute("aria-busy", String(!load || load.state === "loading"));
      sidebarEl.replaceChildren(head, skeleton, foot);
      return;
    }
    sidebarEl.removeAttribute("aria-busy");
    const s = load.value;
    const slug = w.slug;
    const newChat = h("button", { type: "button", class: "ivlo-sidebar-icon-action", "aria-label": "New chat" }, icon("plus", 14));
    newChat.addEventListener("click", () => {
      if (!openNewChatWindow()) router.navigate(`/w/${encodeURIComponent(slug)}/chat`);
    });
    attachTooltip(newChat, "New chat");
    const nav = h("nav", { class: "ivlo-sidebar-nav", "aria-label": "Workspace contents" },
      section("Boards", "board", s.boards.map((b) => withIcon(sidebarItemRow("board", b, rowCtx), "board"))),
      section("Tables", "table", s.tables.map((t) => withIcon(sidebarItemRow("table", t, rowCtx), "table"))),
      section("Products", "product", s.products.map((p) => withIcon(productRow(productRoute(slug, p), p.title, rowCtx), "product"))),
      section("Communities", "community",
        s.communities.map((c) => {
          const row = withIcon(productRow(communityRoute(c.id), c.name, rowCtx), "community");
          row.dataset.kind = "community";
          return row;
        }), unreadChip),
      section("Chats", "chat", s.chats.map((c) => {
        const title = cleanChatTitle(c.title);
        return h("li", { class: "ivlo-sidebar-row", "data-kind": "chat" },
          itemButton("chat", title, () => openChatWindow(c.id, title), `/w/${encodeURIComponent(slug)}/chat`));
      }), newChat),
      section("Documents", "document", s.documents.map((d) =>
        h("li", { class: "ivlo-sidebar-row", "data-kind": "document" },
          itemButton("document", d.title, () => openDocumentWindow(d.id, d.title), documentRoute(slug, d.id)),
          exportButton({ token: token!, workspace: w }, d.id, d.title, true)))));
    sidebarEl.replaceChildren(head, nav, foot);
  };

  // The row of the current route is marked as the page.
  const markCurrent = (url: URL) => {
    if (!sidebarEl) return;
    for (const a of sidebarEl.querySelectorAll<HTMLAnchorElement>("a.ivlo-sidebar-link")) {
      const here = a.getAttribute("href") === url.pathname;
      if (here) a.setAttribute("aria-current", "page");
      else a.removeAttribute("aria-current");
    }
  };

  return {
    show(m, url) {
      current = { m, url };
      const t = accounts.state().user?.refreshToken ?? null;
      if (t && t !== token) {
        token = t;
        shown = null;
        drawnSidebar = null;
        loadWorkspaces();
      }
      refresh();
    },
    unmount() {
      alive = false;
      pane?.cleanup();
      pane = null;
      stopUnread();
      root.remove();
    },
  };
}
