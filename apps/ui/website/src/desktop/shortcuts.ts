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

type Listener = () => void;

// The page's bindings: defaults plus the user's choices (null = unassigned).
// Desktop-only entries exist only inside the host.
export class ShortcutRegistry {
  private overrides = new Map<string, string | null>();
  private listeners = new Set<Listener>();
  constructor(private readonly entries: ShortcutEntry[] = isDesktopShell() ? desktopShortcutEntries() : []) {}

  list(): readonly ShortcutEntry[] {
    return this.entries;
  }

  binding(id: string): string | null {
    if (this.overrides.has(id)) return this.overrides.get(id) ?? null;
    return this.entries.find((e) => e.id === id)?.default ?? null;
  }

  set(id: string, binding: string | null): void {
    this.overrides.set(id, binding);
    for (const fn of [...this.listeners]) fn();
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
}

export const shortcutRegistry = new ShortcutRegistry();
