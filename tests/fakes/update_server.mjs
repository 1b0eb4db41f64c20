// A loopback HTTPS stand-in for the update feed and the package host.
//
//   node update_server.mjs <key.pem> <cert.pem> <routes.json> <request-log> [port]
//
// routes.json maps a path to a list of responses; the n-th request of a path
// gets the n-th response (the last one repeats). A response:
//   {status, headers, body | bodyFile, length ("none": chunked, a number: announced),
//    mode: "normal" | "truncate" | "stall" | "pause", at (bytes before the cut,
//    stall or pause), pauseMs}
// Text bodies and header values may hold "{{origin}}", the server's own origin.
// A response may carry the detached signature of its body, served at "<path>.minisig"
// (unless that path has routes of its own) for the response last served at <path>:
//   minisig: the signature file's text, or
//   sign: {key, comment}: signed when served, with the minisign command and the
//         passwordless secret key file `key`; "{{now}}" in the comment is the time
//         in seconds since 1970. null (or neither): no signature, a 404.
// Prints "port <n>" once listening on 127.0.0.1 (on `port`, else any free one); appends "<path> <n>" to the
// request log for every request.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";

const [keyFile, certFile, routesFile, logFile, port = "0"] = process.argv.slice(2);
const routes = JSON.parse(fs.readFileSync(routesFile, "utf8"));
const counts = new Map();
const held = new Set();
// Per path, the signature of the body last served there (null: none).
const lastSignature = new Map();
const work = fs.mkdtempSync(path.join(os.tmpdir(), "ivlo-feed-"));
process.on("exit", () => fs.rmSync(work, { recursive: true, force: true }));
let signed = 0;

function signatureOf(r, body) {
  if (typeof r.minisig === "string") return Buffer.from(r.minisig, "utf8");
  if (!r.sign) return null;
  const file = path.join(work, `signed-${signed++}`);
  fs.writeFileSync(file, body);
  const comment = r.sign.comment.replaceAll("{{now}}", String(Math.floor(Date.now() / 1000)));
  execFileSync("minisign", ["-S", "-s", r.sign.key, "-m", file, "-x", `${file}.minisig`, "-t", comment], { stdio: "ignore" });
  return fs.readFileSync(`${file}.minisig`);
}

let origin = "";
const fill = (text) => text.replaceAll("{{origin}}", origin);

function bodyOf(r) {
  if (r.bodyFile) return fs.readFileSync(r.bodyFile);
  return Buffer.from(fill(r.body ?? ""), "utf8");
}

const server = https.createServer(
  { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) },
  (req, res) => {
    const route = new URL(req.url, "https://127.0.0.1").pathname;
    const n = counts.get(route) ?? 0;
    counts.set(route, n + 1);
    fs.appendFileSync(logFile, `${route} ${n}\n`);
    const list = routes[route];
    if (!list) {
      const sig = route.endsWith(".minisig") ? lastSignature.get(route.slice(0, -".minisig".length)) : null;
      res.writeHead(sig ? 200 : 404, { "Content-Type": "text/plain" });
      res.end(sig ?? "not found");
      return;
    }
    const r = list[Math.min(n, list.length - 1)];
    const body = bodyOf(r);
    lastSignature.set(route, signatureOf(r, body));
    const headers = {};
    for (const [k, v] of Object.entries(r.headers ?? {})) headers[k] = fill(v);
    if (r.length === undefined) headers["Content-Length"] = String(body.length);
    else if (r.length !== "none") headers["Content-Length"] = String(r.length);
    const mode = r.mode ?? "normal";
    if (mode === "stall" && r.at === undefined) {
      held.add(res); // never answers
      return;
    }
    res.writeHead(r.status ?? 200, headers);
    const at = Math.min(r.at ?? body.length, body.length);
    if (mode === "normal") {
      res.end(body);
    } else if (mode === "truncate") {
      res.write(body.subarray(0, at), () => res.socket.destroy());
    } else if (mode === "stall") {
      res.write(body.subarray(0, at));
      held.add(res);
    } else if (mode === "pause") {
      res.write(body.subarray(0, at));
      setTimeout(() => res.end(body.subarray(at)), r.pauseMs ?? 1000);
    }
  },
);
server.keepAliveTimeout = 1000;
server.listen(Number(port), "127.0.0.1", () => {
  origin = `https://127.0.0.1:${server.address().port}`;
  process.stdout.write(`port ${server.address().port}\n`);
});
process.on("SIGTERM", () => process.exit(0));
