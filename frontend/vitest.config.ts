import { defineConfig } from "vitest/config";

// Unit tables run in plain Node: the modules they load touch the page only when called.
export default defineConfig({
  test: { include: ["test/**/*.test.ts"], environment: "node" },
});
