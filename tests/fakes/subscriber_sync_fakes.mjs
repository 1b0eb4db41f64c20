// The product backend's subscriber auto-add paths, for capture_fakes.mjs's API server.
//
// Option `autoAdd` (read at each request):
//   claims   the claim answers in turn, each {status?, body} (body: JSON value, or
//            bodyText: a text sent as it is); after the last: {"enabled": true}
//   result   {status?} of every report (default 200)
// The requests themselves are in the API server's log (method, path, body, auth).
const BASE = "/creator-selling/email/substack/auto";

export function autoAddRoutes(options) {
  let claimed = 0;
  return (req, path, res) => {
    if (req.method !== "POST" || !path.startsWith(`${BASE}/`)) return false;
    const o = options.autoAdd ?? {};
    let answer;
    if (path === `${BASE}/claim`) {
      const claims = o.claims ?? [];
      answer = claimed < claims.length ? claims[claimed] : { body: { enabled: true } };
      claimed += 1;
    } else if (path === `${BASE}/result`) {
      answer = { status: o.result?.status ?? 200, body: {} };
    } else {
      return false;
    }
    const text = answer.bodyText ?? JSON.stringify(answer.body ?? null);
    res.writeHead(answer.status ?? 200, { "Content-Type": "application/json" });
    res.end(text);
    return true;
  };
}
