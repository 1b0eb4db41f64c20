// The streamed reply, kept in this one file so that the AI server's real
// protocol can replace it. A reply is a run on the server; POST
// /chats/<id>/messages starts one and GET /chats/<id>/stream reads the running
// one from its start (204: none runs). Both answer server-sent events:
//   event: delta    data: {"text": "<next piece of the reply>"}
//   event: done     data: {"message": {id, role, content, format?, connector?}, "title"?: "<chat title>"}
//   event: stopped  data: {"message": {id, role, content, stopped: true}}
//   event: error    data: {"message": "<what went wrong>"}
// Anything else is ignored. A stream that ends before one of the last three failed.
import { createParser, type EventSourceMessage } from "eventsource-parser";
import { aiFailure, aiFetch } from "../lib/aiServer";
import { messageFrom, type ChatMessage } from "./types";

export const CUT_OFF = "The reply was cut off. Try again.";
export const UNREACHABLE = "Couldn't reach Ivlo. Check your connection and try again.";

export interface SendBody {
  content: string;
  mode: string;
  userTimezone: string;
  webSearch?: boolean;
  research?: boolean;
  writingVoice?: boolean;
  voiceProfile?: boolean;
  connectors?: string[];
  fileIds?: string[];
  skillId?: string;
  customAiId?: string;
}

export interface StreamResult {
  message: ChatMessage;
  title: string | null;
  // The run was stopped; the message holds the part that arrived.
  stopped: boolean;
}

// A failed reply with the text that had arrived before the failure.
export class ReplyError extends Error {
  constructor(message: string, readonly partial: string, readonly status = 0) {
    super(message);
    this.name = "ReplyError";
  }
}

export async function streamReply(token: string, chatId: string, body: SendBody, onDelta: (text: string) => void,
  signal?: AbortSignal): Promise<StreamResult> {
  const res = await open(() => aiFetch(`/chats/${encodeURIComponent(chatId)}/messages`, token, {
    method: "POST", signal, body: JSON.stringify(body),
    headers: { "Content-Type": "application/json", Accept: "text/event-stream" },
  }));
  return readReply(res, onDelta);
}

// The running reply of a chat from its start, or null when none runs.
export async function resumeReply(token: string, chatId: string, onDelta: (text: string) => void,
  signal?: AbortSignal): Promise<StreamResult | null> {
  const res = await open(() => aiFetch(`/chats/${encodeURIComponent(chatId)}/stream`, token, {
    signal, headers: { Accept: "text/event-stream" },
  }));
  if (res.status === 204) return null;
  return readReply(res, onDelta);
}

async function open(request: () => Promise<Response>): Promise<Response> {
  let res: Response;
  try {
    res = await request();
  } catch {
    throw new ReplyError(UNREACHABLE, "");
  }
  if (!res.ok) {
    const f = await aiFailure(res);
    throw new ReplyError(f.message, "", f.status);
  }
  return res;
}

async function readReply(res: Response, onDelta: (text: string) => void): Promise<StreamResult> {
  let partial = "";
  if (!res.body) throw new ReplyError(CUT_OFF, "");

  const end: { outcome: StreamResult | ReplyError | null } = { outcome: null };
  const parser = createParser({
    onEvent(ev: EventSourceMessage) {
      if (end.outcome) return;
      let data: Record<string, unknown> | null = null;
      try {
        const v = JSON.parse(ev.data);
        data = v && typeof v === "object" ? v : null;
      } catch {
        data = null;
      }
      if (!data) return;
      if (ev.event === "delta" && typeof data.text === "string") {
        partial += data.text;
        onDelta(data.text);
      } else if (ev.event === "done" || ev.event === "stopped") {
        const message = messageFrom(data.message) ?? { id: "", role: "assistant", content: partial, format: "markdown" };
        end.outcome = { message, title: typeof data.title === "string" ? data.title : null, stopped: ev.event === "stopped" };
      } else if (ev.event === "error") {
        end.outcome = new ReplyError(typeof data.message === "string" && data.message ? data.message : CUT_OFF, partial);
      }
    },
  });
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      parser.feed(value);
      if (end.outcome) break;
    }
  } catch {
    // The engine's own words for a broken connection mean nothing to the user.
    throw new ReplyError(CUT_OFF, partial);
  } finally {
    reader.cancel().catch(() => {});
  }
  const outcome = end.outcome;
  if (!outcome) throw new ReplyError(CUT_OFF, partial);
  if (outcome instanceof ReplyError) throw outcome;
  return outcome;
}
