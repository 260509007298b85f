// Browser test of the page by keyboard alone: sign in at the fake strategy service, deploy a
// strategy, pause it and quit, with Tab, Shift+Tab, Enter and Escape only, against the real core
// behind the test command host and the fake IB Gateway program. At every stop the focused control
// shows a ring, and inside a dialog Tab never leaves it.
//
// The service origin and the gateway's port are fixed, so this runs in a network namespace:
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/keyboard_walk.mjs --host PATH --gateway PATH --artifacts DIR'
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { ACCOUNT_ARGS, MovedClock, SERVICE_ORIGIN, newYorkInstant, pageState, startGateway, tradingDaysAfter, waitFor } from "./automatic_rig.mjs";
import { startFakeStrategyService } from "../../tests/fake_strategy_service/service.mjs";
import { checkList, collectPageErrors, launchBrowser, option, runChecks, runMain, startHost } from "./host.mjs";

const OPENER = fileURLToPath(new URL("../../tests/fake_strategy_service/approve_opener.mjs", import.meta.url));
const { checks, check } = checkList();

// What has the focus, and whether a ring shows on it.
function focused() {
  const el = document.activeElement;
  if (!el || el === document.body) return { selector: "body", ring: false, inDialog: false, text: "" };
  const style = getComputedStyle(el);
  const ring = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
  const data = [...el.attributes].filter((a) => a.name.startsWith("data-")).map((a) => `[${a.name}="${a.value}"]`).join("");
  return {
    selector: `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : ""}${data}`,
    ring,
    inDialog: Boolean(el.closest(".dialog")),
    text: (el.textContent ?? "").trim().slice(0, 60),
  };
}

// Tabs (forward, or back with shift) until the focused control matches `selector`; every stop on
// the way must show its ring. Fails after `limit` stops.
async function tabTo(page, selector, { shift = false, limit = 80, inDialog = false } = {}) {
  const seen = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(shift ? "Shift+Tab" : "Tab");
    const now = await page.evaluate(focused);
    seen.push(now.selector);
    assert.ok(now.selector === "body" || now.ring, `no focus ring on ${now.selector} "${now.text}"`);
    if (inDialog) assert.ok(now.inDialog, `Tab left the dialog for ${now.selector}`);
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return seen;
  }
  throw new Error(`Tab never reached ${selector}; stops: ${seen.join(" | ")}`);
}

const allocations = async (page) => (await pageState(page)).state.allocations;

async function main() {
  const hostPath = option("--host");
  const gatewayPath = option("--gateway");
  const artifacts = option("--artifacts");
  mkdirSync(artifacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), "vrl-e2e-keys-"));
  const [day] = tradingDaysAfter(Date.now() + 3 * 86_400_000, 1);
  const clock = new MovedClock(join(root, "clock-offset-ms"), newYorkInstant(day, "09:40"));
  const fake = await startFakeStrategyService({ port: 18790, origin: SERVICE_ORIGIN, intervalSeconds: 1, sessionTtlSeconds: 30 * 86_400, now: () => clock.now() });
  const gateway = await startGateway(gatewayPath, ["--port", "4002", "--clock-file", clock.file, ...ACCOUNT_ARGS]);
  const env = { ...process.env, VRL_URL_OPENER: OPENER, VRL_FAKE_SERVICE: SERVICE_ORIGIN, VRL_TEST_CLOCK_FILE: clock.file };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.XDG_CONFIG_HOME;
  const { host, address } = startHost(hostPath, root, env);
  const calls = [];
  let context;
  try {
    const { origin, token } = await address;
    context = await launchBrowser(root);
    await context.clock.install({ time: clock.now() });
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = collectPageErrors(page);
    page.on("request", (request) => {
      const match = /^invoke \S+ (.*)$/s.exec(request.postData() ?? "");
      if (request.url().includes("/__vrl/ipc") && match) calls.push(JSON.parse(match[1]).name);
    });
    await page.goto(`${origin}/?token=${token}`);
    await page.locator('.session-line[data-session="none"]').waitFor({ timeout: 20000 });
    await page.evaluate(() => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, locale: "en" })));

    check("sign in: Tab reaches the sign-in button and Enter starts the browser sign-in", async () => {
      await tabTo(page, "button.sign-in");
      await page.keyboard.press("Enter");
      await page.locator('.session-line[data-session="signed-in"]').waitFor({ timeout: 20000 });
      await waitFor(page, () => window.__VRL_TEST_AUTOMATION__.automation.view.connected.ibkr, 20000);
      await page.locator('[data-part="account-rail"] .rail-net').waitFor({ timeout: 20000 });
    });

    check("deploy: Enter opens the dialog with the focus inside, Tab stays in it, Enter on confirm deploys", async () => {
      await tabTo(page, '[data-action="add-strategy"]');
      await page.keyboard.press("Enter");
      await page.locator('[data-dialog="deploy"]').waitFor({ timeout: 5000 });
      assert.ok((await page.evaluate(focused)).inDialog, "the dialog took the focus");
      // Round the whole dialog and back: the focus never reaches the page behind it.
      await tabTo(page, '[data-action="confirm-deploy"]', { inDialog: true });
      await tabTo(page, '[data-action="confirm-deploy"]', { inDialog: true, limit: 40 });
      await page.keyboard.press("Enter");
      await page.locator('[data-dialog="deploy"]').waitFor({ state: "detached", timeout: 5000 });
      const list = await allocations(page);
      assert.equal(list.length, 1, JSON.stringify(list));
      assert.equal(list[0].paused, false);
      await page.locator(".strategy-card").waitFor({ timeout: 5000 });
    });

    check("pause: Escape keeps the strategy running; the confirm button pauses it", async () => {
      await tabTo(page, '[data-action="pause"]');
      await page.keyboard.press("Enter");
      await page.locator('[data-dialog="pause"]').waitFor({ timeout: 5000 });
      await page.keyboard.press("Escape");
      await page.locator('[data-dialog="pause"]').waitFor({ state: "detached", timeout: 5000 });
      assert.equal((await allocations(page))[0].paused, false);
      // The focus came back to the pause button: Enter opens the dialog again.
      assert.ok(await page.evaluate(() => document.activeElement?.matches('[data-action="pause"]')), JSON.stringify(await page.evaluate(focused)));
      await page.keyboard.press("Enter");
      await page.locator('[data-dialog="pause"]').waitFor({ timeout: 5000 });
      await tabTo(page, '[data-action="confirm-pause"]', { inDialog: true, limit: 20 });
      await page.keyboard.press("Enter");
      await page.locator('[data-dialog="pause"]').waitFor({ state: "detached", timeout: 5000 });
      assert.equal((await allocations(page))[0].paused, true);
    });

    // The tray's quit reaches the page as the native event; the command host has no tray.
    const askQuit = () => page.evaluate(() => window.__VRL_IPC__.__deliver({ kind: "event", event: "vrl://quit-confirmation-requested", payload: "app_quit" }));

    check("quit: the dialog opens on keep running; Escape keeps running; Tab to quit and Enter quits", async () => {
      await askQuit();
      await page.locator('[data-dialog="quit"]').waitFor({ timeout: 5000 });
      assert.ok(await page.evaluate(() => document.activeElement?.classList.contains("keep-running")), JSON.stringify(await page.evaluate(focused)));
      await page.keyboard.press("Escape");
      await page.locator('[data-dialog="quit"]').waitFor({ state: "detached", timeout: 5000 });
      assert.ok(!calls.includes("confirm_explicit_quit"));
      await askQuit();
      await page.locator('[data-dialog="quit"]').waitFor({ timeout: 5000 });
      // Enter on the default keeps running too.
      await page.keyboard.press("Enter");
      await page.locator('[data-dialog="quit"]').waitFor({ state: "detached", timeout: 5000 });
      assert.ok(!calls.includes("confirm_explicit_quit"));
      await askQuit();
      await page.locator('[data-dialog="quit"]').waitFor({ timeout: 5000 });
      await tabTo(page, ".quit-app", { inDialog: true, limit: 10 });
      await page.screenshot({ path: join(artifacts, "frontend_keyboard_walk_quit.png") });
      await page.keyboard.press("Enter");
      for (let i = 0; i < 100 && !calls.includes("confirm_explicit_quit"); i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(calls.includes("confirm_explicit_quit"), calls.join(", "));
    });

    check("the page ran without errors", async () => {
      assert.deepEqual(errors.filter((e) => !/confirm_explicit_quit|Failed to fetch|ERR_CONNECTION/.test(e)), []);
    });

    await runChecks(checks);
  } finally {
    await context?.close().catch(() => {});
    host.kill("SIGTERM");
    await gateway.stop();
    await fake.close();
    rmSync(root, { recursive: true, force: true });
  }
}

runMain(main);
