// The media mode: the drop zone, the file picker and the tiles of chosen files.
import { h } from "../lib/dom";
import { icon } from "../floating/frame";
import { classifyFile, FILE_ACCEPT } from "./rules";
import type { MediaItem } from "./save";
import type { CaptureHub, CaptureState } from "./state";

export interface MediaPart {
  box: HTMLElement;
  fileInput: HTMLInputElement;
  render(): void;
  // Files dragged onto the composer count only in the media mode.
  listenForDrops(target: HTMLElement): void;
  // Lets go of every chosen file and its preview.
  clear(): void;
  dispose(): void;
}

const release = (items: MediaItem[]) => {
  for (const m of items) if (m.previewUrl) URL.revokeObjectURL(m.previewUrl);
};

export function mediaPart(s: CaptureState, hub: CaptureHub): MediaPart {
  let dragging = false;
  const fileInput = h("input", { type: "file", accept: FILE_ACCEPT, multiple: true, hidden: true, class: "ivlo-capture-files" });
  const box = h("div", { class: "ivlo-capture-media" });

  const render = () => {
    box.classList.toggle("is-dragging", dragging);
    if (s.media.length === 0) {
      const browse = h("button", { type: "button", class: "ivlo-capture-browse" }, "browse");
      browse.addEventListener("click", () => fileInput.click());
      box.replaceChildren(h("div", { class: "ivlo-capture-dropzone" },
        "Drop images, PDFs, EPUBs, or markdown here, or ", browse));
      return;
    }
    const tiles = s.media.map((m) => {
      const remove = h("button", { type: "button", class: "ivlo-capture-remove", "aria-label": "Remove", title: "Remove" }, icon("x", 10));
      remove.addEventListener("click", () => {
        release([m]);
        s.media = s.media.filter((x) => x !== m);
        render();
        hub.renderBottom();
      });
      const face = m.previewUrl ? h("img", { src: m.previewUrl, alt: "" })
        : h("div", { class: "ivlo-capture-tile-file" }, icon(m.kind === "markdown" ? "document" : "file", 18),
          h("span", {}, m.file.name));
      return h("div", { class: "ivlo-capture-tile", "data-kind": m.kind }, face, remove);
    });
    const more = h("button", { type: "button", class: "ivlo-capture-tile ivlo-capture-add-more" }, icon("plus", 16), "Add more");
    more.addEventListener("click", () => fileInput.click());
    box.replaceChildren(...tiles, more);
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
    const had = hub.hasContent();
    s.media = [...s.media, ...added];
    hub.editedFrom(had);
    render();
    hub.renderBottom();
  };

  fileInput.addEventListener("change", () => {
    if (fileInput.files) addFiles(Array.from(fileInput.files));
    fileInput.value = "";
  });

  return {
    box, fileInput, render,
    listenForDrops(target) {
      target.addEventListener("dragover", (e) => {
        if (s.mode !== "media") return;
        e.preventDefault();
        if (!dragging) { dragging = true; render(); }
      });
      target.addEventListener("dragleave", () => { if (dragging) { dragging = false; render(); } });
      target.addEventListener("drop", (e) => {
        if (s.mode !== "media") return;
        e.preventDefault();
        dragging = false;
        addFiles(Array.from(e.dataTransfer?.files ?? []));
      });
    },
    clear() {
      release(s.media);
      s.media = [];
      render();
    },
    dispose() { release(s.media); },
  };
}
