// Browser test of an automatic run killed in the middle, through the real core: the application
// (the core behind the test command host and the page in chromium) dies as under kill -9 once the
// third of six orders has filled, starts again on the same data, and the clocks move past the
// fill timeout plus five minutes. The batch must settle as the broker saw it (three children
// filled, three never sent), the workspace must say why it waits until then, and the next
// trading day's run must go. At the fake IB Gateway the restarted page connects by itself; the
// Longbridge session lived in memory only, so there nothing is reconciled until the user
// connects again.
//
// The service origin and the brokers' ports are fixed, so this runs in a network namespace:
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/restart_run.mjs --host PATH --gateway PATH --broker PATH --artifacts DIR [--part ibkr|longbridge]'
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deploy, killApp, moveClocks, newYorkInstant, pageState, restartApp, startRig, tradingDaysAfter, waitFor } from "./automatic_rig.mjs";
import { checkList, collectPageErrors, option, optionOr, runChecks, runMain } from "./host.mjs";
import { connectLongbridge, startRig as startLongbridgeRig } from "./longbridge_rig.mjs";

const ACTIVE = new Set(["planned", "risk_checked", "submitted", "cancel_requested", "partially_filled"]);
const FILL_TIMEOUT_MS = 60_000;
const NOT_SUBMITTED_GRACE_MS = 5 * 60_000;
const { checks, check } = checkList();

const boundaryOutcome = (state, strategyId, instant) =>
  state.automaticRunOutcomes.find((o) => o.boundaryIds.includes(`${strategyId}@${new Date(instant).toISOString()}`));

// The two brokers: how the rig starts, what the broker was sent, and what the health line's
// advice is while the restarted page waits for the batch to settle.
const BROKERS = {
  ibkr: {
    label: "IBKR",
    start: ({ hostPath, fakePath, root, startAt }) => startRig({ hostPath, gatewayPath: fakePath, root, startAt }),
    sent: (rig) => rig.gateway.placed(),
    waiting: /See History: the batch settles once its broker orders are reconciled\./,
    // The page connects to the gateway by itself.
    reconnect: (rig) => waitFor(rig.page, () => window.__VRL_TEST_AUTOMATION__.automation.view.connected.ibkr, 30_000),
    connectedAtRestart: true,
  },
  longbridge: {
    label: "Longbridge",
    start: ({ hostPath, fakePath, root, startAt }) => startLongbridgeRig({ hostPath, brokerPath: fakePath, root, startAt }),
    sent: (rig) => rig.orders(),
    waiting: /Connect Longbridge: the batch is reconciled only while the app can read Longbridge\./,
    reconnect: (rig) => connectLongbridge(rig),
    connectedAtRestart: false,
  },
};

// What the page's storage holds: the record the next start reads.
const storedIntent = (page) =>
  page.evaluate(() => {
    const text = Object.values(localStorage).find((value) => value.includes('"intents"'));
    return text ? JSON.parse(text).intents[0] ?? null : null;
  });

// What the workspace says about the strategy.
const healthLine = (page) =>
  page.evaluate(() => {
    const line = document.querySelector(".strategy-card .health-line");
    return { cause: line?.getAttribute("data-cause"), words: line?.textContent ?? "" };
  });

// Deploys Alpha at 10:05 and moves the clocks past it; the children wait `pauseSeconds` for each
// other, so that the kill lands after the third has filled and before the fourth is sent.
async function runUntilThirdFill(rig, broker, boundary, pauseSeconds) {
  await rig.page.evaluate((pause) => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, childOrderIntervalSeconds: pause } })), pauseSeconds);
  await deploy(rig.page, { strategyId: "alpha", allocationPercent: 100, scheduledTime: "10:05" });
  await waitFor(rig.page, (b) => !!window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker[b]?.alpha, 30_000, broker);
  await moveClocks(rig, boundary + 10_000);
  await waitFor(
    rig.page,
    () => {
      const text = Object.values(localStorage).find((value) => value.includes('"intents"'));
      const children = text ? JSON.parse(text).intents[0]?.children ?? [] : [];
      return children.filter((c) => c.status === "filled").length === 3;
    },
    120_000,
  );
}

// Moves the clocks a minute at a time (the account poll's period) until `until`; after every
// minute, the batch's status and the health line.
async function minuteByMinute(rig, until) {
  const seen = [];
  while (rig.clock.now() < until) {
    await moveClocks(rig, Math.min(until, rig.clock.now() + 60_000));
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const { state } = await pageState(rig.page);
    seen.push({ at: new Date(rig.clock.now()).toISOString(), status: state.intents[0].status, ...(await healthLine(rig.page)) });
  }
  return seen;
}

async function restartRun(brokerType, { hostPath, fakePath, artifacts, base, day, nextDay }) {
  const broker = BROKERS[brokerType];
  const name = (text) => `${broker.label}: ${text}`;
  const boundary = newYorkInstant(day, "10:05");
  const rig = await broker.start({ hostPath, fakePath, root: join(base, brokerType), startAt: newYorkInstant(day, "09:58") });
  try {
    await runUntilThirdFill(rig, brokerType, boundary, 5);
    const stored = await storedIntent(rig.page);
    await killApp(rig);
    const sentAtKill = await broker.sent(rig);
    check(name("killed after the third of six orders filled, the page had stored three filled children"), async () => {
      assert.equal(sentAtKill.length, 3, JSON.stringify(sentAtKill));
      assert.deepEqual(stored.children.map((c) => c.status), ["filled", "filled", "filled", "planned", "planned", "planned"]);
      assert.ok(ACTIVE.has(stored.status), stored.status);
    });

    await restartApp(rig);
    const errors = collectPageErrors(rig.page);
    if (broker.connectedAtRestart) await broker.reconnect(rig);
    const settlesAt = Date.parse(stored.updatedAt) + FILL_TIMEOUT_MS + NOT_SUBMITTED_GRACE_MS;
    // Without the broker nothing can settle, however long it waits.
    const waited = await minuteByMinute(rig, broker.connectedAtRestart ? settlesAt - 30_000 : settlesAt + 60_000);
    check(name("restarted, the batch stays unresolved before it may settle, and the workspace says why"), async () => {
      assert.ok(waited.length > 0);
      for (const seen of waited) {
        assert.ok(ACTIVE.has(seen.status) && seen.cause === "unresolved_batch", JSON.stringify(seen));
        assert.match(seen.words, /Alpha Momentum will not run: an earlier batch of this account is unresolved/);
        assert.match(seen.words, broker.waiting);
      }
    });

    if (!broker.connectedAtRestart) await broker.reconnect(rig);
    await moveClocks(rig, Math.max(settlesAt, rig.clock.now()) + 90_000);
    await waitFor(rig.page, () => !["planned", "risk_checked", "submitted", "cancel_requested", "partially_filled"].includes(window.__VRL_TEST_AUTOMATION__.store.state.intents[0].status), 150_000).catch(() => {});
    const settled = (await pageState(rig.page)).state;
    check(name("the batch settles: three children filled, three never sent"), async () => {
      const intent = settled.intents[0];
      assert.equal(intent.id, stored.id);
      assert.equal(intent.status, "reconciled", `${intent.status}: ${intent.message}`);
      assert.deepEqual(intent.children.map((c) => c.status), ["filled", "filled", "filled", "failed", "failed", "failed"]);
      assert.ok(intent.children.slice(3).every((c) => !c.brokerOrderId && c.filledQuantity === 0));
      const entry = settled.strategyRunLogs.find((e) => e.id === `strategy_log_${intent.id}_alpha_reconciled`);
      assert.equal(entry?.type, "execution_failed", JSON.stringify(entry));
    });

    const next = newYorkInstant(nextDay, "10:05");
    await moveClocks(rig, next - 60_000);
    await moveClocks(rig, next + 10_000);
    await waitFor(rig.page, (at) => window.__VRL_TEST_AUTOMATION__.store.state.automaticRunOutcomes.some((o) => o.boundaryIds.includes(`alpha@${at}`) && o.status !== "preparing"), 120_000, new Date(next).toISOString()).catch(() => {});
    const after = (await pageState(rig.page)).state;
    const sentAfter = await broker.sent(rig);
    check(name("the next trading day's run is not refused"), async () => {
      const outcome = boundaryOutcome(after, "alpha", next);
      // With what the page last heard, to tell why it did not go.
      assert.equal(outcome?.status, "submitted", JSON.stringify({ outcome, boundaries: after.lastActivationBoundaryByBroker, audit: after.auditEvents.slice(0, 8).map((e) => [e.at, e.message]) }));
      assert.ok(sentAfter.length > 3, JSON.stringify(sentAfter));
    });
    check(name("the restarted page ran without errors"), async () => {
      assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), []);
    });
  } finally {
    await rig.page?.screenshot({ path: join(artifacts, `frontend_e2e_restart_${brokerType}.png`) }).catch(() => {});
    await rig.close();
  }
}

// --part ibkr or --part longbridge runs one of the two (ctest runs them side by side); both without it.
async function main() {
  const hostPath = option("--host");
  const artifacts = option("--artifacts");
  const part = optionOr("--part", "both");
  if (!["both", "ibkr", "longbridge"].includes(part)) throw new Error(`unknown --part ${part}`);
  mkdirSync(artifacts, { recursive: true });
  const base = mkdtempSync(join(tmpdir(), "vrl-e2e-restart-"));
  const [day, nextDay] = tradingDaysAfter(Date.now() + 3 * 86_400_000, 2);
  try {
    if (part !== "longbridge") await restartRun("ibkr", { hostPath, fakePath: option("--gateway"), artifacts, base, day, nextDay });
    if (part !== "ibkr") await restartRun("longbridge", { hostPath, fakePath: option("--broker"), artifacts, base, day, nextDay });
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
  await runChecks(checks);
}

runMain(main);
