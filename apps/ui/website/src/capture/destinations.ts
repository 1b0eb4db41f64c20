// Where a capture goes: the workspace's library or one of its boards, and the
// picker that searches boards and creates one.
import { h } from "../lib/dom";
import { icon, isMacPlatform, spinner } from "../floating/frame";

export const LIBRARY_ID = "__library__";
export const NEW_BOARD_ID = "__new__";

export interface DestinationEntry {
  id: string;
  title: string;
  pathLabel: string;
  parentId: string | null;
  kind: string;
  path: string[];
}

export type SaveDestination = { kind: "library" } | { kind: "board"; boardId: string; label: string };

export function displayTitle(d: Pick<DestinationEntry, "pathLabel" | "title">): string {
  if (typeof d.pathLabel === "string" && d.pathLabel !== "") return d.pathLabel;
  if (typeof d.title === "string" && d.title !== "") return d.title;
  return "Untitled";
}

export function bootstrapDestinations(bootstrap: Record<string, unknown>): DestinationEntry[] {
  const list = Array.isArray(bootstrap.destinations) ? bootstrap.destinations : [];
  return list.filter((d): d is DestinationEntry => !!d && typeof d === "object" && typeof (d as DestinationEntry).id === "string");
}

// Boards made during this page's life go first, unless the bootstrap lists them.
export function offeredBoards(bootstrap: Record<string, unknown>, created: DestinationEntry[]): DestinationEntry[] {
  const listed = bootstrapDestinations(bootstrap);
  const ids = new Set(listed.map((d) => d.id));
  return [...created.filter((c) => !ids.has(c.id)), ...listed];
}

export const libraryEnabled = (b: Record<string, unknown>) => b.libraryEnabled !== false;
export const tagsEnabled = (b: Record<string, unknown>) => b.tagsEnabled === true;

export function defaultDestinationId(bootstrap: Record<string, unknown>, boards: DestinationEntry[]): string | null {
  const dd = bootstrap.defaultDestination as { kind?: unknown; boardId?: unknown } | undefined;
  if (dd && dd.kind === "board" && typeof dd.boardId === "string" && boards.some((b) => b.id === dd.boardId)) return dd.boardId;
  if (!libraryEnabled(bootstrap)) return boards[0]?.id ?? null;
  return LIBRARY_ID;
}

export function reconcileDestination(current: string | null, bootstrap: Record<string, unknown>, boards: DestinationEntry[]): string | null {
  if (current === LIBRARY_ID && libraryEnabled(bootstrap)) return current;
  if (current !== null && current !== LIBRARY_ID && boards.some((b) => b.id === current)) return current;
  return defaultDestinationId(bootstrap, boards);
}

export function destinationLabel(id: string | null, boards: DestinationEntry[]): string {
  if (id === LIBRARY_ID) return "Library";
  const b = id === null ? undefined : boards.find((x) => x.id === id);
  return b ? displayTitle(b) : "Choose destination";
}

export function saveDestination(id: string | null, boards: DestinationEntry[]): SaveDestination | null {
  if (id === LIBRARY_ID) return { kind: "library" };
  const b = id === null ? undefined : boards.find((x) => x.id === id);
  return b ? { kind: "board", boardId: b.id, label: displayTitle(b) } : null;
}

export interface PickerRow {
  id: string;
  title: string;
}

export function pickerRows(search: string, library: boolean, boards: DestinationEntry[]): PickerRow[] {
  const rows: PickerRow[] = [
    ...(library ? [{ id: LIBRARY_ID, title: "Library" }] : []),
    ...boards.map((b) => ({ id: b.id, title: displayTitle(b) })),
  ];
  const q = search.trim().toLowerCase();
  return q === "" ? rows : rows.filter((r) => r.title.toLowerCase().includes(q));
}

// ---- the picker ----

export interface PickerDeps {
  library: boolean;
  boards: () => DestinationEntry[];
  current: string | null;
  createBoard(title: string): Promise<{ itemId: string; title?: string }>;
  onCreated(entry: DestinationEntry): void;
  onSelect(id: string): void;
  onClose(): void;
}

export interface Picker {
  el: HTMLElement;
  close(): void;
}

export function openPicker(host: HTMLElement, deps: PickerDeps): Picker {
  let search = "";
  let highlighted: string | null = deps.current;
  let onNew = false;
  let creating = false;
  let error = "";
  let closed = false;

  const searchInput = h("input", { type: "text", class: "ivlo-picker-search", placeholder: "Search boards",
    "aria-label": "Search boards", autocomplete: "off", spellcheck: "false" });
  const nameInput = h("input", { type: "text", class: "ivlo-picker-name", placeholder: "New board name",
    "aria-label": "New board name", autocomplete: "off" });
  const back = h("button", { type: "button", class: "ivlo-picker-back", "aria-label": "Back to capture" }, icon("x", 14));
  const list = h("div", { class: "ivlo-picker-rows", role: "listbox" });
  const errorBox = h("div", { class: "ivlo-picker-error", role: "alert" });
  const newButton = h("button", { type: "button", class: "ivlo-picker-new" }, icon("plus", 14), "New board",
    h("span", { class: "ivlo-hint" }, isMacPlatform() ? "⌘B" : "Ctrl+B"));
  const cancelNew = h("button", { type: "button", class: "ivlo-picker-cancel-new" }, "Cancel new board");
  const submit = h("button", { type: "button", class: "ivlo-picker-submit" });
  const body = h("div", { class: "ivlo-picker-body" }, searchInput, list, newButton, nameInput, cancelNew);
  const el = h("div", { class: "ivlo-picker", role: "dialog", "aria-label": "Capture destination", "aria-modal": "true" },
    h("div", { class: "ivlo-picker-header" }, h("span", {}, "Capture destination"), back),
    body, errorBox, h("div", { class: "ivlo-picker-buttons" }, submit));

  const rows = () => pickerRows(search, deps.library, deps.boards());

  const render = () => {
    if (!onNew) {
      const shown = rows();
      if (highlighted === null || !shown.some((r) => r.id === highlighted)) highlighted = shown[0]?.id ?? null;
      list.replaceChildren(...shown.map((r) => {
        const row = h("div", { class: "ivlo-picker-row", role: "option", tabindex: "0", "data-id": r.id,
          "aria-selected": String(r.id === highlighted) }, icon(r.id === LIBRARY_ID ? "library" : "board", 14),
          h("span", {}, r.title));
        row.addEventListener("click", () => { highlighted = r.id; render(); });
        row.addEventListener("focus", () => { if (highlighted !== r.id) { highlighted = r.id; render(); row.focus(); } });
        row.addEventListener("dblclick", () => select(r.id));
        return row;
      }));
      if (shown.length === 0) {
        list.append(h("div", { class: "ivlo-picker-empty" },
          deps.boards().length === 0 ? "No boards yet — create one below." : "No boards match your search."));
      }
      list.querySelector<HTMLElement>('[aria-selected="true"]')?.scrollIntoView?.({ block: "nearest" });
    }
    // The fields stay in place (moving one would take its focus); the row decides which show.
    for (const e of [searchInput, list, newButton]) e.hidden = onNew;
    for (const e of [nameInput, cancelNew]) e.hidden = !onNew;
    back.toggleAttribute("disabled", creating);
    submit.replaceChildren(creating ? spinner(14) : document.createTextNode(onNew ? "Create" : "Select"));
    const disabled = creating || (onNew ? nameInput.value.trim() === "" : highlighted === null);
    submit.toggleAttribute("disabled", disabled);
    errorBox.textContent = error;
    errorBox.hidden = error === "";
  };

  const select = (id: string) => {
    deps.onSelect(id);
    close();
  };

  const toNew = () => {
    onNew = true;
    nameInput.value = search.trim();
    error = "";
    render();
    nameInput.focus();
    nameInput.select();
  };

  const toList = () => {
    onNew = false;
    highlighted = deps.current;
    nameInput.value = "";
    error = "";
    render();
    searchInput.focus();
  };

  const doSubmit = async () => {
    if (creating) return;
    if (!onNew) {
      if (highlighted !== null) select(highlighted);
      return;
    }
    const name = nameInput.value.trim();
    if (name === "") return;
    creating = true;
    error = "";
    render();
    try {
      const r = await deps.createBoard(name);
      if (closed) return;
      const title = typeof r.title === "string" && r.title !== "" ? r.title : name;
      const entry: DestinationEntry = { id: r.itemId, title, parentId: null, kind: "folder", path: [title], pathLabel: title };
      deps.onCreated(entry);
      creating = false;
      select(entry.id);
    } catch (e) {
      creating = false;
      const m = (e as Error | null)?.message;
      error = typeof m === "string" && m !== "" ? m : "Couldn't create the board.";
      if (!closed) render();
    }
  };

  const move = (step: 1 | -1) => {
    const shown = rows();
    if (shown.length === 0) return;
    const i = shown.findIndex((r) => r.id === highlighted);
    const next = i < 0 ? (step === 1 ? 0 : shown.length - 1) : (i + step + shown.length) % shown.length;
    highlighted = shown[next].id;
    render();
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.isComposing) return;
    const mod = isMacPlatform() ? e.metaKey : e.ctrlKey;
    let handled = true;
    if (mod && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "b") toNew();
    else if (e.key === "Escape") onNew ? toList() : close();
    else if (e.key === "Enter" && mod && e.shiftKey) close();
    else if (e.key === "Enter") {
      const t = e.target as HTMLElement | null;
      if (t === searchInput || t === nameInput || t?.classList.contains("ivlo-picker-row")) void doSubmit();
      else handled = false;
    } else if ((e.key === "ArrowDown" || e.key === "ArrowUp") && !onNew) move(e.key === "ArrowDown" ? 1 : -1);
    else handled = false;
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  searchInput.addEventListener("input", () => { search = searchInput.value; render(); });
  nameInput.addEventListener("input", () => render());
  back.addEventListener("click", () => close());
  newButton.addEventListener("click", toNew);
  cancelNew.addEventListener("click", toList);
  submit.addEventListener("click", () => void doSubmit());
  el.addEventListener("keydown", onKey, true);

  function close() {
    if (closed) return;
    closed = true;
    el.remove();
    deps.onClose();
  }

  render();
  host.append(el);
  searchInput.focus();
  return { el, close };
}
