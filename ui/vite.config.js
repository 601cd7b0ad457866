// Builds the interface into the four assets that the desktop program embeds: index.html,
// assets/index-<hash>.js, assets/index-<hash>.css and assets/maplibre-gl-worker-<hash>.js (the
// map library's worker, imported by the interface script for its URL).
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { resolve } from "node:path";

// The document links its style sheet before the interface script.
function stylesheetFirst() {
  return {
    name: "tolvane-stylesheet-first",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const links = html.match(/\s*<link rel="stylesheet"[^>]*>/g) || [];
        let out = html;
        for (const l of links) out = out.replace(l, "");
        return out.replace(/(\s*)(<script type="module")/, (m, ws, tag) => links.join("") + ws + tag);
      },
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [react(), stylesheetFirst()],
  // The map-tile server's address, a deployment setting handed over by the build (none: the
  // places map shows its offline overlay).
  define: { __TOLVANE_MAP_SERVER__: JSON.stringify(process.env.TOLVANE_MAP_SERVER || "") },
  // The map library's worker is a classic script of its own (see web/library/mapLibrary.ts).
  worker: { format: "iife", rollupOptions: { output: { entryFileNames: "assets/[name]-[hash].js" } } },
  build: {
    outDir: process.env.TOLVANE_UI_OUT || "dist",
    emptyOutDir: true,
    modulePreload: false,
    assetsInlineLimit: 0,
    // The interface script carries the map library.
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      input: { index: resolve(__dirname, "index.html") },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["web/**/*.test.ts", "web/**/*.test.tsx", "share/**/*.test.ts"],
    environment: "node",
  },
});
