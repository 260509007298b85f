// Two builds of one page: "production" and "test". Each reads its own build settings file, the
// same one the native build reads, so the page and the core agree on the service origin and keys.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

const configDir = fileURLToPath(new URL("../app-config/", import.meta.url));

const SETTINGS_FILES: Record<string, string> = {
  production: "build-settings.json",
  test: "build-settings.test.json",
};

function readJson(name: string): Record<string, unknown> {
  return JSON.parse(readFileSync(configDir + name, "utf8"));
}

export default defineConfig(({ mode }) => {
  const settingsFile = SETTINGS_FILES[mode];
  if (!settingsFile) throw new Error(`unknown build mode ${mode}: use production or test`);
  const settings = readJson(settingsFile);
  const app = readJson("app.json");
  return {
    base: "/",
    esbuild: { jsx: "automatic", jsxImportSource: "preact" },
    define: {
      __VRL_BUILD_CHANNEL__: JSON.stringify(settings.buildChannel),
      __VRL_SERVICE_ORIGIN__: JSON.stringify(settings.serviceOrigin),
      __VRL_TRUSTED_SIGNAL_KEYS__: JSON.stringify(settings.trustedSignalKeys),
      __VRL_CLIENT_VERSION__: JSON.stringify(app.version),
    },
    build: {
      outDir: mode === "production" ? "dist" : `dist-${mode}`,
      emptyOutDir: true,
      // The page's policy allows images only from the application itself: never inline as data URLs.
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      sourcemap: false,
      target: "es2022",
    },
    test: {
      include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
      environment: "node",
      // The files of a worker share one module graph instead of importing and transforming it
      // again for each, which was most of the run. Safe here: the page's modules keep no state
      // across calls but the simulation's pending mix (which its one test applies and so empties)
      // and a formatter cache; no test mocks a module or stubs a global; spies and fake timers are
      // restored after each test; and no test imports the page's entry, the one module that starts
      // things when imported.
      isolate: false,
      // A time-out here only catches a hang: a loaded machine must not fail a test that is slow
      // but right (the calendar table walks 9,500 dates through Intl).
      testTimeout: 60_000,
    },
  };
});
