// Browser test of Longbridge automatic runs end to end: the page in chromium signs in at the fake
// strategy service and connects Longbridge from the broker settings (the OAuth approval goes
// through the fake broker's authorization page and the desktop's loopback callback), an
// allocation falls due when the clocks are moved to its boundary, and the real core behind the
// test command host trades against the fake Longbridge program. A second run meets a child the
// broker rejects; a third has the broker go dead right behind the second child's acceptance.
//
// The service origin, the broker's origins and the OAuth callback port are fixed, so this runs in
// a network namespace:
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/longbridge_run.mjs --host PATH --broker PATH --artifacts DIR [--part full|reject|drop]'
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { addSettledRunChecks, moveClocks, newYorkInstant, pageState, runAtBoundary, tradingDaysAfter, waitFor } from "./automatic_rig.mjs";
import { checkList, collectPageErrors, option, optionOr, runChecks, runMain } from "./host.mjs";
import {
  ACTIVE,
  APPROVED,
  CALLBACK,
  CLIENT_ID,
  authorizations,
  boundaryOutcome,
  callbackPage,
  connectLongbridge,
  executedIntents,
  lines,
  startRig,
} from "./longbridge_rig.mjs";

const { checks, check } = checkList();

// One full run: connected through the broker's page, the plan goes to the core once its intent
// is saved, every sell before the first buy, fills that reach the positions two reads late.
async function fullRun({ hostPath, brokerPath, artifacts, base, day, boundary }) {
  const started = Date.now();
  const rig = await startRig({ hostPath, brokerPath, root: join(base, "full"), startAt: newYorkInstant(day, "09:58"), brokerArgs: ["--positions-lag", "2"] });
  const errors = collectPageErrors(rig.page);
  let state;
  let intent;
  let orders;
  let positions;
  let connectState;
  try {
    connectState = (await pageState(rig.page)).state;
    // Children one second apart, the shortest interval the risk settings allow, keep the run short.
    await rig.page.evaluate(() => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, childOrderIntervalSeconds: 1 } })));
    await runAtBoundary(rig, "longbridge", boundary);
    // The snapshot read after the receipt settles the intent's positions view.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    state = (await pageState(rig.page)).state;
    intent = state.intents[0];
    orders = await rig.orders();
    positions = await rig.positions();
  } finally {
    await rig.page?.screenshot({ path: join(artifacts, "frontend_e2e_longbridge_run.png") }).catch(() => {});
    await rig.close();
  }

  check("the connection authorized once through the broker's page and the desktop's callback", async () => {
    const opened = authorizations(rig);
    assert.equal(opened.length, 1, lines(rig.opened).join("\n"));
    const url = new URL(opened[0]);
    assert.equal(url.origin + url.pathname, "http://127.0.0.1:18795/oauth2/authorize");
    assert.equal(url.searchParams.get("client_id"), CLIENT_ID);
    assert.equal(url.searchParams.get("redirect_uri"), CALLBACK);
    assert.equal(url.searchParams.get("code_challenge_method"), "S256");
    assert.deepEqual(lines(rig.callbacks), [`200 ${callbackPage(APPROVED)}`]);
    assert.equal(connectState.brokerType, "longbridge");
    assert.match(connectState.accountHashByBroker.longbridge, /^longbridge_[0-9a-f]{64}$/);
  });

  check("the intent and its audit snapshot were saved before the plan went to the core", async () => {
    const names = rig.calls.map((c) => c.name);
    const execute = names.indexOf("longbridge_execute_plan");
    assert.ok(execute > 0, names.join(", "));
    assert.equal(names.filter((n) => n === "longbridge_execute_plan").length, 1);
    assert.ok(!names.includes("ibkr_execute_plan"));
    assert.ok(names.slice(0, execute).includes("write_execution_audit_snapshot"));
    // The page waited for the durable save: the file already counted the pending intent.
    assert.equal(rig.calls[execute].audit?.pendingIntentCount, 1, JSON.stringify(rig.calls[execute].audit));
    const request = rig.calls[execute].args.request;
    assert.equal(request.intentId, intent.id);
    assert.equal(request.localAccountHash, connectState.accountHashByBroker.longbridge);
    assert.deepEqual(request.executionStrategyIds, ["alpha"]);
    assert.equal(request.signedStrategies.length, 1);
    assert.equal(request.signedAuthorizations.length, 1);
    // The service authorized this Longbridge account, by the hash of its snapshot.
    assert.equal(JSON.parse(request.signedAuthorizations[0].payload).account_hash, request.localAccountHash);
  });

  check("the core traded against the broker, every sell before the first buy", async () => {
    const sides = orders.map((o) => `${o.side} ${o.symbol}`);
    const firstBuy = sides.indexOf("Buy SPY");
    assert.ok(firstBuy > 0, sides.join(", "));
    assert.ok(sides.slice(0, firstBuy).every((side) => side === "Sell QQQ"), sides.join(", "));
    assert.ok(sides.slice(firstBuy).every((side) => side === "Buy SPY"), sides.join(", "));
    assert.equal(new Set(orders.map((o) => o.clientRequestId)).size, orders.length, "no client request id twice");
    // Each order carries its child, and none is over the single-order limit.
    assert.deepEqual(orders.map((o) => o.remark), intent.children.map((c) => `Ventorel ${c.id}`));
    assert.ok(orders.every((o) => o.quantity * Number(o.price) <= 15_000), JSON.stringify(orders));
    assert.ok(orders.every((o) => o.status === "FilledStatus"), JSON.stringify(orders));
  });

  check("the receipt, the intent and the outcome say filled and submitted", async () => {
    const receipt = intent.brokerReceipt;
    assert.equal(receipt.status, "filled", JSON.stringify(receipt));
    assert.equal(receipt.message, "Live Longbridge rebalance completed");
    assert.equal(receipt.accountEnvironment, "live");
    assert.equal(intent.status, "filled");
    assert.equal(intent.brokerType, "longbridge");
    const receipts = [...receipt.sellOrders, ...receipt.buyOrders];
    assert.deepEqual(receipts.map((o) => o.orderId), orders.map((o) => o.orderId));
    assert.deepEqual(receipts.map((o) => o.sequence), orders.map((_, i) => i + 1));
    for (const child of intent.children) assert.equal(child.status, "filled", JSON.stringify(child));
    const outcome = boundaryOutcome(state, "alpha", boundary);
    assert.equal(outcome?.status, "submitted", JSON.stringify(outcome));
    assert.equal(outcome.message, `Submitted for broker execution: Longbridge created ${orders.length} order(s); Live Longbridge rebalance completed`);
  });

  check("the run log holds the plan, the orders and the completed result", async () => {
    const mine = state.strategyRunLogs.filter((e) => e.strategyId === "alpha");
    const ids = new Set(mine.map((e) => e.id));
    assert.ok(ids.has(`strategy_log_${intent.id}_alpha_plan`));
    const result = mine.find((e) => e.id === `strategy_log_${intent.id}_alpha_result_filled`);
    assert.equal(result?.type, "execution_completed", JSON.stringify(result));
    assert.equal(result.level, "success");
    assert.equal(result.details?.accountEnvironment, "live", JSON.stringify(result));
    assert.equal(mine.filter((e) => e.type === "order_submitted").length, orders.length);
  });

  addSettledRunChecks(check, "broker", { intent, positions, auditFile: join(base, "full", "data", "execution-state-audit.json"), errors });
  await runChecks(checks.splice(0));
  console.log(`full run: ${((Date.now() - started) / 1000).toFixed(1)} s`);
}

// A denial at the broker's page first, then a child the broker rejects.
async function rejectRun({ hostPath, brokerPath, base, day, boundary }) {
  const rejectStarted = Date.now();
  const reject = await startRig({ hostPath, brokerPath, root: join(base, "reject"), startAt: newYorkInstant(day, "09:58"), denyFirst: true });
  try {
    check("a denial at the broker's page leaves Longbridge disconnected; the next connection asks anew", async () => {
      const { state, view } = reject.denied;
      const denial = state.auditEvents.find((e) => e.message.startsWith("Longbridge OAuth failed"));
      assert.deepEqual([denial.message, denial.level], ["Longbridge OAuth failed: Longbridge OAuth authorization was not approved", "warn"]);
      assert.equal(view.connected.longbridge, false);
      assert.equal(state.accountHashByBroker.longbridge, undefined);
      assert.equal(authorizations(reject).length, 2);
      const [denied, approved] = authorizations(reject).map((link) => new URL(link).searchParams.get("state"));
      assert.notEqual(denied, approved);
      assert.deepEqual(lines(reject.callbacks), [
        `400 ${callbackPage("Longbridge authorization was not completed. Return to Ventorel Desktop and try again.")}`,
        `200 ${callbackPage(APPROVED)}`,
      ]);
    });

    assert.equal(await reject.broker.command("reject-at-broker QQQ"), "ok");
    await runAtBoundary(reject, "longbridge", boundary);
    const rejected = (await pageState(reject.page)).state;
    const intent = rejected.intents[0];
    const sent = await reject.orders();
    const held = await reject.positions();

    check("a child the broker rejects stops the run before any buy and ends the batch failed", async () => {
      assert.deepEqual(sent.map((o) => [o.side, o.symbol, o.status]), [["Sell", "QQQ", "RejectedStatus"]]);
      const receipt = intent.brokerReceipt;
      assert.equal(receipt.status, "failed");
      assert.equal(receipt.message, "A Longbridge sell child did not fill completely; no buy orders were submitted");
      assert.deepEqual([receipt.sellOrders.map((o) => [o.orderId, o.status, o.filledQuantity]), receipt.buyOrders], [[[sent[0].orderId, "Inactive", 0]], []]);
      assert.equal(intent.status, "failed", intent.message);
      assert.equal(intent.children[0].status, "rejected");
      assert.ok(intent.children.slice(1).every((c) => c.status === "planned" && !c.brokerOrderId));
      const outcome = boundaryOutcome(rejected, "alpha", boundary);
      // An order went to the broker and the run ended short of its targets: stopped part-way.
      assert.equal(outcome.status, "stopped", JSON.stringify(outcome));
      assert.equal(outcome.message, `Stopped part-way: Longbridge filled 0 of ${intent.children.length} order(s); ${receipt.message}`);
      const result = rejected.strategyRunLogs.find((e) => e.id === `strategy_log_${intent.id}_alpha_result_failed`);
      assert.deepEqual([result?.type, result?.level], ["execution_failed", "error"]);
      assert.deepEqual(held, { QQQ: 140 });
    });
  } finally {
    await reject.close();
  }
  await runChecks(checks.splice(0));
  console.log(`rejected run: ${((Date.now() - rejectStarted) / 1000).toFixed(1)} s`);
}

// The broker goes dead right behind the second child's acceptance: the batch stays unresolved,
// blocks the next trading day's group and is settled by reconciliation (the second child, a day
// order, expired at the close); the freed account then runs the group within its grace.
async function dropRun({ hostPath, brokerPath, artifacts, base, day, nextDay, boundary }) {
  const dropStarted = Date.now();
  const drop = await startRig({
    hostPath,
    brokerPath,
    root: join(base, "drop"),
    startAt: newYorkInstant(day, "09:58"),
    brokerArgs: ["--drop-after-first-child"],
  });
  try {
    // Children one second apart, as in the full run: the second goes out a second after the
    // first, and the freed group's run at the end takes seconds instead of half a minute.
    await drop.page.evaluate(() => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, childOrderIntervalSeconds: 1 } })));
    await runAtBoundary(drop, "longbridge", boundary);
    // The read after the receipt finds the broker dead; the next poll marks it disconnected.
    await moveClocks(drop, drop.clock.now() + 61_000);
    await waitFor(drop.page, () => !window.__VRL_TEST_AUTOMATION__.automation.view.connected.longbridge);
    const afterRun = (await pageState(drop.page)).state;
    const dropped = afterRun.intents[0];
    const atDrop = await drop.orders();

    check("after the drop the batch stays unresolved and Longbridge is disconnected", async () => {
      assert.ok(ACTIVE.has(dropped.status), `${dropped.status}: ${dropped.message}`);
      // The second child reached the broker and works there; what became of it was never read.
      assert.deepEqual(atDrop.map((o) => [o.side, o.symbol, o.status]), [["Sell", "QQQ", "FilledStatus"], ["Sell", "QQQ", "NewStatus"]]);
      const [first, second] = dropped.children;
      assert.equal(first.status, "filled");
      assert.equal(second.status, "submitted", JSON.stringify(second));
      assert.equal(second.brokerOrderId, atDrop[1].orderId);
      assert.ok(dropped.children.slice(2).every((c) => c.status === "planned" && !c.brokerOrderId));
      assert.equal(dropped.brokerReceipt.status, "failed");
      const outcome = boundaryOutcome(afterRun, "alpha", boundary);
      assert.equal(outcome.status, "submitted", JSON.stringify(outcome));
      assert.ok(outcome.message.startsWith("Submitted for broker execution: Longbridge created 1 order(s); "), outcome.message);
      const result = afterRun.strategyRunLogs.find((e) => e.id === `strategy_log_${dropped.id}_alpha_result_failed`);
      assert.equal(result?.type, "execution_failed", JSON.stringify(result));
    });

    // The broker is back; the user connects again from the broker settings. The session is
    // still held in memory: no browser this time.
    assert.equal(await drop.broker.command("up"), "ok");
    const detailReads = Number(await drop.broker.command("count GET /v1/trade/order"));
    const callsBefore = drop.calls.length;
    await connectLongbridge(drop);
    // The new snapshot makes the page reconcile; the broker's order detail shows the child working.
    const deadline = Date.now() + 30_000;
    while (Number(await drop.broker.command("count GET /v1/trade/order")) === detailReads) {
      assert.ok(Date.now() < deadline, "no reconciliation read the broker's order");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const reconcile = drop.calls.slice(callsBefore).find((c) => c.name === "longbridge_reconcile_orders");

    check("the reconnection reuses the session and reconciles the open children", async () => {
      assert.equal(authorizations(drop).length, 1, "the browser opened again");
      assert.ok(reconcile, drop.calls.slice(callsBefore).map((c) => c.name).join(", "));
      const { request } = reconcile.args;
      assert.equal(request.localAccountHash, dropped.localAccountHash);
      assert.deepEqual(
        request.orders.map((o) => [o.childId, o.orderId ?? null]),
        dropped.children.slice(1).map((c, i) => [c.id, i === 0 ? atDrop[1].orderId : null]),
      );
    });

    // The next trading day's group of the same account comes due while the batch is unresolved.
    // The second child, a day order, expired at the broker at the close.
    const next = newYorkInstant(nextDay, "10:05");
    const nextKey = `alpha@${new Date(next).toISOString()}`;
    const held = await drop.positions();
    await moveClocks(drop, next + 10_000);
    await waitFor(
      drop.page,
      (at) => window.__VRL_TEST_AUTOMATION__.store.state.strategyRunLogs.some((e) => e.strategyId === "alpha" && e.type === "execution_blocked" && e.at >= at),
      30_000,
      new Date(next).toISOString(),
    );
    const blocked = (await pageState(drop.page)).state;
    const executedAtBlock = executedIntents(drop);
    // The day's snapshot makes the page reconcile the batch with what the broker did.
    await waitFor(drop.page, (id) => window.__VRL_TEST_AUTOMATION__.store.state.intents.find((i) => i.id === id)?.status === "reconciled", 60_000, dropped.id);
    const settled = (await pageState(drop.page)).state;
    const atSettle = await drop.orders();

    check("the next due group of the account is refused while the batch is unresolved", async () => {
      const entries = blocked.strategyRunLogs.filter((e) => e.strategyId === "alpha" && e.type === "execution_blocked" && e.at >= new Date(next).toISOString());
      assert.deepEqual(entries.map((e) => e.details.message), ["Not executed: a previous broker execution still requires reconciliation"]);
      assert.deepEqual(executedAtBlock, [dropped.id]);
    });

    check("reconciliation against the broker settles the batch with what the broker did", async () => {
      const intent = settled.intents.find((i) => i.id === dropped.id);
      const [first, second] = intent.children;
      assert.deepEqual([first.status, first.filledQuantity], ["filled", first.requestedQuantity]);
      // The second child was a day order that worked at the broker until the close.
      assert.equal(atSettle[1].status, "ExpiredStatus", JSON.stringify(atSettle));
      assert.deepEqual([second.status, second.filledQuantity, second.brokerOrderId], ["cancelled", 0, atDrop[1].orderId]);
      // The four children never sent were settled as never having reached the broker.
      assert.ok(intent.children.slice(2).every((c) => c.status === "failed" && !c.brokerOrderId && c.filledQuantity === 0), JSON.stringify(intent.children));
      const entry = settled.strategyRunLogs.find((e) => e.id === `strategy_log_${intent.id}_alpha_reconciled`);
      // Five children did not fill: the batch did not reach its targets.
      assert.equal(entry?.type, "execution_failed", JSON.stringify(entry));
      assert.deepEqual(held, { QQQ: 140 - first.requestedQuantity });
    });

    // Freed, the account runs the refused group within its grace.
    await waitFor(
      drop.page,
      (key) => window.__VRL_TEST_AUTOMATION__.store.state.intents.some((i) => i.scheduledAt.split("|").includes(key) && i.status === "filled") && !window.__VRL_TEST_AUTOMATION__.automation.view.executing,
      120_000,
      nextKey,
    );
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const ran = (await pageState(drop.page)).state;
    const heldAtEnd = await drop.positions();
    const executedAtEnd = executedIntents(drop);

    check("the refused group runs once reconciliation has freed the account", async () => {
      const intent = ran.intents.find((i) => i.scheduledAt.split("|").includes(nextKey));
      assert.deepEqual(executedAtEnd, [dropped.id, intent.id]);
      assert.equal(boundaryOutcome(ran, "alpha", next)?.status, "submitted");
      assert.deepEqual(heldAtEnd, Object.fromEntries(intent.targetRows.map((row) => [row.symbol, row.targetQuantity])));
    });
  } finally {
    await drop.page?.screenshot({ path: join(artifacts, "frontend_e2e_longbridge_drop.png") }).catch(() => {});
    await drop.close();
  }
  await runChecks(checks);
  console.log(`drop run: ${((Date.now() - dropStarted) / 1000).toFixed(1)} s`);
}

// --part full, reject or drop runs one of the three (ctest runs them side by side); all without it.
async function main() {
  const hostPath = option("--host");
  const brokerPath = option("--broker");
  const artifacts = option("--artifacts");
  const part = optionOr("--part", "all");
  const parts = { full: fullRun, reject: rejectRun, drop: dropRun };
  if (part !== "all" && !(part in parts)) throw new Error(`unknown --part ${part}`);
  mkdirSync(artifacts, { recursive: true });
  const base = mkdtempSync(join(tmpdir(), "vrl-e2e-longbridge-"));
  // Two trading days a few days from now: the moved clocks stay ahead of the machine's.
  const [day, nextDay] = tradingDaysAfter(Date.now() + 3 * 86_400_000, 2);
  const boundary = newYorkInstant(day, "10:05");
  const run = { hostPath, brokerPath, artifacts, base, day, nextDay, boundary };
  try {
    for (const [name, body] of Object.entries(parts)) if (part === "all" || part === name) await body(run);
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
}

runMain(main);
