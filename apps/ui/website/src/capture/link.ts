// The link mode: the address field, its preview and the note beside it.
import { h } from "../lib/dom";
import { isDesktopShell } from "../shell";
import { icon, isMacPlatform, spinner } from "../floating/frame";
import { linkUrl, type CaptureHub, type CaptureState } from "./state";

const PREVIEW_DELAY_MS = 400;

export interface LinkPart {
  box: HTMLElement;
  input: HTMLInputElement;
  noteField: HTMLTextAreaElement;
  render(): void;
  requestPreview(): void;
  showNote(): void;
  // After a capture: the field, its preview and the note start empty.
  clear(): void;
  dispose(): void;
}

export function linkPart(s: CaptureState, hub: CaptureHub): LinkPart {
  let previewTimer: ReturnType<typeof setTimeout> | undefined;
  let previewGen = 0;

  const input = h("input", { type: "url", class: "ivlo-capture-link", placeholder: "Paste a link…",
    autocomplete: "off", autocorrect: "off", autocapitalize: "off", spellcheck: "false", "aria-label": "Link" });
  const clearLink = h("button", { type: "button", class: "ivlo-capture-clear-link", "aria-label": "Clear link" }, icon("x", 12));
  const status = h("div", { class: "ivlo-capture-link-status" });
  const noteButton = h("button", { type: "button", class: "ivlo-capture-note-button" });
  const noteField = h("textarea", { class: "ivlo-capture-note", placeholder: "Why are you saving this?", maxlength: "2000",
    rows: "1", "aria-label": "Note" });
  const box = h("div", { class: "ivlo-capture-linkbox" },
    h("div", { class: "ivlo-capture-link-row" }, input, clearLink), status, noteButton, noteField);

  const render = () => {
    input.value = s.linkText;
    clearLink.hidden = s.linkText === "";
    const url = linkUrl(s);
    const preview = s.preview;
    status.replaceChildren();
    if (url && s.previewLoading) {
      status.append(h("div", { class: "ivlo-capture-preview-loading" }, spinner(12), "Loading preview…"));
    } else if (url && preview) {
      const img = preview.imageUrl
        ? h("img", { class: "ivlo-capture-preview-image", src: preview.imageUrl, alt: "", width: "60", height: "60" })
        : h("div", { class: "ivlo-capture-preview-image" }, icon("link", 20));
      status.append(h("div", { class: "ivlo-capture-preview" }, img,
        h("div", { class: "ivlo-capture-preview-text" },
          h("div", { class: "ivlo-capture-preview-title" }, preview.title || preview.url || url.href),
          preview.description ? h("div", { class: "ivlo-capture-preview-description" }, preview.description) : null,
          preview.siteName ? h("div", { class: "ivlo-capture-preview-site" }, preview.siteName) : null)));
    } else if (!url && s.linkText.trim() !== "") {
      status.append(h("div", { class: "ivlo-capture-link-hint is-invalid" }, "Enter a valid URL"));
    } else if (!url) {
      status.append(h("div", { class: "ivlo-capture-link-hint" }, "Save an article, video, or post from anywhere on the web"));
    }
    const noteHint = isMacPlatform() ? (isDesktopShell() ? "⌘N" : "⌥⌘N") : (isDesktopShell() ? "Ctrl+N" : "Ctrl+Alt+N");
    noteButton.replaceChildren("Add a note", h("span", { class: "ivlo-hint" }, noteHint));
    noteButton.hidden = s.noteShown;
    noteField.hidden = !s.noteShown;
    if (noteField.value !== s.linkNote) noteField.value = s.linkNote;
  };

  const requestPreview = () => {
    clearTimeout(previewTimer);
    const gen = ++previewGen;
    s.preview = null;
    s.previewLoading = false;
    const url = linkUrl(s);
    if (!url) return;
    previewTimer = setTimeout(() => {
      if (gen !== previewGen || s.disposed) return;
      s.previewLoading = true;
      render();
      s.api.preview(url.href).then((p) => {
        if (gen !== previewGen || s.disposed) return;
        s.preview = p && typeof p === "object" ? {
          url: typeof p.url === "string" ? p.url : url.href, title: typeof p.title === "string" ? p.title : "",
          description: typeof p.description === "string" ? p.description : "",
          imageUrl: typeof p.imageUrl === "string" && /^https?:/i.test(p.imageUrl) ? p.imageUrl : "",
          siteName: typeof p.siteName === "string" ? p.siteName : "",
        } : null;
        s.previewLoading = false;
        render();
        hub.renderBottom();
      }, () => {
        if (gen !== previewGen || s.disposed) return;
        s.previewLoading = false;
        render();
      });
    }, PREVIEW_DELAY_MS);
  };

  const showNote = () => {
    s.noteShown = true;
    render();
    noteField.focus();
  };

  input.addEventListener("input", () => {
    const had = hub.hasContent();
    s.linkText = input.value;
    hub.editedFrom(had);
    hub.setError(null);
    requestPreview();
    render();
    hub.renderBottom();
    hub.draftLater();
  });
  clearLink.addEventListener("click", () => {
    s.linkText = "";
    requestPreview();
    render();
    hub.renderBottom();
    hub.draftLater();
    input.focus();
  });
  noteButton.addEventListener("click", showNote);
  noteField.addEventListener("input", () => {
    s.linkNote = noteField.value.slice(0, 2000);
    noteField.style.height = "auto";
    noteField.style.height = `${Math.min(84, noteField.scrollHeight)}px`;
    hub.draftLater();
  });

  return {
    box, input, noteField, render, requestPreview, showNote,
    clear() {
      s.linkText = "";
      s.preview = null;
      s.linkNote = "";
      s.noteShown = false;
      previewGen++;
      render();
    },
    dispose() { clearTimeout(previewTimer); },
  };
}
