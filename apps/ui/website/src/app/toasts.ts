// Notices at the bottom of the window: text, an optional action, and a time
// after which they go (none: they stay until acted on).
export interface ToastAction {
  label: string;
  style?: "pill" | "plain";
  run(toast: Toast): void;
}

export interface ToastOptions {
  text: string;
  kind?: "info" | "error" | "progress";
  action?: ToastAction;
  durationMs?: number | null;
}

export interface Toast {
  readonly options: ToastOptions;
  dismiss(): void;
}

type Listener = (toasts: readonly Toast[]) => void;

const DEFAULT_DURATION_MS = 4000;

export class Toasts {
  private list: Toast[] = [];
  private listeners = new Set<Listener>();

  show(options: ToastOptions): Toast {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const toast: Toast = {
      options,
      dismiss: () => {
        if (timer) clearTimeout(timer);
        const before = this.list.length;
        this.list = this.list.filter((t) => t !== toast);
        if (this.list.length !== before) this.notify();
      },
    };
    this.list = [...this.list, toast];
    const duration = options.durationMs === undefined ? DEFAULT_DURATION_MS : options.durationMs;
    if (duration !== null) timer = setTimeout(() => toast.dismiss(), duration);
    this.notify();
    return toast;
  }

  current(): readonly Toast[] {
    return this.list;
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private notify(): void {
    for (const fn of [...this.listeners]) fn(this.list);
  }
}

export const toasts = new Toasts();

// Draws the notices into `host`.
export function mountToasts(host: HTMLElement, store: Toasts = toasts): () => void {
  const box = document.createElement("div");
  box.className = "ivlo-toasts";
  box.setAttribute("role", "status");
  box.setAttribute("aria-live", "polite");
  host.appendChild(box);
  const render = (list: readonly Toast[]) => {
    box.replaceChildren(...list.map((t) => {
      const item = document.createElement("div");
      item.className = `ivlo-toast ivlo-toast--${t.options.kind ?? "info"}`;
      const text = document.createElement("span");
      text.textContent = t.options.text;
      item.appendChild(text);
      const action = t.options.action;
      if (action) {
        const b = document.createElement("button");
        b.type = "button";
        b.className = `ivlo-toast-action ivlo-toast-action--${action.style ?? "plain"}`;
        b.textContent = action.label;
        b.addEventListener("click", () => action.run(t));
        item.appendChild(b);
      }
      return item;
    }));
  };
  render(store.current());
  const unsub = store.subscribe(render);
  return () => {
    unsub();
    box.remove();
  };
}
