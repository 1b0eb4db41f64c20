// The composer's extras: attachments with their progress, the web-search,
// writing-voice and research toggles, mention insert, the connectors row, and
// what they add to a message when it is sent.
import { h } from "../lib/dom";
import type { ChatFeatures, UploadedFile } from "./client";
import type { SendBody } from "./stream";

const NS = "http://www.w3.org/2000/svg";
const PATHS: Record<string, string> = {
  attach: "M21 11l-8.5 8.5a5 5 0 0 1-7-7L14 4a3.5 3.5 0 0 1 5 5l-8.5 8.5a2 2 0 0 1-3-3L15 7",
  globe: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18",
  pen: "M4 20h4L19 9l-4-4L4 16zM14 6l4 4",
  at: "M16 12a4 4 0 1 1-8 0 4 4 0 0 1 8 0zM16 12v1.5a2.5 2.5 0 0 0 5 0V12a9 9 0 1 0-3.5 7.1",
  research: "M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14zM21 21l-5-5",
  x: "M6 6l12 12M18 6L6 18",
};

export function barIcon(name: string, size = 14): SVGSVGElement {
  const svg = document.createElementNS(NS, "svg");
  for (const [k, v] of Object.entries({ width: String(size), height: String(size), viewBox: "0 0 24 24", fill: "none",
    stroke: "currentColor", "stroke-width": "2", "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true" })) {
    svg.setAttribute(k, v);
  }
  const path = document.createElementNS(NS, "path");
  path.setAttribute("d", PATHS[name] ?? PATHS.x);
  svg.append(path);
  return svg;
}

export interface Attachment {
  key: number;
  chatId: string | null;
  name: string;
  progress: number;
  file: UploadedFile | null;
  error: string | null;
}

export interface ComposerChoices {
  webSearch: boolean;
  writingVoice: boolean;
  research: boolean;
  connectors: string[];
}

// What a message carries beside its text: the choices (research and connectors only where offered) and the
// files that finished uploading to this chat. Voice profile and intents are never asked for here.
export function sendExtras(c: ComposerChoices, features: ChatFeatures, attachments: readonly Attachment[],
  chatId: string | null): Partial<SendBody> {
  const offered = new Set(features.connectors.map((x) => x.id));
  return {
    webSearch: c.webSearch,
    research: features.research && c.research,
    writingVoice: c.writingVoice,
    voiceProfile: false,
    connectors: c.connectors.filter((id) => offered.has(id)),
    fileIds: attachments.filter((a) => a.file && a.chatId === chatId).map((a) => a.file!.id),
  };
}

export const uploading = (attachments: readonly Attachment[]) => attachments.some((a) => !a.file && !a.error);

export interface ComposerBarOptions {
  upload(file: File, onProgress: (fraction: number) => void): Promise<{ chatId: string; file: UploadedFile }>;
  mention(): void;
  changed(): void;
}

export class ComposerBar {
  readonly tools: HTMLElement;
  readonly rows: HTMLElement;
  readonly attachmentsEl: HTMLElement;
  choices: ComposerChoices = { webSearch: false, writingVoice: false, research: false, connectors: [] };
  attachments: Attachment[] = [];
  private features: ChatFeatures = { research: false, connectors: [] };
  private nextKey = 0;
  private fileInput: HTMLInputElement;
  private webSearch: HTMLButtonElement;
  private writingVoice: HTMLButtonElement;
  private research: HTMLButtonElement;
  private connectorsEl: HTMLElement;

  constructor(private o: ComposerBarOptions) {
    this.fileInput = h("input", { type: "file", multiple: true, class: "ivlo-chat-file-input", tabindex: "-1", "aria-hidden": "true" });
    const attach = this.button("attach", "Attach file");
    attach.addEventListener("click", () => this.fileInput.click());
    this.fileInput.addEventListener("change", () => {
      for (const f of [...(this.fileInput.files ?? [])]) this.add(f);
      this.fileInput.value = "";
    });
    this.webSearch = this.toggle("globe", "Web search", () => (this.choices.webSearch = !this.choices.webSearch));
    this.writingVoice = this.toggle("pen", "Writing voice", () => (this.choices.writingVoice = !this.choices.writingVoice));
    const mention = this.button("at", "Mention");
    mention.addEventListener("click", () => o.mention());
    this.research = this.toggle("research", "Research", () => (this.choices.research = !this.choices.research));
    this.tools = h("div", { class: "ivlo-chat-tools" }, this.fileInput, attach, this.webSearch, this.writingVoice, mention,
      this.research);
    this.connectorsEl = h("div", { class: "ivlo-chat-connectors", role: "group", "aria-label": "Connectors" });
    this.attachmentsEl = h("div", { class: "ivlo-chat-attachments" });
    this.rows = h("div", { class: "ivlo-chat-rows" }, this.connectorsEl);
    this.render();
  }

  private button(iconName: string, label: string): HTMLButtonElement {
    const b = h("button", { type: "button", class: "ivlo-chat-tool", "aria-label": label, title: label });
    b.append(barIcon(iconName));
    return b;
  }

  private toggle(iconName: string, label: string, flip: () => void): HTMLButtonElement {
    const b = this.button(iconName, label);
    b.setAttribute("aria-pressed", "false");
    b.addEventListener("click", () => {
      flip();
      this.render();
      this.o.changed();
    });
    return b;
  }

  setFeatures(f: ChatFeatures): void {
    if (f === this.features) return;
    this.features = f;
    this.render();
  }

  // Uploads a file at once; the chip shows its progress, then its failure or that it is ready.
  add(file: File): void {
    const a: Attachment = { key: ++this.nextKey, chatId: null, name: file.name, progress: 0, file: null, error: null };
    this.attachments = [...this.attachments, a];
    this.render();
    this.o.changed();
    this.o.upload(file, (p) => {
      a.progress = p;
      this.renderAttachments();
    }).then((r) => {
      a.chatId = r.chatId;
      a.file = r.file;
      a.progress = 1;
    }, (e) => {
      const m = (e as Error | null)?.message;
      a.error = typeof m === "string" && m !== "" ? m : "Upload failed.";
    }).finally(() => {
      this.renderAttachments();
      this.o.changed();
    });
  }

  // After a send: the files went with the message.
  clearSent(): void {
    this.attachments = this.attachments.filter((a) => !a.file && !a.error);
    this.renderAttachments();
  }

  reset(): void {
    this.attachments = [];
    this.render();
  }

  private render(): void {
    const c = this.choices;
    this.webSearch.setAttribute("aria-pressed", String(c.webSearch));
    this.writingVoice.setAttribute("aria-pressed", String(c.writingVoice));
    this.research.hidden = !this.features.research;
    this.research.setAttribute("aria-pressed", String(c.research));
    this.connectorsEl.hidden = this.features.connectors.length === 0;
    this.connectorsEl.replaceChildren(...this.features.connectors.map((x) => {
      const on = c.connectors.includes(x.id);
      const b = h("button", { type: "button", class: "ivlo-chat-connector", "aria-pressed": String(on), "data-connector": x.id },
        x.name);
      b.addEventListener("click", () => {
        c.connectors = on ? c.connectors.filter((id) => id !== x.id) : [...c.connectors, x.id];
        this.render();
        this.o.changed();
      });
      return b;
    }));
    this.renderAttachments();
  }

  private renderAttachments(): void {
    this.attachmentsEl.hidden = this.attachments.length === 0;
    this.attachmentsEl.replaceChildren(...this.attachments.map((a) => {
      const remove = h("button", { type: "button", class: "ivlo-chat-attachment-remove", "aria-label": `Remove ${a.name}` });
      remove.append(barIcon("x", 10));
      remove.addEventListener("click", () => {
        this.attachments = this.attachments.filter((x) => x !== a);
        this.renderAttachments();
        this.o.changed();
      });
      const pct = Math.round(a.progress * 100);
      const state = a.error ? h("span", { class: "ivlo-chat-attachment-error", role: "alert" }, `Couldn't attach: ${a.error}`)
        : a.file ? null
        : h("span", { class: "ivlo-chat-attachment-progress", role: "progressbar", "aria-label": `Uploading ${a.name}`,
          "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(pct) },
        h("span", { class: "ivlo-chat-attachment-bar", style: `width:${pct}%` }));
      return h("div", { class: `ivlo-chat-attachment${a.error ? " is-failed" : a.file ? " is-ready" : ""}`, "data-name": a.name },
        h("span", { class: "ivlo-chat-attachment-name" }, a.name), state, remove);
    }));
  }
}
