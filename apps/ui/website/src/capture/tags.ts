// Tags on save: the workspace's tag list, the popover that picks them and the
// tagging of a captured item.
import { h } from "../lib/dom";
import { tagFrom, tagStore, type Tag } from "../lib/tagStore";
import { tagsEnabled } from "./destinations";
import type { CaptureHub, CaptureState } from "./state";

export interface TagsPart {
  load(): void;
  tagItem(itemId: string, tagIds: string[]): void;
  // Opens below its button, or closes when it is open already.
  toggle(button: HTMLElement): void;
  close(): void;
}

// Where the tag popover opens from its button: below unless the room above is
// larger and the room below under 220 px; 6 px off the button, 8 px off the edges.
export function tagPopoverPlacement(r: { top: number; bottom: number; left: number }, H: number, W: number) {
  const below = H - r.bottom - 6 - 8;
  const above = r.top - 6 - 8;
  const down = below >= 220 || below >= above;
  return { down, maxH: Math.max(120, Math.min(340, down ? below : above)), left: Math.min(Math.max(8, r.left), W - 232 - 8) };
}

// `root` holds the popover; a press inside `bottom` on the tags button is the button's own.
export function tagsPart(s: CaptureState, hub: CaptureHub, root: HTMLElement, bottom: HTMLElement): TagsPart {
  let tagGen = 0;
  let popover: HTMLElement | null = null;

  const load = () => {
    if (!tagsEnabled(s.session.bootstrap)) return;
    const gen = ++tagGen;
    const ws = s.session.workspaceId;
    const prev = tagStore.current();
    if (prev?.workspaceId !== ws) tagStore.set({ workspaceId: ws, tags: [], loading: true });
    s.api.listTags().then((r) => {
      if (gen !== tagGen || s.disposed) return;
      const tags = (Array.isArray(r?.tags) ? r.tags : []).map(tagFrom).filter((t): t is Tag => t !== null);
      tagStore.set({ workspaceId: ws, tags, loading: false });
    }, (e) => {
      if (gen !== tagGen || s.disposed) return;
      console.warn("[ivlo:floating] tag list failed", e);
      const cur = tagStore.current();
      if (cur?.workspaceId !== ws || cur.loading) tagStore.set({ workspaceId: ws, tags: [], loading: false });
    });
  };

  const tagItem = (itemId: string, tagIds: string[]) => {
    tagStore.markPending(itemId, tagIds);
    s.api.tagItem(itemId, tagIds).then(() => tagStore.settle(itemId), (e) => {
      console.warn("[tags] failed to tag captured item", { itemId, error: e });
      tagStore.settle(itemId);
    });
  };

  const close = () => {
    popover?.remove();
    popover = null;
    document.removeEventListener("pointerdown", onOutsidePress, true);
  };

  const onOutsidePress = (e: PointerEvent) => {
    const t = e.target as Node | null;
    if (!popover || !t) return;
    if (popover.contains(t) || bottom.querySelector(".ivlo-capture-tags")?.contains(t)) return;
    close();
  };

  const toggle = (button: HTMLElement) => {
    if (popover) return close();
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
      const tags = (tagStore.current()?.workspaceId === s.session.workspaceId ? tagStore.current()!.tags : [])
        .filter((t) => q === "" || t.name.toLowerCase().includes(q));
      list.replaceChildren(...tags.map((t) => {
        const on = s.selectedTags.includes(t.id);
        const row = h("button", { type: "button", class: "ivlo-tag-row", role: "option", "aria-selected": String(on), "data-id": t.id },
          h("span", { class: "ivlo-tag-dot", style: t.color && /^#[0-9a-f]{3,8}$/i.test(t.color) ? `background:${t.color}` : undefined }),
          h("span", {}, t.name));
        row.addEventListener("click", () => {
          s.selectedTags = on ? s.selectedTags.filter((x) => x !== t.id) : [...s.selectedTags, t.id];
          renderList();
          hub.renderBottom();
        });
        return row;
      }));
    };
    create.addEventListener("input", renderList);
    create.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        close();
        return;
      }
      if (e.key !== "Enter" || create.value.trim() === "") return;
      e.preventDefault();
      e.stopPropagation();
      const name = create.value.trim();
      const existing = tagStore.current()?.tags.find((t) => t.name.toLowerCase() === name.toLowerCase());
      if (existing) {
        if (!s.selectedTags.includes(existing.id)) s.selectedTags = [...s.selectedTags, existing.id];
        create.value = "";
        renderList();
        hub.renderBottom();
        return;
      }
      s.api.createTag(name).then((r) => {
        const tag = tagFrom(r?.tag);
        if (!tag || s.disposed) return;
        tagStore.add(s.session.workspaceId, tag);
        s.selectedTags = [...s.selectedTags, tag.id];
        create.value = "";
        renderList();
        hub.renderBottom();
      }, (err) => console.warn("[ivlo:floating] tag create failed", err));
    });
    pop.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        close();
      }
    });
    popover = pop;
    renderList();
    root.append(pop);
    create.focus();
    document.addEventListener("pointerdown", onOutsidePress, true);
  };

  return { load, tagItem, toggle, close };
}
