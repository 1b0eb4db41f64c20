// The AI server's chats as the floating chat uses them, for the AI fake of
// capture_fakes.mjs, and the product API's skills and custom AIs of the slash
// menu (chatApiRoutes, routed from the API fake).
//
// A reply is a run on the server: it goes on while no one reads it, so a
// window that is reloaded or reopened can pick it up again. Its events, as
// server-sent events (each `data` is one JSON object):
//   event: delta    data: {"text": "<next piece of the reply>"}
//   event: done     data: {"message": {id, role, content, format?, connector?}, "title": "<chat title>"}
//   event: stopped  data: {"message": {id, role, content, stopped: true}}   (the part that arrived, kept)
//   event: error    data: {"message": "<what went wrong>"}
// `connector` of a message is {id, name}: a tool the assistant needs connected.
//
// AI server routes (every one needs "Authorization: Bearer <token>"):
//   GET   /workspaces/<id>/chats   {chats: [summary]}; summary = {id, title, updatedAt, startedByAssistant,
//                                  lastRunFinishedAt, lastSeenAt} (times in ms, null when none)
//   POST  /chats                   {workspaceId} -> {chat: summary}
//   GET   /chats/<id>              {chat, messages, running}; running: a reply is under way
//   PATCH /chats/<id>              {lastSeenAt} -> {chat}: the user saw the last finished run
//   POST  /chats/<id>/messages     {content, mode, userTimezone, webSearch, research, writingVoice, voiceProfile,
//                                  connectors, fileIds, skillId?, customAiId?}: starts a run, answers its events
//   GET   /chats/<id>/stream       the running reply's events from its start (then live); 204 when none runs
//   POST  /chats/<id>/stop         ends the running reply with "stopped" -> {stopped: true|false}
//   POST  /chats/<id>/files        the file's bytes, its type as Content-Type, "X-File-Name" its URL-encoded
//                                  name -> {file: {id, name, size, type}}; a name that begins "fail" gets 413
//   GET   /chat-features           the extras the composer offers: {research, connectors: [{id, name}]}
//   GET   /workspaces/<id>/billing the billing record: {creditAllowance, creditsUsed}
// Product API routes: GET /workspaces/<id>/skills {skills: [{id, name, description}]},
//   GET /custom-ai?workspaceId=<id> {customAIs: [{id, name, description}]},
//   POST /integrations/<id>/connect {workspaceId} -> {url}: where the user connects that tool
//
// Options (read at each request, beside those of capture_fakes.mjs):
//   chats      [{id, title, updatedAt, startedByAssistant, messages: [{role, content}]}]; a default pair otherwise
//   replies    {"<message text>": {pieces, end ("done", "error" or "cut"), error, title, format, connector}}
//   pieceDelayMs  the pause before each piece (default 150)
//   features, billing, skills, customAIs   the answers above (defaults below)
// Every other message gets the pieces of "Here is **a reply** to: <text>".
// A message that begins with "fail:" gets two pieces and then an error event.
// The log gets {server: "chat", event: "stopped", chatId, delivered} when a stop ends a run.

import { demoChats } from "./demo_data.mjs";

const DEFAULT_CHATS = demoChats;
const DEFAULT_FEATURES = { research: true, connectors: [{ id: "notion", name: "Notion" }] };
const DEFAULT_SKILLS = [{ id: "skill-hooks", name: "Hook writer", description: "Openers that stop the scroll" }];
const DEFAULT_CUSTOM_AIS = [{ id: "cai-coach", name: "Launch coach", description: "Plans a launch week" }];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function sendJson(res, status, value) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}

const frame = (event, data) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;

export function chatFakes(o, record) {
  let chats = null;
  let next = 1;
  let nextFile = 1;
  const runs = new Map();
  const all = () => (chats ??= new Map((o.chats ?? DEFAULT_CHATS()).map((c) => [c.id, {
    startedByAssistant: false, lastRunFinishedAt: null, lastSeenAt: null, ...c,
    messages: (c.messages ?? []).map((m, i) => ({ id: `${c.id}-m${i}`, ...m })) }])));
  const summary = (c) => ({ id: c.id, title: c.title, updatedAt: c.updatedAt, startedByAssistant: !!c.startedByAssistant,
    lastRunFinishedAt: c.lastRunFinishedAt ?? null, lastSeenAt: c.lastSeenAt ?? null });

  // A run keeps every frame it made, so a late reader gets the reply from its start.
  function startRun(chat, content) {
    const script = (o.replies ?? {})[content] ?? (content.startsWith("fail:")
      ? { pieces: ["Half of ", "a reply"], end: "error", error: "The assistant stopped half way." }
      : { pieces: ["Here is ", "**a reply** ", "to: ", content] });
    const run = { frames: [], readers: new Set(), over: false, text: "", delivered: 0, cut: false };
    runs.set(chat.id, run);
    const emit = (f) => {
      run.frames.push(f);
      for (const r of run.readers) r.write(f);
    };
    const finish = (f) => {
      if (run.over) return;
      run.over = true;
      runs.delete(chat.id);
      if (f) emit(f);
      for (const r of run.readers) (run.cut ? r.destroy() : r.end());
      run.readers.clear();
    };
    run.stop = () => {
      const message = { id: `${chat.id}-m${chat.messages.length}`, role: "assistant", content: run.text, stopped: true };
      chat.messages.push(message);
      chat.lastRunFinishedAt = Date.now();
      record({ server: "chat", event: "stopped", chatId: chat.id, delivered: run.delivered });
      finish(frame("stopped", { message }));
    };
    (async () => {
      for (const piece of script.pieces ?? []) {
        await sleep(o.pieceDelayMs ?? 150);
        if (run.over) return;
        run.text += piece;
        run.delivered += 1;
        emit(frame("delta", { text: piece }));
      }
      await sleep(o.pieceDelayMs ?? 150);
      if (run.over) return;
      if (script.end === "cut") {
        run.cut = true;
        return finish(null);
      }
      if (script.end === "error") return finish(frame("error", { message: script.error ?? "Failed." }));
      const message = { id: `${chat.id}-m${chat.messages.length}`, role: "assistant", content: run.text,
        ...(script.format ? { format: script.format } : {}), ...(script.connector ? { connector: script.connector } : {}) };
      chat.messages.push(message);
      if (!chat.title) chat.title = script.title ?? content.slice(0, 40);
      chat.updatedAt = Date.now();
      chat.lastRunFinishedAt = Date.now();
      finish(`: done\n${frame("done", { message, title: chat.title })}`);
    })();
    return run;
  }

  // A reader of a run: what it made so far, split across writes as a network may deliver it, then live.
  function read(res, run) {
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    res.flushHeaders();
    for (const f of run.frames) {
      res.write(f.slice(0, 9));
      res.write(f.slice(9));
    }
    if (run.over) return res.end();
    const reader = { write: (f) => { res.write(f.slice(0, 9)); res.write(f.slice(9)); }, end: () => res.end(),
      destroy: () => res.destroy() };
    run.readers.add(reader);
    // A reader that goes away leaves the run going.
    res.on("close", () => run.readers.delete(reader));
  }

  // Answers a chat request and returns true, or returns false for any other request.
  return async function handle(req, res, url, raw) {
    const p = url.pathname;
    let body = null;
    try {
      body = raw.length && !/^\/chats\/[^/]+\/files$/.test(p) ? JSON.parse(raw.toString("utf8")) : null;
    } catch {
      body = null;
    }
    let m;
    const entry = (extra = {}) => record({ server: "chat", method: req.method, path: p, body, auth: req.headers.authorization ?? null,
      ...extra });
    if (req.method === "GET" && p === "/chat-features") {
      entry();
      return sendJson(res, 200, o.features ?? DEFAULT_FEATURES), true;
    }
    if (req.method === "GET" && (m = /^\/workspaces\/([^/]+)\/billing$/.exec(p))) {
      entry();
      return sendJson(res, 200, o.billing ?? { creditAllowance: 0, creditsUsed: 0 }), true;
    }
    if (req.method === "GET" && (m = /^\/workspaces\/([^/]+)\/chats$/.exec(p))) {
      entry();
      return sendJson(res, 200, { chats: [...all().values()].map(summary) }), true;
    }
    if (req.method === "POST" && p === "/chats") {
      entry();
      const chat = { id: `chat-new-${next++}`, title: "", updatedAt: Date.now(), startedByAssistant: false,
        lastRunFinishedAt: null, lastSeenAt: null, messages: [] };
      all().set(chat.id, chat);
      return sendJson(res, 200, { chat: summary(chat) }), true;
    }
    if ((m = /^\/chats\/([^/]+)(?:\/(messages|stream|stop|files))?$/.exec(p)) && m[1] !== "transcribe-voice") {
      const chat = all().get(decodeURIComponent(m[1]));
      const step = m[2];
      if (step === "files") {
        const name = decodeURIComponent(String(req.headers["x-file-name"] ?? "file"));
        entry({ fileName: name, size: raw.length, contentType: req.headers["content-type"] ?? null });
        if (!chat) return sendJson(res, 404, { message: "Chat not found." }), true;
        if (name.startsWith("fail")) return sendJson(res, 413, { message: "The file is too large." }), true;
        const file = { id: `file-${nextFile++}`, name, size: raw.length, type: req.headers["content-type"] ?? "" };
        return sendJson(res, 200, { file }), true;
      }
      entry();
      if (!chat) return sendJson(res, 404, { message: "Chat not found." }), true;
      const run = runs.get(chat.id);
      if (req.method === "GET" && !step) {
        return sendJson(res, 200, { chat: summary(chat), messages: chat.messages, running: !!run }), true;
      }
      if (req.method === "PATCH" && !step) {
        if (typeof body?.lastSeenAt === "number") chat.lastSeenAt = body.lastSeenAt;
        return sendJson(res, 200, { chat: summary(chat) }), true;
      }
      if (req.method === "POST" && step === "messages") {
        if (run) return sendJson(res, 409, { message: "A reply is still running." }), true;
        const content = typeof body?.content === "string" ? body.content : "";
        chat.messages.push({ id: `${chat.id}-m${chat.messages.length}`, role: "user", content });
        read(res, startRun(chat, content));
        return true;
      }
      if (req.method === "GET" && step === "stream") {
        if (!run) return res.writeHead(204).end(), true;
        read(res, run);
        return true;
      }
      if (req.method === "POST" && step === "stop") {
        if (run) run.stop();
        return sendJson(res, 200, { stopped: !!run }), true;
      }
    }
    return false;
  };
}

// The product API's part of the slash menu. Returns true when it answered.
export async function chatApiRoutes(o, req, res, p, query) {
  const connect = /^\/integrations\/([^/]+)\/connect$/.exec(p);
  if (req.method === "POST" && connect) {
    return sendJson(res, 200, { url: `https://connect.example.org/${connect[1]}` }), true;
  }
  if (req.method !== "GET") return false;
  if (/^\/workspaces\/[^/]+\/skills$/.test(p)) return sendJson(res, 200, { skills: o.skills ?? DEFAULT_SKILLS }), true;
  if (p === "/custom-ai" && new URLSearchParams(query).get("workspaceId")) {
    return sendJson(res, 200, { customAIs: o.customAIs ?? DEFAULT_CUSTOM_AIS }), true;
  }
  return false;
}
