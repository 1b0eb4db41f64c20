// Every loopback stand-in a demo host talks to, on the fixed ports its build
// settings name; the product API, AI and document fakes serve the demo data set
// (demo_data.mjs) of their own accord, and the AI fake its billing record:
//
//   node demo.mjs [--options <file.json>] [--<option> <value> …]
//
// Options (in the file as camelCase keys, on the command line as --kebab-case;
// the command line wins):
//   apiPort, storagePort, aiPort, collabPort   the product API, storage, AI and collaboration
//                                              servers (capture_fakes.mjs)
//   realtimePort, appId                        the realtime database's sign-in (realtime_fakes.mjs),
//                                              for the build's application id (absent: any)
//   servicePort, servicePki                    the publishing services' proxy (service_fakes.mjs)
//                                              and the folder of its authority
//   updatePort, updatePki, updateKey, version  the update feed (update_server.mjs) over https with
//                                              updatePki/{server.key,server.pem}, naming `version`;
//                                              its manifest is signed with a key made at start in the
//                                              folder updateKey (minisign.pub, minisign.key), dated
//                                              when it is served
//   token                                      the one sign-in token (default "fake-token")
//   log                                        a file that gets one JSON line per request
// A port of 0 takes any free one. The proxy and the feed start only when their
// port is given.
//
// Prints "demo: <name> <origin>" per server, "demo: ready" once all listen, and
// "demo: sign-in code for <address>: <code>" for every code it sends. Stops every
// server and child on SIGINT, SIGTERM, or when its standard input closes.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startCaptureFakes } from "./capture_fakes.mjs";
import { DEMO_BILLING } from "./demo_data.mjs";
import { startRealtimeFakes } from "./realtime_fakes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const say = (line) => process.stdout.write(`demo: ${line}\n`);

const PORTS = ["apiPort", "storagePort", "aiPort", "collabPort", "realtimePort", "servicePort", "updatePort"];
const TEXTS = ["appId", "servicePki", "updatePki", "updateKey", "version", "token", "log", "options"];

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const flag = argv[i];
    const value = argv[i + 1];
    const key = flag.replace(/^--/, "").replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    if (!flag.startsWith("--") || ![...PORTS, ...TEXTS].includes(key)) throw new Error(`unknown option ${flag}`);
    if (value === undefined) throw new Error(`${flag} needs a value`);
    out[key] = value;
  }
  return out;
}

function readOptions(argv) {
  const args = parseArgs(argv);
  const file = args.options ? JSON.parse(fs.readFileSync(args.options, "utf8")) : {};
  const o = { ...file, ...args };
  for (const k of PORTS) {
    if (o[k] === undefined) continue;
    const n = Number(o[k]);
    if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`${k} must be a port number`);
    o[k] = n;
  }
  for (const k of ["apiPort", "aiPort", "collabPort", "realtimePort"])
    if (o[k] === undefined) throw new Error(`${k} is required`);
  if (o.servicePort !== undefined && !o.servicePki) throw new Error("servicePort needs servicePki");
  if (o.updatePort !== undefined && (!o.updatePki || !o.updateKey || !o.version))
    throw new Error("updatePort needs updatePki, updateKey and version");
  return o;
}

// Ten pieces for any message without a scripted reply, so that a person can watch one stream in.
function streamedReplies(scripted = {}) {
  return new Proxy(scripted, {
    get(target, content) {
      if (typeof content !== "string") return undefined;
      if (target[content]) return target[content];
      if (content.startsWith("fail:")) return undefined;
      const words = `Here is **a demo reply** to "${content}". It arrives in pieces, a few hundred milliseconds apart, as the AI server streams it.`.split(" ");
      const pieces = [];
      for (let i = 0; i < 10; i++)
        pieces.push(words.slice(Math.floor((i * words.length) / 10), Math.floor(((i + 1) * words.length) / 10)).join(" ") + " ");
      return { pieces };
    },
  });
}

// A child script that prints `prefix …` once it listens.
function startChild(name, args, prefix, children) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, { stdio: ["ignore", "pipe", "inherit"] });
    children.push(child);
    let out = "";
    const onData = (chunk) => {
      out += chunk;
      const line = out.split("\n").find((l) => l.startsWith(prefix));
      if (line === undefined) return;
      child.stdout.off("data", onData);
      child.stdout.resume();
      resolve(line.slice(prefix.length).trim());
    };
    child.stdout.on("data", onData);
    child.once("error", reject);
    child.once("exit", (code, signal) => reject(new Error(`${name} exited (${signal ?? code}) before it listened`)));
  });
}

async function main() {
  const o = readOptions(process.argv.slice(2));
  const token = o.token ?? "fake-token";
  const children = [];
  const closers = [];
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "ivlo-demo-"));
  let stopping = false;
  const killChildren = () => {
    for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
  };
  // Whatever ends this process, its children end with it.
  process.on("exit", () => {
    killChildren();
    fs.rmSync(work, { recursive: true, force: true });
  });
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    killChildren();
    await Promise.race([Promise.allSettled(closers.map((c) => c())), new Promise((r) => setTimeout(r, 3000))]);
    process.exit(0);
  };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
  process.stdin.on("end", stop);
  process.stdin.on("error", stop);
  process.stdin.resume();

  const logFd = o.log ? fs.openSync(o.log, "a") : null;
  const record = (server) => (entry) => {
    if (logFd !== null) fs.writeSync(logFd, `${JSON.stringify({ server, ...entry })}\n`);
  };

  const fakes = await startCaptureFakes({
    token,
    pieceDelayMs: 400,
    replies: streamedReplies(),
    billing: DEMO_BILLING,
    apiPort: o.apiPort, storagePort: o.storagePort ?? 0, aiPort: o.aiPort, collabPort: o.collabPort,
  }, record("api"));
  closers.push(() => fakes.close());
  say(`api ${fakes.api}`);
  say(`storage ${fakes.storage}`);
  say(`ai ${fakes.ai}`);
  say(`collab ${fakes.collab}`);

  const realtime = await startRealtimeFakes({
    port: o.realtimePort,
    token,
    appId: o.appId,
    // The address is what the page sent: no control characters reach the terminal.
    onCode: (email, code) => say(`sign-in code for ${email.replace(/[\u0000-\u001f\u007f-\u009f]/g, "?")}: ${code}`),
  }, record("realtime"));
  closers.push(() => realtime.close());
  say(`realtime ${realtime.origin}`);

  if (o.servicePort !== undefined) {
    const port = await startChild("the services' proxy",
      [path.join(here, "service_fakes.mjs"), "--port", String(o.servicePort), "--pki", o.servicePki], "listening ", children);
    say(`services proxy http://127.0.0.1:${port}`);
  }

  if (o.updatePort !== undefined) {
    // The feed names the running version: the host finds no update. A key of this run
    // signs the manifest (the demo build reads its public half at every check), each
    // time it is served, so the host takes it for a fresh one.
    fs.mkdirSync(o.updateKey, { recursive: true, mode: 0o700 });
    const secretKey = path.join(o.updateKey, "minisign.key");
    execFileSync("minisign", ["-G", "-f", "-W", "-p", path.join(o.updateKey, "minisign.pub"), "-s", secretKey],
      { stdio: "ignore" });
    const manifest = { version: o.version, notes: "The demo's release: nothing newer.", pub_date: "2026-01-01T00:00:00Z" };
    const routes = { "/desktop/latest.json": [{ status: 200, headers: { "Content-Type": "application/json" },
      body: JSON.stringify(manifest), sign: { key: secretKey, comment: "product=Ivlo published={{now}}" } }] };
    fs.writeFileSync(path.join(work, "routes.json"), JSON.stringify(routes));
    const port = await startChild("the update feed", [path.join(here, "update_server.mjs"),
      path.join(o.updatePki, "server.key"), path.join(o.updatePki, "server.pem"), path.join(work, "routes.json"),
      path.join(work, "update-requests.log"), String(o.updatePort)], "port ", children);
    say(`update feed https://127.0.0.1:${port}/desktop/latest.json`);
  }

  for (const c of children) c.on("exit", () => { if (!stopping) { say("a stand-in stopped; stopping"); stop(); } });
  if (!stopping) say("ready");
}

main().catch((e) => {
  process.stderr.write(`demo: ${e?.message ?? e}\n`);
  process.exit(1);
});
