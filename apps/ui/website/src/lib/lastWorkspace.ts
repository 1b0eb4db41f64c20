// The workspace (and route inside it) the user last visited, per account. The
// main page's first inline script treats any key with this prefix as the mark
// of a returning user.
export const LAST_WORKSPACE_PREFIX = "ivlo.lastWorkspace";

export interface LastWorkspace {
  slug: string;
  route: string;
}

const key = (accountId: string | null) => `${LAST_WORKSPACE_PREFIX}.${accountId ?? "anon"}`;

export function readLastWorkspace(accountId: string | null): LastWorkspace | null {
  try {
    const raw = localStorage.getItem(key(accountId));
    if (!raw) return null;
    const v = JSON.parse(raw) as Partial<LastWorkspace>;
    if (typeof v.slug !== "string" || v.slug === "") return null;
    const route = typeof v.route === "string" && v.route.startsWith(`/w/${encodeURIComponent(v.slug)}`)
      ? v.route : `/w/${encodeURIComponent(v.slug)}`;
    return { slug: v.slug, route };
  } catch {
    return null;
  }
}

export function recordLastWorkspace(accountId: string | null, slug: string, route: string): void {
  try {
    localStorage.setItem(key(accountId), JSON.stringify({ slug, route }));
  } catch {
    // best effort
  }
}
