// The chat of the floating chat window and of the chat pop-outs: the top bar
// with the chat switcher and the new-chat button, the greeting with starters
// while a chat is empty, and the hand-offs to the main window and to other
// pop-outs around the chat view.
import "./surface.css";
import { h } from "../lib/dom";
import { markSvg } from "../mark";
import { onSettingsRequest, provideSettingsLinks, requestSettings } from "../lib/settingsEvents";
import { productSlashSource, type SlashSource } from "./slash";
import { workspaceCredits } from "./billing";
import { connectTool } from "./connectors";
import { focusMainWindow, isDesktopShell, onChatOpened, type Unsubscribe } from "../shell";
import { openChatWindow, openNewChatWindow } from "../desktop/popout";
import { icon, topbar } from "../floating/frame";
import type { FloatingSession } from "../floating/session";
import { aiChatClient, type ChatClient } from "./client";
import { mountChatView, type ChatView } from "./view";
import { WorkspaceChat, type ChatState } from "./workspaceChat";
import {
  clampSelection, cleanChatTitle, customAiRoute, dateLabel, Greeting, HANDED_OFF_TABS, initialChat, settingsRoute, STARTERS,
  switcherTitle, userTimezone, visibleChats,
} from "./rules";

export interface ChatSurfaceProps {
  session: FloatingSession;
  // Present exactly in a pop-out.
  chatId?: string;
  hide: () => void;
  // Tests give their own AI server client and slash items.
  client?: (token: () => string) => ChatClient;
  slash?: (session: FloatingSession) => SlashSource;
}

export interface ChatSurface {
  el: HTMLElement;
  setSession(s: FloatingSession): void;
  unmount(): void;
}

const ignore = () => {};

export function mountChatSurface(container: HTMLElement, props: ChatSurfaceProps): ChatSurface {
  let session = props.session;
  const popout = props.chatId !== undefined;
  const inHost = isDesktopShell();
  const clientFor = props.client ?? aiChatClient;
  let disposed = false;
  const subs: Unsubscribe[] = [];
  const cleanups: (() => void)[] = [];

  const makeChat = () => new WorkspaceChat({
    workspaceId: session.workspaceId,
    client: clientFor(() => session.refreshToken),
    rememberCurrent: false,
    initialChatId: initialChat(props.chatId, session.workspaceId),
    sendOptions: () => ({ userTimezone: userTimezone() }),
  });
  let chat = makeChat();
  const greeting = new Greeting(chat.state.currentChatId);
  let seedId = 0;
  let menu: { close(): void; render(): void } | null = null;

  // ---- top bar ----
  const titleText = h("span", { class: "ivlo-chat-switcher-title" });
  const switcher = h("button", { type: "button", class: "ivlo-chat-switcher", "aria-haspopup": "menu", "aria-expanded": "false" },
    titleText, h("span", { class: "ivlo-chat-chevron" }, icon("chevron", 12)));
  // The page draws this tooltip, beside the button and under the switcher's
  // menu: the system's own one can hang over the menu's search field.
  const newChat = h("button", { type: "button", class: "ivlo-chat-new", "aria-label": "New chat", "data-tooltip": "New chat" },
    icon("plus", 14));
  const bar = topbar({ popout, hide: props.hide, hideShortcut: session.shortcuts.chat, leading: [switcher], actions: [newChat] });
  const body = h("div", { class: "ivlo-chat-surface-body" });
  const el = h("div", { class: "ivlo-chat", "data-surface": "chat" }, bar, body);
  if (props.chatId) el.dataset.itemId = props.chatId;
  container.replaceChildren(el);

  // ---- empty state ----
  const greetingText = h("div", { class: "ivlo-chat-greeting" });
  const mark = h("div", { class: "ivlo-chat-empty-mark", "aria-hidden": "true" });
  const tpl = document.createElement("template");
  tpl.innerHTML = markSvg(34, "ivlo-chat-mark");
  mark.append(tpl.content);
  const starterButtons = STARTERS.map((s) => {
    const b = h("button", { type: "button", class: "ivlo-chat-starter", "data-starter": s.id }, s.label);
    b.addEventListener("click", () => {
      if (s.prompt !== null) {
        seedId += 1;
        view.seed({ id: seedId, text: s.prompt });
      } else if (inHost) {
        focusMainWindow(customAiRoute(session.workspaceSlug)).catch(ignore);
      }
    });
    return b;
  });
  const emptyPanel = h("div", { class: "ivlo-chat-empty-panel" }, mark, greetingText,
    h("div", { class: "ivlo-chat-starters" }, ...starterButtons));
  const emptyState = (s: ChatState) => {
    greetingText.textContent = greeting.for(s.currentChatId);
    for (const b of starterButtons) b.disabled = s.busy;
    return emptyPanel;
  };

  const theme = (): "dark" | "light" =>
    el.closest("[data-floating-theme]")?.getAttribute("data-floating-theme") === "light" ? "light" : "dark";
  const makeView = () => mountChatView(body, chat, {
    theme: theme(), emptyState, draftKey: `floating-chat:${session.workspaceId}`, placeholder: "Ask Ivlo anything…",
    voiceToken: session.refreshToken,
    slash: (props.slash ?? ((se: FloatingSession) => productSlashSource(se.apiBaseUrl, se.workspaceId, () => session.refreshToken)))(session),
    // The floating page has no settings panel: the request is handed to the main window (below).
    manageSkill: inHost ? () => requestSettings({ tab: "skills" }) : undefined,
    credits: () => workspaceCredits(session.workspaceId, session.refreshToken),
    connect: (c) => connectTool(session.apiBaseUrl, session.workspaceId, session.refreshToken, c),
    viewUsage: inHost ? () => void focusMainWindow(settingsRoute(session.workspaceSlug, "usage")).catch(ignore) : undefined,
  });
  let view: ChatView = makeView();
  const card = el.closest("[data-floating-theme]");
  if (card) {
    const mo = new MutationObserver(() => view.setTheme(theme()));
    mo.observe(card, { attributes: true, attributeFilter: ["data-floating-theme"] });
    cleanups.push(() => mo.disconnect());
  }
  const focusSignal = () => view.focus();

  // ---- the title ----
  let shownChat: string | null | undefined;
  let shownTitle = "";
  const renderTitle = (s: ChatState) => {
    const t = switcherTitle(s.chats, s.currentChatId);
    if (t === shownTitle && s.currentChatId === shownChat) return;
    const fade = s.currentChatId === shownChat && shownChat !== undefined;
    shownChat = s.currentChatId;
    shownTitle = t;
    titleText.textContent = t;
    titleText.title = t;
    titleText.classList.remove("is-fading");
    if (fade) {
      void titleText.offsetWidth;
      titleText.classList.add("is-fading");
    }
  };
  let unsubscribe = chat.subscribe((s) => {
    renderTitle(s);
    menu?.render();
  });
  renderTitle(chat.state);

  // ---- choosing and creating chats ----
  const choose = (id: string) => {
    menu?.close();
    const s = chat.state;
    if (id !== s.currentChatId) {
      if (popout) {
        const known = s.chats.find((c) => c.id === id);
        if (inHost) openChatWindow(id, known ? cleanChatTitle(known.title) : null);
      } else {
        chat.openChat(id).catch(ignore);
      }
    }
    focusSignal();
  };
  newChat.addEventListener("click", () => {
    if (popout) {
      if (inHost) openNewChatWindow();
      return;
    }
    chat.createNewChat();
    focusSignal();
  });

  // ---- the switcher ----
  const openMenu = () => {
    let query = "";
    let selected = 0;
    const search = h("input", { type: "text", class: "ivlo-chat-search", placeholder: "Search chats…", "aria-label": "Search chats",
      autocomplete: "off", spellcheck: "false" });
    const list = h("div", { class: "ivlo-chat-list", role: "menu" });
    const layer = h("div", { class: "ivlo-chat-menu-layer" });
    const box = h("div", { class: "ivlo-chat-menu" }, search, list);
    let rows: { id: string; el: HTMLElement }[] = [];
    const mark = () => rows.forEach((r, i) => {
      r.el.setAttribute("aria-selected", String(i === selected));
      if (i === selected) r.el.scrollIntoView?.({ block: "nearest" });
    });
    const render = () => {
      const s = chat.state;
      const shown = visibleChats(s.chats, query);
      selected = clampSelection(selected, shown.length);
      const now = new Date();
      rows = shown.map((c, i) => {
        const row = h("button", { type: "button", role: "menuitem", class: "ivlo-chat-row", "data-chat-id": c.id },
          h("span", { class: "ivlo-chat-row-line" },
            h("span", { class: "ivlo-chat-row-title" }, cleanChatTitle(c.title)),
            c.startedByAssistant ? h("span", { class: "ivlo-chat-row-tag" }, "Assistant") : null,
            c.id === s.currentChatId ? h("span", { class: "ivlo-chat-row-dot", "aria-label": "Current chat" }) : null),
          h("span", { class: "ivlo-chat-row-date" }, dateLabel(c.updatedAt, now)));
        row.addEventListener("mouseenter", () => { selected = i; mark(); });
        row.addEventListener("click", () => choose(c.id));
        return { id: c.id, el: row };
      });
      const text = s.chatsLoading && s.chats.length === 0 ? "Loading…"
        : s.chats.length === 0 ? "No chats yet." : rows.length === 0 ? "No chats match." : null;
      list.replaceChildren(...(text ? [h("div", { class: "ivlo-chat-list-text" }, text)] : rows.map((r) => r.el)));
      mark();
    };
    search.addEventListener("input", () => {
      query = search.value;
      selected = 0;
      render();
    });
    search.addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        selected = clampSelection(selected + (e.key === "ArrowDown" ? 1 : -1), rows.length);
        mark();
      } else if (e.key === "Enter" && !e.isComposing) {
        e.preventDefault();
        if (rows[selected]) choose(rows[selected].id);
      } else if (e.key === "Escape") {
        // Closing the menu, not hiding the window.
        e.preventDefault();
        e.stopPropagation();
        close();
      }
    });
    layer.addEventListener("click", () => close());
    const close = () => {
      layer.remove();
      box.remove();
      menu = null;
      switcher.setAttribute("aria-expanded", "false");
      el.classList.remove("is-switching");
    };
    el.append(layer, box);
    switcher.setAttribute("aria-expanded", "true");
    el.classList.add("is-switching");
    menu = { close, render };
    render();
    search.focus();
  };
  switcher.addEventListener("click", () => (menu ? menu.close() : openMenu()));

  // ---- host ----
  const keep = (p: Promise<Unsubscribe>) =>
    p.then((u) => (disposed ? void u().catch(ignore) : subs.push(u)), ignore);
  if (inHost && !popout) void keep(onChatOpened(focusSignal));
  if (inHost) {
    cleanups.push(provideSettingsLinks());
    cleanups.push(onSettingsRequest((d) => {
      if (!d || typeof d.tab !== "string" || !HANDED_OFF_TABS.includes(d.tab)) return;
      focusMainWindow(settingsRoute(session.workspaceSlug, d.tab, typeof d.anchor === "string" ? d.anchor : undefined))
        .catch(ignore);
    }));
  }

  chat.start();
  focusSignal();

  return {
    el,
    setSession(s) {
      const before = session;
      session = s;
      if (s.workspaceId === before.workspaceId) return;
      // Another workspace: its own conversation, remembered chat and draft.
      menu?.close();
      unsubscribe();
      chat.dispose();
      chat = makeChat();
      unsubscribe = chat.subscribe((st) => {
        renderTitle(st);
        menu?.render();
      });
      view.destroy();
      view = makeView();
      renderTitle(chat.state);
      chat.start();
      focusSignal();
    },
    unmount() {
      disposed = true;
      menu?.close();
      unsubscribe();
      chat.dispose();
      view.destroy();
      for (const c of cleanups) c();
      for (const u of subs) void u().catch(ignore);
      el.remove();
    },
  };
}
