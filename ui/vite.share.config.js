// Builds the sharing page into one self-contained index.html: its script and style sheet are
// inlined, since the page's content-security policy allows nothing else from the server.
import { defineConfig } from "vite";
import { resolve } from "node:path";

function inlineEverything() {
  return {
    name: "tolvane-share-inline",
    enforce: "post",
    generateBundle(_options, bundle) {
      const html = Object.values(bundle).find((f) => f.type === "asset" && f.fileName.endsWith(".html"));
      if (!html) return;
      let text = String(html.source);
      for (const [name, file] of Object.entries(bundle)) {
        if (file.type === "chunk") {
          const code = file.code.replace(/<\/script/gi, "<\\/script");
          text = text.replace(new RegExp(`<script[^>]*src="[^"]*${file.fileName.replace(/[.]/g, "\\.")}"[^>]*></script>`),
            () => `<script type="module">${code}</script>`);
          delete bundle[name];
        } else if (file.fileName.endsWith(".css")) {
          const css = String(file.source);
          text = text.replace(new RegExp(`<link[^>]*href="[^"]*${file.fileName.replace(/[.]/g, "\\.")}"[^>]*>`),
            () => `<style>${css}</style>`);
          delete bundle[name];
        }
      }
      html.source = text;
    },
  };
}

export default defineConfig({
  root: resolve(__dirname, "share"),
  base: "/",
  plugins: [inlineEverything()],
  build: {
    outDir: process.env.TOLVANE_SHARE_OUT || resolve(__dirname, "dist-share"),
    emptyOutDir: true,
    modulePreload: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
  },
});
