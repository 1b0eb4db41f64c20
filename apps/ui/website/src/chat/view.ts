// The chat view: the thread with replies shown as they stream in, the error
// of the conversation, the composer with its draft, and the mode toggle. The
// surface around it supplies the empty state, the composer seeds and focus.
import "./chat.css";
import { h } from "../lib/dom";
import { isDesktopShell, openExternal } from "../shell";
import { Dictation, dictationAvailable } from "../capture/dictation";
import { ComposerBar, sendExtras, uploading } from "./composerBar";
import { renderReply } from "./markdown";
import { CHAT_MODES, readDraft, writeDraft, DRAFTS_KEY, type ChatMode } from "./memory";
import type { ChatState, ThreadMessage, WorkspaceChat } from "./workspaceChat";

export interface ComposerSeed {
  id: number;
  text: string;
}

export interface ChatViewOptions {
  theme: "dark" | "light";
  emptyState: (s: ChatState) => Node | null;
  draftKey: string;
  placeholder: string;
  // The sign-in token for voice input; none: no voice input.
  voiceToken?: string | null;
}

export interface ChatView {
  el: HTMLElement;
  setChat(chat: WorkspaceChat): void;
  setTheme(theme: "dark" | "light"): void;
  seed(s: ComposerSeed): void;
  focus(): void;
  render(): void;
  destroy(): void;
}

export const MODE_LABELS: Record<ChatMode, string> = { regular: "Regular", experimental: "Experimental" };
const NEAR_BOTTOM_PX = 48;

export function mountChatView(container: HTMLElement, chat0: WorkspaceChat, o: ChatViewOptions): ChatView {
  let chat = chat0;
  let unsubscribe = () => {};
  let lastSeed = 0;
  const rows = new Map<string, { el: HTMLElement; body: HTMLElement; note: HTMLElement; shown: string }>();

  const thread = h("div", { class: "ivlo-chat-thread", role: "log", "aria-live": "polite" });
  const column = h("div", { class: "ivlo-chat-column" }, thread, h("div", { class: "ivlo-chat-bottom-anchor" }));
  const scroller = h("div", { class: "ivlo-chat-scroller" }, column);
  const empty = h("div", { class: "ivlo-chat-empty" });
  const loading = h("div", { class: "ivlo-chat-loading", role: "status" }, "Loading…");
  const errorBox = h("div", { class: "ivlo-chat-error", role: "alert" });
  const input = h("textarea", { class: "ivlo-chat-input", rows: "1", placeholder: o.placeholder, "aria-label": "Message" });
  const modeButton = h("button", { type: "button", class: "ivlo-chat-mode" });
  const sendButton = h("button", { type: "button", class: "ivlo-chat-send", "aria-label": "Send message", title: "Send" });
  sendButton.textContent = "↑";
  // In the send button's place while a reply streams.
  const stopButton = h("button", { type: "button", class: "ivlo-chat-stop", "aria-label": "Stop", title: "Stop the reply" });
  stopButton.append(h("span", { class: "ivlo-chat-stop-square", "aria-hidden": "true" }));
  const insertAtCaret = (text: string) => {
    const at = input.selectionStart ?? input.value.length;
    const end = input.selectionEnd ?? at;
    const before = input.value.slice(0, at);
    const piece = before === "" || /\s$/.test(before) ? text : ` ${text}`;
    setInput(before + piece + input.value.slice(end));
    input.focus();
    input.setSelectionRange(at + piece.length, at + piece.length);
    writeDraft(o.draftKey, input.value);
  };
  const bar = new ComposerBar({
    upload: (file, onProgress) => chat.upload(file, onProgress),
    mention: () => insertAtCaret("@"),
    changed: () => render(),
  });
  const dictation = o.voiceToken && dictationAvailable(o.voiceToken) ? new Dictation({ token: o.voiceToken, onText: (t) => {
    if (t.trim() !== "") insertAtCaret(t.trim());
  } }) : null;
  const composer = h("div", { class: "ivlo-chat-composer" }, bar.attachmentsEl, input, bar.rows,
    h("div", { class: "ivlo-chat-composer-bar" }, bar.tools, modeButton, h("span", { class: "ivlo-chat-spacer" }),
      dictation?.el ?? null, stopButton, sendButton));
  const el = h("div", { class: "ivlo-chat-view", "data-theme": o.theme }, empty, loading, scroller, errorBox, composer);
  container.append(el);

  const autosize = () => {
    input.style.height = "auto";
    input.style.height = `${Math.min(input.scrollHeight, 160)}px`;
  };
  const setInput = (text: string) => {
    input.value = text;
    autosize();
  };
  setInput(readDraft(o.draftKey));

  const nearBottom = () => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < NEAR_BOTTOM_PX;

  const renderRow = (m: ThreadMessage) => {
    let row = rows.get(m.key);
    if (!row) {
      const body = h("div", { class: "ivlo-chat-body" });
      const note = h("div", { class: "ivlo-chat-note" }, "Stopped");
      row = { el: h("div", { class: `ivlo-chat-message is-${m.role}`, "data-role": m.role }, body, note), body, note,
        shown: "\u0000" };
      rows.set(m.key, row);
    }
    const shown = `${m.format}\u0000${m.content}`;
    if (row.shown !== shown) {
      renderReply(row.body, m.content, m.format);
      row.shown = shown;
    }
    row.el.classList.toggle("is-streaming", m.streaming);
    row.el.classList.toggle("is-failed", m.failed);
    row.el.classList.toggle("is-stopped", !!m.stopped);
    row.note.hidden = !m.stopped;
    row.el.hidden = m.role === "assistant" && m.content === "" && !m.streaming && !m.stopped;
    return row.el;
  };

  const render = () => {
    const s = chat.state;
    const stick = nearBottom();
    const live = new Set(s.messages.map((m) => m.key));
    for (const k of [...rows.keys()]) if (!live.has(k)) rows.delete(k);
    const els = s.messages.map(renderRow);
    if (els.length !== thread.children.length || els.some((e, i) => thread.children[i] !== e)) thread.replaceChildren(...els);
    const node = s.messages.length === 0 && s.status !== "hydrating" ? o.emptyState(s) : null;
    if (node) {
      if (empty.firstChild !== node) empty.replaceChildren(node);
    } else {
      empty.replaceChildren();
    }
    empty.hidden = !node;
    loading.hidden = s.status !== "hydrating";
    scroller.hidden = s.messages.length === 0;
    errorBox.textContent = s.error ?? "";
    errorBox.hidden = !s.error;
    const stoppable = chat.stoppable;
    stopButton.hidden = !s.busy || s.status === "hydrating";
    stopButton.disabled = !stoppable;
    sendButton.hidden = !stopButton.hidden;
    sendButton.disabled = s.busy || s.status === "hydrating" || uploading(bar.attachments);
    bar.setFeatures(s.features);
    composer.classList.toggle("is-busy", s.busy);
    modeButton.textContent = MODE_LABELS[s.mode];
    modeButton.setAttribute("aria-label", `Chat mode: ${MODE_LABELS[s.mode]}`);
    modeButton.title = "Switch chat mode";
    if (stick) scroller.scrollTop = scroller.scrollHeight;
  };

  const send = () => {
    const text = input.value;
    // A message that cannot go now (a reply running, a chat loading) stays in the composer.
    if (!chat.canSend(text) || uploading(bar.attachments)) return;
    void chat.send(text, sendExtras(bar.choices, chat.state.features, bar.attachments, chat.state.currentChatId));
    bar.clearSent();
    setInput("");
    writeDraft(o.draftKey, "");
    scroller.scrollTop = scroller.scrollHeight;
  };

  input.addEventListener("input", () => {
    autosize();
    writeDraft(o.draftKey, input.value);
  });
  input.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.defaultPrevented) return;
    e.preventDefault();
    send();
  });
  sendButton.addEventListener("click", send);
  stopButton.addEventListener("click", () => {
    chat.stop();
    input.focus();
  });
  // Inside the host a link of a reply goes to the system's handler; the window stays on its page.
  thread.addEventListener("click", (e) => {
    const a = (e.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
    if (!a || !isDesktopShell()) return;
    e.preventDefault();
    if (/^(https?|mailto):/i.test(a.href)) void openExternal(a.href);
  });
  modeButton.addEventListener("click", () => {
    const i = CHAT_MODES.indexOf(chat.state.mode);
    chat.setMode(CHAT_MODES[(i + 1) % CHAT_MODES.length]);
  });
  // Another window of the origin changed the shared draft: follow it unless this composer is in use.
  const onStorage = (e: StorageEvent) => {
    if ((e.key === DRAFTS_KEY || e.key === null) && document.activeElement !== input) setInput(readDraft(o.draftKey));
  };
  window.addEventListener("storage", onStorage);

  const attach = (c: WorkspaceChat) => {
    unsubscribe();
    chat = c;
    rows.clear();
    bar.reset();
    unsubscribe = c.subscribe(render);
    render();
  };
  attach(chat);

  return {
    el,
    setChat: attach,
    setTheme(theme) {
      el.dataset.theme = theme;
    },
    seed(s) {
      if (s.id === lastSeed) return;
      lastSeed = s.id;
      setInput(s.text);
      writeDraft(o.draftKey, s.text);
      input.focus();
      input.setSelectionRange(s.text.length, s.text.length);
    },
    focus() {
      input.focus();
    },
    render,
    destroy() {
      unsubscribe();
      dictation?.cancel();
      window.removeEventListener("storage", onStorage);
      el.remove();
    },
  };
}
