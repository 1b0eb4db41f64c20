import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig, loadEnv, type Plugin } from "vite";
import { bootSettings, inlineBootScripts, pageSettings } from "./build/boot";
import { classicScripts } from "./build/classic";
import { icons } from "./build/icons";
import { markSvg } from "./src/mark";

// Pages carry the mark as inline SVG so that they draw it before any script runs.
function inlineMark(): Plugin {
  return {
    name: "ivlo-inline-mark",
    transformIndexHtml: (html) => html.replace(/<!--\s*mark:(\d+)\s*-->/g, (_, size) => markSvg(Number(size))),
  };
}

const root = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig(({ mode }) => {
  // Deployment settings come from VITE_IVLO_* variables (an .env file or the environment).
  const env = { ...loadEnv(mode, root, "VITE_"), ...process.env };
  return {
    server: { port: 5173, strictPort: true },
    build: {
      // Each build folder of the host gets its own copy (IVLO_WEB_OUT); dist/ otherwise.
      outDir: process.env.IVLO_WEB_OUT || "dist",
      emptyOutDir: true,
      // The host embeds every file; nothing is worth inlining as data URLs.
      assetsInlineLimit: 0,
      rollupOptions: {
        input: {
          main: resolve(root, "index.html"),
          floating: resolve(root, "floating.html"),
          splash: resolve(root, "splash.html"),
        },
      },
    },
    plugins: [
      inlineMark(),
      inlineBootScripts(bootSettings(env), pageSettings(env)),
      icons(),
      classicScripts({ "splash.js": "src/splash.ts" }),
    ],
  };
});
