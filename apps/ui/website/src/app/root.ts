// The application root: the desktop pieces in their order, then the routes.
import { isDesktopShell, isWindowsDesktop } from "../shell";
import { accountStore, type AccountStore } from "../lib/session";
import { readLastWorkspace, recordLastWorkspace } from "../lib/lastWorkspace";
import {
  installContextMenuPolicy,
  installDragStrip,
  installFileDropBlocking,
  installHistoryKeys,
  installOutsideLinkRouting,
  installZoomListener,
  IS_POPOUT,
  mountCaptionButtons,
  type Cleanup,
} from "../desktop/chrome";
import {
  mountDeepLinks,
  mountSavedDownloadNotices,
  mountSettingsRequest,
  mountUpdateNotice,
  signalMainReady,
  startDesktopSync,
} from "../desktop/sync";
import { popoutKind, signalPopoutReady } from "../desktop/popout";
import { shortcutRegistry } from "../desktop/shortcuts";
import { markSvg } from "../mark";
import { matchRoute, Router, type Match } from "./router";
import { SettingsPanel } from "./settingsPanel";
import { mountToasts, toasts } from "./toasts";
import { mountSignIn } from "./signIn";
import { startCommunityWatcher } from "./communityWatcher";
import { isShellRoute, mountWorkspaceShell, type WorkspaceShell } from "./workspace";
import { lastWorkspaceCache } from "../lib/lastWorkspaceCache";

export const SIGN_IN_WAIT_MS = 3000;
export const RETURN_TO_KEY = "ivlo.signIn.returnTo";

function needsSignIn(m: Match): boolean {
  return m.name !== "sign-in" && m.name !== "not-found" && m.name !== "redirect";
}

function slugOf(m: Match): string | null {
  return "slug" in m ? m.slug : null;
}

export interface Root {
  router: Router;
  settings: SettingsPanel;
  unmount(): void;
}

export function mountRoot(appEl: HTMLElement, accounts: AccountStore = accountStore): Root {
  const router = new Router();
  const cleanups: Cleanup[] = [];
  const host = isDesktopShell();
  const popout = IS_POPOUT;
  const kind = popoutKind();

  // The host opens the main page by its file name; the route is the root.
  const start = router.current();
  if (start.pathname === "/index.html") router.navigate(`/${start.search}${start.hash}`, { replace: true });

  appEl.replaceChildren();
  document.documentElement.removeAttribute("data-boot-shell");
  const shell = document.createElement("div");
  shell.className = "ivlo-app";
  const view = document.createElement("main");
  view.className = "ivlo-view";
  shell.appendChild(view);
  appEl.appendChild(shell);

  if (host) {
    if (!popout) {
      cleanups.push(startDesktopSync({ accounts, registry: shortcutRegistry }));
      cleanups.push(installContextMenuPolicy(), installFileDropBlocking());
      cleanups.push(signalMainReady());
    }
    cleanups.push(installDragStrip());
    if (isWindowsDesktop()) cleanups.push(mountCaptionButtons(document.body));
    cleanups.push(installOutsideLinkRouting());
    if (!popout) {
      cleanups.push(mountUpdateNotice(toasts), mountDeepLinks((r) => router.navigate(r)), mountSettingsRequest());
    }
    cleanups.push(installZoomListener());
  }
  cleanups.push(mountSavedDownloadNotices(toasts), mountToasts(document.body));
  cleanups.push(router.interceptLinks());

  const settings = new SettingsPanel(document.body, shortcutRegistry, accounts);
  let currentSlug: string | null = null;
  cleanups.push(settings.attach(router, () => currentSlug ?? readLastWorkspace(accounts.state().user?.id ?? null)?.slug ?? null));

  // The main window's community watcher feeds the unread badge while signed in.
  const watcher = popout ? null
    : startCommunityWatcher({ accounts, workspaceId: lastWorkspaceCache.read()?.workspaceId ?? null });
  if (watcher) cleanups.push(() => watcher.stop());

  let waitTimer: ReturnType<typeof setTimeout> | undefined;
  let historyKeys: Cleanup | null = null;
  // The mounted view of the current route, when it is more than markup.
  let viewCleanup: Cleanup | null = null;
  // The workspace shell stays mounted from one workspace route to the next.
  let workspaceShell: WorkspaceShell | null = null;
  let keepShell = false;
  const unmountView = () => {
    viewCleanup?.();
    viewCleanup = null;
    if (!keepShell) {
      workspaceShell?.unmount();
      workspaceShell = null;
    }
  };
  const showView = (m: Match, url: URL) => {
    if (!isShellRoute(m)) {
      view.innerHTML = NOT_FOUND_HTML;
      return;
    }
    workspaceShell ??= mountWorkspaceShell(view, { accounts, router, toasts, kind, watcher });
    workspaceShell.show(m, url);
  };

  const render = () => {
    clearTimeout(waitTimer);
    const url = router.current();
    const m = matchRoute(url.pathname);
    currentSlug = slugOf(m);
    keepShell = isShellRoute(m);
    const state = accounts.state();
    if (m.name === "redirect") {
      router.navigate(m.to, { replace: true });
      return;
    }
    if (needsSignIn(m) && !state.user) {
      if (state.loading) {
        view.innerHTML = `<div class="ivlo-loading" aria-busy="true">${markSvg(36)}</div>`;
        waitTimer = setTimeout(() => {
          if (!accounts.state().user) toSignIn(url);
        }, SIGN_IN_WAIT_MS);
        return;
      }
      toSignIn(url);
      return;
    }
    const account = state.user?.id ?? null;
    if (m.name === "home" || m.name === "pane-shortcut") {
      const last = readLastWorkspace(account);
      if (last) {
        router.navigate(m.name === "home" ? last.route : `/w/${encodeURIComponent(last.slug)}/${m.segment}`, { replace: true });
        return;
      }
    }
    if (currentSlug && kind !== "board" && kind !== "table") {
      recordLastWorkspace(account, currentSlug, url.pathname + url.search);
    }
    unmountView();
    if (m.name === "sign-in") {
      viewCleanup = mountSignIn(view, { accounts, router, returnTo: takeReturnTo });
    } else {
      showView(m, url);
    }
    // Back and forward belong to the workspace view (this client has no
    // embedded or public variant of it).
    const inWorkspace = isWorkspaceView(m);
    if (host && inWorkspace && !historyKeys) {
      historyKeys = installHistoryKeys({
        back: () => router.back(),
        forward: () => router.forward(),
        recording: () => shortcutRegistry.recording(),
        registry: shortcutRegistry,
      });
    } else if (!inWorkspace && historyKeys) {
      historyKeys();
      historyKeys = null;
    }
    if (kind !== "") signalPopoutReady();
  };

  // The address the sign-in guard kept, read once.
  const takeReturnTo = (): string | null => {
    try {
      const r = sessionStorage.getItem(RETURN_TO_KEY);
      sessionStorage.removeItem(RETURN_TO_KEY);
      return r;
    } catch {
      return null;
    }
  };

  const toSignIn = (from: URL) => {
    try {
      sessionStorage.setItem(RETURN_TO_KEY, from.pathname + from.search);
    } catch {
      // the return address is a convenience
    }
    router.navigate(`/sign-in${from.search}`, { replace: true });
  };

  cleanups.push(router.subscribe(render), accounts.subscribe(render));
  render();
  // The page's scripts have run (tests and the host's checks look for it).
  document.documentElement.dataset.ready = "true";

  return {
    router,
    settings,
    unmount: () => {
      clearTimeout(waitTimer);
      keepShell = false;
      unmountView();
      historyKeys?.();
      for (const c of cleanups.splice(0).reverse()) c();
      shell.remove();
    },
  };
}

const NOT_WORKSPACE = new Set(["sign-in", "not-found", "community-home", "community"]);
const isWorkspaceView = (m: Match) => !NOT_WORKSPACE.has(m.name);

// The one route after sign-in that the workspace shell does not show.
const NOT_FOUND_HTML =
  `<section class="ivlo-page"><h1>We couldn't find that page.</h1><a href="/">Go to your workspace</a></section>`;
