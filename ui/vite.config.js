// Builds the interface into the four assets that the desktop program embeds: index.html,
// assets/index-<hash>.js, assets/index-<hash>.css and assets/maplibre-gl-worker-<hash>.js.
import { defineConfig } from "vite";
import { resolve } from "node:path";

export default defineConfig({
  base: "/",
  build: {
    outDir: process.env.TOLVANE_UI_OUT || "dist",
    emptyOutDir: true,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: resolve(__dirname, "index.html"),
        "maplibre-gl-worker": resolve(__dirname, "src/maplibre-gl-worker.js"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
});
