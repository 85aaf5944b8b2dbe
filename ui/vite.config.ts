import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig(({ mode }) => ({
  plugins: [react(), tailwindcss()],
  // The dev screenshot build (mode "devshell") runs over http with a pretend
  // shell; every other build, the release bundle above all, folds this to false.
  define: { __BRACKWEN_DEV_SHELL__: JSON.stringify(mode === "devshell") },
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    // The page runs under a policy without inline scripts: no polyfill snippet.
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1200,
  },
  test: {
    include: ["test/**/*.test.{ts,tsx}"],
    environment: "node",
    setupFiles: ["test/support/shellPage.ts"],
  },
}));
