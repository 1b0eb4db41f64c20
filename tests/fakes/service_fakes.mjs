// Loopback stand-ins for the outside services the service web views open.
//
//   node service_fakes.mjs --port P --pki DIR      (P 0: any free port)
//   prints "listening <port>" once it takes connections.
//
// One HTTP proxy on 127.0.0.1:P. CONNECT to port 443 of a fake host is
// answered with TLS from DIR/leaf.pem + DIR/leaf.key (issued by DIR/ca.pem);
// CONNECT anywhere else, and any absolute-form proxy request, gets 502, so
// nothing leaves the machine. Requests in origin form to the proxy port itself
// are the control interface:
//   POST /__fake/reset     defaults back, request log emptied, sessions forgotten
//   POST /__fake/route     {host, path, status?, delayMs?, hold?, drop?, body?, bodyText?, headers?}
//                          overrides one path of one host; a path with a query is
//                          matched with the query, else without it; hold: never answers;
//                          drop: closes the connection without an answer;
//                          body is sent as JSON, bodyText as HTML unless headers say otherwise
//   POST /__fake/account   the account a live session cookie stands for
//   GET  /__fake/requests  [{host, method, path, session}], path with its query;
//                          session: the request carried a live session cookie
// accounts.provider.test stands in for another company's sign-in: its /authorize page
// sends the browser back to the publishing service's /sign-in, which opens a session.
// The subscriber add request and its controls live in subscriber_import_fakes.mjs.
// The publishing service's writing and reading paths: substack_publishing_fakes.mjs.
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import crypto from "node:crypto";
import { SubstackPublishing } from "./substack_publishing_fakes.mjs";
import { SubscriberImports } from "./subscriber_import_fakes.mjs";
import { serveInstagram } from "./instagram_fakes.mjs";
import { serveX } from "./x_fakes.mjs";

const DEFAULT_ACCOUNT = {
  id: 7,
  handle: "ann",
  name: "Ann Lee",
  photo_url: "https://substackcdn.com/image/fetch/w_48,h_48/ann.png",
};
const SESSION_COOKIE = "substack.sid";
const PROFILE_PATHS = new Set([
  "/api/v1/user/profile/self",
  "/api/v1/user/self",
  "/api/v1/reader/user",
  "/api/v1/subscriptions",
  "/api/v1/settings",
]);

function isSubstack(host) {
  return host === "substack.com" || host.endsWith(".substack.com");
}

const PROVIDER_HOST = "accounts.provider.test";

function isFakeHost(host) {
  return isSubstack(host) || host === "www.instagram.com" || host === "instagram.com" || host === "x.com" ||
    host === PROVIDER_HOST;
}

// "substack.com" and its sub-domains, on https only.
function isSubstackOrigin(origin) {
  if (typeof origin !== "string") return false;
  try {
    const u = new URL(origin);
    return u.protocol === "https:" && u.origin === origin && isSubstack(u.hostname);
  } catch {
    return false;
  }
}

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`${key} needs a value`);
    if (key === "--port") out.port = Number(value);
    else if (key === "--pki") out.pki = value;
    else throw new Error(`unknown option ${key}`);
  }
  if (!Number.isInteger(out.port) || out.port < 0 || out.port > 65535) throw new Error("--port P is required");
  if (!out.pki) throw new Error("--pki DIR is required");
  return out;
}

function page(title) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body></body></html>`;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {
    "Content-Type": "application/json",
    "Content-Length": body.length,
    "Cache-Control": "no-store",
    ...headers,
  });
  res.end(body);
}

function cookieValue(header, name) {
  if (typeof header !== "string") return null;
  for (const part of header.split(";")) {
    const eq = part.indexOf("=");
    if (eq < 0) continue;
    if (part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return null;
}

class Fakes {
  constructor() {
    this.reset();
  }

  reset() {
    this.imports ??= new SubscriberImports();
    this.imports.reset();
    this.routes = new Map(); // "host path" -> override
    this.account = { ...DEFAULT_ACCOUNT };
    this.sessions = new Set();
    this.log = [];
    this.publishing = new SubstackPublishing(() => this.account);
    for (const res of this.held ?? []) res.destroy();
    this.held = new Set();
  }

  route(entry) {
    if (!entry || typeof entry.host !== "string" || typeof entry.path !== "string" || !entry.path.startsWith("/"))
      throw new Error("a route needs a host and a path starting with /");
    this.routes.set(`${entry.host} ${entry.path}`, entry);
  }

  override(host, url) {
    return this.routes.get(`${host} ${url.pathname}${url.search}`) ?? this.routes.get(`${host} ${url.pathname}`);
  }

  // The control interface on the proxy port itself.
  async control(req, res) {
    try {
      const body = req.method === "POST" ? await readBody(req) : "";
      const key = `${req.method} ${new URL(req.url, "http://fakes").pathname}`;
      if (this.publishing.control(key, body, res)) return;
      switch (key) {
        case "POST /__fake/reset":
          this.reset();
          return sendJson(res, 200, { ok: true });
        case "POST /__fake/route":
          this.route(JSON.parse(body));
          return sendJson(res, 200, { ok: true });
        case "POST /__fake/account": {
          const account = JSON.parse(body);
          if (!account || typeof account !== "object" || Array.isArray(account)) throw new Error("an account is an object");
          this.account = account;
          return sendJson(res, 200, { ok: true });
        }
        case "GET /__fake/requests":
          return sendJson(res, 200, this.log);
        default:
          if (this.imports.control(key, body, res)) return;
          return sendJson(res, 404, { error: "no such control" });
      }
    } catch (e) {
      return sendJson(res, 400, { error: String(e && e.message ? e.message : e) });
    }
  }

  // A request that came through a tunnel to one of the fake hosts.
  serve(req, res) {
    const host = String(req.headers.host ?? "").replace(/:\d+$/, "").toLowerCase();
    const url = new URL(req.url, `https://${host}`);
    const sid = cookieValue(req.headers.cookie, SESSION_COOKIE);
    const session = sid !== null && this.sessions.has(sid);
    this.log.push({ host, method: req.method, path: url.pathname + url.search, session });
    this.imports.saw(req, url);

    if (isSubstack(host) && isSubstackOrigin(req.headers.origin)) {
      res.setHeader("Access-Control-Allow-Origin", req.headers.origin);
      res.setHeader("Access-Control-Allow-Credentials", "true");
      res.setHeader("Vary", "Origin");
      if (req.method === "OPTIONS" && req.headers["access-control-request-method"]) {
        res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        res.setHeader("Access-Control-Allow-Headers", req.headers["access-control-request-headers"] ?? "content-type");
        res.setHeader("Access-Control-Max-Age", "600");
        res.writeHead(204);
        return res.end();
      }
    }
    res.setHeader("Cache-Control", "no-store");

    const o = this.override(host, url);
    if (o) return this.answerOverride(req, res, o);
    if (isSubstack(host) && this.imports.serve(req, res, url, session)) return;
    if (serveInstagram(this, host, url, req, res) || serveX(host, url, res)) return;

    if (isSubstack(host)) {
      if (url.pathname === "/" || url.pathname === "/home") return this.html(res, "Substack");
      if (url.pathname === "/sign-in") {
        const id = crypto.randomBytes(16).toString("hex");
        this.sessions.add(id);
        res.writeHead(302, {
          Location: "/home",
          "Set-Cookie": `${SESSION_COOKIE}=${id}; Domain=substack.com; Path=/; Max-Age=31536000; Secure; HttpOnly; SameSite=Lax`,
        });
        return res.end();
      }
      if (PROFILE_PATHS.has(url.pathname) && (url.pathname !== "/api/v1/subscriptions" || url.search === "?tvOnly=true")) {
        if (!session) return sendJson(res, 401, { error: "Please sign in" });
        return sendJson(res, 200, this.profileAnswer(url.pathname));
      }
    }
    if (isSubstack(host) && this.publishing.serve(req, res, host, url, session)) return;
    if (host === PROVIDER_HOST && url.pathname === "/authorize") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(`<!doctype html><html><head><meta charset="utf-8"><title>Sign in</title></head><body>` +
        `<script>setTimeout(() => { location.href = "https://substack.com/sign-in"; }, 300);</script></body></html>`);
    }
    if ((host === "www.instagram.com" || host === "instagram.com") && url.pathname === "/")
      return this.html(res, "Instagram");
    if (host === "x.com" && url.pathname === "/compose/articles") return this.html(res, "X Articles");
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("not found");
  }

  // The forms the reads take: the account itself, wrapped, or no profile at all.
  profileAnswer(pathname) {
    switch (pathname) {
      case "/api/v1/reader/user":
        return { user: this.account };
      case "/api/v1/subscriptions":
        return [];
      case "/api/v1/settings":
        return {};
      default:
        return this.account;
    }
  }

  html(res, title) {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(page(title));
  }

  answerOverride(req, res, o) {
    if (o.hold) {
      this.held.add(res);
      res.on("close", () => this.held.delete(res));
      return;
    }
    if (o.drop) return req.socket.destroy();
    const send = () => {
      if (res.destroyed) return;
      let body = "";
      const headers = {};
      if (o.body !== undefined) {
        headers["Content-Type"] = "application/json";
        body = JSON.stringify(o.body);
      } else if (typeof o.bodyText === "string") {
        headers["Content-Type"] = "text/html; charset=utf-8";
        body = o.bodyText;
      }
      Object.assign(headers, o.headers ?? {});
      res.writeHead(Number.isInteger(o.status) ? o.status : 200, headers);
      res.end(body);
    };
    const delay = Number(o.delayMs) || 0;
    if (delay > 0) setTimeout(send, delay);
    else send();
  }
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const pki = path.resolve(args.pki);
  const fakes = new Fakes();

  // One TLS server with no port of its own: every accepted tunnel is handed to it.
  const tlsServer = https.createServer(
    { cert: fs.readFileSync(path.join(pki, "leaf.pem")), key: fs.readFileSync(path.join(pki, "leaf.key")) },
    (req, res) => fakes.serve(req, res),
  );
  tlsServer.on("tlsClientError", () => {}); // a client that refused our certificate

  const proxy = http.createServer((req, res) => {
    // Absolute-form requests would be plain proxying to the outside.
    if (!req.url.startsWith("/")) {
      res.writeHead(502, { "Content-Type": "text/plain" });
      return res.end("no outside requests");
    }
    fakes.control(req, res);
  });
  proxy.on("connect", (req, socket, head) => {
    socket.on("error", () => {});
    const m = /^([^:\s]+):(\d+)$/.exec(req.url ?? "");
    const host = m ? m[1].toLowerCase() : "";
    if (!m || m[2] !== "443" || !isFakeHost(host)) {
      socket.end("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    socket.write("HTTP/1.1 200 Connection Established\r\n\r\n");
    if (head && head.length) socket.unshift(head);
    tlsServer.emit("connection", socket);
  });
  proxy.on("clientError", (_e, socket) => socket.destroy());
  proxy.listen(args.port, "127.0.0.1", () => {
    process.stdout.write(`listening ${proxy.address().port}\n`);
  });
  const stop = () => process.exit(0);
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main();
