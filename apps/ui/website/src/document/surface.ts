// FloatingDocumentSurface: the document window's picker, its new-document
// drafts saved by the surface until the server knows them, and the live
// editor of an existing document. Every outside text is set as text.
import "./document.css";
import { h } from "../lib/dom";
import { focusMainWindow, isDesktopShell, onDocumentOpened, type Unsubscribe } from "../shell";
import { icon as frameIcon, statusPanel, topbar, topbarTitle } from "../floating/frame";
import type { FloatingSession } from "../floating/session";
import { productDocumentApi, sha256Hex, type DocumentApi } from "./api";
import { sharedCache, type SharedCache } from "./cache";
import { collabBase, connectUrl, probeContent, sessionIdentity, type ProbeAnswer } from "./collab";
import { DraftSaver, type DraftState } from "./draftSaver";
import { crdtEditor, draftEditor, linearEditor, readOnlyEditor, type EditorHandle } from "./editor";
import { imageSource, type ImageResolver } from "./images";
import { linearSync, type LinearSync } from "./linearSync";
import {
  chooseSyncMode, clearKeptDraft, clearLastDocument, createRowLabel, documentRoute, draftInitialContent, filterSummaries,
  firstLineTitle, isUuid, readKeptDraft, readLastDocument, recordServerModel, rowDetail, summariesFrom, writeKeptDraft,
  writeLastDocument, type DocumentSummary, type KeptDraft, type SyncMode,
} from "./rules";

export const listKey = (workspaceId: string) => `floating:documents:v2:${workspaceId}`;
export const bodyKey = (itemId: string) => `floating:documentBody:${itemId}`;

export interface DocumentSurfaceProps {
  session: FloatingSession;
  popout: boolean;
  hide: () => void;
  id?: string;
  // Stand-ins for tests; the web client's own otherwise.
  api?: DocumentApi;
  cache?: SharedCache;
  now?: () => number;
  probe?: (token: string, itemId: string, workspaceId: string) => Promise<ProbeAnswer>;
}

type View =
  | { kind: "picker" }
  | { kind: "editor"; itemId: string; title: string; draft: { initialContent: string } | null; kept?: KeptDraft };

interface SubView {
  el: HTMLElement;
  opened(): void;
  dispose(): void;
}

const OWN_ICONS: Record<string, string> = {
  refresh: "M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7",
  back: "M19 12H5M11 18l-6-6 6-6",
  external: "M14 4h6v6M20 4l-9 9M18 14v6H4V6h6",
};

function icon(name: string, size: number): SVGSVGElement {
  const svg = frameIcon(name, size);
  const d = OWN_ICONS[name];
  if (d) svg.querySelector("path")?.setAttribute("d", d);
  return svg;
}

const messageOf = (e: unknown): string | null => {
  const m = (e as { message?: unknown } | null)?.message;
  return typeof m === "string" && m.trim() !== "" ? m : null;
};

export function mountFloatingDocumentSurface(container: HTMLElement, props: DocumentSurfaceProps) {
  let session = props.session;
  const cache = props.cache ?? sharedCache;
  const now = props.now ?? (() => Date.now());
  const probe = props.probe ?? ((t: string, i: string, w: string) => probeContent(t, i, w));
  let api = props.api ?? productDocumentApi(session.refreshToken);
  const inHost = isDesktopShell();
  const root = h("div", { class: "ivlo-document", "data-surface": "document" });
  container.replaceChildren(root);
  let current: SubView | null = null;
  let openSignal = 0;
  let disposed = false;
  const subs: Unsubscribe[] = [];

  const loadList = () => api.list(session.workspaceId).then(summariesFrom);
  const prefetch = () => void cache.revalidate(listKey(session.workspaceId), loadList, true).catch(() => {});

  function initialView(): View {
    if (props.id) return { kind: "editor", itemId: props.id, title: "", draft: null };
    const kept = readKeptDraft(session.workspaceId);
    if (kept) return { kind: "editor", itemId: kept.itemId, title: firstLineTitle(kept.content), draft: { initialContent: kept.content }, kept };
    const last = readLastDocument(session.workspaceId);
    if (last) return { kind: "editor", itemId: last.itemId, title: last.title, draft: null };
    return { kind: "picker" };
  }

  function show(v: View): void {
    current?.dispose();
    current = v.kind === "picker" ? pickerView() : editorView(v);
    root.replaceChildren(current.el);
  }

  // ---- the picker ----

  function pickerView(): SubView {
    const key = listKey(session.workspaceId);
    const search = h("input", { class: "ivlo-doc-search", type: "text", placeholder: "Search documents…",
      autocomplete: "off", autocorrect: "off", autocapitalize: "off", spellcheck: "false", "aria-label": "Search documents" });
    const list = h("div", { class: "ivlo-doc-list", role: "listbox", "aria-label": "Documents" });
    const note = h("div", { class: "ivlo-doc-note" });
    const refresh = h("button", { type: "button", class: "ivlo-doc-icon-button", title: "Refresh", "aria-label": "Refresh documents" },
      icon("refresh", 14));
    const el = h("div", { class: "ivlo-doc-picker" },
      topbar({ popout: props.popout, hide: props.hide, hideShortcut: session.shortcuts.document,
        leading: [topbarTitle("Documents", "file")], actions: [refresh] }),
      h("div", { class: "ivlo-doc-search-row" }, search),
      h("div", { class: "ivlo-doc-scroll" }, list, note));
    let query = "";
    let selected = 0;
    let rows: Array<{ kind: "create" } | { kind: "doc"; s: DocumentSummary }> = [];

    const entry = () => cache.view<DocumentSummary[]>(key);
    const resetSelection = () => {
      const matches = filterSummaries(entry().data ?? [], query).length;
      selected = query.trim() !== "" && matches > 0 ? 1 : 0;
    };

    const open = (i: number) => {
      const r = rows[i];
      if (!r) return;
      if (r.kind === "create") {
        const q = query.trim();
        show({ kind: "editor", itemId: crypto.randomUUID(), title: q, draft: { initialContent: draftInitialContent(query) } });
      } else {
        writeLastDocument(session.workspaceId, r.s.id, r.s.title);
        show({ kind: "editor", itemId: r.s.id, title: r.s.title, draft: null });
      }
    };

    const render = () => {
      const { data, error } = entry();
      const docs = filterSummaries(data ?? [], query);
      rows = [{ kind: "create" }, ...docs.map((s) => ({ kind: "doc" as const, s }))];
      selected = Math.min(selected, rows.length - 1);
      const t = now();
      const nodes: Node[] = rows.map((r, i) => {
        const isSel = i === selected;
        const row = r.kind === "create"
          ? h("div", { class: "ivlo-doc-row ivlo-doc-create", role: "option", "aria-selected": isSel ? "true" : "false" },
            h("span", { class: "ivlo-doc-row-icon" }, icon("plus", 14)),
            h("div", { class: "ivlo-doc-row-text" }, h("div", { class: "ivlo-doc-row-title" }, createRowLabel(query)),
              h("div", { class: "ivlo-doc-row-detail" }, "Starts a blank document in your Library")),
            isSel ? h("kbd", { class: "ivlo-doc-hint" }, "↵") : null)
          : h("div", { class: "ivlo-doc-row", role: "option", "aria-selected": isSel ? "true" : "false", "data-item-id": r.s.id },
            h("div", { class: "ivlo-doc-row-text" }, h("div", { class: "ivlo-doc-row-title" }, r.s.title),
              h("div", { class: "ivlo-doc-row-detail" }, rowDetail(r.s, t))));
        row.addEventListener("mousemove", () => { if (selected !== i) { selected = i; render(); } });
        row.addEventListener("click", () => open(i));
        return row;
      });
      if (nodes.length > 1) nodes.splice(1, 0, h("div", { class: "ivlo-doc-separator", role: "separator" }));
      list.replaceChildren(...nodes);
      list.querySelector('[aria-selected="true"]')?.scrollIntoView?.({ block: "nearest" });
      if (data === undefined && !error) note.replaceChildren(h("span", {}, "Loading your documents…"));
      else if (data === undefined && error) {
        note.replaceChildren(h("span", { class: "ivlo-doc-error" },
          `Couldn't load your documents. ${messageOf(error) ?? "Check your connection and refresh."}`));
      } else if (data && data.length === 0) note.replaceChildren(h("span", {}, "No documents yet — create your first one above."));
      else note.replaceChildren();
    };

    search.addEventListener("input", () => { query = search.value; resetSelection(); render(); });
    search.addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown") { e.preventDefault(); selected = Math.min(rows.length - 1, selected + 1); render(); }
      else if (e.key === "ArrowUp") { e.preventDefault(); selected = Math.max(0, selected - 1); render(); }
      else if (e.key === "Enter" && !e.isComposing) { e.preventDefault(); open(selected); }
    });
    const watched = cache.watch<DocumentSummary[]>(key, loadList, true, () => render());
    refresh.addEventListener("click", () => void watched.refresh());
    render();
    const focus = () => search.focus();
    requestAnimationFrame(focus);
    return {
      el,
      opened() {
        focus();
        if (openSignal > 0) void watched.refresh();
      },
      dispose() { watched.stop(); },
    };
  }

  // ---- the editor frame ----

  function editorView(v: Extract<View, { kind: "editor" }>): SubView {
    const titleEl = topbarTitle(v.title || (v.draft ? "New document" : "Untitled"), "file");
    const setTitle = (t: string) => { titleEl.querySelector("span")!.textContent = t; };
    const leading: Node[] = [];
    let onBack: () => void = () => {};
    if (!props.popout) {
      const back = h("button", { type: "button", class: "ivlo-doc-icon-button", title: "All documents", "aria-label": "Back to documents" },
        icon("back", 14));
      back.addEventListener("click", () => onBack());
      leading.push(back);
    }
    leading.push(titleEl);
    const openMain = h("button", { type: "button", class: "ivlo-doc-icon-button", title: "Open in Ivlo", "aria-label": "Open in Ivlo" },
      icon("external", 14));
    openMain.addEventListener("click", () => {
      if (inHost) focusMainWindow(documentRoute(session.workspaceSlug, v.itemId)).catch(() => {});
    });
    const banner = h("div", { class: "ivlo-doc-banner", role: "alert", hidden: true });
    const area = h("div", { class: "ivlo-doc-area" });
    const el = h("div", { class: "ivlo-doc-editor", "data-item-id": v.itemId },
      topbar({ popout: props.popout, hide: props.hide, hideShortcut: session.shortcuts.document, leading, actions: [openMain] }),
      banner, area);
    const body = v.draft ? draftBody(v, area, banner, setTitle) : existingBody(v, area, setTitle);
    onBack = () => {
      body.leave();
      clearLastDocument();
      show({ kind: "picker" });
    };
    return { el, opened: () => { if (openSignal !== 0) body.focus(); }, dispose: () => body.dispose() };
  }

  interface Body {
    focus(): void;
    leave(): void;
    dispose(): void;
  }

  const imagesOf = (itemId: string): ImageResolver => (src) => imageSource(src, `${session.workspaceId}\n${itemId}`,
    (storagePath) => api.resolveImage(itemId, storagePath, session.workspaceId, session.workspaceSlug));

  // The live editor in the mode chosen for the item.
  function liveEditor(area: HTMLElement, o: { itemId: string; content: string; contentHash: string | null; mode: SyncMode;
    focusAtEnd: boolean }): { editor: EditorHandle; sync: LinearSync | null } {
    area.replaceChildren();
    const holder = h("div", { class: "ivlo-doc-live", "data-mode": o.mode });
    area.append(holder);
    if (o.mode === "linear") {
      const sync = linearSync({ api, workspaceId: session.workspaceId, itemId: o.itemId,
        seed: { content: o.content, contentHash: o.contentHash }, hash: sha256Hex });
      const editor = linearEditor(holder, { content: o.content, sync, images: imagesOf(o.itemId) });
      editor.focus(o.focusAtEnd);
      return { editor, sync };
    }
    const url = connectUrl(collabBase(), { ...sessionIdentity(), token: session.refreshToken });
    const editor = crdtEditor(holder, { content: o.content, url, room: `note:${o.itemId}`, images: imagesOf(o.itemId),
      onReady: (e) => { if (!disposed) e.focus(o.focusAtEnd); } });
    return { editor, sync: null };
  }

  function existingBody(v: Extract<View, { kind: "editor" }>, area: HTMLElement, setTitle: (t: string) => void): Body {
    const cached = cache.get<{ content: string; title: string }>(bodyKey(v.itemId));
    let loaded: { markdown: string; contentHash: string | null; title: string } | null = null;
    let probed: { mode: SyncMode; content: string | null; contentHash: string | null } | null = null;
    let preview: EditorHandle | null = null;
    let live: { editor: EditorHandle; sync: LinearSync | null } | null = null;
    let gone = false;
    const titleNow = () => loaded?.title || cached?.title || v.title || "Untitled";
    setTitle(titleNow());

    const mountLive = () => {
      if (gone || live || !loaded || !probed) return;
      preview?.destroy();
      preview = null;
      const fromProbe = probed.content !== null;
      live = liveEditor(area, { itemId: v.itemId, content: fromProbe ? probed.content! : loaded.markdown,
        contentHash: fromProbe ? probed.contentHash : loaded.contentHash, mode: probed.mode, focusAtEnd: false });
    };

    const load = () => {
      if (cached && !preview && !live) {
        area.replaceChildren();
        const holder = h("div", { class: "ivlo-doc-live", "data-readonly": "true" });
        area.append(holder);
        preview = readOnlyEditor(holder, cached.content, imagesOf(v.itemId));
      } else if (!live && !preview) area.replaceChildren();
      api.read(v.itemId, session.workspaceId).then((r) => {
        const title = r.title.trim() || v.title;
        cache.set(bodyKey(v.itemId), { content: r.content, title }, true);
        loaded = { markdown: r.content, contentHash: r.contentHash, title };
        if (gone) return;
        setTitle(titleNow());
        mountLive();
      }, (e) => {
        if (gone || live) return;
        preview?.destroy();
        preview = null;
        area.replaceChildren(statusPanel({ title: "Couldn't open this document", body: messageOf(e) ?? "Couldn't load this document.",
          action: { label: "Try again", onClick: load } }));
      });
    };

    if (!isUuid(v.itemId)) probed = { mode: chooseSyncMode(v.itemId, undefined), content: null, contentHash: null };
    else {
      probe(session.refreshToken, v.itemId, session.workspaceId).then((r) => {
        probed = { mode: chooseSyncMode(v.itemId, r.syncModel), content: r.content, contentHash: r.contentHash };
        recordServerModel(v.itemId, r.syncModel);
      }, () => {
        probed = { mode: chooseSyncMode(v.itemId, undefined), content: null, contentHash: null };
      }).finally(mountLive);
    }
    load();
    const onHidden = () => { if (document.visibilityState === "hidden") void live?.sync?.flush(); };
    const onUnload = () => void live?.sync?.flush(true);
    document.addEventListener("visibilitychange", onHidden);
    window.addEventListener("pagehide", onUnload);
    return {
      focus: () => live?.editor.focus(),
      leave: () => {},
      dispose() {
        gone = true;
        document.removeEventListener("visibilitychange", onHidden);
        window.removeEventListener("pagehide", onUnload);
        preview?.destroy();
        live?.editor.destroy();
      },
    };
  }

  function draftBody(v: Extract<View, { kind: "editor" }>, area: HTMLElement, banner: HTMLElement, setTitle: (t: string) => void): Body {
    const holder = h("div", { class: "ivlo-doc-live", "data-draft": "true" });
    area.replaceChildren(holder);
    let lastText = v.draft!.initialContent;
    let gone = false;
    let live: { editor: EditorHandle; sync: LinearSync | null } | null = null;
    let editor: EditorHandle | null = draftEditor(holder, { content: lastText, images: imagesOf(v.itemId), onChange: () => {
      lastText = editor?.markdown() ?? lastText;
      saver.changed();
    } });
    const flush = () => (editor ? (lastText = editor.markdown()) : lastText);
    const workspaceId = session.workspaceId;
    const saver: DraftSaver = new DraftSaver({
      api, workspaceId, itemId: v.itemId, flush, hash: sha256Hex,
      restored: v.kept ? { saved: v.kept.saved, syncModel: v.kept.syncModel } : undefined,
      keep: (d) => (d ? writeKeptDraft(d) : clearKeptDraft(v.itemId)),
      onChange: (s: DraftState) => {
        if (gone) return;
        setTitle(s.title || "New document");
        if (s.error) {
          const retry = h("button", { type: "button", class: "ivlo-doc-retry" }, "Retry");
          retry.addEventListener("click", () => void saver.saveNow());
          banner.replaceChildren(h("span", {}, `Not saved yet. ${s.error}`), retry);
          banner.hidden = false;
        } else {
          banner.replaceChildren();
          banner.hidden = true;
        }
      },
      onCreated: (r) => {
        recordServerModel(v.itemId, r.syncModel);
        const summary: DocumentSummary = { id: v.itemId, title: r.title?.trim() || "Untitled", updatedAt: now(),
          previewText: r.previewText };
        const key = listKey(workspaceId);
        const list = (cache.get<DocumentSummary[]>(key) ?? []).filter((s) => s.id !== v.itemId);
        cache.set(key, [summary, ...list], true);
        // After Back the picker is what the next opening shows.
        if (!gone) writeLastDocument(workspaceId, v.itemId, summary.title);
      },
      onHandOff: (hand) => {
        if (gone) return;
        editor?.destroy();
        editor = null;
        live = liveEditor(area, { itemId: v.itemId, content: hand.content, contentHash: hand.contentHash,
          mode: chooseSyncMode(v.itemId, hand.syncModel), focusAtEnd: true });
      },
    });
    setTitle(saver.state.title || "New document");
    editor.focus(true);
    saver.schedule();
    const onHidden = () => {
      if (document.visibilityState !== "hidden") return;
      if (!saver.state.handedOff) void saver.saveNow();
      else void live?.sync?.flush();
    };
    const onUnload = () => {
      if (!saver.state.handedOff) void saver.saveNow(true);
      else void live?.sync?.flush(true);
    };
    document.addEventListener("visibilitychange", onHidden);
    window.addEventListener("pagehide", onUnload);
    return {
      focus: () => (live ? live.editor.focus() : editor?.focus()),
      leave: () => saver.leave(),
      dispose() {
        // The saver keeps its last text: a save started by Back still goes out.
        flush();
        gone = true;
        document.removeEventListener("visibilitychange", onHidden);
        window.removeEventListener("pagehide", onUnload);
        editor?.destroy();
        editor = null;
        live?.editor.destroy();
      },
    };
  }

  // ---- life ----

  prefetch();
  show(initialView());
  if (inHost && !props.popout) {
    void onDocumentOpened(() => {
      openSignal += 1;
      current?.opened();
    }).then((u) => (disposed ? void u().catch(() => {}) : subs.push(u)), () => {});
  }

  return {
    el: root,
    setSession(s: FloatingSession) {
      const workspaceChanged = s.workspaceId !== session.workspaceId;
      const tokenChanged = s.refreshToken !== session.refreshToken;
      session = s;
      if (tokenChanged && !props.api) api = productDocumentApi(s.refreshToken);
      prefetch();
      if (workspaceChanged && !props.id) show(initialView());
    },
    unmount() {
      disposed = true;
      current?.dispose();
      current = null;
      for (const u of subs) void u().catch(() => {});
      root.remove();
    },
  };
}
