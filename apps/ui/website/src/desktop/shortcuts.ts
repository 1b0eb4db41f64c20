// The shortcut registry's desktop entries and the canonical text form of a
// binding ("Mod", "Alt", "Shift" as present, then the key, joined by "+").
import { isDesktopShell } from "../shell";

const SHIFTED: Record<string, string> = {
  "~": "`", "!": "1", "@": "2", "#": "3", "$": "4", "%": "5", "^": "6", "&": "7", "*": "8", "(": "9", ")": "0",
  "_": "-", "+": "=", "{": "[", "}": "]", "|": "\\", ":": ";", "\"": "'", "<": ",", ">": ".", "?": "/",
};

const NAMED: Record<string, string> = {
  esc: "Escape", escape: "Escape", del: "Delete", delete: "Delete", backspace: "Backspace", space: "Space",
  spacebar: "Space", return: "Enter", enter: "Enter", tab: "Tab", left: "ArrowLeft", right: "ArrowRight",
  up: "ArrowUp", down: "ArrowDown",
};

const MOD = new Set(["mod", "cmd", "command", "ctrl", "control"]);
const ALT = new Set(["alt", "option"]);
const MODIFIER_NAMES = new Set([...MOD, ...ALT, "shift", "meta"]);

function normalizeKey(part: string): string | null {
  if (part === " ") return "Space";
  if (SHIFTED[part]) return SHIFTED[part];
  const lower = part.toLowerCase();
  if (NAMED[lower]) return NAMED[lower];
  if (MODIFIER_NAMES.has(lower)) return null;
  if (part.length === 1) return /[a-z]/i.test(part) ? part.toUpperCase() : part;
  if (part.startsWith("Arrow")) return part;
  return part.charAt(0).toUpperCase() + part.slice(1);
}

export function canonicalShortcut(binding: string | null | undefined): string | null {
  if (!binding) return null;
  // "+" only ever separates parts: a binding of "+" alone names no key.
  const raw = binding.split("+");
  let mod = false, alt = false, shift = false;
  let key: string | null = null;
  let sawKey = false;
  for (const piece of raw) {
    const part = piece === " " ? " " : piece.trim();
    if (part === "") continue;
    const lower = part.toLowerCase();
    if (MOD.has(lower)) mod = true;
    else if (ALT.has(lower)) alt = true;
    else if (lower === "shift") shift = true;
    else {
      sawKey = true;
      key = normalizeKey(part);
    }
  }
  if (!sawKey || !key) return null;
  return [mod && "Mod", alt && "Alt", shift && "Shift", key].filter(Boolean).join("+");
}

// The canonical form of a key event, for comparing with bindings.
export function eventShortcut(e: KeyboardEvent, mac: boolean): string | null {
  const parts: string[] = [];
  if (mac ? e.metaKey : e.ctrlKey) parts.push("Mod");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  // The plus key cannot be written in a binding; it is its unshifted key.
  parts.push(e.key === "+" ? "=" : e.key);
  return canonicalShortcut(parts.join("+"));
}

export interface ShortcutEntry {
  id: string;
  title: string;
  default: string;
  // The desktop-state field the host reads it from, if any.
  hostField?: "captureShortcut" | "captureLinkShortcut" | "chatShortcut" | "documentShortcut" | "focusMainShortcut";
  section: "Navigation" | "Desktop app" | "Zoom";
}

function platformPrefix(ua: string): string {
  return /Mac|iPhone|iPad|iPod/.test(ua) ? "Mod+Shift" : "Alt+Shift";
}

export function desktopShortcutEntries(ua = typeof navigator === "undefined" ? "" : navigator.userAgent): ShortcutEntry[] {
  const p = platformPrefix(ua);
  return [
    { id: "app.openCapture", title: "Open floating capture", default: `${p}+K`, hostField: "captureShortcut", section: "Desktop app" },
    { id: "app.openCaptureLink", title: "Open quick capture as a link", default: `${p}+P`, hostField: "captureLinkShortcut", section: "Desktop app" },
    { id: "app.openChat", title: "Open AI chat", default: `${p}+C`, hostField: "chatShortcut", section: "Desktop app" },
    { id: "app.openDocument", title: "Open floating documents", default: `${p}+D`, hostField: "documentShortcut", section: "Desktop app" },
    { id: "app.focusMain", title: "Show/hide Ivlo", default: `${p}+E`, hostField: "focusMainShortcut", section: "Desktop app" },
    { id: "app.navigateBack", title: "Go back", default: "Mod+[", section: "Navigation" },
    { id: "app.navigateForward", title: "Go forward", default: "Mod+]", section: "Navigation" },
    { id: "app.zoomIn", title: "Zoom in", default: "Mod+=", section: "Zoom" },
    { id: "app.zoomOut", title: "Zoom out", default: "Mod+-", section: "Zoom" },
    { id: "app.zoomReset", title: "Actual size", default: "Mod+0", section: "Zoom" },
  ];
}

export const DESKTOP_SHORTCUT_FOOTNOTE =
  "These work system-wide while Ivlo is running, even when another app is focused.";

// A binding as the person's keyboard names it: this host reads "Mod" as Ctrl.
export function displayShortcut(binding: string, mac = /Mac|iPhone|iPad|iPod/.test(navigator.userAgent)): string {
  const text = canonicalShortcut(binding) ?? binding;
  return text.replace(/^Mod(?=\+)/, mac ? "Cmd" : "Ctrl");
}

// Keys the host's global-shortcut parser can grab, in canonical form ("Delete"
// is absent: the host reads that word as Backspace).
const HOST_KEYS = new Set(["'", ",", ".", "/", ";", "[", "\\", "]", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
  "Tab", "Escape", "Enter", "Space", "Backspace"]);
const FUNCTION_KEY = /^F([1-9]|1[0-9]|2[0-4])$/;

export const NEEDS_MODIFIER_TEXT = "Use at least one of Ctrl, Alt or Shift";
export const HOST_KEY_TEXT = "This key can't be used system-wide";
export const conflictText = (title: string) => `Already used by ${title}`;

// Why `binding` may not become the binding of entry `id`, or null when it may.
export function bindingRefusal(registry: ShortcutRegistry, id: string, binding: string): string | null {
  const canonical = canonicalShortcut(binding);
  if (!canonical) return NEEDS_MODIFIER_TEXT;
  const parts = canonical.split("+");
  const key = parts[parts.length - 1];
  if (parts.length === 1 && !FUNCTION_KEY.test(key)) return NEEDS_MODIFIER_TEXT;
  const entry = registry.list().find((e) => e.id === id);
  if (entry?.hostField && (parts.length === 1 || !(/^[A-Z0-9]$/.test(key) || HOST_KEYS.has(key)))) return HOST_KEY_TEXT;
  // The host grabs an unassigned desktop row's default all the same.
  const other = registry.conflict(canonical, id) ?? registry.list().find((e) => e.id !== id && e.hostField &&
    registry.binding(e.id) === null && canonicalShortcut(e.default) === canonical);
  return other ? conflictText(other.title) : null;
}

type Listener = () => void;

// The user's choices in page storage: id → binding, null for unassigned.
export const SHORTCUTS_KEY = "ivlo.shortcuts.v1";

function readOverrides(key: string, entries: readonly ShortcutEntry[]): Map<string, string | null> {
  const out = new Map<string, string | null>();
  try {
    const raw = localStorage.getItem(key);
    if (!raw) return out;
    const parsed: unknown = JSON.parse(raw);
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return out;
    for (const e of entries) {
      if (!Object.prototype.hasOwnProperty.call(parsed, e.id)) continue;
      const v = (parsed as Record<string, unknown>)[e.id];
      if (v === null) out.set(e.id, null);
      else if (typeof v === "string" && canonicalShortcut(v)) out.set(e.id, canonicalShortcut(v));
    }
  } catch {
    // a broken record reads as no choices
  }
  return out;
}

const sameOverrides = (a: Map<string, string | null>, b: Map<string, string | null>) =>
  a.size === b.size && [...a].every(([k, v]) => b.has(k) && b.get(k) === v);

// The page's bindings: defaults plus the user's choices (null = unassigned),
// kept in page storage and shared with the origin's other windows.
// Desktop-only entries exist only inside the host.
export class ShortcutRegistry {
  private overrides: Map<string, string | null>;
  private listeners = new Set<Listener>();
  private recorders = 0;
  private readonly onStorage = (e: StorageEvent) => {
    if (e.key !== null && e.key !== this.storageKey) return;
    const next = readOverrides(this.storageKey, this.entries);
    if (sameOverrides(next, this.overrides)) return;
    this.overrides = next;
    this.notify();
  };

  constructor(
    private readonly entries: ShortcutEntry[] = isDesktopShell() ? desktopShortcutEntries() : [],
    private readonly storageKey: string = SHORTCUTS_KEY,
  ) {
    this.overrides = readOverrides(storageKey, entries);
    if (typeof window !== "undefined") window.addEventListener("storage", this.onStorage);
  }

  list(): readonly ShortcutEntry[] {
    return this.entries;
  }

  binding(id: string): string | null {
    if (this.overrides.has(id)) return this.overrides.get(id) ?? null;
    return this.entries.find((e) => e.id === id)?.default ?? null;
  }

  set(id: string, binding: string | null): void {
    this.overrides.set(id, binding);
    this.changed();
  }

  // Back to the entry's default.
  reset(id: string): void {
    if (!this.overrides.delete(id)) return;
    this.changed();
  }

  // The entry that already uses `binding`, other than `except`.
  conflict(binding: string, except?: string): ShortcutEntry | null {
    const want = canonicalShortcut(binding);
    if (!want) return null;
    return this.entries.find((e) => e.id !== except && canonicalShortcut(this.binding(e.id)) === want) ?? null;
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // True while a binding editor records keys: the page's own shortcut
  // handlers stand aside until it is done.
  recording(): boolean {
    return this.recorders > 0;
  }

  // Marks a recording as started; the returned function ends it (once).
  startRecording(): () => void {
    this.recorders++;
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.recorders--;
    };
  }

  dispose(): void {
    if (typeof window !== "undefined") window.removeEventListener("storage", this.onStorage);
    this.listeners.clear();
  }

  private changed(): void {
    try {
      localStorage.setItem(this.storageKey, JSON.stringify(Object.fromEntries(this.overrides)));
    } catch {
      // without storage the choices last for this page only
    }
    this.notify();
  }

  private notify(): void {
    for (const fn of [...this.listeners]) fn();
  }
}

export const shortcutRegistry = new ShortcutRegistry();
