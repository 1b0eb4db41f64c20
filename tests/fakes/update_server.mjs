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
// Prints "port <n>" once listening on 127.0.0.1 (on `port`, else any free one); appends "<path> <n>" to the
// request log for every request.
import fs from "node:fs";
import https from "node:https";

const [keyFile, certFile, routesFile, logFile, port = "0"] = process.argv.slice(2);
const routes = JSON.parse(fs.readFileSync(routesFile, "utf8"));
const counts = new Map();
const held = new Set();

let origin = "";
const fill = (text) => text.replaceAll("{{origin}}", origin);

function bodyOf(r) {
  if (r.bodyFile) return fs.readFileSync(r.bodyFile);
  return Buffer.from(fill(r.body ?? ""), "utf8");
}

const server = https.createServer(
  { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) },
  (req, res) => {
    const path = new URL(req.url, "https://127.0.0.1").pathname;
    const n = counts.get(path) ?? 0;
    counts.set(path, n + 1);
    fs.appendFileSync(logFile, `${path} ${n}\n`);
    const list = routes[path];
    if (!list) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
      return;
    }
    const r = list[Math.min(n, list.length - 1)];
    const body = bodyOf(r);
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
