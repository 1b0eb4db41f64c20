// The photo service's pages and web API paths as the host's reads use them,
// served by service_fakes.mjs for "www.instagram.com" and "instagram.com".
//
//   GET /                      the home page
//   GET /accounts/login/       signs in (a "sessionid" cookie for the service's
//                              domain), then back to "/"
//   GET /accounts/logout/      forgets that session, then back to "/"
//   GET /api/v1/...            needs a live session: 401 {"message":"login_required"} without;
//                              /api/v1/feed/saved/posts/ answers a page of saved posts and
//                              echoes the read's headers under "seen"; other paths 404
// Session ids live in the fakes' own session set, so a reset forgets them too.
import crypto from "node:crypto";

const COOKIE = "sessionid";

export function isInstagramHost(host) {
  return host === "www.instagram.com" || host === "instagram.com";
}

function cookieValue(header, name) {
  if (typeof header !== "string") return null;
  for (const part of header.split(";")) {
    const eq = part.indexOf("=");
    if (eq >= 0 && part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return null;
}

function json(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": body.length });
  res.end(body);
}

const SAVED = [
  { id: "3101", code: "Cx1", caption: { text: "Morning  light\tover the bay\nand a second line" } },
  { id: "3102", code: "Cx2", caption: { text: "café ☕" } },
];

// Answers a request for one of the service's hosts; false when the path is not one of these.
export function serveInstagram(fakes, host, url, req, res) {
  if (!isInstagramHost(host)) return false;
  const sid = cookieValue(req.headers.cookie, COOKIE);
  const live = sid !== null && fakes.sessions.has(sid);
  if (url.pathname === "/") {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(`<!doctype html><html><head><meta charset="utf-8"><title>Instagram</title></head>` +
      `<body><h1>Instagram</h1><p>${live ? "Signed in" : "Log in to see photos"}</p></body></html>`);
    return true;
  }
  if (url.pathname === "/accounts/login/") {
    const id = crypto.randomBytes(16).toString("hex");
    fakes.sessions.add(id);
    res.writeHead(302, {
      Location: "/",
      "Set-Cookie": `${COOKIE}=${id}; Domain=instagram.com; Path=/; Max-Age=31536000; Secure; HttpOnly; SameSite=Lax`,
    });
    res.end();
    return true;
  }
  if (url.pathname === "/accounts/logout/") {
    if (sid !== null) fakes.sessions.delete(sid);
    res.writeHead(302, { Location: "/", "Set-Cookie": `${COOKIE}=; Domain=instagram.com; Path=/; Max-Age=0; Secure` });
    res.end();
    return true;
  }
  if (url.pathname.startsWith("/api/v1/")) {
    if (!live) {
      json(res, 401, { message: "login_required", status: "fail" });
      return true;
    }
    if (url.pathname === "/api/v1/feed/saved/posts/") {
      json(res, 200, {
        items: SAVED.map((media) => ({ media })),
        more_available: false,
        seen: {
          query: url.search,
          appId: req.headers["x-ig-app-id"] ?? null,
          requestedWith: req.headers["x-requested-with"] ?? null,
          accept: req.headers.accept ?? null,
        },
      });
      return true;
    }
    json(res, 404, { message: "no such endpoint" });
    return true;
  }
  return false;
}
