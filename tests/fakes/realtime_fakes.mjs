// Loopback stand-in for the realtime database's sign-in by magic code, one
// server on 127.0.0.1 with CORS as a browser needs it. Every request and answer
// is JSON:
//
//   POST /runtime/auth/send_magic_code    {"app-id", email}
//     200 {sent: true}; a new six-digit code for that address replaces the one before
//   POST /runtime/auth/verify_magic_code  {"app-id", email, code}
//     200 {user: {id, email, refresh_token}}; the code is used up
//     400 {type: "record-not-found", message}   no such code for that address (the code stays valid)
//     400 {type: "record-expired", message}     the code is older than codeTtlMs (it is dropped)
//   either path without an "app-id", an e-mail address or a code, or with another
//   application id than options.appId when that is set:
//     400 {type: "param-missing" | "validation-failed", message}
// Addresses are compared without case and surrounding spaces.
//
// In a node test:   const f = await startRealtimeFakes(options, onRequest); f.origin; f.log; f.codes; f.close()
//   f.codes maps a lower-cased address to {code, expiresAt} (milliseconds since the epoch).
// From a script:    node realtime_fakes.mjs <options.json>
//   prints "realtime <origin>" once listening, then "code <address> <code>" for each code sent.
//
// Options (all optional, read at each request):
//   port        a fixed port; 0 or absent: any
//   token       the refresh token handed out (default "fake-token", the one the product API fakes accept)
//   userId      the id of the signed-in user (default "user-1")
//   appId       the only application id accepted; absent: any non-empty one
//   codeTtlMs   how long a code stays valid (default 10 minutes)
//   onCode      onCode(address, code), called for each code sent
import { randomInt } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import { pathToFileURL } from "node:url";

const MAX_BODY = 64 * 1024;

function cors(req, res) {
  res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
  res.setHeader("Vary", "Origin");
  res.setHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", req.headers["access-control-request-headers"] ?? "*");
  res.setHeader("Access-Control-Max-Age", "600");
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > MAX_BODY) reject(new Error("body too large"));
      else chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

function json(res, status, value) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}

const addressKey = (email) => email.trim().toLowerCase();

export async function startRealtimeFakes(options = {}, onRequest = () => {}) {
  const defaults = { token: "fake-token", userId: "user-1", codeTtlMs: 10 * 60 * 1000, port: 0 };
  const o = new Proxy({}, { get: (_, k) => options[k] ?? defaults[k] });
  const log = [];
  const codes = new Map();

  const refuse = (res, type, message) => json(res, 400, { type, message });

  // The request's app id and address, or an answer refusing it.
  const checked = (body, res) => {
    if (!body || typeof body !== "object") return refuse(res, "param-missing", "Expected a JSON body."), null;
    const appId = body["app-id"];
    if (typeof appId !== "string" || appId === "") return refuse(res, "param-missing", "Missing app-id."), null;
    if (o.appId && appId !== o.appId) return refuse(res, "validation-failed", "Unknown app-id."), null;
    if (typeof body.email !== "string" || !/^[^\s@]+@[^\s@]+$/.test(body.email.trim())) {
      return refuse(res, "validation-failed", "Expected an email address."), null;
    }
    return addressKey(body.email);
  };

  const server = http.createServer(async (req, res) => {
    cors(req, res);
    if (req.method === "OPTIONS") return res.writeHead(204).end();
    const url = new URL(req.url, "http://x");
    let body = null;
    try {
      const raw = await readBody(req);
      body = raw.length ? JSON.parse(raw.toString("utf8")) : null;
    } catch {
      body = null;
    }
    const entry = { method: req.method, path: url.pathname, body };
    log.push(entry);
    onRequest(entry);
    if (req.method !== "POST") return json(res, 405, { type: "method-not-allowed", message: "Use POST." });

    if (url.pathname === "/runtime/auth/send_magic_code") {
      const key = checked(body, res);
      if (key === null) return;
      const code = String(randomInt(0, 1_000_000)).padStart(6, "0");
      codes.set(key, { code, expiresAt: Date.now() + o.codeTtlMs });
      o.onCode?.(body.email.trim(), code);
      return json(res, 200, { sent: true });
    }

    if (url.pathname === "/runtime/auth/verify_magic_code") {
      const key = checked(body, res);
      if (key === null) return;
      if (typeof body.code !== "string" || body.code === "") return refuse(res, "param-missing", "Missing code.");
      const held = codes.get(key);
      if (!held || held.code !== body.code) return refuse(res, "record-not-found", "Record not found: app-email-magic-code");
      if (Date.now() >= held.expiresAt) {
        codes.delete(key);
        return refuse(res, "record-expired", "Record expired: app-email-magic-code");
      }
      codes.delete(key);
      return json(res, 200, { user: { id: o.userId, email: body.email.trim(), refresh_token: o.token } });
    }

    return json(res, 404, { type: "record-not-found", message: "No such path." });
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(o.port, "127.0.0.1", resolve);
  });

  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    log,
    codes,
    close: () => new Promise((r) => {
      server.closeAllConnections?.();
      server.close(r);
    }),
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const [optionsFile] = process.argv.slice(2);
  const options = optionsFile ? JSON.parse(fs.readFileSync(optionsFile, "utf8")) : {};
  options.onCode = (email, code) => process.stdout.write(`code ${email} ${code}\n`);
  const fakes = await startRealtimeFakes(options);
  process.stdout.write(`realtime ${fakes.origin}\n`);
  const stop = () => fakes.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
