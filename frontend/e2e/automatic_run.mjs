// Browser test of automatic runs end to end: the page in chromium signs in at the fake strategy
// service, an allocation falls due when the clocks are moved to its boundary, and the real core
// behind the test command host verifies the page's signed inputs and trades against the fake IB
// Gateway program. A second run has the gateway drop the connection after the first child.
//
// The service origin and the gateway's port are fixed, so this runs in a network namespace:
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/automatic_run.mjs --host PATH --gateway PATH --artifacts DIR [--part full|drop]'
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { addSettledRunChecks, moveClocks, newYorkInstant, pageState, runAtBoundary, startRig, tradingDaysAfter, waitFor } from "./automatic_rig.mjs";
import { checkList, collectPageErrors, option, optionOr, runChecks, runMain } from "./host.mjs";

const ACTIVE = new Set(["planned", "risk_checked", "submitted", "cancel_requested", "partially_filled"]);
const { checks, check } = checkList();

const boundaryOutcome = (state, strategyId, instant) =>
  state.automaticRunOutcomes.find((o) => o.boundaryIds.includes(`${strategyId}@${new Date(instant).toISOString()}`));

// One full run: the plan goes to the core only once its intent is saved, the core trades every
// sell before the first buy, and the receipt, the outcome, the run log and the gateway agree.
async function fullRun({ hostPath, gatewayPath, artifacts, base, day, nextDay, boundary }) {
  const rig = await startRig({ hostPath, gatewayPath, root: join(base, "full"), startAt: newYorkInstant(day, "09:58") });
  const errors = collectPageErrors(rig.page);
  let state;
  let intent;
  let placed;
  let positions;
  let during;
  let after;
  try {
    // Children one second apart, the shortest interval the risk settings allow, keep the run short.
    await rig.page.evaluate(() => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, childOrderIntervalSeconds: 1 } })));
    // The page as it stands while the run executes, once its first order has filled.
    const whileRunning = async () => {
      const handle = await rig.page.waitForFunction(
        () => {
          const { store, automation } = window.__VRL_TEST_AUTOMATION__;
          const children = store.state.intents[0]?.children ?? [];
          if (!automation.view.executing || !children.some((c) => c.status === "filled")) return null;
          const words = (selector) => document.querySelector(selector)?.textContent ?? "";
          return {
            card: document.querySelector(".strategy-card")?.getAttribute("data-status"),
            cardWords: words(".strategy-card .card-status"),
            line: words(".strategy-card .health-line"),
            panel: document.querySelector('[data-part="next-run"]')?.getAttribute("data-next-run"),
            panelWords: words('[data-part="next-run"]'),
            body: document.body.textContent,
          };
        },
        undefined,
        { timeout: 60_000, polling: 50 },
      );
      during = { ...(await handle.jsonValue()), tray: rig.calls.filter((c) => c.name === "update_background_status").map((c) => c.args.status) };
    };
    await runAtBoundary(rig, "ibkr", boundary, whileRunning);
    // The snapshot read after the receipt settles the intent's positions view.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    state = (await pageState(rig.page)).state;
    intent = state.intents[0];
    placed = await rig.gateway.placed();
    positions = await rig.gateway.positions();
    after = await rig.page.evaluate(() => ({
      card: document.querySelector(".strategy-card")?.getAttribute("data-status"),
      line: document.querySelector(".strategy-card .health-line")?.getAttribute("data-next-attempt"),
      panel: document.querySelector('[data-part="next-run"]')?.getAttribute("data-at"),
      decision: document.querySelector(".workflow [data-next-attempt]")?.getAttribute("data-next-attempt"),
    }));
  } finally {
    await rig.page?.screenshot({ path: join(artifacts, "frontend_e2e_automatic_run.png") }).catch(() => {});
    await rig.close();
  }

  check("the intent and its audit snapshot were saved before the plan went to the core", async () => {
    const names = rig.calls.map((c) => c.name);
    const execute = names.indexOf("ibkr_execute_plan");
    assert.ok(execute > 0, names.join(", "));
    assert.equal(names.filter((n) => n === "ibkr_execute_plan").length, 1);
    assert.ok(names.slice(0, execute).includes("write_execution_audit_snapshot"));
    // The page waited for the durable save: the file already counted the pending intent.
    assert.equal(rig.calls[execute].audit?.pendingIntentCount, 1, JSON.stringify(rig.calls[execute].audit));
    const request = rig.calls[execute].args.request;
    assert.equal(request.intentId, intent.id);
    assert.deepEqual(request.executionStrategyIds, ["alpha"]);
    assert.equal(request.signedStrategies.length, 1);
    assert.equal(request.signedAuthorizations.length, 1);
  });

  check("the core traded against the gateway, every sell before the first buy", async () => {
    const sides = placed.map((o) => `${o.action} ${o.symbol}`);
    const firstBuy = sides.indexOf("BUY SPY");
    assert.ok(firstBuy > 0, sides.join(", "));
    assert.ok(sides.slice(0, firstBuy).every((side) => side === "SELL QQQ"), sides.join(", "));
    assert.ok(sides.slice(firstBuy).every((side) => side === "BUY SPY"), sides.join(", "));
    assert.equal(new Set(placed.map((o) => o.orderId)).size, placed.length, "no order id twice");
    // Children of at most the single-order limit (15,000 dollars at about 472 and 401 a share).
    assert.ok(placed.every((o) => o.quantity * (o.symbol === "SPY" ? 472 : 401) <= 15_000), JSON.stringify(placed));
  });

  check("the receipt, the intent and the outcome say filled and submitted", async () => {
    assert.equal(intent.brokerReceipt.status, "filled", JSON.stringify(intent.brokerReceipt));
    assert.equal(intent.status, "filled");
    const receipts = [...intent.brokerReceipt.sellOrders, ...intent.brokerReceipt.buyOrders];
    assert.deepEqual(receipts.map((o) => o.orderId), placed.map((o) => o.orderId));
    for (const child of intent.children) assert.equal(child.status, "filled", JSON.stringify(child));
    const outcome = boundaryOutcome(state, "alpha", boundary);
    assert.equal(outcome?.status, "submitted", JSON.stringify(outcome));
    assert.ok(outcome.message.startsWith(`Submitted for broker execution: IBKR created ${placed.length} order(s); `), outcome.message);
  });

  check("the run log holds the plan, the orders and the completed result", async () => {
    const mine = state.strategyRunLogs.filter((e) => e.strategyId === "alpha");
    const ids = new Set(mine.map((e) => e.id));
    assert.ok(ids.has(`strategy_log_${intent.id}_alpha_plan`));
    assert.ok(ids.has(`strategy_log_${intent.id}_alpha_result_filled`));
    const result = mine.find((e) => e.id === `strategy_log_${intent.id}_alpha_result_filled`);
    assert.equal(result.type, "execution_completed");
    assert.equal(result.level, "success");
    assert.ok(mine.filter((e) => e.type === "order_submitted").length >= 6);
  });

  check("while the run executes, the card, the panel and the tray say it is running with its orders so far", async () => {
    const progress = /\d+ of \d+ orders? sent · [1-9]\d* filled/;
    assert.equal(during.card, "runningNow", JSON.stringify(during));
    assert.match(during.cardWords, progress);
    assert.match(during.line, /is running now: /);
    assert.equal(during.panel, "running");
    assert.match(during.panelWords, progress);
    // The run's own open intent is never an earlier batch left unresolved.
    assert.doesNotMatch(during.body, /unresolved/i);
    assert.ok(during.tray.some((line) => /^Running now · .+ · \d+ of \d+ orders? sent · \d+ filled$/.test(line)), JSON.stringify(during.tray));
  });

  check("once it ran, the line, the panel and the decision box name the next trading day's instant", async () => {
    const next = new Date(newYorkInstant(nextDay, "10:05")).toISOString();
    assert.notEqual(after.card, "runningNow");
    assert.deepEqual([after.line, after.panel, after.decision], [next, next, next], JSON.stringify(after));
  });

  addSettledRunChecks(check, "gateway", { intent, positions, auditFile: join(base, "full", "data", "execution-state-audit.json"), errors });
  await runChecks(checks.splice(0));
}

// The gateway drops the connection after the first child: the batch stays unresolved, blocks the
// next trading day's group and is settled by reconciliation once the broker is back.
async function dropRun({ hostPath, gatewayPath, artifacts, base, day, nextDay, boundary }) {
  const drop = await startRig({
    hostPath,
    gatewayPath,
    root: join(base, "drop"),
    startAt: newYorkInstant(day, "09:58"),
    gatewayArgs: ["--drop-after-first-child"],
  });
  try {
    // Children one second apart, as in the full run: the second goes out a second after the first.
    await drop.page.evaluate(() => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, childOrderIntervalSeconds: 1 } })));
    await runAtBoundary(drop, "ibkr", boundary);
    await waitFor(drop.page, () => !window.__VRL_TEST_AUTOMATION__.automation.view.connected.ibkr);
    const afterRun = (await pageState(drop.page)).state;
    const dropped = afterRun.intents[0];
    const placedAtDrop = await drop.gateway.placed();

    check("after the drop the batch stays unresolved and the account is disconnected", async () => {
      assert.ok(ACTIVE.has(dropped.status), `${dropped.status}: ${dropped.message}`);
      // The second child reached the broker; what became of it was never reported.
      assert.deepEqual(placedAtDrop.map((o) => `${o.action} ${o.symbol}`), ["SELL QQQ", "SELL QQQ"]);
      const [first, second] = dropped.children;
      assert.equal(first.status, "filled");
      assert.ok(!["filled", "cancelled", "failed"].includes(second.status), JSON.stringify(second));
      assert.ok(dropped.children.slice(2).every((c) => c.status === "planned" && !c.brokerOrderId));
      const outcome = boundaryOutcome(afterRun, "alpha", boundary);
      assert.equal(outcome.status, "submitted", JSON.stringify(outcome));
      assert.ok(outcome.message.startsWith("Submitted for broker execution: IBKR created 2 order(s); "), outcome.message);
    });

    // The gateway is back; the user connects again from the broker settings.
    assert.equal(await drop.gateway.command("up"), "ok");
    await drop.page.locator('[data-nav="brokers"]').click();
    await drop.page.locator('[data-name="ibkrConnect"]').click();
    await waitFor(drop.page, () => window.__VRL_TEST_AUTOMATION__.automation.view.connected.ibkr);
    await drop.page.locator('[data-nav="workspace"]').click();
    // The first reconciliation finds the second child still working at the broker.
    await waitFor(drop.page, () => window.__VRL_TEST_AUTOMATION__.store.state.intents[0].children[1].status === "submitted");
    // The next trading day's group of the same account.
    const next = newYorkInstant(nextDay, "10:05");
    await moveClocks(drop, next + 10_000);
    await waitFor(drop.page, (at) => window.__VRL_TEST_AUTOMATION__.store.state.automaticRunOutcomes.some((o) => o.boundaryIds.includes(`alpha@${at}`)), 30_000, new Date(next).toISOString());
    const blocked = (await pageState(drop.page)).state;
    const placedAtBlock = await drop.gateway.placed();

    check("the next due group of the account is refused while the batch is unresolved", async () => {
      const outcome = boundaryOutcome(blocked, "alpha", next);
      assert.equal(outcome.status, "blocked", JSON.stringify(outcome));
      assert.deepEqual(outcome.gateIds, ["execution"]);
      assert.ok(ACTIVE.has(blocked.intents[0].status), blocked.intents[0].status);
      assert.equal(placedAtBlock.length, 2, "nothing more was sent");
    });

    // The working order fills at the broker; the next snapshot's reconciliation finds the fill.
    assert.equal(await drop.gateway.command("fill"), "ok");
    await moveClocks(drop, next + 80_000);
    await waitFor(drop.page, () => window.__VRL_TEST_AUTOMATION__.store.state.intents[0].children[1].status === "filled", 60_000);
    const filled = (await pageState(drop.page)).state.intents[0];
    // The batch was last updated on its run's day (the clocks jump to the next day only once the
    // reconnection's reconciliation has answered), so its fill timeout plus five minutes are long
    // past: the reconciliation that finds the fill settles the children never sent as well.
    // (That they keep a batch open until then is shown minute by minute across a restart.)
    check("the children never sent are settled once the fill timeout plus five minutes after the batch's last update have passed", async () => {
      const lastUpdate = Date.parse(blocked.intents[0].updatedAt);
      assert.ok(lastUpdate + 60_000 + 5 * 60_000 < next, blocked.intents[0].updatedAt);
      assert.equal(filled.status, "reconciled", filled.message);
    });
    await waitFor(drop.page, () => window.__VRL_TEST_AUTOMATION__.store.state.intents[0].status === "reconciled", 60_000);
    const settled = (await pageState(drop.page)).state;
    const held = await drop.gateway.positions();

    check("reconciliation against the gateway settles the batch with what the broker did", async () => {
      const intent = settled.intents[0];
      assert.deepEqual(intent.children.slice(0, 2).map((c) => [c.status, c.filledQuantity]), intent.children.slice(0, 2).map((c) => ["filled", c.requestedQuantity]));
      const entry = settled.strategyRunLogs.find((e) => e.id === `strategy_log_${intent.id}_alpha_reconciled`);
      // Four children were never sent: the batch did not reach its targets.
      assert.equal(entry?.type, "execution_failed", JSON.stringify(entry));
      assert.ok(intent.children.slice(2).every((c) => c.status === "failed" && c.filledQuantity === 0 && !c.brokerOrderId), JSON.stringify(intent.children));
      assert.equal(held.QQQ, 140 - intent.children[0].requestedQuantity - intent.children[1].requestedQuantity);
    });
  } finally {
    await drop.page?.screenshot({ path: join(artifacts, "frontend_e2e_automatic_drop.png") }).catch(() => {});
    await drop.close();
  }
  await runChecks(checks);
}

// --part full or --part drop runs one of the two (ctest runs them side by side); both without it.
async function main() {
  const hostPath = option("--host");
  const gatewayPath = option("--gateway");
  const artifacts = option("--artifacts");
  const part = optionOr("--part", "both");
  if (!["both", "full", "drop"].includes(part)) throw new Error(`unknown --part ${part}`);
  mkdirSync(artifacts, { recursive: true });
  const base = mkdtempSync(join(tmpdir(), "vrl-e2e-auto-"));
  // Two trading days a few days from now: the moved clocks stay ahead of the machine's.
  const [day, nextDay] = tradingDaysAfter(Date.now() + 3 * 86_400_000, 2);
  const boundary = newYorkInstant(day, "10:05");
  const run = { hostPath, gatewayPath, artifacts, base, day, nextDay, boundary };
  try {
    if (part !== "drop") await fullRun(run);
    if (part !== "full") await dropRun(run);
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
}

runMain(main);
