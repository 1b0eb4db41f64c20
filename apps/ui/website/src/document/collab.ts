// The collaboration server: the content probe that tells a document's sync
// model, and the live-editing socket that carries a CRDT document of one room.
// The sign-in token goes into the socket address (sockets carry no headers),
// so that address is built only on the build's collaboration base, never on
// an address from outside, and it is never logged.
import * as Y from "yjs";
import * as decoding from "lib0/decoding";
import * as encoding from "lib0/encoding";
import * as sync from "y-protocols/sync";
import { settings } from "../config";
import { analyticsSessionId } from "../lib/api";
import { analyticsProperties } from "../lib/analytics";

export const PROBE_TIMEOUT_MS = 15_000;

export function collabBase(): string {
  return settings.collabBaseUrl.trim().replace(/\/+$/, "");
}

const LOOPBACK = /^(127\.\d+\.\d+\.\d+|localhost|\[::1\])$/;

// The socket address on the given base: http becomes ws, https becomes wss.
// A base that would carry the token in clear to another machine gives none.
export function connectUrl(base: string, q: { sessionId: string; baggage: string; token: string }): string | null {
  let u: URL;
  try {
    u = new URL(base);
  } catch {
    return null;
  }
  if (u.protocol === "https:") u.protocol = "wss:";
  else if (u.protocol === "http:" && LOOPBACK.test(u.hostname)) u.protocol = "ws:";
  else return null;
  u.pathname = `${u.pathname.replace(/\/+$/, "")}/connect`;
  u.search = new URLSearchParams({ sessionId: q.sessionId, baggage: q.baggage, token: q.token }).toString();
  u.hash = "";
  return u.toString();
}

let pageRandomId: string | null = null;

// The page's analytics session (or an id made once per page) and the baggage
// that ties the socket to it.
export function sessionIdentity(): { sessionId: string; baggage: string } {
  const props = analyticsProperties();
  let sessionId = typeof props.sessionId === "string" && props.sessionId ? props.sessionId : analyticsSessionId();
  if (!sessionId) sessionId = pageRandomId ??= crypto.randomUUID();
  const pairs: string[] = [];
  if (typeof props.distinctId === "string" && props.distinctId) pairs.push(`ivlo.distinct_id=${props.distinctId}`);
  pairs.push(`ivlo.session_id=${sessionId}`);
  return { sessionId, baggage: pairs.join(",") };
}

// ---- the probe ----

export interface ProbeAnswer {
  content: string | null;
  contentHash: string | null;
  syncModel: string | null;
  isReadOnly: boolean;
  revision: unknown;
}

const probes = new Map<string, Promise<ProbeAnswer>>();

export function probeContent(token: string, itemId: string, workspaceId: string, base = collabBase()): Promise<ProbeAnswer> {
  const key = JSON.stringify([token, itemId, workspaceId, base]);
  const running = probes.get(key);
  if (running) return running;
  const url = `${base}/api/notes/${encodeURIComponent(itemId)}/content?${new URLSearchParams({ workspaceId }).toString()}`;
  const p = (async () => {
    const res = await fetch(url, { headers: { Authorization: `Bearer ${token}` }, signal: AbortSignal.timeout(PROBE_TIMEOUT_MS) });
    if (!res.ok) throw new Error(`probe failed (${res.status})`);
    const r = (await res.json()) as Record<string, unknown> | null;
    const str = (v: unknown) => (typeof v === "string" ? v : null);
    return { content: str(r?.content), contentHash: str(r?.contentHash), syncModel: str(r?.syncModel),
      isReadOnly: r?.isReadOnly === true, revision: r?.revision ?? null };
  })();
  probes.set(key, p);
  const drop = () => { if (probes.get(key) === p) probes.delete(key); };
  p.then(drop, drop);
  return p;
}

// ---- live editing ----

export const TEXT_NAME = "markdown";

export interface RoomOptions {
  url: string;
  room: string;
  doc: Y.Doc;
  onSynced?(): void;
  onStatus?(s: "connecting" | "connected" | "disconnected"): void;
  WebSocketImpl?: typeof WebSocket;
}

// One CRDT document in one room: the join, then the sync messages of the
// y-protocols in both directions; reconnects with a growing pause.
export class RoomConnection {
  private ws: WebSocket | null = null;
  private closed = false;
  private retry = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  synced = false;
  private readonly onUpdate = (update: Uint8Array, origin: unknown) => {
    if (origin === this) return;
    const e = encoding.createEncoder();
    sync.writeUpdate(e, update);
    this.send(encoding.toUint8Array(e));
  };

  constructor(private readonly o: RoomOptions) {
    o.doc.on("update", this.onUpdate);
    this.open();
  }

  private send(data: Uint8Array): void {
    if (this.ws?.readyState === 1) this.ws.send(data);
  }

  private open(): void {
    if (this.closed) return;
    const Impl = this.o.WebSocketImpl ?? WebSocket;
    this.o.onStatus?.("connecting");
    const ws = new Impl(this.o.url);
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    ws.onopen = () => {
      this.retry = 0;
      this.o.onStatus?.("connected");
      ws.send(JSON.stringify({ type: "join", room: this.o.room }));
      const e = encoding.createEncoder();
      sync.writeSyncStep1(e, this.o.doc);
      ws.send(encoding.toUint8Array(e));
    };
    ws.onmessage = (ev) => {
      if (!(ev.data instanceof ArrayBuffer)) return;
      const d = decoding.createDecoder(new Uint8Array(ev.data));
      const reply = encoding.createEncoder();
      const kind = sync.readSyncMessage(d, reply, this.o.doc, this);
      if (encoding.length(reply) > 0) ws.send(encoding.toUint8Array(reply));
      if (kind === sync.messageYjsSyncStep2 && !this.synced) {
        this.synced = true;
        this.o.onSynced?.();
      }
    };
    ws.onclose = () => {
      if (this.ws === ws) this.ws = null;
      this.o.onStatus?.("disconnected");
      if (this.closed) return;
      const wait = Math.min(10_000, 500 * 2 ** this.retry++);
      this.timer = setTimeout(() => this.open(), wait);
    };
    // The error event carries no reason; the close that follows reconnects.
    ws.onerror = () => {};
  }

  // Now, instead of after the pause of the next attempt.
  reconnect(): void {
    if (this.closed || this.ws) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.retry = 0;
    this.open();
  }

  destroy(): void {
    this.closed = true;
    if (this.timer) clearTimeout(this.timer);
    this.o.doc.off("update", this.onUpdate);
    this.ws?.close();
    this.ws = null;
  }
}
