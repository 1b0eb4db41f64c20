// Plays the host's part for page modules under test: the bridge globals, a
// record of every command and scripted answers.
export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeHost {
  calls: Call[];
  answers: Map<string, Answer>;
  // Delivers an event to the page's listeners of `name`.
  emit(name: string, payload?: unknown): void;
  commands(cmd: string): Record<string, unknown>[];
  remove(): void;
}

export function installFakeHost(label = "main", webview = label): FakeHost {
  const calls: Call[] = [];
  const answers = new Map<string, Answer>();
  const callbacks = new Map<number, (m: unknown) => void>();
  const listeners: { id: number; event: string; handler: number }[] = [];
  let next = 1;
  const w = window as unknown as Record<string, unknown>;
  const bridge = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      if (cmd === "plugin:event|listen") {
        const id = next++;
        listeners.push({ id, event: String(args.event), handler: Number(args.handler) });
        return Promise.resolve(id);
      }
      if (cmd === "plugin:event|unlisten") {
        const i = listeners.findIndex((l) => l.id === args.eventId);
        if (i >= 0) listeners.splice(i, 1);
        return Promise.resolve(null);
      }
      const answer = answers.get(cmd);
      if (!answer) return Promise.resolve(null);
      try {
        return Promise.resolve(answer(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    transformCallback(fn: (m: unknown) => void) {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    },
    metadata: { currentWindow: { label }, currentWebview: { label: webview } },
  };
  w.__DESKTOP_INTERNALS__ = bridge;
  w.__DESKTOP_HOST__ = true;
  w.__DESKTOP_EVENT_INTERNALS__ = { unregisterListener: () => {} };
  return {
    calls,
    answers,
    emit(name, payload = null) {
      for (const l of listeners.filter((x) => x.event === name)) {
        callbacks.get(l.handler)?.({ event: name, id: l.id, payload });
      }
    },
    commands: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    remove() {
      delete w.__DESKTOP_INTERNALS__;
      delete w.__DESKTOP_HOST__;
      delete w.__DESKTOP_EVENT_INTERNALS__;
    },
  };
}

export const flush = () => new Promise<void>((r) => setTimeout(r, 0));
