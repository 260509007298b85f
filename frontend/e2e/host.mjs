// Shared by the browser tests: the test command host and Debian's chromium.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { chromium } from "playwright-core";

const CHROMIUM = "/usr/bin/chromium";

export function option(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[at + 1];
}

// The value after `name`, or `fallback` when the option is not given.
export function optionOr(name, fallback) {
  return process.argv.includes(name) ? option(name) : fallback;
}

// env: extra variables for the host (the sign-in link opener, for one).
export function startHost(path, root, env = process.env, extraArgs = []) {
  const host = spawn(path, ["--port", "0", "--data-dir", join(root, "data"), "--home", join(root, "home"), ...extraArgs], {
    stdio: ["ignore", "pipe", "inherit"],
    env,
  });
  const log = { output: "" };
  host.stdout.on("data", (chunk) => (log.output += chunk));
  const address = new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => reject(new Error("the command host did not start")), 20000);
    host.stdout.on("data", (chunk) => {
      output += chunk;
      const match = output.match(/listening on (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]+)/);
      if (match) {
        clearTimeout(timer);
        resolve({ origin: match[1], token: match[2] });
      }
    });
    host.on("exit", (code) => reject(new Error(`the command host ended with ${code}`)));
  });
  return { host, address, log };
}

export function launchBrowser(root) {
  return chromium.launchPersistentContext(join(root, "chromium"), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 820 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A list of named checks: `check(name, body)` adds one, `runChecks` runs them in order.
export function checkList() {
  const checks = [];
  return { checks, check: (name, body) => void checks.push({ name, body }) };
}

// Runs the named checks in order and reports each; throws when any failed.
export async function runChecks(checks) {
  let failed = 0;
  for (const { name, body } of checks) {
    try {
      await body();
      console.log(`ok   ${name}`);
    } catch (error) {
      failed++;
      console.log(`FAIL ${name}\n${error?.stack ?? error}`);
    }
  }
  if (failed) throw new Error(`${failed} of ${checks.length} checks failed`);
}

// The errors a page reports: uncaught ones and console errors.
export function collectPageErrors(page) {
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  return errors;
}

// Runs a test program's main and ends the process with its outcome.
export function runMain(main) {
  main().then(
    () => process.exit(0),
    (error) => {
      console.error(error?.message ?? error);
      process.exit(1);
    },
  );
}
