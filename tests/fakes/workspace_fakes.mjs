// The product API's workspace paths of the demo data set (demo_data.mjs), for
// capture_fakes.mjs's API server, which has already checked the Bearer token
// and answered any scripted failure ("fail" option) before they run:
//   GET /me/workspaces                          {workspaces: [{id, slug, name, rootOmbrelItemId}]}
//   GET /workspaces/<id>/sidebar                {boards, tables, products, communities, chats, documents}
//   GET /communities/unread?workspaceId=<id>    {total}
//   GET /workspaces/<id>/products/<id>/file     the file's bytes, with Content-Disposition
// Option `demo` (read at each request): the data set to serve; demoData() otherwise.
// `workspace(id)` of the routes gives the data set's workspace, for the capture bootstrap.
import { demoData } from "./demo_data.mjs";

function json(res, status, value) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}

export function workspaceRoutes(o) {
  let own = null;
  const data = () => o.demo ?? (own ??= demoData());
  const routes = (req, url, res) => {
    if (req.method !== "GET") return false;
    const p = url.pathname;
    const d = data();
    const known = (id) => d.workspaces.some((w) => w.id === id);
    let m;
    if (p === "/me/workspaces") return json(res, 200, { workspaces: d.workspaces }), true;
    if ((m = /^\/workspaces\/([^/]+)\/sidebar$/.exec(p))) {
      const id = decodeURIComponent(m[1]);
      if (!known(id)) return json(res, 404, { message: "Workspace not found." }), true;
      const s = d.sidebars[id] ?? {};
      return json(res, 200, { boards: [], tables: [], products: [], communities: [], chats: [], documents: [], ...s }), true;
    }
    if (p === "/communities/unread") {
      const id = url.searchParams.get("workspaceId") ?? "";
      if (!known(id)) return json(res, 404, { message: "Workspace not found." }), true;
      return json(res, 200, { total: d.unread?.[id] ?? 0 }), true;
    }
    if ((m = /^\/workspaces\/([^/]+)\/products\/([^/]+)\/file$/.exec(p))) {
      const file = known(decodeURIComponent(m[1])) ? d.files?.[decodeURIComponent(m[2])] : null;
      if (!file) return json(res, 404, { message: "File not found." }), true;
      res.writeHead(200, {
        "Content-Type": file.contentType ?? "application/octet-stream",
        "Content-Disposition": `attachment; filename="${file.fileName.replace(/["\\\r\n]/g, "_")}"`,
        "Access-Control-Expose-Headers": "Content-Disposition",
      });
      res.end(file.content);
      return true;
    }
    return false;
  };
  // The workspace of the data set with this id, or null.
  routes.workspace = (id) => data().workspaces.find((w) => w.id === id) ?? null;
  return routes;
}
