// The pieces of an automatic run through the real core: the fake strategy service, the fake IB
// Gateway program, the test command host and chromium, all on one moved clock. The browser runs
// and the run benchmark build on it.
//
// Every clock starts at a chosen New York instant: the page's through chromium's clock, the
// fake service's through its `now`, the core's and the fake gateway's through a file that holds
// the milliseconds added to the machine clock (VRL_TEST_CLOCK_FILE, --clock-file).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { startFakeStrategyService } from "../../tests/fake_strategy_service/service.mjs";
import { launchBrowser, startHost } from "./host.mjs";

export const SERVICE_ORIGIN = "http://127.0.0.1:18790"; // the test profile's service origin
const OPENER = fileURLToPath(new URL("../../tests/fake_strategy_service/approve_opener.mjs", import.meta.url));
const CALENDAR = fileURLToPath(new URL("../../tests/fixtures/market_calendar.json", import.meta.url));

// Trading days of New York after `fromMs` (how far New York is behind UTC read from its 16:00 close).
export function tradingDaysAfter(fromMs, count) {
  const { rows } = JSON.parse(readFileSync(CALENDAR, "utf8"));
  const from = new Date(fromMs).toISOString().slice(0, 10);
  return rows
    .filter(([date, trading, closeHour, closeAt]) => trading && closeHour === 16 && closeAt && date > from)
    .slice(0, count)
    .map(([date, , , closeAt]) => ({ date, hoursBehindUtc: Number(closeAt.slice(11, 13)) - 16 }));
}

// The instant of "HH:MM" New York time on a trading day of tradingDaysAfter.
export function newYorkInstant(day, time) {
  const [h, m] = time.split(":").map(Number);
  return Date.parse(`${day.date}T00:00:00Z`) + ((h + day.hoursBehindUtc) * 60 + m) * 60_000;
}

// A clock the test moves: the machine clock plus `shift`, written where the core and the fake
// gateway read it.
export class MovedClock {
  constructor(file, startAt) {
    this.file = file;
    this.shift = startAt - Date.now();
    this.write();
  }
  now() {
    return Date.now() + this.shift;
  }
  // Whole or not at all: a reader that met the file truncated would take the machine's clock.
  write() {
    writeFileSync(`${this.file}.next`, `${Math.round(this.shift)}\n`);
    renameSync(`${this.file}.next`, this.file);
  }
}

// The fake gateway program, driven over its standard input (one answer line per command).
export async function startGateway(path, args) {
  const child = spawn(path, args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  lines.on("line", (line) => (waiting.length ? waiting.shift()(line) : early.push(line)));
  const next = () => new Promise((resolve) => (early.length ? resolve(early.shift()) : waiting.push(resolve)));
  // A program that ends before naming its port (the port taken, say) fails the start at once.
  const port = Number(
    await Promise.race([next(), new Promise((_, reject) => child.once("exit", (code) => reject(new Error(`the fake gateway ended with ${code}`))))]),
  );
  return {
    port,
    async command(line) {
      child.stdin.write(`${line}\n`);
      return next();
    },
    async positions() {
      return JSON.parse(await this.command("positions"));
    },
    async placed() {
      return JSON.parse(await this.command("placed"));
    },
    // Ends the program and waits for it, so the next run can listen on its port.
    stop() {
      if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.stdin.end("quit\n");
      const timer = setTimeout(() => child.kill("SIGTERM"), 2000);
      return ended.finally(() => clearTimeout(timer));
    },
  };
}

// The account of the runs: 40,000 dollars in cash and 140 QQQ, SPY and QQQ quoted two-sided: all of
// it in Alpha sells QQQ in two children and buys SPY in four.
export const ACCOUNT_ARGS = [
  "--account", "DU7654321",
  "--cash", "40000",
  "--contract", "SPY:756733:ARCA",
  "--contract", "QQQ:320227571:NASDAQ",
  "--quote", "SPY:470.0:470.2",
  "--quote", "QQQ:400.0:400.2",
  "--position", "QQQ:140:390",
  "--next-order-id", "100",
];

// Starts everything at `startAt` (device sign-in done, IBKR connected) and gives the handles.
// options: { hostPath, gatewayPath, root, startAt, gatewayArgs, strategies (the service's list),
// accountArgs (the gateway's account, ACCOUNT_ARGS unless given), service (called with the fake
// service before the page opens), resumeOn (the port of an earlier run on the data of `root`: the
// application starts again there, signed in from its stored session) }
export async function startRig(options) {
  const { root } = options;
  mkdirSync(root, { recursive: true });
  const clock = new MovedClock(join(root, "clock-offset-ms"), options.startAt);
  // The session outlives the days the clocks are moved by.
  const fake = await startFakeStrategyService({
    port: 18790,
    origin: SERVICE_ORIGIN,
    intervalSeconds: 1,
    sessionTtlSeconds: 60 * 86_400,
    now: () => clock.now(),
    ...(options.strategies ? { strategies: options.strategies } : {}),
  });
  options.service?.(fake);
  const gateway = await startGateway(options.gatewayPath, ["--port", "4002", "--clock-file", clock.file, ...(options.accountArgs ?? ACCOUNT_ARGS), ...(options.gatewayArgs ?? [])]);
  const rig = { clock, fake, gateway, host: null, context: null, page: null, calls: [] };
  rig.close = async () => {
    await rig.context?.close().catch(() => {});
    rig.host?.kill("SIGTERM");
    await gateway.stop();
    await fake.close();
  };
  try {
    if (options.resumeOn === undefined) await openSignedInPage(rig, options.hostPath, root);
    else await openStoredSession(rig, options.hostPath, root, {}, options.resumeOn);
    await waitFor(rig.page, () => window.__VRL_TEST_AUTOMATION__.automation.view.connected.ibkr, 20000);
  } catch (error) {
    await rig.close();
    throw error;
  }
  return rig;
}

// The test command host on the rig's clock and chromium with the page signed in at the fake
// service; sets rig.host, rig.context and rig.page, and records every command the page sends in
// rig.calls. env: more variables for the host (another link opener, say).
export async function openSignedInPage(rig, hostPath, root, env = {}) {
  const page = await openPage(rig, hostPath, root, env);
  await page.locator('.session-line[data-session="none"]').waitFor({ timeout: 20000 });
  await page.evaluate(() => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, locale: "en" })));
  await page.locator("button.sign-in").click();
  await page.locator('.session-line[data-session="signed-in"]').waitFor({ timeout: 20000 });
}

// The command host on the rig's clock and chromium on the page, both on the data of `root`; the
// host listens on `port` (0: any), so that a restart keeps the page's origin and its storage.
async function openPage(rig, hostPath, root, env, port = 0) {
  const hostEnv = { ...process.env, VRL_URL_OPENER: OPENER, VRL_FAKE_SERVICE: SERVICE_ORIGIN, VRL_TEST_CLOCK_FILE: rig.clock.file, ...env };
  // The session's key goes to a file under the host's home, never to a keyring of this machine.
  delete hostEnv.DBUS_SESSION_BUS_ADDRESS;
  delete hostEnv.XDG_CONFIG_HOME;
  const { host, address } = startHost(hostPath, root, hostEnv, ["--port", String(port)]);
  rig.host = host;
  rig.restart = { hostPath, root, env };
  // The browser starts while the host does; a host that fails to start closes it again.
  const browser = launchBrowser(root);
  const [listening, launched] = await Promise.allSettled([address, browser]);
  if (launched.status === "fulfilled") rig.context = launched.value;
  if (listening.status === "rejected") throw listening.reason;
  if (launched.status === "rejected") throw launched.reason;
  const { origin, token } = listening.value;
  rig.port = Number(new URL(origin).port);
  await rig.context.clock.install({ time: rig.clock.now() });
  const page = rig.context.pages()[0] ?? (await rig.context.newPage());
  rig.page = page;
  await trackCommands(rig, page);
  // Every command the page sends, in order, with what the audit file held when it was sent.
  const auditFile = join(root, "data", "execution-state-audit.json");
  page.on("request", (request) => {
    if (!request.url().includes("/__vrl/ipc")) return;
    // "invoke <id> <call JSON>"
    const match = /^invoke \S+ (.*)$/s.exec(request.postData() ?? "");
    if (!match) return;
    const call = JSON.parse(match[1]);
    let audit = null;
    try {
      audit = JSON.parse(readFileSync(auditFile, "utf8"));
    } catch {
      // not written yet
    }
    rig.calls.push({ name: call.name, args: call.args, audit, at: Date.now() });
  });
  await page.goto(`${origin}/?token=${token}`);
  return page;
}

// The application dies at once, as under kill -9: the core stops where it stands, the page runs
// no further line, and what the page had stored by then is all that is left.
export async function killApp(rig) {
  const { host, context, page } = rig;
  host.kill("SIGSTOP");
  const cdp = await context.newCDPSession(page);
  const crashed = new Promise((resolve) => page.once("crash", resolve));
  void cdp.send("Page.crash").catch(() => {});
  await crashed;
  const ended = new Promise((resolve) => host.once("exit", resolve));
  host.kill("SIGKILL");
  await ended;
  await context.close();
  rig.host = rig.context = rig.page = null;
}

// Starts the application again on the data the killed one left: the host on the same data
// directory and port, the page in the same browser profile, signed in from the stored session.
export async function restartApp(rig) {
  const { hostPath, root, env } = rig.restart;
  return openStoredSession(rig, hostPath, root, env, rig.port);
}

// The application on the data of `root` and on the port it had, signed in from its stored session.
async function openStoredSession(rig, hostPath, root, env, port) {
  const page = await openPage(rig, hostPath, root, env, port);
  await page.locator('.session-line[data-session="signed-in"]').waitFor({ timeout: 20000 });
  return page;
}

// The core's margin before an OAuth token's expiry: a token it checked as fresh has at least this
// long left by the moved clock.
const TOKEN_REFRESH_MARGIN_MS = 300_000;

// Follows the page's commands that have no result yet, by call id, in rig.pending: the commands
// it posts, less the results the host streams back.
async function trackCommands(rig, page) {
  const pending = new Map(); // call id -> when it was posted
  const answered = new Set(); // results that came before the page's request was seen
  page.on("request", (request) => {
    const match = request.url().includes("/__vrl/ipc") && /^invoke (\S+) /.exec(request.postData() ?? "");
    if (!match) return;
    if (answered.delete(match[1])) return;
    pending.set(match[1], Date.now());
  });
  const cdp = await rig.context.newCDPSession(page);
  cdp.on("Network.eventSourceMessageReceived", ({ data }) => {
    let message = null;
    try {
      message = JSON.parse(data);
    } catch {
      return; // not a message of the bridge
    }
    if (message?.kind !== "result") return;
    const id = String(message.id);
    if (!pending.delete(id)) answered.add(id);
  });
  await cdp.send("Network.enable");
  rig.pending = pending;
}

// Returns once no command of the page is under way (one posted 15 seconds ago no longer counts).
export async function whenIdle(rig) {
  const busy = () => [...(rig.pending?.values() ?? [])].some((posted) => Date.now() - posted < 15_000);
  while (busy()) await new Promise((resolve) => setTimeout(resolve, 50));
}

// Moves every clock to `instant`: the core's and the gateway's file and the service first, then
// the page's (which fires its due timers once). A jump longer than the core's token margin waits
// until no command of the page is under way: a token fresh when the core checked it would be
// hours old when the broker reads it, a jump the real clock never makes (and a refused token ends
// the broker's session).
export async function moveClocks(rig, instant) {
  if (instant - rig.clock.now() > TOKEN_REFRESH_MARGIN_MS) await whenIdle(rig);
  const delta = instant - rig.clock.now();
  rig.clock.shift += delta;
  rig.clock.write();
  await rig.page.clock.fastForward(Math.max(0, Math.round(delta)));
}

// Deploys a strategy through the workspace's dialog, as the user does: the strategy, its share
// of the account and its New York time in the regular session (or in `session`: "pre_market",
// "after_hours", "overnight"), or (preClose) the regular session's pre-close timing, whose time
// comes from the strategy's signal.
export async function deploy(page, { strategyId, allocationPercent, scheduledTime, preClose = false, session = null }) {
  await page.locator('[data-action="add-strategy"]').click();
  const dialog = page.locator('[data-dialog="deploy"]');
  await dialog.locator(`button.pick[data-strategy="${strategyId}"]`).click();
  await dialog.locator('input[name="allocation"]').fill(String(allocationPercent));
  if (preClose) await dialog.locator('select[name="session"]').selectOption("regular_pre_close");
  else {
    if (session) await dialog.locator('select[name="session"]').selectOption(session);
    await dialog.locator('input[name="time"]').fill(scheduledTime);
  }
  await dialog.locator('[data-action="confirm-deploy"]').click();
  await waitFor(page, (id) => window.__VRL_TEST_AUTOMATION__.store.state.allocations.some((a) => a.strategyId === id), 10000, strategyId);
}

// Deploys Alpha at 10:05 with all of the account, lets its first refresh record where its
// schedule stands, moves the clocks just past `boundary` and waits for the receipt.
// during: awaited once the clocks have moved, while the run may still execute.
export async function runAtBoundary(rig, broker, boundary, during = async () => {}) {
  await deploy(rig.page, { strategyId: "alpha", allocationPercent: 100, scheduledTime: "10:05" });
  await waitFor(rig.page, (broker) => !!window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker[broker]?.alpha, 30000, broker);
  await moveClocks(rig, boundary + 10_000);
  await during();
  await waitFor(
    rig.page,
    () => {
      const { store, automation } = window.__VRL_TEST_AUTOMATION__;
      const intent = store.state.intents[0];
      return intent && intent.brokerReceipt && !automation.view.executing;
    },
    180_000,
  );
}

// The last checks of a full run: the broker (`holder`) holds the intent's targets, the audit
// file counts no pending intent, and the page reported no error.
export function addSettledRunChecks(check, holder, { intent, positions, auditFile, errors }) {
  check(`the ${holder} holds the targets afterwards`, async () => {
    const targets = Object.fromEntries(intent.targetRows.map((row) => [row.symbol, row.targetQuantity]));
    assert.deepEqual(positions, targets);
    assert.equal(JSON.parse(readFileSync(auditFile, "utf8")).pendingIntentCount, 0);
  });
  check("the page ran without errors", async () => {
    assert.deepEqual(errors, []);
  });
}

export function pageState(page) {
  return page.evaluate(() => {
    const { store, automation } = window.__VRL_TEST_AUTOMATION__;
    return JSON.parse(JSON.stringify({ state: store.state, view: { connected: automation.view.connected, executing: automation.view.executing, preparing: automation.view.preparing } }));
  });
}

// Waits until the group of a boundary key ("{strategyId}@{instant}") has an outcome of one of the
// statuses, with no execution and no preparation running.
export function groupSettled(page, key, statuses, timeout) {
  return waitFor(
    page,
    ({ key, statuses }) => {
      const { store, automation } = window.__VRL_TEST_AUTOMATION__;
      const o = store.state.automaticRunOutcomes.find((x) => x.boundaryIds.includes(key));
      return !!o && statuses.includes(o.status) && !automation.view.executing && !automation.view.preparing;
    },
    timeout,
    { key, statuses },
  );
}

// Polls a page condition (evaluated in the page) until it holds.
export async function waitFor(page, condition, timeout = 30000, arg = undefined) {
  await page.waitForFunction(condition, arg, { timeout, polling: 100 });
}
