// The capture composer: text, link and media modes with the per-workspace
// draft, the destination, recent captures, tags on save and dictation. The
// window hides after a capture and is reseeded at its next opening.
import { UNREACHABLE } from "../chat/stream";
import { h } from "../lib/dom";
import { firstCardColor } from "../lib/cardPalette";
import { tagFrom, tagStore, type Tag } from "../lib/tagStore";
import { UploadQueue } from "../lib/uploadQueue";
import { chatMarkdownEditor, type ChatEditor } from "../lib/chatMarkdownEditor";
import { defaultBoardViewMode } from "../lib/boardViewPreference";
import { focusMainWindow, isDesktopShell } from "../shell";
import { hideFloatingWindow, icon, isMacPlatform, spinner, topbar, topbarTitle } from "../floating/frame";
import type { FloatingSession } from "../floating/session";
import {
  destinationLabel, libraryEnabled, offeredBoards, openPicker, reconcileDestination, saveDestination, tagsEnabled,
  LIBRARY_ID, type DestinationEntry, type Picker,
} from "./destinations";
import { Dictation, dictationAvailable } from "./dictation";
import {
  addHistory, appendDictation, classifyFile, entryPath, FILE_ACCEPT, isBlank, isNotHeading, linkTitle, looksLikeLink,
  makeHeading, mediaTitle, MODES, parseLink, readDraft, readHistory, startState, stripHeading, textTitle, textToSave,
  timeSince, writeDraft, type ComposerMode, type DraftWrite, type HistoryEntry, type TextKind,
} from "./rules";
import { productCaptureApi, saveCapture, SaveLedger, type CaptureApi, type LinkPreview, type MediaItem } from "./save";

export const DRAFT_TOO_LARGE = "This draft is too large to keep. Capture it or shorten it before closing the window.";
const DRAFT_DELAY_MS = 300;
const PREVIEW_DELAY_MS = 400;

export interface CaptureSurfaceProps {
  session: FloatingSession;
  initialValue: string;
  initialMode: "text" | "link";
  popout: boolean;
  hide: () => void;
  // Tests give their own API; the page uses the product API.
  api?: CaptureApi;
}

export interface CaptureSurface {
  el: HTMLElement;
  setSession(s: FloatingSession): void;
  summon(value: string, mode: "text" | "link"): void;
  unmount(): void;
}

const mac = () => isMacPlatform();
const modKey = (e: KeyboardEvent) => (mac() ? e.metaKey : e.ctrlKey);

export function mountCaptureSurface(container: HTMLElement, props: CaptureSurfaceProps): CaptureSurface {
  let session = props.session;
  let api = props.api ?? productCaptureApi(session.workspaceId, session.refreshToken);
  const queue = new UploadQueue();
  const ledger = new SaveLedger();

  // ---- state ----
  const draft0 = readDraft(session.workspaceId);
  const seed = startState({ value: props.initialValue, mode: props.initialMode }, draft0);
  let mode: ComposerMode = seed.mode;
  let textKind: TextKind = seed.textKind;
  let text = seed.text;
  let linkText = seed.linkText;
  let linkNote = seed.linkNote;
  let noteShown = !isBlank(linkNote);
  let preview: LinkPreview | null = null;
  let previewLoading = false;
  let media: MediaItem[] = [];
  let selectedTags: string[] = [];
  let createdBoards: DestinationEntry[] = [];
  let destination: string | null = null;
  let error: string | null = null;
  // The engine's own text of a request that never reached the server ("Load
  // failed") says nothing to a person: it gets the explanation beside it.
  let errorUnreachable = false;
  let saving = false;
  let draftNotice = false;
  let history: HistoryEntry[] = readHistory(session.workspaceId);
  let highlight = -1;
  let picker: Picker | null = null;
  let tagPopover: HTMLElement | null = null;
  let wasNotHeading = true;
  let dragging = false;
  let disposed = false;
  let draftTimer: ReturnType<typeof setTimeout> | undefined;
  let previewTimer: ReturnType<typeof setTimeout> | undefined;
  let previewGen = 0;
  let tagGen = 0;

  const boards = () => offeredBoards(session.bootstrap, createdBoards);
  destination = reconcileDestination(null, session.bootstrap, boards());

  // ---- elements ----
  const textBox = h("div", { class: "ivlo-capture-editor" });
  let editor: ChatEditor | null = null;
  const linkInput = h("input", { type: "url", class: "ivlo-capture-link", placeholder: "Paste a link…",
    autocomplete: "off", autocorrect: "off", autocapitalize: "off", spellcheck: "false", "aria-label": "Link" });
  const clearLink = h("button", { type: "button", class: "ivlo-capture-clear-link", "aria-label": "Clear link" }, icon("x", 12));
  const linkStatus = h("div", { class: "ivlo-capture-link-status" });
  const noteButton = h("button", { type: "button", class: "ivlo-capture-note-button" });
  const noteField = h("textarea", { class: "ivlo-capture-note", placeholder: "Why are you saving this?", maxlength: "2000",
    rows: "1", "aria-label": "Note" });
  const linkBox = h("div", { class: "ivlo-capture-linkbox" },
    h("div", { class: "ivlo-capture-link-row" }, linkInput, clearLink), linkStatus, noteButton, noteField);
  const fileInput = h("input", { type: "file", accept: FILE_ACCEPT, multiple: true, hidden: true, class: "ivlo-capture-files" });
  const mediaBox = h("div", { class: "ivlo-capture-media" });
  const composer = h("div", { class: "ivlo-capture-composer", tabindex: "-1" }, textBox, linkBox, mediaBox, fileInput);
  const noticeBox = h("div", { class: "ivlo-capture-notice", role: "status" });
  const errorBox = h("div", { class: "ivlo-capture-error", role: "alert" });
  const bottom = h("div", { class: "ivlo-capture-bottom" });
  const recent = h("div", { class: "ivlo-capture-recent" });
  const hints = h("div", { class: "ivlo-capture-hints" });
  const body = h("div", { class: "ivlo-capture-body" }, composer, noticeBox, errorBox, bottom, recent, hints);
  const bar = topbar({ popout: props.popout, hide: props.hide, hideShortcut: session.shortcuts.capture,
    leading: [topbarTitle("Quick capture", "capture")] });
  const el = h("div", { class: "ivlo-capture", "data-surface": "capture" }, bar, body);
  let dictation: Dictation | null = null;

  // ---- the draft ----
  const draftValue = () => (textKind === "note" && /^#{1,6}\s*$/.test(currentText()) ? "" : currentText());
  const snapshot = () => ({ mode: mode === "link" ? "link" as const : "text" as const, value: draftValue(), textKind,
    linkValue: linkText, linkNote });
  const storeDraft = (workspaceId = session.workspaceId) => {
    clearTimeout(draftTimer);
    const r: DraftWrite = writeDraft(workspaceId, snapshot());
    const tooLarge = r === "too-large";
    if (tooLarge !== draftNotice) {
      draftNotice = tooLarge;
      renderNotice();
    }
  };
  const draftLater = () => {
    clearTimeout(draftTimer);
    draftTimer = setTimeout(() => storeDraft(), DRAFT_DELAY_MS);
  };

  // ---- content ----
  const linkUrl = () => parseLink(linkText);
  // The editor hands its value over a moment after typing; what it shows counts at once.
  const currentText = () => editor?.value() ?? text;
  const hasContent = () => mode === "text" ? textToSave(currentText(), textKind) !== "" :
    mode === "link" ? linkUrl() !== null : media.length > 0;

  // Content appearing in any field ends browsing of the recent list, so Enter acts on what was typed.
  const editedFrom = (had: boolean) => {
    if (!had && hasContent() && highlight >= 0) { highlight = -1; renderRecent(); }
  };

  // Replacing the text makes a new editor, which takes the value as its own.
  // An empty document still has its title line, so its "Untitled" shows and typing goes into it.
  const setText = (value: string) => {
    editor?.destroy();
    text = textKind === "note" && value === "" ? makeHeading(value) : value;
    editor = chatMarkdownEditor(textBox, {
      content: text, titled: textKind === "note", placeholder: "Jot something down…", label: "Capture text",
      className: "ivlo-capture-text",
      onInput: (before, after) => {
        if (textToSave(before, textKind) === "" && textToSave(after, textKind) !== "" && highlight >= 0) {
          highlight = -1;
          renderRecent();
        }
        if (error !== null) setError(null);
      },
      onChange: (v) => {
        if (disposed) return;
        text = v;
        renderBottom();
        draftLater();
      },
    });
    // A new editor takes the focus at its end, as the editor does on mount.
    if (mode === "text" && el.isConnected) focusText();
  };

  const renderNotice = () => {
    noticeBox.textContent = draftNotice ? DRAFT_TOO_LARGE : "";
    noticeBox.hidden = !draftNotice;
  };

  const renderError = () => {
    errorBox.replaceChildren(error ?? "", ...(errorUnreachable ? [h("span", { class: "ivlo-capture-error-hint" }, UNREACHABLE)] : []));
    errorBox.hidden = error === null;
  };

  const setError = (m: string | null, unreachable = false) => {
    error = m;
    errorUnreachable = m !== null && unreachable;
    renderError();
  };

  const renderLink = () => {
    linkInput.value = linkText;
    clearLink.hidden = linkText === "";
    const url = linkUrl();
    linkStatus.replaceChildren();
    if (url && previewLoading) {
      linkStatus.append(h("div", { class: "ivlo-capture-preview-loading" }, spinner(12), "Loading preview…"));
    } else if (url && preview) {
      const img = preview.imageUrl
        ? h("img", { class: "ivlo-capture-preview-image", src: preview.imageUrl, alt: "", width: "60", height: "60" })
        : h("div", { class: "ivlo-capture-preview-image" }, icon("link", 20));
      linkStatus.append(h("div", { class: "ivlo-capture-preview" }, img,
        h("div", { class: "ivlo-capture-preview-text" },
          h("div", { class: "ivlo-capture-preview-title" }, preview.title || preview.url || url.href),
          preview.description ? h("div", { class: "ivlo-capture-preview-description" }, preview.description) : null,
          preview.siteName ? h("div", { class: "ivlo-capture-preview-site" }, preview.siteName) : null)));
    } else if (!url && linkText.trim() !== "") {
      linkStatus.append(h("div", { class: "ivlo-capture-link-hint is-invalid" }, "Enter a valid URL"));
    } else if (!url) {
      linkStatus.append(h("div", { class: "ivlo-capture-link-hint" }, "Save an article, video, or post from anywhere on the web"));
    }
    const noteHint = mac() ? (isDesktopShell() ? "⌘N" : "⌥⌘N") : (isDesktopShell() ? "Ctrl+N" : "Ctrl+Alt+N");
    noteButton.replaceChildren("Add a note", h("span", { class: "ivlo-hint" }, noteHint));
    noteButton.hidden = noteShown;
    noteField.hidden = !noteShown;
    if (noteField.value !== linkNote) noteField.value = linkNote;
  };

  const requestPreview = () => {
    clearTimeout(previewTimer);
    const gen = ++previewGen;
    preview = null;
    previewLoading = false;
    const url = linkUrl();
    if (!url) return;
    previewTimer = setTimeout(() => {
      if (gen !== previewGen || disposed) return;
      previewLoading = true;
      renderLink();
      api.preview(url.href).then((p) => {
        if (gen !== previewGen || disposed) return;
        preview = p && typeof p === "object" ? {
          url: typeof p.url === "string" ? p.url : url.href, title: typeof p.title === "string" ? p.title : "",
          description: typeof p.description === "string" ? p.description : "",
          imageUrl: typeof p.imageUrl === "string" && /^https?:/i.test(p.imageUrl) ? p.imageUrl : "",
          siteName: typeof p.siteName === "string" ? p.siteName : "",
        } : null;
        previewLoading = false;
        renderLink();
        renderBottom();
      }, () => {
        if (gen !== previewGen || disposed) return;
        previewLoading = false;
        renderLink();
      });
    }, PREVIEW_DELAY_MS);
  };

  const releaseMedia = (items: MediaItem[]) => {
    for (const m of items) if (m.previewUrl) URL.revokeObjectURL(m.previewUrl);
  };

  const renderMedia = () => {
    mediaBox.classList.toggle("is-dragging", dragging);
    if (media.length === 0) {
      const browse = h("button", { type: "button", class: "ivlo-capture-browse" }, "browse");
      browse.addEventListener("click", () => fileInput.click());
      mediaBox.replaceChildren(h("div", { class: "ivlo-capture-dropzone" },
        "Drop images, PDFs, EPUBs, or markdown here, or ", browse));
      return;
    }
    const tiles = media.map((m) => {
      const remove = h("button", { type: "button", class: "ivlo-capture-remove", "aria-label": "Remove", title: "Remove" }, icon("x", 10));
      remove.addEventListener("click", () => {
        releaseMedia([m]);
        media = media.filter((x) => x !== m);
        renderMedia();
        renderBottom();
      });
      const face = m.previewUrl ? h("img", { src: m.previewUrl, alt: "" })
        : h("div", { class: "ivlo-capture-tile-file" }, icon(m.kind === "markdown" ? "document" : "file", 18),
          h("span", {}, m.file.name));
      return h("div", { class: "ivlo-capture-tile", "data-kind": m.kind }, face, remove);
    });
    const more = h("button", { type: "button", class: "ivlo-capture-tile ivlo-capture-add-more" }, icon("plus", 16), "Add more");
    more.addEventListener("click", () => fileInput.click());
    mediaBox.replaceChildren(...tiles, more);
  };

  const addFiles = (files: Iterable<File>) => {
    const added: MediaItem[] = [];
    for (const f of files) {
      const kind = classifyFile(f.type, f.name);
      if (!kind) continue;
      added.push({ id: crypto.randomUUID(), file: f, kind,
        previewUrl: kind === "image" && typeof URL.createObjectURL === "function" ? URL.createObjectURL(f) : null });
    }
    if (added.length === 0) return;
    const had = hasContent();
    media = [...media, ...added];
    editedFrom(had);
    renderMedia();
    renderBottom();
  };

  // ---- modes ----
  const showMode = () => {
    textBox.hidden = mode !== "text";
    linkBox.hidden = mode !== "link";
    mediaBox.hidden = mode !== "media";
    if (mode !== "text") dictation?.cancel();
  };

  const setMode = (m: ComposerMode) => {
    if (m === mode) return;
    mode = m;
    highlight = -1;
    showMode();
    renderBottom();
    renderRecent();
    draftLater();
    if (m === "link") setTimeout(() => { if (mode === "link" && !picker) linkInput.focus(); }, 20);
    if (m === "text") focusText();
    if (m === "media" && !el.contains(document.activeElement)) composer.focus();
  };

  const focusText = () => editor?.focusEnd();

  const toggleKind = () => {
    const current = currentText();
    if (textKind === "sticky") {
      wasNotHeading = isNotHeading(current);
      textKind = "note";
      setText(makeHeading(current));
    } else {
      textKind = "sticky";
      setText(wasNotHeading ? stripHeading(current) : current);
    }
    renderBottom();
    draftLater();
  };

  // ---- destination, picker ----
  const openDestinationPicker = () => {
    if (picker) return;
    picker = openPicker(el, {
      library: libraryEnabled(session.bootstrap),
      boards,
      current: destination,
      createBoard: (title) => api.createBoard(title, defaultBoardViewMode()),
      onCreated: (entry) => { createdBoards = [entry, ...createdBoards.filter((b) => b.id !== entry.id)]; },
      onSelect: (id) => { destination = id; },
      onClose: () => {
        picker = null;
        renderBottom();
        requestAnimationFrame(() => (mode === "link" ? linkInput.focus() : mode === "text" ? focusText() : undefined));
      },
    });
  };

  // ---- tags ----
  const loadTags = () => {
    if (!tagsEnabled(session.bootstrap)) return;
    const gen = ++tagGen;
    const ws = session.workspaceId;
    const prev = tagStore.current();
    if (prev?.workspaceId !== ws) tagStore.set({ workspaceId: ws, tags: [], loading: true });
    api.listTags().then((r) => {
      if (gen !== tagGen || disposed) return;
      const tags = (Array.isArray(r?.tags) ? r.tags : []).map(tagFrom).filter((t): t is Tag => t !== null);
      tagStore.set({ workspaceId: ws, tags, loading: false });
    }, (e) => {
      if (gen !== tagGen || disposed) return;
      console.warn("[ivlo:floating] tag list failed", e);
      const cur = tagStore.current();
      if (cur?.workspaceId !== ws || cur.loading) tagStore.set({ workspaceId: ws, tags: [], loading: false });
    });
  };

  const tagItem = (itemId: string, tagIds: string[]) => {
    tagStore.markPending(itemId, tagIds);
    api.tagItem(itemId, tagIds).then(() => tagStore.settle(itemId), (e) => {
      console.warn("[tags] failed to tag captured item", { itemId, error: e });
      tagStore.settle(itemId);
    });
  };

  const closeTagPopover = () => {
    tagPopover?.remove();
    tagPopover = null;
    document.removeEventListener("pointerdown", onOutsidePress, true);
  };

  const onOutsidePress = (e: PointerEvent) => {
    const t = e.target as Node | null;
    if (!tagPopover || !t) return;
    if (tagPopover.contains(t) || bottom.querySelector(".ivlo-capture-tags")?.contains(t)) return;
    closeTagPopover();
  };

  const openTagPopover = (button: HTMLElement) => {
    if (tagPopover) return closeTagPopover();
    const r = button.getBoundingClientRect();
    const H = window.innerHeight;
    const { down, maxH, left } = tagPopoverPlacement(r, H, window.innerWidth);
    const list = h("div", { class: "ivlo-tag-list", role: "listbox", "aria-multiselectable": "true" });
    const create = h("input", { type: "text", class: "ivlo-tag-create", placeholder: "Search or create a tag", "aria-label": "Tag name" });
    const pop = h("div", { class: "ivlo-tag-popover", role: "dialog", "aria-label": "Tag on save",
      style: `left:${left}px;${down ? `top:${r.bottom + 6}px` : `bottom:${H - r.top + 6}px`};max-height:${maxH}px;width:232px` },
    h("div", { class: "ivlo-tag-popover-title" }, "Tag on save"), create, list);
    const renderList = () => {
      const q = create.value.trim().toLowerCase();
      const tags = (tagStore.current()?.workspaceId === session.workspaceId ? tagStore.current()!.tags : [])
        .filter((t) => q === "" || t.name.toLowerCase().includes(q));
      list.replaceChildren(...tags.map((t) => {
        const on = selectedTags.includes(t.id);
        const row = h("button", { type: "button", class: "ivlo-tag-row", role: "option", "aria-selected": String(on), "data-id": t.id },
          h("span", { class: "ivlo-tag-dot", style: t.color && /^#[0-9a-f]{3,8}$/i.test(t.color) ? `background:${t.color}` : undefined }),
          h("span", {}, t.name));
        row.addEventListener("click", () => {
          selectedTags = on ? selectedTags.filter((x) => x !== t.id) : [...selectedTags, t.id];
          renderList();
          renderBottom();
        });
        return row;
      }));
    };
    create.addEventListener("input", renderList);
    create.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        closeTagPopover();
        return;
      }
      if (e.key !== "Enter" || create.value.trim() === "") return;
      e.preventDefault();
      e.stopPropagation();
      const name = create.value.trim();
      const existing = tagStore.current()?.tags.find((t) => t.name.toLowerCase() === name.toLowerCase());
      if (existing) {
        if (!selectedTags.includes(existing.id)) selectedTags = [...selectedTags, existing.id];
        create.value = "";
        renderList();
        renderBottom();
        return;
      }
      api.createTag(name).then((r) => {
        const tag = tagFrom(r?.tag);
        if (!tag || disposed) return;
        tagStore.add(session.workspaceId, tag);
        selectedTags = [...selectedTags, tag.id];
        create.value = "";
        renderList();
        renderBottom();
      }, (err) => console.warn("[ivlo:floating] tag create failed", err));
    });
    pop.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        closeTagPopover();
      }
    });
    tagPopover = pop;
    renderList();
    el.append(pop);
    create.focus();
    document.addEventListener("pointerdown", onOutsidePress, true);
  };

  // ---- recent ----
  const openEntry = (e: HistoryEntry) => {
    const path = entryPath(session.workspaceSlug, e);
    if (isDesktopShell()) {
      focusMainWindow(path).catch(() => {});
      props.hide();
    } else if (path) {
      window.location.assign(path);
    }
  };

  const renderRecent = () => {
    recent.hidden = history.length === 0;
    if (history.length === 0) {
      recent.replaceChildren();
      return;
    }
    const now = Date.now();
    // The list scrolls: a new highlight keeps the place and comes into view.
    const top = recent.scrollTop;
    recent.replaceChildren(h("div", { class: "ivlo-capture-recent-header" }, "Recent"),
      ...history.map((e, i) => {
        const chipIcon = e.destination === "library" ? "library" : e.destination === "inbox" ? "inbox" : "board";
        const row = h("div", { class: "ivlo-capture-recent-row", role: "button", tabindex: "-1", "data-index": String(i),
          "aria-current": i === highlight ? "true" : undefined },
        icon(e.mode === "link" ? "link" : e.mode === "media" ? "media" : "text", 14),
        h("span", { class: "ivlo-capture-recent-title" }, e.title),
        h("span", { class: "ivlo-capture-recent-chip" }, icon(chipIcon, 12), h("span", {}, e.boardTitle)),
        h("span", { class: "ivlo-capture-recent-time" }, timeSince(e.savedAt, now)),
        i === highlight ? icon("enter", 12) : null);
        row.addEventListener("mouseenter", () => { if (highlight !== i) { highlight = i; renderRecent(); } });
        row.addEventListener("click", () => openEntry(e));
        return row;
      }));
    recent.scrollTop = top;
    recent.querySelector<HTMLElement>('[aria-current="true"]')?.scrollIntoView?.({ block: "nearest" });
  };

  // ---- bottom row ----
  const captureHint = mac() ? "⌘↵" : "Ctrl+Enter";
  const pickerHint = mac() ? "⌘⇧↵" : "Ctrl+Shift+Enter";

  const renderBottom = () => {
    const modeButtons = MODES.map((m) => {
      const label = m === "text" ? "Text" : m === "link" ? "Link" : "Media";
      const b = h("button", { type: "button", class: "ivlo-capture-mode", "aria-label": label, title: label,
        "aria-pressed": String(m === mode), "data-mode": m }, icon(m, 14), h("span", {}, label));
      b.addEventListener("click", () => setMode(m));
      return b;
    });
    const right: HTMLElement[] = [];
    if (tagsEnabled(session.bootstrap)) {
      const n = selectedTags.length;
      const name = n > 0 ? `Tags on save (${n})` : "Tag on save";
      const tb = h("button", { type: "button", class: "ivlo-capture-tags", "aria-label": name, title: name }, icon("tag", 14),
        n > 0 ? h("span", { class: "ivlo-badge" }, String(n)) : null);
      tb.addEventListener("click", () => openTagPopover(tb));
      right.push(tb);
    }
    if (mode === "text") {
      const kb = h("button", { type: "button", class: "ivlo-capture-kind", title: "Toggle between a card and a document",
        "data-kind": textKind }, icon(textKind === "sticky" ? "card" : "document", 14),
      h("span", {}, textKind === "sticky" ? "Card" : "Document"));
      kb.addEventListener("click", toggleKind);
      right.push(kb);
    }
    const db = h("button", { type: "button", class: "ivlo-capture-destination", title: `Change destination (${pickerHint})` },
      h("span", {}, destinationLabel(destination, boards())));
    db.addEventListener("click", openDestinationPicker);
    right.push(db);
    if (mode === "text" && dictation) right.push(dictation.el);
    const disabled = saving || !hasContent() || saveDestination(destination, boards()) === null;
    const cb = h("button", { type: "button", class: "ivlo-capture-save", "aria-label": `Capture (${captureHint})`,
      title: `Capture (${captureHint})`, disabled }, saving ? spinner(14) : icon("send", 14));
    cb.addEventListener("click", () => void save());
    right.push(cb);
    // A button that had the focus keeps it across the rebuild, so the composer's keys still reach it.
    const active = document.activeElement as HTMLElement | null;
    const focused = active && bottom.contains(active) && !dictation?.el.contains(active)
      ? `.${active.classList[0]}${active.dataset.mode ? `[data-mode="${active.dataset.mode}"]` : ""}` : null;
    bottom.replaceChildren(
      h("div", { class: "ivlo-capture-modes" }, ...modeButtons, h("span", { class: "ivlo-hint" }, "Tab")),
      h("div", { class: "ivlo-capture-actions" }, ...right));
    if (focused) (bottom.querySelector<HTMLElement>(focused) ?? composer).focus();
  };

  const renderHints = () => {
    const caps = (keys: string[]) => keys.map((k) => h("kbd", {}, k));
    const m = mac();
    hints.replaceChildren(
      h("span", { class: "ivlo-capture-hint" }, ...caps(m ? ["⌘", "↵"] : ["Ctrl", "Enter"]), " capture"),
      h("span", { class: "ivlo-capture-hint" }, ...caps(m ? ["⌘", "⇧", "↵"] : ["Ctrl", "Shift", "Enter"]), " change destination"));
  };

  const syncDictation = () => {
    const want = dictationAvailable(session.refreshToken);
    if (want && !dictation) {
      dictation = new Dictation({ token: session.refreshToken, onText: (t) => {
        const had = hasContent();
        setText(appendDictation(currentText(), t));
        editedFrom(had);
        setError(null);
        renderBottom();
        draftLater();
        // The editor takes the new text as a fresh one would: focused at its end.
        focusText();
      } });
    } else if (!want && dictation) {
      dictation.cancel();
      dictation = null;
    }
  };

  // ---- saving ----
  const clearSaved = () => {
    if (mode === "text") {
      setText("");
      storeDraft();
    } else if (mode === "link") {
      linkText = "";
      preview = null;
      linkNote = "";
      noteShown = false;
      previewGen++;
      renderLink();
      storeDraft();
    } else {
      releaseMedia(media);
      media = [];
      renderMedia();
    }
  };

  async function save(): Promise<void> {
    if (saving || !hasContent()) return;
    text = currentText();
    const dest = saveDestination(destination, boards());
    if (!dest) {
      openDestinationPicker();
      return;
    }
    setError(null);
    saving = true;
    renderBottom();
    const savedMode = mode;
    const url = linkUrl();
    try {
      const result = await saveCapture({
        mode, text: textToSave(text, textKind), textKind, linkUrl: url?.href ?? null, linkPreview: preview, linkNote,
        mediaItems: media, tagIds: selectedTags,
      }, dest, {
        api, queue, workspaceId: session.workspaceId, ledger,
        cardColor: firstCardColor(document.documentElement.dataset.mode !== "light"),
        onTag: tagItem,
      });
      if (disposed) return;
      ledger.clear();
      const title = savedMode === "text" ? textTitle(text) : savedMode === "link" ? linkTitle(preview?.title, url)
        : mediaTitle(media.map((m) => m.file.name));
      history = addHistory(session.workspaceId, {
        id: crypto.randomUUID(), destination: dest.kind === "board" ? "board" : "library",
        boardId: dest.kind === "board" ? dest.boardId : "library", boardTitle: result.label, mode: savedMode, title,
        savedAt: Date.now(),
      });
      highlight = -1;
      clearSaved();
      selectedTags = [];
      saving = false;
      renderBottom();
      renderRecent();
      props.hide();
    } catch (e) {
      saving = false;
      const m = (e as Error | null)?.message;
      setError(typeof m === "string" && m !== "" ? m : "Failed to save capture.", e instanceof TypeError);
      renderBottom();
    }
  }

  // ---- keys ----
  const onKey = (e: KeyboardEvent) => {
    if (picker) {
      if (e.key === "Enter" && modKey(e) && e.shiftKey) {
        stop(e);
        picker.close();
      }
      return;
    }
    if (e.isComposing) return;
    const inNote = e.target === noteField;
    const mod = modKey(e);
    if (e.key === "Enter" && mod && e.shiftKey) return stop(e, openDestinationPicker);
    if (e.key === "Enter" && mod) return stop(e, () => void save());
    if (mode === "link" && mod && !e.shiftKey && e.key.toLowerCase() === "n") {
      return stop(e, () => { noteShown = true; renderLink(); noteField.focus(); });
    }
    if (e.key === "Tab" && !inNote && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const i = MODES.indexOf(mode);
      return stop(e, () => setMode(MODES[(i + (e.shiftKey ? MODES.length - 1 : 1)) % MODES.length]));
    }
    if (e.key === "ArrowDown" && !inNote && history.length > 0 && (!hasContent() || highlight >= 0)) {
      return stop(e, () => { highlight = Math.min(history.length - 1, highlight + 1); renderRecent(); });
    }
    if (e.key === "ArrowUp" && !inNote && highlight >= 0) {
      return stop(e, () => { highlight -= 1; renderRecent(); });
    }
    if (e.key === "Enter" && highlight >= 0) return stop(e, () => openEntry(history[highlight]));
    if (e.key === "Enter" && mode === "link" && !e.shiftKey && !inNote) return stop(e, () => void save());
  };
  const stop = (e: KeyboardEvent, fn?: () => void) => {
    e.preventDefault();
    e.stopPropagation();
    fn?.();
  };

  // ---- wiring ----
  textBox.addEventListener("mousedown", (e) => {
    if ((e.target as Element | null)?.closest?.(".cm-content")) return;
    e.preventDefault();
    focusText();
  });
  linkInput.addEventListener("input", () => {
    const had = hasContent();
    linkText = linkInput.value;
    editedFrom(had);
    setError(null);
    requestPreview();
    renderLink();
    renderBottom();
    draftLater();
  });
  clearLink.addEventListener("click", () => {
    linkText = "";
    requestPreview();
    renderLink();
    renderBottom();
    draftLater();
    linkInput.focus();
  });
  noteButton.addEventListener("click", () => { noteShown = true; renderLink(); noteField.focus(); });
  noteField.addEventListener("input", () => {
    linkNote = noteField.value.slice(0, 2000);
    noteField.style.height = "auto";
    noteField.style.height = `${Math.min(84, noteField.scrollHeight)}px`;
    draftLater();
  });
  fileInput.addEventListener("change", () => {
    if (fileInput.files) addFiles(Array.from(fileInput.files));
    fileInput.value = "";
  });
  composer.addEventListener("dragover", (e) => {
    if (mode !== "media") return;
    e.preventDefault();
    if (!dragging) { dragging = true; renderMedia(); }
  });
  composer.addEventListener("dragleave", () => { if (dragging) { dragging = false; renderMedia(); } });
  composer.addEventListener("drop", (e) => {
    if (mode !== "media") return;
    e.preventDefault();
    dragging = false;
    addFiles(Array.from(e.dataTransfer?.files ?? []));
  });
  // The composer's keys belong to the composer: the popovers beside it keep their own.
  body.addEventListener("keydown", onKey, true);
  const onVisibility = () => { if (document.hidden) dictation?.cancel(); };
  document.addEventListener("visibilitychange", onVisibility);

  // ---- openings ----
  // The page hears "capture-opened" and hands each later opening over here.
  const summon = (value: string, m: "text" | "link") => {
    setError(null);
    if (m === "link") {
      setMode("link");
      if (looksLikeLink(value)) {
        linkText = value.trim();
        requestPreview();
      }
      renderLink();
    } else {
      setMode("text");
      if (!isBlank(value) && !looksLikeLink(value)) setText(textKind === "note" ? makeHeading(value) : value);
    }
    // Each opening starts with the focus in the mode's field, as a freshly made editor has it.
    if (mode === "text") focusText();
    else if (mode === "link") setTimeout(() => { if (mode === "link" && !picker) linkInput.focus(); }, 20);
    history = readHistory(session.workspaceId);
    highlight = -1;
    loadTags();
    renderBottom();
    renderRecent();
    draftLater();
  };

  const setSession = (s: FloatingSession) => {
    const old = session;
    session = s;
    if (s.workspaceId !== old.workspaceId || s.refreshToken !== old.refreshToken) {
      api = props.api ?? productCaptureApi(s.workspaceId, s.refreshToken);
    }
    if (s.workspaceId !== old.workspaceId) {
      storeDraft(old.workspaceId);
      const d = readDraft(s.workspaceId);
      mode = d.mode;
      text = d.value;
      textKind = d.textKind;
      linkText = d.linkValue;
      linkNote = d.linkNote;
      noteShown = !isBlank(linkNote);
      setText(text);
      showMode();
      renderLink();
      history = readHistory(s.workspaceId);
      highlight = -1;
      createdBoards = [];
      selectedTags = [];
      ledger.clear();
    }
    if (s.workspaceId !== old.workspaceId || s.refreshToken !== old.refreshToken) loadTags();
    destination = reconcileDestination(destination, s.bootstrap, boards());
    syncDictation();
    renderBottom();
    renderRecent();
  };

  // ---- first render ----
  setText(text);
  showMode();
  renderLink();
  renderMedia();
  renderNotice();
  renderError();
  syncDictation();
  renderBottom();
  renderRecent();
  renderHints();
  container.replaceChildren(el);
  if (mode === "link") {
    requestPreview();
    setTimeout(() => linkInput.focus(), 20);
  } else if (mode === "text") focusText();
  loadTags();

  return {
    el,
    setSession,
    summon,
    unmount() {
      if (disposed) return;
      storeDraft();
      disposed = true;
      editor?.destroy();
      clearTimeout(previewTimer);
      dictation?.cancel();
      closeTagPopover();
      picker?.close();
      releaseMedia(media);
      document.removeEventListener("visibilitychange", onVisibility);
      el.remove();
    },
  };
}

export { LIBRARY_ID };

// Where the tag popover opens from its button: below unless the room above is
// larger and the room below under 220 px; 6 px off the button, 8 px off the edges.
export function tagPopoverPlacement(r: { top: number; bottom: number; left: number }, H: number, W: number) {
  const below = H - r.bottom - 6 - 8;
  const above = r.top - 6 - 8;
  const down = below >= 220 || below >= above;
  return { down, maxH: Math.max(120, Math.min(340, down ? below : above)), left: Math.min(Math.max(8, r.left), W - 232 - 8) };
}
