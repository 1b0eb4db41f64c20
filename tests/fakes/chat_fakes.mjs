// The AI server's chats as the floating chat uses them, for the AI fake of
// capture_fakes.mjs: the workspace's chat list, one chat, creating a chat, and
// sending a message whose reply streams back as server-sent events in pieces.
//
// Options (read at each request, beside those of capture_fakes.mjs):
//   chats      [{id, title, updatedAt, startedByAssistant, messages: [{role, content}]}]; a default pair otherwise
//   replies    {"<message text>": {pieces, end ("done", "error" or "cut"), error, title, format}}
//   pieceDelayMs  the pause before each piece (default 150)
// Every other message gets the pieces of "Here is **a reply** to: <text>".
// A message that begins with "fail:" gets two pieces and then an error event.

import { demoChats } from "./demo_data.mjs";

const DEFAULT_CHATS = demoChats;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function chatFakes(o, record) {
  let chats = null;
  let next = 1;
  const all = () => (chats ??= new Map((o.chats ?? DEFAULT_CHATS()).map((c) => [c.id, {
    startedByAssistant: false, ...c, messages: (c.messages ?? []).map((m, i) => ({ id: `${c.id}-m${i}`, ...m })) }])));
  const summary = (c) => ({ id: c.id, title: c.title, updatedAt: c.updatedAt, startedByAssistant: !!c.startedByAssistant });
  const send = (res, status, value) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(value));
  };

  async function stream(res, chat, content) {
    const script = (o.replies ?? {})[content] ?? (content.startsWith("fail:")
      ? { pieces: ["Half of ", "a reply"], end: "error", error: "The assistant stopped half way." }
      : { pieces: ["Here is ", "**a reply** ", "to: ", content] });
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    res.flushHeaders();
    let text = "";
    for (const piece of script.pieces ?? []) {
      await sleep(o.pieceDelayMs ?? 150);
      text += piece;
      // Pieces split across writes, as a network may deliver them.
      const frame = `event: delta\ndata: ${JSON.stringify({ text: piece })}\n\n`;
      res.write(frame.slice(0, 9));
      res.write(frame.slice(9));
    }
    await sleep(o.pieceDelayMs ?? 150);
    if (script.end === "cut") return res.destroy();
    if (script.end === "error") {
      res.end(`event: error\ndata: ${JSON.stringify({ message: script.error ?? "Failed." })}\n\n`);
      return;
    }
    const message = { id: `${chat.id}-m${chat.messages.length}`, role: "assistant", content: text,
      ...(script.format ? { format: script.format } : {}) };
    chat.messages.push(message);
    if (!chat.title) chat.title = script.title ?? content.slice(0, 40);
    chat.updatedAt = Date.now();
    res.end(`: done\nevent: done\ndata: ${JSON.stringify({ message, title: chat.title })}\n\n`);
  }

  // Answers a chat request and returns true, or returns false for any other request.
  return async function handle(req, res, url, raw) {
    const p = url.pathname;
    let body = null;
    try {
      body = raw.length ? JSON.parse(raw.toString("utf8")) : null;
    } catch {
      body = null;
    }
    let m;
    const entry = () => record({ server: "chat", method: req.method, path: p, body, auth: req.headers.authorization ?? null });
    if (req.method === "GET" && (m = /^\/workspaces\/([^/]+)\/chats$/.exec(p))) {
      entry();
      return send(res, 200, { chats: [...all().values()].map(summary) }), true;
    }
    if (req.method === "POST" && p === "/chats") {
      entry();
      const chat = { id: `chat-new-${next++}`, title: "", updatedAt: Date.now(), startedByAssistant: false, messages: [] };
      all().set(chat.id, chat);
      return send(res, 200, { chat: summary(chat) }), true;
    }
    if ((m = /^\/chats\/([^/]+)(\/messages)?$/.exec(p)) && m[1] !== "transcribe-voice") {
      entry();
      const chat = all().get(decodeURIComponent(m[1]));
      if (!chat) return send(res, 404, { message: "Chat not found." }), true;
      if (req.method === "GET" && !m[2]) return send(res, 200, { chat: summary(chat), messages: chat.messages }), true;
      if (req.method === "POST" && m[2]) {
        const content = typeof body?.content === "string" ? body.content : "";
        chat.messages.push({ id: `${chat.id}-m${chat.messages.length}`, role: "user", content });
        await stream(res, chat, content);
        return true;
      }
    }
    return false;
  };
}
