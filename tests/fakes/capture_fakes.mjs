// Loopback stand-ins for what the floating windows talk to: the product API,
// the storage that takes uploaded bytes, and the AI server's transcription
// and chats (chat_fakes.mjs).
// Three servers on 127.0.0.1, each its own origin, with CORS as a browser
// needs it (the storage exposes ETag).
//
// In a node test:   const f = await startCaptureFakes(options); … f.log; f.close()
// From a host test: node capture_fakes.mjs <options.json> <log-file>
//   prints "api <origin>", "storage <origin>", "ai <origin>", "collab <origin>" once listening,
//   appends one JSON line per request to the log file.
//
// Options (all optional):
//   bootstrap          the capture bootstrap answered at /capture/bootstrap (for another workspace of
//                      the data set that the query names: its ids over the same fields)
//   multipartAbove     files larger than this many bytes are uploaded in parts
//   partSize           bytes per part (partCount is left out; the page computes it)
//   omitEtag           storage answers part uploads without an entity tag
//   etagHeader         "etag" (default) or "x-amz-meta-etag"
//   fail               {"<METHOD> <path>": {status, body, times}} answers a request with an error
//                      (times: how many times before it succeeds; absent: always)
//   preview            the link preview answered for any URL ({{url}} in texts is the URL)
//   transcript         the text the transcription answers
//   token              the Bearer token every API and AI request must carry (default "fake-token")
//   apiPort, storagePort, aiPort   fixed ports (a test build's settings name them); 0 or absent: any
//   documents, createSyncModel, collabPort   the document paths and the collaboration server (document_fakes.mjs)
import fs from "node:fs";
import http from "node:http";
import { pathToFileURL } from "node:url";
import { chatFakes } from "./chat_fakes.mjs";
import { autoAddRoutes } from "./subscriber_sync_fakes.mjs";
import { workspaceRoutes } from "./workspace_fakes.mjs";
import { startDocumentFakes } from "./document_fakes.mjs";

const DEFAULT_BOOTSTRAP = {
  workspaceId: "ws-1",
  workspaceSlug: "acme",
  rootOmbrelItemId: "root-1",
  libraryEnabled: true,
  tagsEnabled: true,
  destinations: [
    { id: "board-1", title: "Ideas", pathLabel: "Ideas", parentId: null, kind: "folder", path: ["Ideas"] },
    { id: "board-2", title: "Reading", pathLabel: "Reading", parentId: null, kind: "folder", path: ["Reading"] },
  ],
};

function cors(req, res, expose) {
  res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
  res.setHeader("Vary", "Origin");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", req.headers["access-control-request-headers"] ?? "*");
  res.setHeader("Access-Control-Max-Age", "600");
  if (expose) res.setHeader("Access-Control-Expose-Headers", expose);
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks)));
  });
}

function json(res, status, value) {
  const body = value === undefined ? "" : JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(body);
}

function listen(handler, port = 0) {
  const server = http.createServer(handler);
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

const originOf = (server) => `http://127.0.0.1:${server.address().port}`;

export async function startCaptureFakes(options = {}, onRequest = () => {}) {
  // Options are read at each request, so a test may change them between steps.
  const defaults = { token: "fake-token", multipartAbove: 8 * 1024 * 1024, partSize: 5 * 1024 * 1024 };
  const o = new Proxy({}, { get: (_, k) => options[k] ?? defaults[k] });
  const log = [];
  const seen = new Map();
  const failureFor = (key) => {
    const f = (o.fail ?? {})[key];
    if (!f) return null;
    const n = seen.get(key) ?? 0;
    if (f.times !== undefined && n >= f.times) return null;
    seen.set(key, n + 1);
    return f;
  };
  let nextId = 1;
  const items = new Map();
  const uploads = new Map();
  let storageOrigin = "";

  const record = (entry) => {
    log.push(entry);
    onRequest(entry);
  };

  const authorized = (req) => req.headers.authorization === `Bearer ${o.token}`;
  const autoAdd = autoAddRoutes(o);
  const workspaces = workspaceRoutes(o);
  const documents = await startDocumentFakes(o, record);

  const api = await listen(async (req, res) => {
    cors(req, res);
    if (req.method === "OPTIONS") return res.writeHead(204).end();
    const url = new URL(req.url, "http://x");
    const raw = await readBody(req);
    let body = null;
    try {
      body = raw.length ? JSON.parse(raw.toString("utf8")) : null;
    } catch {
      body = raw.toString("utf8");
    }
    const key = `${req.method} ${url.pathname}`;
    record({ server: "api", method: req.method, path: url.pathname, query: url.search, body,
      auth: req.headers.authorization ?? null });
    if (!authorized(req)) return json(res, 401, { message: "Sign in first." });
    const failure = failureFor(key);
    if (failure) {
      res.writeHead(failure.status ?? 500, { "Content-Type": failure.contentType ?? "application/json" });
      return res.end(failure.body ?? "");
    }
    const p = url.pathname;
    if (await documents.handle(req, res, url, body)) return;
    if (req.method === "GET" && p === "/capture/bootstrap") {
      // Another workspace of the data set gets its own ids over the same destinations.
      const base = o.bootstrap ?? DEFAULT_BOOTSTRAP;
      const w = workspaces.workspace(url.searchParams.get("workspaceId") ?? "");
      if (!w || w.id === base.workspaceId) return json(res, 200, base);
      return json(res, 200, { ...base, workspaceId: w.id, workspaceSlug: w.slug, rootOmbrelItemId: w.rootOmbrelItemId });
    }
    if (req.method === "POST" && p === "/workspace-items/markdown") {
      const itemId = `item-${nextId++}`;
      items.set(itemId, { kind: "markdown", body });
      return json(res, 200, { itemId });
    }
    if (req.method === "POST" && p === "/workspace-items/link") {
      const itemId = `item-${nextId++}`;
      items.set(itemId, { kind: "link", body });
      return json(res, 200, { itemId });
    }
    if (req.method === "POST" && p === "/workspace-items/media") {
      const itemId = `item-${nextId++}`;
      items.set(itemId, { kind: "media", body });
      return json(res, 200, { itemId, storagePath: `media/${itemId}/${body?.fileName ?? "file"}` });
    }
    if (req.method === "POST" && p === "/links/preview") {
      const fill = (t) => String(t ?? "").replaceAll("{{url}}", body?.url ?? "");
      const pv = o.preview ?? { title: "Example page", description: "A page at {{url}}", siteName: "Example", imageUrl: "" };
      return json(res, 200, { url: body?.url, title: fill(pv.title), description: fill(pv.description),
        siteName: fill(pv.siteName), imageUrl: fill(pv.imageUrl) });
    }
    let m;
    if ((m = /^\/items\/([^/]+)\/reference$/.exec(p)) && req.method === "POST") return json(res, 200, {});
    if ((m = /^\/workspace-items\/([^/]+)\/trash$/.exec(p)) && req.method === "POST") {
      items.delete(decodeURIComponent(m[1]));
      return json(res, 200, {});
    }
    if ((m = /^\/media-items\/([^/]+)\/uploads\/(prepare|finalize|multipart\/sign-part|multipart\/complete|multipart\/abort)$/.exec(p))) {
      const itemId = decodeURIComponent(m[1]);
      const step = m[2];
      if (step === "prepare") {
        if ((body?.size ?? 0) > o.multipartAbove) {
          const uploadId = `up-${nextId++}`;
          uploads.set(uploadId, { itemId, parts: new Map() });
          return json(res, 200, { strategy: "multipart", uploadId, partSize: o.partSize });
        }
        return json(res, 200, { strategy: "single", uploadUrl: `${storageOrigin}/put/${encodeURIComponent(itemId)}`, method: "PUT" });
      }
      if (step === "multipart/sign-part") {
        return json(res, 200, { uploadUrl: `${storageOrigin}/part/${body.uploadId}/${body.partNumber}` });
      }
      if (step === "multipart/complete" || step === "multipart/abort" || step === "finalize") return json(res, 200, {});
    }
    if ((m = /^\/workspaces\/([^/]+)\/spaces$/.exec(p)) && req.method === "POST") {
      return json(res, 200, { itemId: `board-${nextId++}`, title: body?.title });
    }
    if ((m = /^\/workspaces\/([^/]+)\/tags$/.exec(p))) {
      if (req.method === "GET") return json(res, 200, { tags: o.tags ?? [{ id: "tag-1", name: "research", normalizedName: "research", color: "#3b82f6" }] });
      return json(res, 200, { tag: { id: `tag-${nextId++}`, name: body?.name, normalizedName: String(body?.name).toLowerCase(), color: null } });
    }
    if (/^\/workspaces\/[^/]+\/items\/[^/]+\/tags$/.test(p) && req.method === "PATCH") return json(res, 200, {});
    if (req.method === "PUT" && p === "/me/last-active-workspace") return json(res, 200, {});
    if (await (await import("./chat_fakes.mjs")).chatApiRoutes(o, req, res, p, url.search)) return;
    if (autoAdd(req, p, res)) return;
    if (workspaces(req, url, res, body)) return;
    return json(res, 404, { message: "No such route." });
  }, o.apiPort);

  const storage = await listen(async (req, res) => {
    cors(req, res, "ETag, x-amz-meta-etag");
    if (req.method === "OPTIONS") return res.writeHead(204).end();
    const url = new URL(req.url, "http://x");
    const raw = await readBody(req);
    record({ server: "storage", method: req.method, path: url.pathname, size: raw.length,
      contentType: req.headers["content-type"] ?? null });
    const key = `${req.method} ${url.pathname}`;
    const failure = failureFor(key);
    if (failure) return res.writeHead(failure.status ?? 500).end();
    if (req.method !== "PUT") return res.writeHead(405).end();
    const part = /^\/part\/([^/]+)\/(\d+)$/.exec(url.pathname);
    if (part) {
      if (o.omitEtag) return res.writeHead(200).end();
      res.writeHead(200, { [o.etagHeader ?? "ETag"]: `"etag-${part[1]}-${part[2]}"` });
      return res.end();
    }
    res.writeHead(200, { ETag: '"single"' });
    res.end();
  }, o.storagePort);
  storageOrigin = originOf(storage);

  const chat = chatFakes(o, record);
  const ai = await listen(async (req, res) => {
    cors(req, res);
    if (req.method === "OPTIONS") return res.writeHead(204).end();
    const url = new URL(req.url, "http://x");
    const raw = await readBody(req);
    record({ server: "ai", method: req.method, path: url.pathname, size: raw.length,
      contentType: req.headers["content-type"] ?? null, auth: req.headers.authorization ?? null });
    if (!authorized(req)) return json(res, 401, { message: "Sign in first." });
    if (req.method === "POST" && url.pathname === "/chats/transcribe-voice") {
      if (raw.length === 0) return json(res, 400, { message: "No audio." });
      return json(res, 200, { text: o.transcript ?? "hello from the microphone" });
    }
    if (await chat(req, res, url, raw)) return;
    return json(res, 404, { message: "No such route." });
  }, o.aiPort);

  return {
    api: originOf(api),
    storage: storageOrigin,
    ai: originOf(ai),
    collab: documents.collab,
    documents,
    log,
    items,
    requests: (server, method, path) => log.filter((e) => e.server === server && (!method || e.method === method) &&
      (!path || (path instanceof RegExp ? path.test(e.path) : e.path === path))),
    close: () => Promise.all([...[api, storage, ai].map((s) => new Promise((r) => { s.closeAllConnections?.(); s.close(r); })),
      documents.close()]),
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const [optionsFile, logFile] = process.argv.slice(2);
  const options = optionsFile ? JSON.parse(fs.readFileSync(optionsFile, "utf8")) : {};
  const fakes = await startCaptureFakes(options, (e) => {
    if (logFile) fs.appendFileSync(logFile, `${JSON.stringify(e)}\n`);
  });
  process.stdout.write(`api ${fakes.api}\nstorage ${fakes.storage}\nai ${fakes.ai}\ncollab ${fakes.collab}\n`);
  const stop = () => fakes.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
