// Classic (non-module) scripts at the root of the build, such as "/splash.js":
// compiled from TypeScript on their own, without the module bundler's wrapper.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { transformWithEsbuild, type Plugin } from "vite";

async function compile(file: string): Promise<string> {
  const source = readFileSync(file, "utf8");
  const out = await transformWithEsbuild(source, file, { loader: "ts", format: "iife", target: "es2020" });
  return out.code;
}

export function classicScripts(scripts: Record<string, string>): Plugin {
  return {
    name: "ivlo-classic-scripts",
    async generateBundle() {
      for (const [fileName, src] of Object.entries(scripts)) {
        this.emitFile({ type: "asset", fileName, source: await compile(resolve(src)) });
      }
    },
    configureServer(server) {
      server.middlewares.use(async (req, res, next) => {
        const name = (req.url ?? "").split("?")[0].replace(/^\//, "");
        const src = scripts[name];
        if (!src) return next();
        res.setHeader("Content-Type", "text/javascript");
        res.end(await compile(resolve(src)));
      });
    },
  };
}
