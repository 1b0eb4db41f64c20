// One page script from ES modules: bundled by the page toolchain into a single
// classic script (an IIFE, no imports left), the build's settings put in as JSON texts.
//   node page_script.mjs ENTRY OUT [NAME=VALUE ...]
import { writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

// `settings` become the free names the modules read; `swap` maps a module's file to another.
export async function bundlePageScript(entry, settings = {}, swap = {}) {
  const swapped = new Map(Object.entries(swap).map(([from, to]) => [resolve(from), resolve(to)]));
  const result = await build({
    configFile: false,
    envFile: false,
    publicDir: false,
    logLevel: "warn",
    root: dirname(resolve(entry)),
    define: Object.fromEntries(Object.entries(settings).map(([name, value]) => [name, JSON.stringify(value)])),
    plugins: [{
      name: "ivlo-swap-module",
      enforce: "pre",
      async resolveId(source, importer, options) {
        const found = await this.resolve(source, importer, { ...options, skipSelf: true });
        // The stand-in itself may import the module it stands in for.
        if (!found || !swapped.has(found.id) || swapped.get(found.id) === importer) return found;
        return swapped.get(found.id);
      },
    }],
    build: {
      write: false,
      minify: false,
      target: "es2020",
      lib: { entry: resolve(entry), formats: ["iife"], name: "ivloPageScript", fileName: () => "script.js" },
    },
  });
  const chunks = (Array.isArray(result) ? result : [result]).flatMap((r) => r.output);
  if (chunks.length !== 1 || chunks[0].type !== "chunk") throw new Error("the page script must bundle into one chunk");
  return chunks[0].code;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [entry, out, ...pairs] = process.argv.slice(2);
  if (!entry || !out) throw new Error("usage: page_script.mjs ENTRY OUT [NAME=VALUE ...]");
  const settings = Object.fromEntries(pairs.map((p) => [p.slice(0, p.indexOf("=")), p.slice(p.indexOf("=") + 1)]));
  writeFileSync(out, await bundlePageScript(entry, settings));
}
