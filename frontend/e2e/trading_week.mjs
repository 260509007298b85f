// Browser test of one trading week of automatic runs through the real core, against the fake
// strategy service and the fake IB Gateway program, on the moved clock: the page in chromium, the
// core behind the test command host. Rules that span days are followed across them:
//   Friday     Alpha and Beta are deployed at different times, Delta (pre-close) with them.
//   Monday     Alpha runs while Beta has no target yet (Beta's share is cash); Beta runs after it.
//   Tuesday    Alpha drops QQQ from its signed allowlist: QQQ is sold to zero.
//   Wednesday  the core refuses Alpha's run (its authorization names another account): nothing
//              was sent, so the account is not blocked; Beta's run, which the gateway cuts off
//              behind its second child, goes to the broker.
//   Thursday   an early close (13:00): the broker's lists hold only the new day; reconnecting
//              settles Beta's batch from the positions without calling its filled order "not
//              submitted"; Delta's pre-close signal is fetched in the 12:40 refresh window and
//              Delta runs at its signal's time.
//
// The application is quit on Tuesday evening and started again on Wednesday morning on what it
// left: the core's files, the page's storage and the port it had, the service's sessions and
// signals and the broker's account. The two halves run as separate programs, the second from the
// state the first stored under --state, never from a fresh fixture:
//   --part start   Friday to Tuesday
//   --part end     Wednesday and the early close
// Without --part both run, one after the other.
//
// The service origin and the gateway's port are fixed, so this runs in a network namespace:
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/trading_week.mjs --host PATH --gateway PATH --artifacts DIR [--state DIR --part start|end]'
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { DEFAULT_STRATEGIES, defaultSignalFields } from "../../tests/fake_strategy_service/service.mjs";
import { ACCOUNT_ARGS, deploy, groupSettled, moveClocks, pageState, startRig, waitFor } from "./automatic_rig.mjs";
import { checkList, collectPageErrors, option, optionOr, runChecks, runMain } from "./host.mjs";

const CALENDAR = fileURLToPath(new URL("../../tests/fixtures/market_calendar.json", import.meta.url));
const ACTIVE = new Set(["planned", "risk_checked", "submitted", "cancel_requested", "partially_filled"]);
const STRATEGIES = [...DEFAULT_STRATEGIES, { id: "delta", name: "Delta Close", market: "US_ETF", accessSource: "platform_membership", executionAvailable: true }];
const { checks, check } = checkList();

// The first week from `fromMs` on whose early close (13:00) follows a Friday and three trading
// days: Friday, Monday, Tuesday, Wednesday and the early close, with how far New York is behind UTC.
function weekWithEarlyClose(fromMs) {
  const { rows } = JSON.parse(readFileSync(CALENDAR, "utf8"));
  const from = new Date(fromMs).toISOString().slice(0, 10);
  const days = rows
    .filter(([date, trading, , closeAt]) => trading && closeAt && date > from)
    .map(([date, , closeHour, closeAt]) => ({ date, closeHour, hoursBehindUtc: Number(closeAt.slice(11, 13)) - closeHour }));
  for (let i = 4; i < days.length; i++) {
    const week = days.slice(i - 4, i + 1);
    const friday = new Date(`${week[0].date}T12:00:00Z`);
    const monday = new Date(friday.getTime() + 3 * 86_400_000).toISOString().slice(0, 10);
    if (week[4].closeHour === 13 && week.slice(0, 4).every((d) => d.closeHour === 16) && friday.getUTCDay() === 5 && week[1].date === monday) return week;
  }
  throw new Error("no week with an early close in the calendar");
}

const at = (day, time) => {
  const [h, m, s = 0] = time.split(":").map(Number);
  return Date.parse(`${day.date}T00:00:00Z`) + ((h + day.hoursBehindUtc) * 3600 + m * 60 + s) * 1000;
};
const iso = (ms) => new Date(ms).toISOString();

// The errors of a page that the week allows: the gateway that cut Beta's batch off stays down
// until Thursday, so the read after that run fails.
const ALLOWED_ERRORS = /Failed to load resource|Unable to reconcile|Unable to refresh the IBKR account after execution/;

// The gateway's account as the first half left it (its `account` answer), in the options that
// start a gateway on it again.
function carriedAccountArgs(account) {
  const kept = [];
  for (let i = 0; i < ACCOUNT_ARGS.length; i += 2) if (!["--cash", "--position", "--next-order-id"].includes(ACCOUNT_ARGS[i])) kept.push(ACCOUNT_ARGS[i], ACCOUNT_ARGS[i + 1]);
  return [
    ...kept,
    "--cash", String(account.cash),
    "--stock-value", String(account.stockValue),
    "--net-liquidation", String(account.netLiquidation),
    "--next-order-id", String(account.nextOrderId),
    ...account.positions.flatMap((position) => ["--position", position]),
  ];
}

// What the days' scenarios share: the page's state, the groups' records, the waits and the
// service's signals.
function weekTools(rig) {
  const { page, fake } = rig;
  const state = async () => (await pageState(page)).state;
  const outcome = (s, strategyId, instant) => s.automaticRunOutcomes.find((o) => o.boundaryIds.includes(`${strategyId}@${iso(instant)}`));
  const intentOf = (s, strategyId, instant) => s.intents.find((i) => i.scheduledAt.split("|").includes(`${strategyId}@${iso(instant)}`));
  // Waits for the group of a strategy's instant to reach one of the statuses, with no execution running.
  const settled = (strategyId, instant, statuses, timeout = 90_000) => groupSettled(page, `${strategyId}@${iso(instant)}`, statuses, timeout);
  // A scenario whose waits time out is a failed check; the week goes on.
  const scenario = async (name, body) => {
    try {
      await body();
    } catch (error) {
      // What the page had done by then, to tell why.
      const s = await state().catch(() => null);
      const seen = s && {
        outcomes: s.automaticRunOutcomes.slice(0, 4).map((o) => [o.id, o.status, o.message]),
        intents: s.intents.slice(0, 3).map((i) => [i.scheduledAt, i.status, i.message]),
        audit: s.auditEvents.slice(0, 6).map((e) => e.message),
      };
      check(name, () => {
        throw new Error(`${error?.message ?? error}\n${JSON.stringify(seen, null, 1)}`);
      });
    }
  };
  // Signals as the service publishes them at the moment, valid for the hour.
  const publish = (strategyId, day, fields) => fake.setSignal(strategyId, { ...defaultSignalFields(strategyId, rig.clock.now()), signal_id: `sig-${strategyId}-${day.date}`, ...fields });
  const publishAll = (day, alpha = {}) => {
    publish("alpha", day, alpha);
    publish("beta", day, { target_positions: [{ symbol: "SPY", weight: 0.9 }], cash_weight: 0.1, allowed_instruments: ["SPY"] });
    publish("delta", day, { target_positions: [{ symbol: "SPY", weight: 0.5 }], cash_weight: 0.5, allowed_instruments: ["SPY"] });
  };
  const executions = () => rig.calls.filter((c) => c.name === "ibkr_execute_plan").map((c) => c.args.request);
  return { state, outcome, intentOf, settled, scenario, publish, publishAll, executions };
}

async function main() {
  const hostPath = option("--host");
  const gatewayPath = option("--gateway");
  const artifacts = option("--artifacts");
  const part = optionOr("--part", "all");
  if (!["all", "start", "end"].includes(part)) throw new Error("--part is start or end");
  const stateDir = optionOr("--state", null) ?? mkdtempSync(join(tmpdir(), "vrl-e2e-week-"));
  mkdirSync(artifacts, { recursive: true });
  if (part !== "end") {
    rmSync(stateDir, { recursive: true, force: true });
    mkdirSync(stateDir, { recursive: true });
    await firstDays({ hostPath, gatewayPath, artifacts, stateDir });
  }
  if (part !== "start") {
    try {
      await lastDays({ hostPath, gatewayPath, artifacts, stateDir });
    } finally {
      rmSync(stateDir, { recursive: true, force: true });
    }
  }
  await runChecks(checks);
}

// Friday to Tuesday; the application is quit at the end, and what the second half starts from is
// written to week.json under the state directory.
async function firstDays({ hostPath, gatewayPath, artifacts, stateDir }) {
  const [friday, monday, tuesday, wednesday, earlyClose] = weekWithEarlyClose(Date.now() + 2 * 86_400_000);
  const rig = await startRig({ hostPath, gatewayPath, root: join(stateDir, "week"), startAt: at(friday, "10:30"), strategies: STRATEGIES });
  const { page, gateway } = rig;
  const errors = collectPageErrors(page);
  const { state, outcome, intentOf, settled, scenario, publishAll, executions } = weekTools(rig);

  try {
    // ---- Friday: deployed at different times ------------------------------------------
    // Children one second apart keep the week short.
    await page.evaluate(() => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, childOrderIntervalSeconds: 1 } })));
    publishAll(friday);
    await deploy(page, { strategyId: "alpha", allocationPercent: 50, scheduledTime: "10:05" });
    await waitFor(page, () => !!window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker.ibkr?.alpha);
    await moveClocks(rig, at(friday, "15:00"));
    publishAll(friday);
    await deploy(page, { strategyId: "beta", allocationPercent: 30, scheduledTime: "10:08" });
    await deploy(page, { strategyId: "delta", allocationPercent: 20, preClose: true });
    await waitFor(page, () => {
      const b = window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker.ibkr ?? {};
      return !!b.beta && !!b.delta;
    });

    // ---- Monday: both run -------------------------------------------------------------
    const alphaMonday = at(monday, "10:05");
    const betaMonday = at(monday, "10:08");
    await scenario("Monday: Alpha's group runs while Beta, deployed later, has no target yet", async () => {
      await moveClocks(rig, alphaMonday - 60_000);
      publishAll(monday);
      await moveClocks(rig, alphaMonday + 10_000);
      await settled("alpha", alphaMonday, ["submitted", "blocked", "skipped", "no_trade"]);
    });
    await scenario("Monday: Beta runs at its own time", async () => {
      await moveClocks(rig, betaMonday + 10_000);
      await settled("beta", betaMonday, ["submitted", "blocked", "skipped", "no_trade"]);
    });
    const afterMonday = await state();
    const mondayRequests = executions();
    check("Monday: Alpha ran with Beta and Delta holding cash for their shares", async () => {
      const o = outcome(afterMonday, "alpha", alphaMonday);
      assert.equal(o?.status, "submitted", JSON.stringify(o));
      assert.equal(intentOf(afterMonday, "alpha", alphaMonday)?.status, "filled");
      const request = mondayRequests.find((r) => r.executionStrategyIds.join() === "alpha");
      assert.ok(request, "Alpha's plan went to the core");
      // The core was given Alpha's signal alone: the others had no target to give.
      assert.equal(request.signedStrategies.length, 1);
    });
    check("Monday: Beta ran after Alpha, with Alpha's adopted signal verified again", async () => {
      const o = outcome(afterMonday, "beta", betaMonday);
      assert.equal(o?.status, "submitted", JSON.stringify(o));
      assert.equal(intentOf(afterMonday, "beta", betaMonday)?.status, "filled");
      const request = mondayRequests.find((r) => r.executionStrategyIds.join() === "beta");
      assert.equal(request?.signedStrategies.length, 2);
      assert.equal(request.signedAuthorizations.length, 2);
    });

    // ---- Tuesday: Alpha leaves QQQ --------------------------------------------------------
    const alphaTuesday = at(tuesday, "10:05");
    await scenario("Tuesday: Alpha's run after dropping QQQ from its allowlist settles", async () => {
      await moveClocks(rig, alphaTuesday - 60_000);
      publishAll(tuesday, { target_positions: [{ symbol: "SPY", weight: 0.9 }], cash_weight: 0.1, allowed_instruments: ["SPY"] });
      await moveClocks(rig, alphaTuesday + 10_000);
      await settled("alpha", alphaTuesday, ["submitted", "skipped", "no_trade"], 60_000);
    });
    const afterTuesday = await state();
    const heldTuesday = await gateway.positions();
    check("Tuesday: the sale of QQQ, which Alpha owns, down to zero passes the gates and the core", async () => {
      const o = outcome(afterTuesday, "alpha", alphaTuesday);
      assert.equal(o?.status, "submitted", JSON.stringify(o));
      assert.equal(intentOf(afterTuesday, "alpha", alphaTuesday)?.status, "filled");
      assert.equal(heldTuesday.QQQ ?? 0, 0, JSON.stringify(heldTuesday));
      // The core was shown Alpha's Monday signal, the last that named QQQ, as its proof.
      const request = executions().find((r) => r.intentId === intentOf(afterTuesday, "alpha", alphaTuesday)?.id);
      assert.deepEqual(request?.exitSignals.map((e) => JSON.parse(e.payload).signal_id), [`sig-alpha-${monday.date}`]);
    });

    check("the page ran Friday to Tuesday without uncaught errors", async () => {
      assert.deepEqual(errors.filter((e) => !ALLOWED_ERRORS.test(e)), []);
    });
    const carried = {
      week: [friday, monday, tuesday, wednesday, earlyClose],
      now: rig.clock.now(),
      port: rig.port,
      tokens: [...rig.fake.state.tokens],
      signals: [...rig.fake.state.signals],
      account: JSON.parse(await gateway.command("account")),
    };
    writeFileSync(join(stateDir, "week.json"), JSON.stringify(carried));
  } finally {
    await page.screenshot({ path: join(artifacts, "frontend_e2e_trading_week_start.png") }).catch(() => {});
    await rig.close();
  }
}

// Wednesday and the early close, on what the first half left: the application started again on
// its data and port, the service with its sessions and signals, the broker's account as it was.
async function lastDays({ hostPath, gatewayPath, artifacts, stateDir }) {
  const carried = JSON.parse(readFileSync(join(stateDir, "week.json"), "utf8"));
  const [, , tuesday, wednesday, earlyClose] = carried.week;
  const rig = await startRig({
    hostPath,
    gatewayPath,
    root: join(stateDir, "week"),
    startAt: carried.now,
    strategies: STRATEGIES,
    accountArgs: carriedAccountArgs(carried.account),
    service: (fake) => {
      for (const [token, record] of carried.tokens) fake.state.tokens.set(token, record);
      for (const [strategyId, signal] of carried.signals) fake.state.signals.set(strategyId, signal);
    },
    resumeOn: carried.port,
  });
  const { page, fake, gateway } = rig;
  const errors = collectPageErrors(page);
  const { state, outcome, intentOf, settled, scenario, publish, publishAll, executions } = weekTools(rig);

  try {
    const resumed = await state();
    const alphaTuesday = at(tuesday, "10:05");
    check("Wednesday: the application started again on what Tuesday left", async () => {
      assert.deepEqual(resumed.allocations.map((a) => a.strategyId).sort(), ["alpha", "beta", "delta"]);
      assert.equal(intentOf(resumed, "alpha", alphaTuesday)?.status, "filled");
      assert.equal(resumed.riskLimits.childOrderIntervalSeconds, 1);
    });

    // ---- Wednesday: a refusal by the core, and a batch cut off ----------------------------
    const alphaWednesday = at(wednesday, "10:05");
    const betaWednesday = at(wednesday, "10:08");
    let refused = null;
    await scenario("Wednesday: the core refuses Alpha's run before any order", async () => {
      await moveClocks(rig, alphaWednesday - 60_000);
      publishAll(wednesday, { target_positions: [{ symbol: "SPY", weight: 0.8 }], cash_weight: 0.2, allowed_instruments: ["SPY"] });
      // Beta keeps Tuesday's signal until its own instant comes nearer.
      publish("beta", tuesday, { target_positions: [{ symbol: "SPY", weight: 0.9 }], cash_weight: 0.1, allowed_instruments: ["SPY"] });
      // Alpha's preflight authorization names another account.
      fake.misdirectAuthorizations(1);
      const before = executions().length;
      await moveClocks(rig, alphaWednesday + 10_000);
      await waitFor(page, (key) => window.__VRL_TEST_AUTOMATION__.store.state.intents.some((i) => i.scheduledAt.split("|").includes(key) && i.message), 60_000, `alpha@${iso(alphaWednesday)}`);
      await waitFor(page, () => !window.__VRL_TEST_AUTOMATION__.automation.view.executing);
      refused = { state: await state(), sent: executions().length - before };
    });
    await scenario("Wednesday: Alpha's refused group is prepared again and runs", async () => {
      await moveClocks(rig, alphaWednesday + 45_000);
      await waitFor(page, (key) => window.__VRL_TEST_AUTOMATION__.store.state.intents.some((i) => i.scheduledAt.split("|").includes(key) && i.status === "filled"), 45_000, `alpha@${iso(alphaWednesday)}`);
      await waitFor(page, () => !window.__VRL_TEST_AUTOMATION__.automation.view.executing);
    });
    check("Wednesday: the core's refusal is recorded as nothing sent and blocks nothing", async () => {
      assert.ok(refused, "Alpha's run reached the core");
      assert.equal(refused.sent, 1, "one execution call");
      const intent = refused.state.intents.find((i) => i.scheduledAt.split("|").includes(`alpha@${iso(alphaWednesday)}`));
      assert.match(intent.message, /Execution authorization belongs to another broker account/);
      assert.equal(intent.status, "failed", intent.message);
      assert.ok(intent.children.every((c) => !c.brokerOrderId && c.filledQuantity === 0), "no child was sent");
      assert.ok(!refused.state.intents.some((i) => ACTIVE.has(i.status)), "no batch of the account is unresolved");
    });

    const retried = await state();
    check("Wednesday: Alpha's refused group, prepared again within its grace, ran", async () => {
      const intent = intentOf(retried, "alpha", alphaWednesday);
      assert.equal(intent?.status, "filled", intent?.message);
      assert.equal(outcome(retried, "alpha", alphaWednesday)?.status, "submitted");
    });

    // Beta's run: Beta now goes to cash; the gateway takes its second child and then the
    // connection goes.
    let cutOff = null;
    await scenario("Wednesday: Beta's run goes to the broker and is cut off behind its second child", async () => {
      publish("beta", wednesday, { target_mode: "cash", target_positions: [], cash_weight: 1, allowed_instruments: ["SPY"] });
      assert.equal(await gateway.command("drop-at 2"), "ok");
      const placedBefore = (await gateway.placed()).length;
      await moveClocks(rig, betaWednesday + 10_000);
      await settled("beta", betaWednesday, ["submitted", "skipped", "no_trade"], 60_000).catch(async (error) => {
        // Held back by Alpha's batch: the six-minute rule frees the account, within Beta's grace.
        await moveClocks(rig, alphaWednesday + 6.5 * 60_000);
        await settled("beta", betaWednesday, ["submitted", "skipped", "no_trade"], 120_000);
        cutOff = { heldBack: String(error) };
      });
      await waitFor(page, () => !window.__VRL_TEST_AUTOMATION__.automation.view.connected.ibkr, 30_000);
      cutOff = { ...cutOff, state: await state(), placed: (await gateway.placed()).slice(placedBefore) };
    });
    check("Wednesday: Beta's group was never held back by Alpha's refused run", async () => {
      assert.ok(cutOff, "Beta ran");
      assert.equal(cutOff.heldBack, undefined, "Beta's group waited for the six-minute rule");
      const blocked = cutOff.state.strategyRunLogs.filter((e) => e.strategyId === "beta" && e.type === "execution_blocked" && e.at >= iso(betaWednesday));
      assert.deepEqual(blocked.map((e) => e.details.message), []);
    });
    check("Wednesday: the account ran the next day after Alpha's exit: Beta's batch reached the broker", async () => {
      const o = outcome(cutOff.state, "beta", betaWednesday);
      assert.equal(o?.status, "submitted", JSON.stringify(o));
      assert.ok(o.message.startsWith("Submitted for broker execution: IBKR created 2 order(s); "), o.message);
      assert.deepEqual(cutOff.placed.map((p) => `${p.action} ${p.symbol}`), ["SELL SPY", "SELL SPY"]);
      const intent = intentOf(cutOff.state, "beta", betaWednesday);
      assert.ok(ACTIVE.has(intent.status), intent.status);
      const [first, second] = intent.children;
      assert.equal(intent.children.length, 2);
      assert.equal(first.status, "filled");
      assert.ok(second.brokerOrderId, "the second child had its order id");
      assert.ok(!["filled", "failed", "cancelled"].includes(second.status), JSON.stringify(second));
    });
    // The second order fills at the broker that afternoon; nobody is told.
    assert.equal(await gateway.command("fill"), "ok");
    const heldWednesday = await gateway.positions();

    // ---- Thursday: the early close ---------------------------------------------------------
    assert.equal(await gateway.command("new-day"), "ok");
    assert.equal(await gateway.command("up"), "ok");
    let reconciled = null;
    await scenario("Thursday: reconnected, the cut-off batch is settled", async () => {
      await moveClocks(rig, at(earlyClose, "09:35"));
      publishAll(earlyClose);
      await page.locator('[data-nav="brokers"]').click();
      assert.equal(await page.evaluate(() => window.__VRL_TEST_AUTOMATION__.automation.view.connected.ibkr), false, "the drop left IBKR disconnected");
      await page.locator('[data-name="ibkrConnect"]').click();
      await waitFor(page, () => window.__VRL_TEST_AUTOMATION__.automation.view.connected.ibkr);
      await page.locator('[data-nav="workspace"]').click();
      await waitFor(page, (key) => {
        const intent = window.__VRL_TEST_AUTOMATION__.store.state.intents.find((i) => i.scheduledAt.split("|").includes(key));
        return intent && !["planned", "risk_checked", "submitted", "cancel_requested", "partially_filled"].includes(intent.status);
      }, 60_000, `beta@${iso(betaWednesday)}`);
      reconciled = await state();
    });
    check("Thursday: the batch reconciled the next trading day keeps its filled child, and nothing is recorded as not submitted", async () => {
      assert.ok(reconciled, "the batch was settled");
      const intent = intentOf(reconciled, "beta", betaWednesday);
      assert.equal(intent.status, "reconciled", intent.message);
      assert.equal(intent.message, "Broker positions match the frozen targets; interrupted local state was reconciled");
      const [first, second] = intent.children;
      assert.equal(first.status, "filled");
      assert.notEqual(second.status, "failed", JSON.stringify(second));
      assert.ok(!/settled as not submitted/.test(JSON.stringify(intent)), JSON.stringify(intent.children));
      // Wednesday's failed receipt was logged then; Thursday adds no failure and no "not submitted".
      const logs = reconciled.strategyRunLogs.filter((e) => e.executionIntentId === intent.id && e.at >= iso(at(earlyClose, "00:00")));
      assert.ok(!logs.some((e) => e.type === "execution_failed" || /not submitted/.test(String(e.details.message ?? ""))), JSON.stringify(logs.map((e) => [e.type, e.details.message])));
      assert.equal(heldWednesday.SPY, intent.targetRows.find((r) => r.symbol === "SPY").expectedQuantity);
    });

    const deltaAt = at(earlyClose, "12:45");
    await scenario("Thursday: the pre-close refresh fetches Delta's signal in its window", async () => {
      await moveClocks(rig, at(earlyClose, "12:39:30"));
      const effective = at(earlyClose, "12:29");
      publish("delta", earlyClose, {
        signal_version: 3,
        source_updated_at: iso(effective - 60_000),
        effective_at: iso(effective),
        expires_at: iso(at(earlyClose, "12:50")),
        target_positions: [{ symbol: "SPY", weight: 0.5 }],
        cash_weight: 0.5,
        allowed_instruments: ["SPY"],
        signal_phase: "pre_close",
        market_session_date: earlyClose.date,
        data_cutoff_at: iso(effective - 30_000),
        execution_profile: "ibkr_preclose_protected_v1",
        strategy_release_sha: "release-1",
        market_snapshot_hash: "snapshot-1",
        supersedes_signal_id: null,
        execution_window_start: iso(at(earlyClose, "12:30")),
        execution_window_end: iso(at(earlyClose, "12:50")),
      });
      publish("alpha", earlyClose, { target_positions: [{ symbol: "SPY", weight: 0.8 }], cash_weight: 0.2, allowed_instruments: ["SPY"] });
      publish("beta", earlyClose, { target_mode: "cash", target_positions: [], cash_weight: 1, allowed_instruments: ["SPY"] });
      await moveClocks(rig, at(earlyClose, "12:40:05"));
      await waitFor(page, () => window.__VRL_TEST_AUTOMATION__.automation.view.latest.delta?.signalPhase === "pre_close", 30_000);
    });
    await scenario("Thursday: Delta runs at 12:45, its signal's time", async () => {
      await moveClocks(rig, deltaAt + 10_000);
      await settled("delta", deltaAt, ["submitted", "blocked", "skipped", "no_trade"], 60_000);
    });
    const afterDelta = await state();
    check("Thursday: on the early close the pre-close allocation ran in its window, not at the 15:55 fallback", async () => {
      const o = outcome(afterDelta, "delta", deltaAt);
      assert.equal(o?.status, "submitted", JSON.stringify(o ?? afterDelta.automaticRunOutcomes.slice(0, 3)));
      const intent = intentOf(afterDelta, "delta", deltaAt);
      assert.equal(intent.status, "filled", intent.message);
      assert.ok(intent.children.every((c) => c.side === "buy" && c.symbol === "SPY"));
      // Alpha's and Beta's adopted signals survived the pre-close refreshes: the core was given all three.
      const request = executions().find((r) => r.executionStrategyIds.join() === "delta");
      assert.equal(request?.signedStrategies.length, 3);
    });
    check("the page ran Wednesday and the early close without uncaught errors", async () => {
      assert.deepEqual(errors.filter((e) => !ALLOWED_ERRORS.test(e)), []);
    });
  } finally {
    await page.screenshot({ path: join(artifacts, "frontend_e2e_trading_week_end.png") }).catch(() => {});
    await rig.close();
  }
}

runMain(main);
