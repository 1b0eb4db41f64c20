// The main page's router: routes live in the address path (history API). It
// only ever navigates within the page's own origin.
export const PANE_SEGMENTS: Record<string, string> = {
  discover: "discover", creator: "creator", creators: "creator", brands: "brands", chat: "chat", home: "home",
  briefs: "custom AI", workflows: "custom AI", identities: "custom AI", "custom-ai": "custom AI", academy: "academy",
  schedule: "schedule", analytics: "schedule", planner: "planner", content: "planner", "auto-dm": "auto-DM",
  strategy: "strategy", customize: "customize", boards: "boards", "all-items": "all items", inbox: "inbox",
  memory: "memory", "shared-with-me": "shared with me",
};

export const PRODUCT_VIEWS = new Set(["ai", "course", "download", "community", "newsletter", "ask"]);
// Short top-level pane routes that resolve the user's last workspace.
export const PANE_SHORTCUTS = new Set(["discover", "strategy", "creators", "schedule", "chat", "analytics"]);

export type Match =
  | { name: "sign-in" }
  | { name: "home" }
  | { name: "community-home" }
  | { name: "community"; communityId: string }
  | { name: "pane-shortcut"; segment: string }
  | { name: "workspace"; slug: string }
  | { name: "pane"; slug: string; segment: string; pane: string }
  | { name: "board"; slug: string; spaceId: string }
  | { name: "table"; slug: string; itemId: string }
  | { name: "note"; slug: string; itemId: string }
  | { name: "product-view"; slug: string; view: string; id: string }
  | { name: "redirect"; to: string }
  | { name: "not-found" };

function decode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

export function matchRoute(pathname: string): Match {
  const s = pathname.replace(/^\/+|\/+$/g, "").split("/").filter((x) => x !== "").map(decode);
  if (s.length === 0) return { name: "home" };
  if (s.length === 1) {
    if (s[0] === "sign-in") return { name: "sign-in" };
    if (s[0] === "ivlo-community") return { name: "community-home" };
    if (PANE_SHORTCUTS.has(s[0])) return { name: "pane-shortcut", segment: s[0] };
  }
  if (s[0] === "community" && s.length === 2 && s[1] !== "join") return { name: "community", communityId: s[1] };
  if (s[0] === "w" && s.length >= 2) {
    const slug = s[1];
    if (s.length === 2) return { name: "workspace", slug };
    if (s.length === 3) {
      if (s[2] === "ai") return { name: "product-view", slug, view: "ai", id: "" };
      const pane = PANE_SEGMENTS[s[2]];
      return pane ? { name: "pane", slug, segment: s[2], pane } : { name: "redirect", to: "/" };
    }
    if (s.length === 4) {
      if (s[2] === "spaces") return { name: "board", slug, spaceId: s[3] };
      if (s[2] === "tables") return { name: "table", slug, itemId: s[3] };
      if (s[2] === "notes") return { name: "note", slug, itemId: s[3] };
      if (PRODUCT_VIEWS.has(s[2])) return { name: "product-view", slug, view: s[2], id: s[3] };
    }
  }
  return { name: "not-found" };
}

type Listener = (url: URL) => void;

export class Router {
  private listeners = new Set<Listener>();
  constructor(private readonly win: Window = window) {
    win.addEventListener("popstate", () => this.notify());
  }

  current(): URL {
    return new URL(this.win.location.href);
  }

  // Navigates to a path of this origin; anything else is refused.
  navigate(to: string, opts: { replace?: boolean } = {}): boolean {
    let u: URL;
    try {
      u = new URL(to, this.win.location.href);
    } catch {
      return false;
    }
    if (u.origin !== this.win.location.origin) {
      console.warn("[ivlo:router] Refused a route outside this page's origin.", to);
      return false;
    }
    const target = u.pathname + u.search + u.hash;
    const before = this.win.location.href;
    if (opts.replace) this.win.history.replaceState(null, "", target);
    else this.win.history.pushState(null, "", target);
    // A pop-out's guard may have kept the page where it was.
    if (this.win.location.href === before) return false;
    this.notify();
    return true;
  }

  back(): void {
    this.win.history.back();
  }

  forward(): void {
    this.win.history.forward();
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Same-origin links without a target navigate in place.
  interceptLinks(doc: Document = this.win.document): () => void {
    const onClick = (e: MouseEvent) => {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      const t = e.target instanceof Text ? e.target.parentElement : e.target;
      const a = t instanceof Element ? t.closest("a[href]") as HTMLAnchorElement | null : null;
      if (!a || (a.target && a.target !== "_self") || a.hasAttribute("download")) return;
      const u = new URL(a.href, this.win.location.href);
      if (u.origin !== this.win.location.origin) return;
      e.preventDefault();
      this.navigate(u.pathname + u.search + u.hash);
    };
    doc.addEventListener("click", onClick);
    return () => doc.removeEventListener("click", onClick);
  }

  private notify(): void {
    const u = this.current();
    for (const fn of [...this.listeners]) fn(u);
  }
}
