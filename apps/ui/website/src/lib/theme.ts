// The theme mode and colour theme in page storage, shared by every window of
// the origin. The main page's first inline script applies the same rules
// before the first paint; this module keeps the page in step afterwards.
export type ThemeMode = "light" | "dark" | "system";

export const THEME_MODE_KEY = "website.themeMode";
export const COLOR_THEME_KEY = "website.colorTheme";

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storedThemeMode(): ThemeMode {
  const m = read(THEME_MODE_KEY);
  if (m === "light" || m === "dark") return m;
  if (m === "blackout") return "dark";
  return "system";
}

export function storedAccent(): string {
  if (read(THEME_MODE_KEY) === "blackout") return "mono";
  return read(COLOR_THEME_KEY) ?? "default";
}

export function resolvedMode(mode: ThemeMode, prefersDark: boolean): "light" | "dark" {
  return mode === "system" ? (prefersDark ? "dark" : "light") : mode;
}

function systemPrefersDark(): boolean {
  try {
    return window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
  } catch {
    return false;
  }
}

// Writes only what changed: an observer of these attributes that applies the
// theme again would otherwise hear its own write for ever.
export function applyTheme(root: HTMLElement = document.documentElement): void {
  const mode = resolvedMode(storedThemeMode(), systemPrefersDark());
  const accent = storedAccent();
  if (root.classList.contains("dark") !== (mode !== "light")) root.classList.toggle("dark", mode !== "light");
  if (root.dataset.mode !== mode) root.dataset.mode = mode;
  if (root.dataset.accent !== accent) root.dataset.accent = accent;
  if (root.style.colorScheme !== mode) root.style.colorScheme = mode;
}

export function setThemeMode(mode: ThemeMode): void {
  try {
    if (mode === "system") localStorage.removeItem(THEME_MODE_KEY);
    else localStorage.setItem(THEME_MODE_KEY, mode);
  } catch {
    // without storage the choice lasts for this page only
  }
  applyTheme();
}

// Follows the system preference and changes made in other windows.
export function watchTheme(): () => void {
  const onStorage = (e: StorageEvent) => {
    if (e.key === null || e.key === THEME_MODE_KEY || e.key === COLOR_THEME_KEY) applyTheme();
  };
  window.addEventListener("storage", onStorage);
  const mq = window.matchMedia?.("(prefers-color-scheme: dark)");
  const onChange = () => applyTheme();
  mq?.addEventListener?.("change", onChange);
  return () => {
    window.removeEventListener("storage", onStorage);
    mq?.removeEventListener?.("change", onChange);
  };
}
