// The chat view: the thread with replies shown as they stream in, the error
// of the conversation, the composer with its draft, and the mode toggle. The
// surface around it supplies the empty state, the composer seeds and focus.
import "./chat.css";
import { h } from "../lib/dom";
import { isDesktopShell, openExternal } from "../shell";
import { Dictation, dictationAvailable } from "../capture/dictation";
import { ComposerBar, sendExtras, uploading } from "./composerBar";
import { renderReply } from "./markdown";
import { slashMatches, slashQuery, type SlashItem, type SlashSource } from "./slash";
import { CHAT_MODES, readDraft, readUnsent, writeDraft, writeUnsent, DRAFTS_KEY, type ChatMode } from "./memory";
import type { Connector } from "./types";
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
  // The slash menu's items; none: no slash menu.
  slash?: SlashSource;
  // Opens the skills settings; none: no "Manage skill".
  manageSkill?: () => void;
  // The workspace's credits for the period, for the mode menu's meter (none, or an allowance of 0: no meter).
  credits?: () => Promise<Credits | null>;
  viewUsage?: () => void;
  // Starts connecting a tool a reply asks for; none: the card only names it.
  connect?: (c: Connector) => Promise<void>;
}

export interface Credits {
  allowance: number;
  used: number;
}

export const MODE_HINTS: Record<ChatMode, string> = {
  regular: "The assistant as it always works",
  experimental: "Newer abilities that are still being tried out",
};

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
  const rows = new Map<string, { el: HTMLElement; body: HTMLElement; note: HTMLElement; card: HTMLElement | null;
    shown: string }>();

  const thread = h("div", { class: "ivlo-chat-thread", role: "log", "aria-live": "polite" });
  const column = h("div", { class: "ivlo-chat-column" }, thread, h("div", { class: "ivlo-chat-bottom-anchor" }));
  const scroller = h("div", { class: "ivlo-chat-scroller" }, column);
  const empty = h("div", { class: "ivlo-chat-empty" });
  const loading = h("div", { class: "ivlo-chat-loading", role: "status" }, "Loading…");
  const errorBox = h("div", { class: "ivlo-chat-error", role: "alert" });
  const input = h("textarea", { class: "ivlo-chat-input", rows: "1", placeholder: o.placeholder, "aria-label": "Message" });
  const modeButton = h("button", { type: "button", class: "ivlo-chat-mode", "aria-haspopup": "menu", "aria-expanded": "false" });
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
  // ---- the slash menu ----
  let slashItems: SlashItem[] = o.slash?.cached() ?? [];
  let slashLoaded = false;
  let slashShown: SlashItem[] = [];
  let slashSelected = 0;
  let picked: SlashItem | null = null;
  const slashList = h("div", { class: "ivlo-chat-slash", role: "listbox", "aria-label": "Skills and custom AIs" });
  slashList.hidden = true;
  const pickedEl = h("div", { class: "ivlo-chat-picked" });
  const renderPicked = () => {
    pickedEl.hidden = !picked;
    if (!picked) return void pickedEl.replaceChildren();
    const remove = h("button", { type: "button", class: "ivlo-chat-attachment-remove", "aria-label": `Remove ${picked.name}` }, "×");
    remove.addEventListener("click", () => {
      picked = null;
      renderPicked();
      input.focus();
    });
    pickedEl.replaceChildren(h("span", { class: "ivlo-chat-picked-kind" }, picked.kind === "skill" ? "Skill" : "Custom AI"),
      h("span", { class: "ivlo-chat-picked-name" }, picked.name), remove);
  };
  renderPicked();
  const pick = (item: SlashItem) => {
    picked = item;
    setInput("");
    writeDraft(o.draftKey, "");
    renderPicked();
    renderSlash();
    input.focus();
  };
  const renderSlash = () => {
    const q = o.slash ? slashQuery(input.value) : null;
    if (q === null) {
      slashList.hidden = true;
      slashShown = [];
      return;
    }
    if (!slashLoaded && o.slash) {
      slashLoaded = true;
      o.slash.load().then((items) => {
        slashItems = items;
        renderSlash();
      }, () => {});
    }
    slashShown = slashMatches(slashItems, q);
    slashSelected = Math.max(0, Math.min(slashSelected, slashShown.length - 1));
    slashList.hidden = false;
    if (slashShown.length === 0) {
      slashList.replaceChildren(h("div", { class: "ivlo-chat-slash-empty" }, slashLoaded && slashItems.length === 0 && q === ""
        ? "No skills or custom AIs yet." : "Nothing matches."));
      return;
    }
    slashList.replaceChildren(...slashShown.map((item, i) => {
      const row = h("div", { class: "ivlo-chat-slash-row", role: "option", "aria-selected": String(i === slashSelected),
        "data-kind": item.kind, "data-id": item.id },
      h("span", { class: "ivlo-chat-slash-name" }, item.name),
      h("span", { class: "ivlo-chat-slash-kind" }, item.kind === "skill" ? "Skill" : "Custom AI"),
      item.description ? h("span", { class: "ivlo-chat-slash-description" }, item.description) : null);
      row.addEventListener("mousedown", (e) => e.preventDefault());
      row.addEventListener("click", () => pick(item));
      if (item.kind === "skill" && o.manageSkill) {
        const manage = h("button", { type: "button", class: "ivlo-chat-slash-manage" }, "Manage skill");
        manage.addEventListener("mousedown", (e) => e.preventDefault());
        manage.addEventListener("click", (e) => {
          e.stopPropagation();
          o.manageSkill?.();
        });
        row.append(manage);
      }
      return row;
    }));
  };

  const composer = h("div", { class: "ivlo-chat-composer" }, slashList, pickedEl, bar.attachmentsEl, input, bar.rows,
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
  // A message that never reached the server comes back when nothing newer is being typed.
  setInput(readDraft(o.draftKey) || readUnsent(o.draftKey));

  const nearBottom = () => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < NEAR_BOTTOM_PX;

  const connectorCard = (c: Connector) => {
    const status = h("span", { class: "ivlo-chat-connector-status", role: "status" });
    const button = h("button", { type: "button", class: "ivlo-chat-connector-connect" }, `Connect ${c.name}`);
    button.hidden = !o.connect;
    button.addEventListener("click", () => {
      button.disabled = true;
      status.textContent = "Opening…";
      o.connect!(c).then(() => {
        status.textContent = `Finish connecting ${c.name} in your browser, then ask again.`;
      }, (e) => {
        const m = (e as Error | null)?.message;
        status.textContent = typeof m === "string" && m !== "" ? m : `Couldn't connect ${c.name}.`;
      }).finally(() => {
        button.disabled = false;
      });
    });
    return h("div", { class: "ivlo-chat-connector-card", "data-connector": c.id },
      h("span", { class: "ivlo-chat-connector-title" }, `${c.name} isn't connected`), button, status);
  };

  const renderRow = (m: ThreadMessage) => {
    let row = rows.get(m.key);
    if (!row) {
      const body = h("div", { class: "ivlo-chat-body" });
      const note = h("div", { class: "ivlo-chat-note" }, "Stopped");
      row = { el: h("div", { class: `ivlo-chat-message is-${m.role}`, "data-role": m.role }, body, note), body, note, card: null,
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
    // The card comes with the finished reply.
    if (m.connector && !row.card) {
      row.card = connectorCard(m.connector);
      row.el.append(row.card);
    }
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
    modeButton.title = "Chat mode";
    if (stick) scroller.scrollTop = scroller.scrollHeight;
  };

  const send = () => {
    const text = input.value;
    // A message that cannot go now (a reply running, a chat loading) stays in the composer.
    if (!chat.canSend(text) || uploading(bar.attachments)) return;
    const extras = sendExtras(bar.choices, chat.state.features, bar.attachments, chat.state.currentChatId);
    if (picked?.kind === "skill") extras.skillId = picked.id;
    if (picked?.kind === "customAI") extras.customAiId = picked.id;
    writeUnsent(o.draftKey, text);
    void chat.send(text, extras, () => writeUnsent(o.draftKey, "")).then((ok) => {
      // Not taken by the server: the text goes back into an empty composer.
      if (ok || readUnsent(o.draftKey) !== text || input.value !== "") return;
      setInput(text);
      writeDraft(o.draftKey, text);
    });
    bar.clearSent();
    picked = null;
    renderPicked();
    setInput("");
    writeDraft(o.draftKey, "");
    scroller.scrollTop = scroller.scrollHeight;
  };

  input.addEventListener("input", () => {
    autosize();
    slashSelected = 0;
    renderSlash();
    writeDraft(o.draftKey, input.value);
  });
  input.addEventListener("keydown", (e) => {
    if (e.isComposing || e.defaultPrevented) return;
    if (!slashList.hidden && slashShown.length > 0 && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      slashSelected = Math.max(0, Math.min(slashSelected + (e.key === "ArrowDown" ? 1 : -1), slashShown.length - 1));
      renderSlash();
      return;
    }
    if (!slashList.hidden && e.key === "Escape") {
      // Closing the menu, not hiding the window.
      e.preventDefault();
      e.stopPropagation();
      setInput("");
      renderSlash();
      return;
    }
    if (e.key !== "Enter" || e.shiftKey) return;
    e.preventDefault();
    if (!slashList.hidden && slashShown[slashSelected]) return pick(slashShown[slashSelected]);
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
  // ---- the mode menu, with the credit meter in its footer ----
  let modeMenu: HTMLElement | null = null;
  const closeModeMenu = () => {
    modeMenu?.remove();
    modeMenu = null;
    modeButton.setAttribute("aria-expanded", "false");
    document.removeEventListener("mousedown", onOutside, true);
  };
  const onOutside = (e: MouseEvent) => {
    if (modeMenu && !modeMenu.contains(e.target as Node) && e.target !== modeButton && !modeButton.contains(e.target as Node)) {
      closeModeMenu();
    }
  };
  const openModeMenu = () => {
    const items = CHAT_MODES.map((mode) => {
      const item = h("button", { type: "button", role: "menuitemradio", class: "ivlo-chat-mode-item", "data-mode": mode,
        "aria-checked": String(chat.state.mode === mode) },
      h("span", { class: "ivlo-chat-mode-name" }, MODE_LABELS[mode]), h("span", { class: "ivlo-chat-mode-hint" }, MODE_HINTS[mode]));
      item.addEventListener("click", () => {
        chat.setMode(mode);
        closeModeMenu();
        input.focus();
      });
      return item;
    });
    const footer = h("div", { class: "ivlo-chat-mode-footer" });
    footer.hidden = true;
    const menu = h("div", { class: "ivlo-chat-mode-menu", role: "menu", "aria-label": "Chat mode" }, ...items, footer);
    menu.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      closeModeMenu();
      modeButton.focus();
    });
    composer.append(menu);
    modeMenu = menu;
    modeButton.setAttribute("aria-expanded", "true");
    document.addEventListener("mousedown", onOutside, true);
    items[Math.max(0, CHAT_MODES.indexOf(chat.state.mode))].focus();
    o.credits?.().then((c) => {
      if (modeMenu !== menu || !c || !(c.allowance > 0)) return;
      const used = Math.max(0, Math.min(c.used, c.allowance));
      const pct = Math.round((used / c.allowance) * 100);
      const parts: Node[] = [h("div", { class: "ivlo-chat-credits-line" },
        h("span", {}, "Credits"), h("span", { class: "ivlo-chat-credits-count" }, `${used.toLocaleString()} of ${c.allowance.toLocaleString()} used`)),
      h("div", { class: "ivlo-chat-credits-meter", role: "meter", "aria-label": "Credits used", "aria-valuemin": "0",
        "aria-valuemax": String(c.allowance), "aria-valuenow": String(used) },
      h("span", { class: "ivlo-chat-credits-fill", style: `width:${pct}%` }))];
      if (o.viewUsage) {
        const usage = h("button", { type: "button", role: "menuitem", class: "ivlo-chat-credits-usage" }, "View Usage");
        usage.addEventListener("click", () => {
          closeModeMenu();
          o.viewUsage?.();
        });
        parts.push(usage);
      }
      footer.replaceChildren(...parts);
      footer.hidden = false;
    }, () => {});
  };
  modeButton.addEventListener("click", () => (modeMenu ? closeModeMenu() : openModeMenu()));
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
      closeModeMenu();
      window.removeEventListener("storage", onStorage);
      el.remove();
    },
  };
}
