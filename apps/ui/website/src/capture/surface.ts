// The capture composer: text, link and media modes with the per-workspace
// draft, the destination, recent captures, tags on save and dictation. The
// window hides after a capture and is reseeded at its next opening. The parts
// (link, media, tags, recent, bottom row) share one state; this file wires them.
import { UNREACHABLE } from "../chat/stream";
import { h } from "../lib/dom";
import { firstCardColor } from "../lib/cardPalette";
import { UploadQueue } from "../lib/uploadQueue";
import { chatMarkdownEditor, type ChatEditor } from "../lib/chatMarkdownEditor";
import { defaultBoardViewMode } from "../lib/boardViewPreference";
import { isMacPlatform, topbar, topbarTitle } from "../floating/frame";
import type { FloatingSession } from "../floating/session";
import {
  libraryEnabled, offeredBoards, openPicker, reconcileDestination, saveDestination, LIBRARY_ID,
} from "./destinations";
import { Dictation, dictationAvailable } from "./dictation";
import {
  addHistory, appendDictation, isBlank, isNotHeading, linkTitle, looksLikeLink, makeHeading, mediaTitle, MODES,
  readDraft, readHistory, startState, stripHeading, textTitle, textToSave, writeDraft, type ComposerMode, type DraftWrite,
} from "./rules";
import { productCaptureApi, saveCapture, SaveLedger, type CaptureApi } from "./save";
import { linkUrl, type CaptureHub, type CaptureState } from "./state";
import { linkPart } from "./link";
import { mediaPart } from "./media";
import { tagsPart } from "./tags";
import { recentPart } from "./recent";
import { bottomPart } from "./bottom";

export const DRAFT_TOO_LARGE = "This draft is too large to keep. Capture it or shorten it before closing the window.";
const DRAFT_DELAY_MS = 300;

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

const modKey = (e: KeyboardEvent) => (isMacPlatform() ? e.metaKey : e.ctrlKey);

export function mountCaptureSurface(container: HTMLElement, props: CaptureSurfaceProps): CaptureSurface {
  const queue = new UploadQueue();
  const ledger = new SaveLedger();

  // ---- state ----
  const session0 = props.session;
  const draft0 = readDraft(session0.workspaceId);
  const seed = startState({ value: props.initialValue, mode: props.initialMode }, draft0);
  const s: CaptureState = {
    session: session0,
    api: props.api ?? productCaptureApi(session0.workspaceId, session0.refreshToken),
    mode: seed.mode,
    textKind: seed.textKind,
    text: seed.text,
    linkText: seed.linkText,
    linkNote: seed.linkNote,
    noteShown: !isBlank(seed.linkNote),
    preview: null,
    previewLoading: false,
    media: [],
    selectedTags: [],
    createdBoards: [],
    destination: null,
    error: null,
    errorUnreachable: false,
    saving: false,
    draftNotice: false,
    history: readHistory(session0.workspaceId),
    highlight: -1,
    picker: null,
    dictation: null,
    disposed: false,
  };
  let wasNotHeading = true;
  let draftTimer: ReturnType<typeof setTimeout> | undefined;

  const boards = () => offeredBoards(s.session.bootstrap, s.createdBoards);
  s.destination = reconcileDestination(null, s.session.bootstrap, boards());

  // The parts call one another through the hub; its calls are bound below, before any of them runs.
  const hub = { boards, hide: props.hide } as CaptureHub;

  // ---- elements ----
  const textBox = h("div", { class: "ivlo-capture-editor" });
  let editor: ChatEditor | null = null;
  const link = linkPart(s, hub);
  const media = mediaPart(s, hub);
  const composer = h("div", { class: "ivlo-capture-composer", tabindex: "-1" }, textBox, link.box, media.box, media.fileInput);
  const noticeBox = h("div", { class: "ivlo-capture-notice", role: "status" });
  const errorBox = h("div", { class: "ivlo-capture-error", role: "alert" });
  const bottom = bottomPart(s, hub, composer);
  const recent = recentPart(s, hub);
  const body = h("div", { class: "ivlo-capture-body" }, composer, noticeBox, errorBox, bottom.el, recent.el, bottom.hints);
  const bar = topbar({ popout: props.popout, hide: props.hide, hideShortcut: s.session.shortcuts.capture,
    leading: [topbarTitle("Quick capture", "capture")] });
  const el = h("div", { class: "ivlo-capture", "data-surface": "capture" }, bar, body);
  const tags = tagsPart(s, hub, el, bottom.el);

  // ---- the draft ----
  const draftValue = () => (s.textKind === "note" && /^#{1,6}\s*$/.test(currentText()) ? "" : currentText());
  const snapshot = () => ({ mode: s.mode === "link" ? "link" as const : "text" as const, value: draftValue(),
    textKind: s.textKind, linkValue: s.linkText, linkNote: s.linkNote });
  const storeDraft = (workspaceId = s.session.workspaceId) => {
    clearTimeout(draftTimer);
    const r: DraftWrite = writeDraft(workspaceId, snapshot());
    const tooLarge = r === "too-large";
    if (tooLarge !== s.draftNotice) {
      s.draftNotice = tooLarge;
      renderNotice();
    }
  };
  const draftLater = () => {
    clearTimeout(draftTimer);
    draftTimer = setTimeout(() => storeDraft(), DRAFT_DELAY_MS);
  };

  // ---- content ----
  // The editor hands its value over a moment after typing; what it shows counts at once.
  const currentText = () => editor?.value() ?? s.text;
  const hasContent = () => s.mode === "text" ? textToSave(currentText(), s.textKind) !== "" :
    s.mode === "link" ? linkUrl(s) !== null : s.media.length > 0;

  // Content appearing in any field ends browsing of the recent list, so Enter acts on what was typed.
  const editedFrom = (had: boolean) => {
    if (!had && hasContent() && s.highlight >= 0) { s.highlight = -1; recent.render(); }
  };

  // Replacing the text makes a new editor, which takes the value as its own.
  // An empty document still has its title line, so its "Untitled" shows and typing goes into it.
  const setText = (value: string) => {
    editor?.destroy();
    s.text = s.textKind === "note" && value === "" ? makeHeading(value) : value;
    editor = chatMarkdownEditor(textBox, {
      content: s.text, titled: s.textKind === "note", placeholder: "Jot something down…", label: "Capture text",
      className: "ivlo-capture-text",
      onInput: (before, after) => {
        if (textToSave(before, s.textKind) === "" && textToSave(after, s.textKind) !== "" && s.highlight >= 0) {
          s.highlight = -1;
          recent.render();
        }
        if (s.error !== null) setError(null);
      },
      onChange: (v) => {
        if (s.disposed) return;
        s.text = v;
        bottom.render();
        draftLater();
      },
    });
    // A new editor takes the focus at its end, as the editor does on mount.
    if (s.mode === "text" && el.isConnected) focusText();
  };

  const renderNotice = () => {
    noticeBox.textContent = s.draftNotice ? DRAFT_TOO_LARGE : "";
    noticeBox.hidden = !s.draftNotice;
  };

  const renderError = () => {
    errorBox.replaceChildren(s.error ?? "",
      ...(s.errorUnreachable ? [h("span", { class: "ivlo-capture-error-hint" }, UNREACHABLE)] : []));
    errorBox.hidden = s.error === null;
  };

  const setError = (m: string | null, unreachable = false) => {
    s.error = m;
    s.errorUnreachable = m !== null && unreachable;
    renderError();
  };

  // ---- modes ----
  const showMode = () => {
    textBox.hidden = s.mode !== "text";
    link.box.hidden = s.mode !== "link";
    media.box.hidden = s.mode !== "media";
    if (s.mode !== "text") s.dictation?.cancel();
  };

  const focusLinkSoon = () => setTimeout(() => { if (s.mode === "link" && !s.picker) link.input.focus(); }, 20);

  const setMode = (m: ComposerMode) => {
    if (m === s.mode) return;
    s.mode = m;
    s.highlight = -1;
    showMode();
    bottom.render();
    recent.render();
    draftLater();
    if (m === "link") focusLinkSoon();
    if (m === "text") focusText();
    if (m === "media" && !el.contains(document.activeElement)) composer.focus();
  };

  const focusText = () => editor?.focusEnd();

  const toggleKind = () => {
    const current = currentText();
    if (s.textKind === "sticky") {
      wasNotHeading = isNotHeading(current);
      s.textKind = "note";
      setText(makeHeading(current));
    } else {
      s.textKind = "sticky";
      setText(wasNotHeading ? stripHeading(current) : current);
    }
    bottom.render();
    draftLater();
  };

  // ---- destination, picker ----
  const openDestinationPicker = () => {
    if (s.picker) return;
    s.picker = openPicker(el, {
      library: libraryEnabled(s.session.bootstrap),
      boards,
      current: s.destination,
      createBoard: (title) => s.api.createBoard(title, defaultBoardViewMode()),
      onCreated: (entry) => { s.createdBoards = [entry, ...s.createdBoards.filter((b) => b.id !== entry.id)]; },
      onSelect: (id) => { s.destination = id; },
      onClose: () => {
        s.picker = null;
        bottom.render();
        requestAnimationFrame(() => (s.mode === "link" ? link.input.focus() : s.mode === "text" ? focusText() : undefined));
      },
    });
  };

  const syncDictation = () => {
    const want = dictationAvailable(s.session.refreshToken);
    if (want && !s.dictation) {
      s.dictation = new Dictation({ token: s.session.refreshToken, onText: (t) => {
        const had = hasContent();
        setText(appendDictation(currentText(), t));
        editedFrom(had);
        setError(null);
        bottom.render();
        draftLater();
        // The editor takes the new text as a fresh one would: focused at its end.
        focusText();
      } });
    } else if (!want && s.dictation) {
      s.dictation.cancel();
      s.dictation = null;
    }
  };

  // ---- saving ----
  const clearSaved = () => {
    if (s.mode === "text") {
      setText("");
      storeDraft();
    } else if (s.mode === "link") {
      link.clear();
      storeDraft();
    } else {
      media.clear();
    }
  };

  async function save(): Promise<void> {
    if (s.saving || !hasContent()) return;
    s.text = currentText();
    const dest = saveDestination(s.destination, boards());
    if (!dest) {
      openDestinationPicker();
      return;
    }
    setError(null);
    s.saving = true;
    bottom.render();
    const savedMode = s.mode;
    const url = linkUrl(s);
    try {
      const result = await saveCapture({
        mode: s.mode, text: textToSave(s.text, s.textKind), textKind: s.textKind, linkUrl: url?.href ?? null,
        linkPreview: s.preview, linkNote: s.linkNote, mediaItems: s.media, tagIds: s.selectedTags,
      }, dest, {
        api: s.api, queue, workspaceId: s.session.workspaceId, ledger,
        cardColor: firstCardColor(document.documentElement.dataset.mode !== "light"),
        onTag: tags.tagItem,
      });
      if (s.disposed) return;
      ledger.clear();
      const title = savedMode === "text" ? textTitle(s.text) : savedMode === "link" ? linkTitle(s.preview?.title, url)
        : mediaTitle(s.media.map((m) => m.file.name));
      s.history = addHistory(s.session.workspaceId, {
        id: crypto.randomUUID(), destination: dest.kind === "board" ? "board" : "library",
        boardId: dest.kind === "board" ? dest.boardId : "library", boardTitle: result.label, mode: savedMode, title,
        savedAt: Date.now(),
      });
      s.highlight = -1;
      clearSaved();
      s.selectedTags = [];
      s.saving = false;
      bottom.render();
      recent.render();
      props.hide();
    } catch (e) {
      s.saving = false;
      const m = (e as Error | null)?.message;
      setError(typeof m === "string" && m !== "" ? m : "Failed to save capture.", e instanceof TypeError);
      bottom.render();
    }
  }

  Object.assign(hub, {
    hasContent, editedFrom, setError, draftLater, setMode, toggleKind, openDestinationPicker, save,
    openTagPopover: tags.toggle, renderBottom: bottom.render, renderRecent: recent.render,
  } satisfies Omit<CaptureHub, "boards" | "hide">);

  // ---- keys ----
  const onKey = (e: KeyboardEvent) => {
    if (s.picker) {
      if (e.key === "Enter" && modKey(e) && e.shiftKey) {
        stop(e);
        s.picker.close();
      }
      return;
    }
    if (e.isComposing) return;
    const inNote = e.target === link.noteField;
    const mod = modKey(e);
    if (e.key === "Enter" && mod && e.shiftKey) return stop(e, openDestinationPicker);
    if (e.key === "Enter" && mod) return stop(e, () => void save());
    if (s.mode === "link" && mod && !e.shiftKey && e.key.toLowerCase() === "n") return stop(e, link.showNote);
    if (e.key === "Tab" && !inNote && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const i = MODES.indexOf(s.mode);
      return stop(e, () => setMode(MODES[(i + (e.shiftKey ? MODES.length - 1 : 1)) % MODES.length]));
    }
    if (e.key === "ArrowDown" && !inNote && s.history.length > 0 && (!hasContent() || s.highlight >= 0)) {
      return stop(e, () => { s.highlight = Math.min(s.history.length - 1, s.highlight + 1); recent.render(); });
    }
    if (e.key === "ArrowUp" && !inNote && s.highlight >= 0) {
      return stop(e, () => { s.highlight -= 1; recent.render(); });
    }
    if (e.key === "Enter" && s.highlight >= 0) return stop(e, () => recent.open(s.history[s.highlight]));
    if (e.key === "Enter" && s.mode === "link" && !e.shiftKey && !inNote) return stop(e, () => void save());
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
  media.listenForDrops(composer);
  // The composer's keys belong to the composer: the popovers beside it keep their own.
  body.addEventListener("keydown", onKey, true);
  const onVisibility = () => { if (document.hidden) s.dictation?.cancel(); };
  document.addEventListener("visibilitychange", onVisibility);

  // ---- openings ----
  // The page hears "capture-opened" and hands each later opening over here.
  const summon = (value: string, m: "text" | "link") => {
    setError(null);
    if (m === "link") {
      setMode("link");
      if (looksLikeLink(value)) {
        s.linkText = value.trim();
        link.requestPreview();
      }
      link.render();
    } else {
      setMode("text");
      if (!isBlank(value) && !looksLikeLink(value)) setText(s.textKind === "note" ? makeHeading(value) : value);
    }
    // Each opening starts with the focus in the mode's field, as a freshly made editor has it.
    if (s.mode === "text") focusText();
    else if (s.mode === "link") focusLinkSoon();
    s.history = readHistory(s.session.workspaceId);
    s.highlight = -1;
    tags.load();
    bottom.render();
    recent.render();
    draftLater();
  };

  const setSession = (next: FloatingSession) => {
    const old = s.session;
    s.session = next;
    if (next.workspaceId !== old.workspaceId || next.refreshToken !== old.refreshToken) {
      s.api = props.api ?? productCaptureApi(next.workspaceId, next.refreshToken);
    }
    if (next.workspaceId !== old.workspaceId) {
      storeDraft(old.workspaceId);
      const d = readDraft(next.workspaceId);
      s.mode = d.mode;
      s.text = d.value;
      s.textKind = d.textKind;
      s.linkText = d.linkValue;
      s.linkNote = d.linkNote;
      s.noteShown = !isBlank(s.linkNote);
      setText(s.text);
      showMode();
      link.render();
      s.history = readHistory(next.workspaceId);
      s.highlight = -1;
      s.createdBoards = [];
      s.selectedTags = [];
      ledger.clear();
    }
    if (next.workspaceId !== old.workspaceId || next.refreshToken !== old.refreshToken) tags.load();
    s.destination = reconcileDestination(s.destination, next.bootstrap, boards());
    syncDictation();
    bottom.render();
    recent.render();
  };

  // ---- first render ----
  setText(s.text);
  showMode();
  link.render();
  media.render();
  renderNotice();
  renderError();
  syncDictation();
  bottom.render();
  recent.render();
  bottom.renderHints();
  container.replaceChildren(el);
  if (s.mode === "link") {
    link.requestPreview();
    setTimeout(() => link.input.focus(), 20);
  } else if (s.mode === "text") focusText();
  tags.load();

  return {
    el,
    setSession,
    summon,
    unmount() {
      if (s.disposed) return;
      storeDraft();
      s.disposed = true;
      editor?.destroy();
      link.dispose();
      s.dictation?.cancel();
      tags.close();
      s.picker?.close();
      media.dispose();
      document.removeEventListener("visibilitychange", onVisibility);
      el.remove();
    },
  };
}

export { LIBRARY_ID };
