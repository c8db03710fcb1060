import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page builds into one script module and one style sheet, which the
// native build compresses into its asset table. KORVEL_PAGE_OUT names the
// output folder (the build folder of the native program).
export default defineConfig({
  root: import.meta.dirname,
  plugins: [react()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: process.env.KORVEL_PAGE_OUT || "../build/page-dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
    reportCompressedSize: false,
  },
  test: {
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    environment: "node",
    testTimeout: 30000,
  },
});
