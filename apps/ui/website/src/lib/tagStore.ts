// The workspace's tags with their colours, shared by whatever shows tags in
// this page, and which items have tag changes still on their way.
export interface Tag {
  id: string;
  name: string;
  normalizedName: string;
  color: string | null;
  items: string[];
}

export interface WorkspaceTags {
  workspaceId: string;
  tags: Tag[];
  loading: boolean;
}

export function tagFrom(v: unknown): Tag | null {
  if (!v || typeof v !== "object") return null;
  const t = v as Record<string, unknown>;
  if (typeof t.id !== "string" || typeof t.name !== "string") return null;
  return { id: t.id, name: t.name, normalizedName: typeof t.normalizedName === "string" ? t.normalizedName : t.name.toLowerCase(),
    color: typeof t.color === "string" ? t.color : null, items: [] };
}

export class TagStore {
  private state: WorkspaceTags | null = null;
  private pending = new Map<string, Set<string>>();
  private listeners = new Set<() => void>();

  current(): WorkspaceTags | null {
    return this.state;
  }
  set(s: WorkspaceTags): void {
    this.state = s;
    this.notify();
  }
  add(workspaceId: string, tag: Tag): void {
    if (this.state?.workspaceId !== workspaceId) this.state = { workspaceId, tags: [], loading: false };
    this.state = { ...this.state, tags: [...this.state.tags.filter((t) => t.id !== tag.id), tag] };
    this.notify();
  }
  markPending(itemId: string, tagIds: string[]): void {
    this.pending.set(itemId, new Set(tagIds));
    this.notify();
  }
  settle(itemId: string): void {
    this.pending.delete(itemId);
    this.notify();
  }
  isPending(itemId: string): boolean {
    return this.pending.has(itemId);
  }
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private notify(): void {
    for (const fn of [...this.listeners]) fn();
  }
}

export const tagStore = new TagStore();
