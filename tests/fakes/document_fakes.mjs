// Loopback stand-ins for what the document window talks to: the product API's
// document paths (hooked into the API fake) and the collaboration server, with
// its content probe and one CRDT document per room relayed over WebSockets.
// Both share one store, so the probe and the API read what the rooms wrote.
//
// Options (read at each request; all optional):
//   documents        [{id, title, content, syncModel, presentation, type, updatedAt, previewText}] at start
//   workspaceId      the workspace the documents belong to (default "ws-1")
//   createSyncModel  the syncModel a created document answers (default "crdt")
//   token            the Bearer token every request and socket must carry (default "fake-token")
//   collabPort       fixed port of the collaboration server; 0 or absent: any
//   images           {"<storagePath>": "<PNG file>"} the pictures documents name (default: DEFAULT_IMAGES)
//
// Resolving an image (POST /notes/<itemId>/media/read-url {storagePath, workspaceId, workspaceSlug?}):
// a known path of the document's workspace answers {url} with the picture as a data: address (what the
// host's content policy lets an image load, as a signed https address would); anything else answers
// 404 {message}. Requests are recorded as every other.
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import { demoDocuments } from "./demo_data.mjs";

const require = createRequire(new URL("../../apps/ui/website/package.json", import.meta.url));
const Y = require("yjs");
const syncProtocol = require("y-protocols/sync");
const encoding = require("lib0/encoding");
const decoding = require("lib0/decoding");
const { WebSocketServer } = require("ws");

export const TEXT_NAME = "markdown";

export const DEFAULT_DOCUMENTS = demoDocuments();
export const DEFAULT_IMAGES = { "media/ws-1/cover.png": new URL("./x_images/one.png", import.meta.url).pathname };

export const sha256 = (text) => createHash("sha256").update(text, "utf8").digest("hex");

function firstLine(content) {
  for (const raw of content.split(/\r?\n/)) {
    const line = raw.replace(/^ {0,3}#{1,6}(\s+|$)/, "").replace(/^[-*+]\s+/, "").trim();
    if (line) return line.slice(0, 300);
  }
  return "";
}

function json(res, status, value) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}

function cors(req, res) {
  res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
  res.setHeader("Vary", "Origin");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", req.headers["access-control-request-headers"] ?? "*");
}

export async function startDocumentFakes(o = {}, record = () => {}) {
  const token = () => o.token ?? "fake-token";
  const workspace = () => o.workspaceId ?? "ws-1";
  const store = new Map();
  const put = (d) => {
    const content = d.content ?? "";
    store.set(d.id, { type: "markdown", presentation: "document", title: d.title ?? firstLine(content), previewText: content,
      syncModel: "crdt", createdAt: d.updatedAt ?? Date.now(), updatedAt: Date.now(), ...d, content, contentHash: sha256(content) });
  };
  for (const d of o.documents ?? DEFAULT_DOCUMENTS) put(d);
  const rooms = new Map();

  const write = (id, content) => {
    const d = store.get(id);
    if (!d) return;
    Object.assign(d, { content, contentHash: sha256(content), title: firstLine(content) || d.title, previewText: content,
      updatedAt: Date.now() });
  };

  // The product API's document paths; answers true when it took the request.
  async function handle(req, res, url, body) {
    const p = url.pathname;
    let m;
    if (req.method === "GET" && (m = /^\/workspaces\/([^/]+)\/mobile\/library$/.exec(p))) {
      const items = [...store.values()].map(({ id, type, presentation, title, updatedAt, createdAt, previewText }) =>
        ({ id, type, presentation, title, updatedAt, createdAt, previewText }));
      json(res, 200, { items: decodeURIComponent(m[1]) === workspace() ? items : [] });
      return true;
    }
    if (req.method === "GET" && (m = /^\/notes\/([^/]+)\/content$/.exec(p))) {
      const d = store.get(decodeURIComponent(m[1]));
      if (!d) json(res, 404, { message: "Document not found." });
      else json(res, 200, { content: d.content, contentHash: d.contentHash, title: d.title });
      return true;
    }
    if (req.method === "POST" && (m = /^\/notes\/([^/]+)\/media\/read-url$/.exec(p))) {
      const file = (o.images ?? DEFAULT_IMAGES)[body?.storagePath];
      if (!file || body?.workspaceId !== workspace() || !store.has(decodeURIComponent(m[1]))) {
        json(res, 404, { message: "Image not found." });
      } else {
        json(res, 200, { url: `data:image/png;base64,${fs.readFileSync(file).toString("base64")}` });
      }
      return true;
    }
    if (req.method === "POST" && p === "/workspace-items/markdown" && body?.presentation === "document") {
      const { itemId, content } = body;
      const d = store.get(itemId);
      if (body.overwriteContent) {
        if (!d) { json(res, 404, { message: "Document not found." }); return true; }
        if (body.baseContentHash !== d.contentHash) { json(res, 409, { message: "This document changed since you opened it." }); return true; }
        write(itemId, content);
        json(res, 200, { itemId, syncModel: d.syncModel, title: d.title, previewText: d.previewText });
        return true;
      }
      if (d) { json(res, 409, { message: "A document with this id exists." }); return true; }
      put({ id: itemId, content, syncModel: o.createSyncModel ?? "crdt" });
      const n = store.get(itemId);
      json(res, 200, { itemId, syncModel: n.syncModel, title: n.title, previewText: n.previewText });
      return true;
    }
    return false;
  }

  function roomFor(name) {
    let room = rooms.get(name);
    if (room) return room;
    const doc = new Y.Doc();
    const id = name.startsWith("note:") ? name.slice(5) : null;
    const d = id ? store.get(id) : null;
    if (d) doc.getText(TEXT_NAME).insert(0, d.content);
    room = { doc, conns: new Set() };
    doc.on("update", (update, origin) => {
      const e = encoding.createEncoder();
      syncProtocol.writeUpdate(e, update);
      const msg = encoding.toUint8Array(e);
      for (const c of room.conns) if (c !== origin && c.readyState === 1) c.send(msg);
      if (id) write(id, doc.getText(TEXT_NAME).toString());
    });
    rooms.set(name, room);
    return room;
  }

  const collab = http.createServer((req, res) => {
    cors(req, res);
    if (req.method === "OPTIONS") return res.writeHead(204).end();
    const url = new URL(req.url, "http://x");
    record({ server: "collab", method: req.method, path: url.pathname, query: url.search, auth: req.headers.authorization ?? null });
    if (req.headers.authorization !== `Bearer ${token()}`) return json(res, 401, { message: "Sign in first." });
    const m = /^\/api\/notes\/([^/]+)\/content$/.exec(url.pathname);
    if (req.method === "GET" && m) {
      const id = decodeURIComponent(m[1]);
      const d = store.get(id);
      if (!d || url.searchParams.get("workspaceId") !== workspace()) return json(res, 404, { message: "Not found." });
      const room = rooms.get(`note:${id}`);
      const content = room ? room.doc.getText(TEXT_NAME).toString() : d.content;
      return json(res, 200, { content, contentHash: sha256(content), syncModel: d.syncModel, isReadOnly: false, revision: 1 });
    }
    return json(res, 404, { message: "No such route." });
  });

  const wss = new WebSocketServer({ noServer: true });
  collab.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url, "http://x");
    const q = url.searchParams;
    // The token itself stays out of the log.
    record({ server: "collab", method: "WS", path: url.pathname, params: [...q.keys()], sessionId: q.get("sessionId"),
      baggage: q.get("baggage"), tokenMatches: q.get("token") === token() });
    if (url.pathname !== "/connect" || q.get("token") !== token()) {
      socket.end("HTTP/1.1 401 Unauthorized\r\n\r\n");
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      let room = null;
      ws.on("message", (data, isBinary) => {
        if (!isBinary) {
          let msg = null;
          try { msg = JSON.parse(data.toString()); } catch { /* not a join */ }
          if (msg?.type === "join" && typeof msg.room === "string" && !room) {
            room = roomFor(msg.room);
            room.conns.add(ws);
            record({ server: "collab", method: "JOIN", room: msg.room });
            const e = encoding.createEncoder();
            syncProtocol.writeSyncStep1(e, room.doc);
            ws.send(encoding.toUint8Array(e));
          }
          return;
        }
        if (!room) return;
        const reply = encoding.createEncoder();
        syncProtocol.readSyncMessage(decoding.createDecoder(new Uint8Array(data)), reply, room.doc, ws);
        if (encoding.length(reply) > 0) ws.send(encoding.toUint8Array(reply));
      });
      ws.on("close", () => room?.conns.delete(ws));
    });
  });

  await new Promise((resolve, reject) => {
    collab.once("error", reject);
    collab.listen(o.collabPort ?? 0, "127.0.0.1", resolve);
  });

  return {
    handle,
    store,
    rooms,
    collab: `http://127.0.0.1:${collab.address().port}`,
    close: () => new Promise((r) => {
      for (const c of wss.clients) c.terminate();
      collab.closeAllConnections?.();
      collab.close(r);
    }),
  };
}
