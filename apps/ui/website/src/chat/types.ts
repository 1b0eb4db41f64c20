// What the chat module keeps of the AI server's chats and messages, read
// field by field so that a malformed answer cannot put a wrong type anywhere.
export interface ChatSummary {
  id: string;
  title: string;
  updatedAt: number;
  startedByAssistant: boolean;
  lastRunFinishedAt: number | null;
  lastSeenAt: number | null;
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  // Replies are Markdown unless the server says "text".
  format: "markdown" | "text";
  // A reply the user stopped: what arrived before the stop.
  stopped?: boolean;
  // A tool the assistant asks the user to connect.
  connector?: Connector | null;
}

export interface Connector {
  id: string;
  name: string;
}

export function connectorFrom(v: unknown): Connector | null {
  const r = rec(v);
  return r && typeof r.id === "string" && r.id !== "" && typeof r.name === "string" ? { id: r.id, name: r.name } : null;
}

const rec = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" ? (v as Record<string, unknown>) : null);

export function timeFrom(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && v.trim() !== "") {
    const t = Date.parse(v);
    return Number.isNaN(t) ? null : t;
  }
  return null;
}

export function summaryFrom(v: unknown): ChatSummary | null {
  const r = rec(v);
  if (!r || typeof r.id !== "string" || r.id === "") return null;
  return {
    id: r.id,
    title: typeof r.title === "string" ? r.title : "",
    updatedAt: timeFrom(r.updatedAt) ?? NaN,
    startedByAssistant: r.startedByAssistant === true,
    lastRunFinishedAt: timeFrom(r.lastRunFinishedAt),
    lastSeenAt: timeFrom(r.lastSeenAt),
  };
}

export function messageFrom(v: unknown): ChatMessage | null {
  const r = rec(v);
  if (!r || typeof r.content !== "string") return null;
  const role = r.role === "user" ? "user" : "assistant";
  return {
    id: typeof r.id === "string" ? r.id : "",
    role,
    content: r.content,
    format: role === "user" || r.format === "text" ? "text" : "markdown",
    stopped: r.stopped === true,
    connector: role === "assistant" ? connectorFrom(r.connector) : null,
  };
}
