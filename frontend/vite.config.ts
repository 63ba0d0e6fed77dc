import { defineConfig } from "vite";
import { resolve } from "node:path";

// Both page shells are entries; everything shared (component runtime, bridge, styles) goes into one chunk
// named "styles" so that the overlay page loads only its small entry and the shared module.
export default defineConfig({
  base: "./",
  publicDir: "public",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        main: resolve(__dirname, "index.html"),
        overlay: resolve(__dirname, "overlay.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks(id) {
          if (id.includes("node_modules") || id.includes("/src/shared/")) return "styles";
          return undefined;
        },
      },
    },
  },
});
