// The publishing service's subscriber add request, for service_fakes.mjs: the
// bodies it received, the answer it gives, and every request's header text and
// address as the fakes saw them (so a test can tell what reached the service).
//
// Control, on the proxy port beside the others:
//   POST /__fake/subscriber-add   {status?, body?, hold?} the add request's answer
//                                 (default 200 {}); hold: never answers
//   GET  /__fake/subscriber-adds  [{body, session}], body as the text received
//   GET  /__fake/seen             every request's address and header values, one text
function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
  res.end(body);
}

export class SubscriberImports {
  constructor() {
    this.held = new Set();
    this.reset();
  }

  reset() {
    this.answer = { status: 200, body: {} };
    this.adds = [];
    this.seenText = [];
    for (const res of this.held) res.destroy();
    this.held.clear();
  }

  saw(req, url) {
    this.seenText.push([url.href, ...Object.values(req.headers)].join("\n"));
  }

  // True when the request was the add request and has been answered (or held).
  serve(req, res, url, session) {
    if (req.method !== "POST" || url.pathname !== "/api/v1/subscriber/add") return false;
    readBody(req).then((body) => {
      this.adds.push({ body, session });
      if (!session) return sendJson(res, 401, { error: "Please sign in" });
      if (this.answer.hold) {
        this.held.add(res);
        res.on("close", () => this.held.delete(res));
        return;
      }
      return sendJson(res, Number.isInteger(this.answer.status) ? this.answer.status : 200, this.answer.body ?? {});
    });
    return true;
  }

  // True when `key` ("METHOD /path") is one of this module's controls.
  control(key, body, res) {
    switch (key) {
      case "POST /__fake/subscriber-add":
        this.answer = JSON.parse(body || "{}");
        sendJson(res, 200, { ok: true });
        return true;
      case "GET /__fake/subscriber-adds":
        sendJson(res, 200, this.adds);
        return true;
      case "GET /__fake/seen":
        sendJson(res, 200, this.seenText.join("\n"));
        return true;
      default:
        return false;
    }
  }
}
