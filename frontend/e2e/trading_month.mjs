// Browser test of a trading month of automatic runs through the real core, on the moved clock
// from Monday 2026-12-21 to Friday 2027-01-22 (the early close of December 24; December 25,
// January 1 and January 18 closed), against the fake strategy service, which publishes each
// strategy's signals on its own timing, and a fake broker. The page in chromium, the core behind
// the test command host. Every run's orders are checked against the month's own sizing
// (month_sizing.mjs), and the ledger against the broker.
//
// --part ibkr_december, --part ibkr_january: an IB Gateway account, two strategies of different
//   timing on it: Alpha at 10:05, Beta before the close (its tail signal of each day names a
//   window that ends at the close, and expires then). Two halves of the month, each on an account
//   of its own, so that they run side by side:
//   December 21 to January 5: the early close, Christmas and New Year's Day, Beta's exit from IWM
//     on December 30; the application is quit on New Year's Eve and started again on the same
//     data on January 4.
//   January 6 to January 22: Alpha's exit from TLT on January 8; the gateway is closed over the
//     weekend, the user buys TLT by hand, starts the gateway again on January 11 and presses
//     Connect; the gateway is away on the night of January 12 and the user presses Connect in
//     the morning; Martin Luther King Jr. Day.
// --part longbridge: one Longbridge account, Alpha at 10:05, connected through the broker's page;
//   the access token dies each night. The broker rejects the sale of SPY that Alpha's new signal
//   asks for on December 22; on December 28 the broker is away at 10:05 and the user connects
//   again on the same session within the refused instant's grace; the application is quit on New
//   Year's Eve and started again on January 4, which needs a new authorization: a new account to
//   the app, whose first run trades only the new signal's symbols.
//
// The service origin and the brokers' ports are fixed, so this runs in a network namespace:
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/trading_month.mjs --host PATH (--gateway PATH | --broker PATH) --artifacts DIR --part ibkr_december|ibkr_january|longbridge'
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { DEFAULT_STRATEGIES } from "../../tests/fake_strategy_service/service.mjs";
import { deploy, moveClocks, pageState, restartApp, startGateway, startRig, waitFor, whenIdle } from "./automatic_rig.mjs";
import { checkList, collectPageErrors, option, runChecks, runMain } from "./host.mjs";
import { PRICES, authorizations, connectLongbridge, startRig as startLongbridgeRig } from "./longbridge_rig.mjs";
import { LIMITS, expectedChildren, expectedTargets } from "./month_sizing.mjs";

const CALENDAR = fileURLToPath(new URL("../../tests/fixtures/market_calendar.json", import.meta.url));
const FIRST = "2026-12-21";
const LAST = "2027-01-22";
const ACTIVE = new Set(["planned", "risk_checked", "submitted", "cancel_requested", "partially_filled"]);
const { checks, check } = checkList();
const iso = (ms) => new Date(ms).toISOString();

// The month's days from the calendar: { date, trading, closeHour, behind (hours New York is
// behind UTC) }, with the Friday before it (Beta's first tail signal).
function monthDays() {
  const { rows } = JSON.parse(readFileSync(CALENDAR, "utf8"));
  return rows
    .filter(([date]) => date >= "2026-12-18" && date <= LAST)
    .filter(([date]) => ![0, 6].includes(new Date(`${date}T12:00:00Z`).getUTCDay()))
    .map(([date, trading, closeHour, closeAt]) => ({ date, trading, closeHour, behind: closeAt ? Number(closeAt.slice(11, 13)) - closeHour : 5 }));
}
const at = (day, time) => {
  const [h, m, s = 0] = time.split(":").map(Number);
  return Date.parse(`${day.date}T00:00:00Z`) + ((h + day.behind) * 3600 + m * 60 + s) * 1000;
};
const hhmm = (minutes) => `${String(Math.floor(minutes / 60)).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}`;
const closeAt = (day, minutesBefore = 0) => at(day, hhmm(day.closeHour * 60 - minutesBefore));

// What each strategy targets from a day on (until the next entry), as the service publishes it.
const PLANS = {
  ibkr: {
    alpha: { allowed: ["SPY", "TLT"], from: { "2026-12-18": { SPY: 0.6, TLT: 0.3 }, "2026-12-29": { SPY: 0.5, TLT: 0.4 }, "2027-01-08": { SPY: 0.8 }, "2027-01-19": { SPY: 0.9 } } },
    beta: { allowed: ["IWM", "QQQ"], from: { "2026-12-18": { QQQ: 0.9 }, "2026-12-24": { QQQ: 0.5, IWM: 0.4 }, "2026-12-30": { QQQ: 0.9 }, "2027-01-13": { QQQ: 0.6, IWM: 0.3 } } },
  },
  longbridge: {
    alpha: {
      allowed: ["QQQ", "SPY", "TLT"],
      from: { "2026-12-18": { SPY: 0.5, QQQ: 0.4 }, "2026-12-22": { QQQ: 0.9 }, "2026-12-28": { QQQ: 0.6, TLT: 0.3 }, "2027-01-04": { SPY: 0.5, TLT: 0.4 }, "2027-01-12": { SPY: 0.6, TLT: 0.3 } },
    },
  },
};
const targetsOn = (plan, date) => {
  let found = {};
  for (const [from, targets] of Object.entries(plan.from)) if (from <= date) found = targets;
  return found;
};
const signalId = (strategyId, day) => `sig-${strategyId}-${day.date}`;

// Alpha's daily signal: in force from 09:00 for a day. Beta's tail signal: computed half an hour
// before the close for a window that ends at the close, and expiring then.
function dailySignal(strategyId, plan, day) {
  const effective = at(day, "09:00");
  const targets = targetsOn(plan, day.date);
  return signalFields(strategyId, plan, day, targets, effective, effective + 86_400_000);
}
function tailSignal(strategyId, plan, day) {
  const effective = closeAt(day, 31);
  return {
    ...signalFields(strategyId, plan, day, targetsOn(plan, day.date), effective, closeAt(day)),
    signal_version: 3,
    signal_phase: "pre_close",
    market_session_date: day.date,
    data_cutoff_at: iso(effective - 30_000),
    execution_profile: "ibkr_preclose_protected_v1",
    strategy_release_sha: "release-1",
    market_snapshot_hash: `snapshot-${day.date}`,
    supersedes_signal_id: null,
    execution_window_start: iso(closeAt(day, 30)),
    execution_window_end: iso(closeAt(day)),
  };
}
function signalFields(strategyId, plan, day, targets, effective, expires) {
  const positions = Object.entries(targets).map(([symbol, weight]) => ({ symbol, weight }));
  const invested = positions.reduce((sum, p) => sum + p.weight, 0);
  return {
    signal_id: signalId(strategyId, day),
    strategy_id: strategyId,
    signal_version: 2,
    source_updated_at: iso(effective - 60_000),
    effective_at: iso(effective),
    expires_at: iso(expires),
    market: "US_ETF",
    target_mode: positions.length ? "positions" : "cash",
    target_positions: positions,
    cash_weight: Math.round((1 - invested) * 1000) / 1000,
    allowed_instruments: plan.allowed,
    policy_hash: "policy-1",
  };
}

// The page's records and waits that both brokers' months share, and the month's book of its runs:
// every run, the orders sent by date, what each strategy owns, and the page's errors (`watch`
// follows a page, after each start of the application).
async function monthTools(rig, broker, strategyIds) {
  const runs = [];
  const sentOn = {};
  const own = ownership(strategyIds);
  const pages = []; // the errors of each page followed
  const watch = async () => {
    pages.push(collectPageErrors(rig.page));
  };
  await watch();
  // A run that ended, with the targets of the signal its strategy ran with.
  const record = (result, day, targets) => {
    own.update(result.strategyId, targets, result.end.held);
    runs.push(result);
    if (result.sent.length) sentOn[day.date] = [...(sentOn[day.date] ?? []), ...result.sent];
  };
  const state = async () => (await pageState(rig.page)).state;
  const keyOf = (strategyId, instant) => `${strategyId}@${iso(instant)}`;
  const outcomeOf = (s, strategyId, instant) => s.automaticRunOutcomes.find((o) => o.brokerType === broker && o.boundaryIds.includes(keyOf(strategyId, instant)));
  const intentOf = (s, strategyId, instant) => s.intents.find((i) => (i.scheduledAt ?? "").split("|").includes(keyOf(strategyId, instant)));
  // Waits until the instant's group has an outcome other than "preparing" (another than `since`
  // when given) and nothing runs.
  const outcomeAfter = async (strategyId, instant, since = null, timeout = 90_000) => {
    await waitFor(
      rig.page,
      ({ key, since, broker }) => {
        const { store, automation } = window.__VRL_TEST_AUTOMATION__;
        const o = store.state.automaticRunOutcomes.find((x) => x.brokerType === broker && x.boundaryIds.includes(key));
        return !!o && o.status !== "preparing" && o.recordedAt !== since && !automation.view.executing && !automation.view.preparing;
      },
      timeout,
      { key: keyOf(strategyId, instant), since, broker },
    );
    return outcomeOf(await state(), strategyId, instant);
  };
  return { state, outcomeOf, intentOf, outcomeAfter, runs, sentOn, own, errors: () => pages.flat(), watch, record };
}

// One run at a strategy's instant: the clocks moved to it, the outcome awaited; a run refused
// ("blocked") is prepared again 35 seconds later, inside its grace, once. `read` gives the broker's
// { held, nl, sent } (sent: every order it received, as "SELL 12 SPY").
async function runAt(rig, tools, { strategyId, instant, read, before = async () => {} }) {
  const start = await read();
  if (rig.clock.now() < instant - 30_000) await move(rig, instant - 30_000);
  await before();
  if (rig.clock.now() < instant + 10_000) await move(rig, instant + 10_000);
  const tries = [];
  let outcome = null;
  try {
    outcome = await tools.outcomeAfter(strategyId, instant);
    tries.push(outcome);
    if (outcome.status === "blocked") {
      if (rig.clock.now() < instant + 45_000) await move(rig, instant + 45_000);
      outcome = await tools.outcomeAfter(strategyId, instant, outcome.recordedAt);
      tries.push(outcome);
    }
  } catch (error) {
    tries.push({ status: "timed out", message: String(error?.message ?? error).split("\n")[0] });
  }
  const end = await read();
  const s = await tools.state();
  // What the page last said, to tell why a run went otherwise.
  const said = s.auditEvents.slice(0, 6).map((e) => `${e.at} ${e.message}`);
  console.error(`${Math.round(performance.now() / 100) / 10}s ${iso(instant)} ${strategyId}: ${tries.map((t) => `${t.status} (${t.message})`).join(", ")}; sent ${end.sent.length - start.sent.length}`);
  return { strategyId, instant, start, end, tries, said, outcome, intent: tools.intentOf(s, strategyId, instant), sent: end.sent.slice(start.sent.length), state: s };
}

// The month's own bookkeeping of what a strategy owns: every symbol it targeted while the account
// held it, until the account holds none of it.
function ownership(strategyIds) {
  const owned = Object.fromEntries(strategyIds.map((id) => [id, new Set()]));
  return {
    owned,
    // After a run of `strategyId` with `targets`: its targets held are its own; what the account
    // holds none of is nobody's.
    update(strategyId, targets, held) {
      for (const symbol of Object.keys(targets)) if ((held[symbol] ?? 0) > 0) owned[strategyId].add(symbol);
      for (const set of Object.values(owned)) for (const symbol of [...set]) if (!((held[symbol] ?? 0) > 0)) set.delete(symbol);
    },
  };
}

// The checks of one run against the month's sizing: the orders sent, the ledger against the
// broker, and the outcome. `expect`: { targets, children } from the sizing; `label` names the run.
function checkRun(label, run, expected, { rejectedFirst = false } = {}) {
  const trades = expected.children.length > 0;
  check(`${label}: ${trades ? expected.children.join(", ") : "no trade"}`, async () => {
    const tries = { tries: run.tries.map((t) => `${t.status}: ${t.message}`), said: run.said };
    if (rejectedFirst) {
      assert.deepEqual(run.sent, expected.children.slice(0, 1), JSON.stringify(tries));
      assert.equal(run.intent?.status, "failed", run.intent?.message);
      assert.equal(run.intent.children[0].status, "rejected", JSON.stringify(run.intent.children[0]));
      return;
    }
    assert.equal(run.outcome?.status, trades ? "submitted" : "no_trade", JSON.stringify(tries));
    assert.deepEqual(run.sent, expected.children, JSON.stringify(tries));
    if (!trades) return;
    assert.equal(run.intent?.status, "filled", `${run.intent?.status}: ${run.intent?.message}`);
    // The ledger: what its children filled is what the broker's positions moved by.
    const moved = {};
    for (const c of run.intent.children) moved[c.symbol] = (moved[c.symbol] ?? 0) + (c.side === "buy" ? 1 : -1) * c.filledQuantity;
    const held = Object.fromEntries(Object.keys({ ...run.start.held, ...run.end.held }).map((s) => [s, (run.end.held[s] ?? 0) - (run.start.held[s] ?? 0)]).filter(([, d]) => d !== 0));
    assert.deepEqual(moved, held);
    for (const [symbol, target] of Object.entries(expected.targets)) assert.equal(run.end.held[symbol] ?? 0, target, symbol);
  });
}

// A day that could not be run to its end is a failed check; the month goes on.
function dayFailed(name, error) {
  console.error(`${name} failed: ${error?.stack ?? error}`);
  check(`${name} ran to its end`, () => {
    throw error;
  });
}

// The month's figures, printed with the checks.
function figures(broker, runs, days) {
  const refused = runs.flatMap((r) => r.tries.filter((t) => t.status !== "submitted" && t.status !== "no_trade").map((t) => `${iso(r.instant)} ${r.strategyId} ${t.status}: ${t.message}`));
  const byStatus = {};
  for (const r of runs) byStatus[r.outcome?.status ?? "none"] = (byStatus[r.outcome?.status ?? "none"] ?? 0) + 1;
  console.log(`${broker} month: ${days} trading days, ${runs.length} runs ${JSON.stringify(byStatus)}, ${runs.reduce((n, r) => n + r.sent.length, 0)} orders`);
  for (const line of refused) console.log(`  refused ${line}`);
}

// The month's risk settings, as the user sets them: children one second apart, and children
// large enough that a run five minutes before the close needs no more than two (each may take
// its fill timeout, and the session's safety buffer must remain).
async function setRiskLimits(page) {
  await page.evaluate(
    (limit) => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, childOrderIntervalSeconds: 1, maxSingleOrderNotional: limit } })),
    LIMITS.maxSingleOrderNotional,
  );
}

// Moves the clocks once the core is idle, however short the step; while the application is quit,
// only the core's and the brokers'.
async function move(rig, instant) {
  if (!rig.page) {
    rig.clock.shift += instant - rig.clock.now();
    rig.clock.write();
    return;
  }
  await whenIdle(rig);
  await moveClocks(rig, instant);
}

// Ends the application as a user quits it: the browser closed, the host asked to end.
async function quitApp(rig) {
  await rig.context.close();
  const ended = new Promise((resolve) => rig.host.once("exit", resolve));
  rig.host.kill("SIGTERM");
  await ended;
  rig.host = rig.context = rig.page = null;
}

// The closed days between `first` and `last` passed with the clocks moved through their
// instants: nothing ran on them.
function checkClosedDays(days, first, last, s, sentOn) {
  const closed = days.filter((d) => !d.trading && d.date >= first && d.date <= last).map((d) => d.date);
  check(`nothing ran on the closed days (${closed.join(", ")})`, async () => {
    assert.ok(closed.length > 0);
    const keys = s.automaticRunOutcomes.flatMap((o) => o.boundaryIds).concat(s.intents.map((i) => i.scheduledAt ?? ""));
    assert.deepEqual(keys.filter((k) => closed.some((d) => k.includes(`@${d}`))), []);
    assert.deepEqual(closed.flatMap((d) => sentOn[d] ?? []), []);
  });
}

// ---- Interactive Brokers ------------------------------------------------------------------
const IBKR_PRICES = { SPY: 470.1, QQQ: 400.1, TLT: 90.1, IWM: 200.1 };
const IBKR_ACCOUNT = [
  "--account", "DU7654321",
  "--contract", "SPY:756733:ARCA",
  "--contract", "QQQ:320227571:NASDAQ",
  "--contract", "TLT:15547841:NASDAQ",
  "--contract", "IWM:9579970:ARCA",
  "--quote", "SPY:470.0:470.2",
  "--quote", "QQQ:400.0:400.2",
  "--quote", "TLT:90.0:90.2",
  "--quote", "IWM:200.0:200.2",
];
const IBKR_ALLOCATIONS = { alpha: 50, beta: 40 };
const HAND_BOUGHT = { symbol: "TLT", quantity: 40 };

// The two halves of the month at Interactive Brokers, each on an account of its own, side by side.
const IBKR_PARTS = { december: { first: "2026-12-21", last: "2027-01-05" }, january: { first: "2027-01-06", last: "2027-01-22" } };

async function ibkrMonth({ hostPath, gatewayPath, artifacts, base, half }) {
  const { first, last } = IBKR_PARTS[half];
  const days = monthDays();
  const plans = PLANS.ibkr;
  const firstDay = days.find((d) => d.date === first);
  const rig = await startRig({
    hostPath,
    gatewayPath,
    root: join(base, "ibkr"),
    startAt: at(firstDay, "09:40"),
    strategies: DEFAULT_STRATEGIES.filter((s) => s.id !== "gamma"),
    accountArgs: [...IBKR_ACCOUNT, "--cash", "100000", "--next-order-id", "100"],
    service: (fake) => {
      for (const day of days.filter((d) => d.trading)) {
        fake.publish("alpha", dailySignal("alpha", plans.alpha, day));
        fake.publish("beta", tailSignal("beta", plans.beta, day));
      }
    },
  });
  let gateway = rig.gateway;
  const closeRig = rig.close;
  rig.close = async () => {
    await closeRig();
    await gateway.stop();
  };
  const tools = await monthTools(rig, "ibkr", ["alpha", "beta"]);
  const { runs, sentOn, own } = tools;
  let placedBefore = 0; // orders that gateways before this one received
  const read = async () => {
    const account = JSON.parse(await gateway.command("account"));
    const held = Object.fromEntries(
      account.positions
        .map((p) => p.split(":"))
        .map(([s, q]) => [s, Number(q)])
        .filter(([, q]) => q !== 0),
    );
    const placed = await gateway.placed();
    return { held, nl: account.netLiquidation, sent: [...Array(placedBefore).fill("earlier"), ...placed.map((p) => `${p.action} ${p.quantity} ${p.symbol}`)], account };
  };
  // The day whose signal each strategy last adopted (at its last instant), as the month knows it.
  const adopted = { alpha: null, beta: null };
  // Shares that the user bought by hand: no strategy's.
  const foreign = {};
  const connect = async () => {
    await rig.page.locator('[data-nav="brokers"]').click();
    await rig.page.locator('[data-name="ibkrConnect"]').click();
    await waitFor(rig.page, () => window.__VRL_TEST_AUTOMATION__.automation.view.connected.ibkr, 30_000);
    await rig.page.locator('[data-nav="workspace"]').click();
  };
  // The gateway is back; the page is still disconnected, says so, and the user presses Connect.
  const reconnectByHand = async (day, name) => {
    await move(rig, at(day, "09:35"));
    await move(rig, at(day, "09:40"));
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const seen = {
      connected: await rig.page.evaluate(() => window.__VRL_TEST_AUTOMATION__.automation.view.connected.ibkr),
      shown: await rig.page.getByText("Broker disconnected", { exact: true }).first().isVisible(),
    };
    check(`IBKR ${day.date}: ${name} is not connected again by itself, and the screen says so`, async () => {
      assert.deepEqual(seen, { connected: false, shown: true });
    });
    await connect();
  };
  // The gateway goes away after the close; the page's next poll finds it gone.
  const awayAfterClose = async (day) => {
    await move(rig, closeAt(day) + 32 * 60_000);
    await waitFor(rig.page, () => !window.__VRL_TEST_AUTOMATION__.automation.view.connected.ibkr, 30_000);
  };

  // One strategy's run of the day, with the month's sizing of it.
  const run = async (strategyId, day, instant) => {
    const start = await read();
    const plan = plans[strategyId];
    const targets = targetsOn(plan, day.date);
    const previous = adopted[strategyId] ? targetsOn(plan, adopted[strategyId]) : {};
    const scope = new Set([...Object.keys(previous), ...Object.keys(targets), ...own.owned[strategyId]]);
    const mine = Object.fromEntries(Object.entries(start.held).map(([symbol, quantity]) => [symbol, quantity - (foreign[symbol] ?? 0)]));
    const sized = expectedTargets({ nl: start.nl, held: mine, prices: IBKR_PRICES, scope, weights: [{ percent: IBKR_ALLOCATIONS[strategyId], targets }] });
    const children = expectedChildren(sized, mine, IBKR_PRICES);
    for (const symbol of Object.keys(sized)) sized[symbol] += foreign[symbol] ?? 0;
    const result = await runAt(rig, tools, { strategyId, instant, read });
    adopted[strategyId] = day.date;
    tools.record(result, day, targets);
    checkRun(`IBKR ${day.date} ${strategyId} ${hhmm((instant - at(day, "00:00")) / 60_000)}`, result, { targets: sized, children });
    return result;
  };

  // What happens before a day's runs and after its close, by date.
  const morning = {
    // Started again on New Year's Eve's data, it connects to the gateway by itself.
    "2027-01-04": async (day) => {
      await move(rig, at(day, "09:30"));
      await restartApp(rig);
      await tools.watch();
      await waitFor(rig.page, () => window.__VRL_TEST_AUTOMATION__.automation.view.connected.ibkr, 30_000);
      const resumed = await tools.state();
      const eve = days.find((d) => d.date === "2026-12-31");
      check("IBKR 2027-01-04: started again on the same data, with both strategies and their last instants", async () => {
        assert.deepEqual(resumed.allocations.map((a) => a.strategyId).sort(), ["alpha", "beta"]);
        const b = resumed.lastActivationBoundaryByBroker.ibkr ?? {};
        assert.deepEqual([b.alpha, b.beta], [iso(at(eve, "10:05")), iso(closeAt(eve, 5))]);
        assert.equal(resumed.riskLimits.maxSingleOrderNotional, LIMITS.maxSingleOrderNotional);
      });
    },
    // The gateway, closed over the weekend, is started again on the account as it was, with the
    // TLT the user bought by hand meanwhile.
    "2027-01-11": async (day) => {
      const account = JSON.parse(readFileSync(join(base, "ibkr", "gateway-account.json"), "utf8"));
      const [, kept = "0", cost = "0"] = (account.positions.find((p) => p.startsWith(`${HAND_BOUGHT.symbol}:`)) ?? "").split(":");
      const quantity = Number(kept) + HAND_BOUGHT.quantity;
      const averageCost = (Number(kept) * Number(cost) + HAND_BOUGHT.quantity * IBKR_PRICES.TLT) / quantity;
      const bought = HAND_BOUGHT.quantity * IBKR_PRICES.TLT;
      gateway = await startGateway(gatewayPath, [
        ...["--port", "4002", "--clock-file", rig.clock.file, ...IBKR_ACCOUNT],
        ...["--cash", String(account.cash - bought), "--stock-value", String(account.stockValue + bought), "--net-liquidation", String(account.netLiquidation)],
        ...["--next-order-id", String(account.nextOrderId)],
        ...[...account.positions.filter((p) => !p.startsWith(`${HAND_BOUGHT.symbol}:`)), `${HAND_BOUGHT.symbol}:${quantity}:${averageCost}`].flatMap((p) => ["--position", p]),
      ]);
      foreign[HAND_BOUGHT.symbol] = HAND_BOUGHT.quantity;
      await reconnectByHand(day, "the gateway started again after the weekend");
    },
    "2027-01-13": async (day) => {
      assert.equal(await gateway.command("up"), "ok");
      await reconnectByHand(day, "the gateway back from a night away");
    },
  };
  const evening = {
    "2026-12-31": () => quitApp(rig),
    "2027-01-08": async (day) => {
      writeFileSync(join(base, "ibkr", "gateway-account.json"), await gateway.command("account"));
      placedBefore += (await gateway.placed()).length;
      await gateway.stop();
      await awayAfterClose(day);
    },
    "2027-01-12": async (day) => {
      assert.equal(await gateway.command("down"), "ok");
      await awayAfterClose(day);
    },
  };

  try {
    await setRiskLimits(rig.page);
    await deploy(rig.page, { strategyId: "alpha", allocationPercent: IBKR_ALLOCATIONS.alpha, scheduledTime: "10:05" });
    await deploy(rig.page, { strategyId: "beta", allocationPercent: IBKR_ALLOCATIONS.beta, preClose: true });
    await waitFor(rig.page, () => {
      const b = window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker.ibkr ?? {};
      return !!b.alpha && !!b.beta;
    });
    let trading = 0;
    for (const day of days.filter((d) => d.date >= first && d.date <= last)) {
      if (!day.trading) {
        // The clocks pass the day's instants; nothing may run.
        await move(rig, at(day, "10:06"));
        await move(rig, at(day, "15:56"));
        continue;
      }
      trading++;
      try {
        await morning[day.date]?.(day);
        // The broker's lists hold one day only.
        assert.equal(await gateway.command("new-day"), "ok");
        await run("alpha", day, at(day, "10:05"));
        if (day.closeHour !== 16) {
          // Beta's tail signal of the early close is fetched in the refresh window before it.
          await move(rig, closeAt(day, 20) + 5_000);
          await waitFor(rig.page, (id) => window.__VRL_TEST_AUTOMATION__.automation.view.latest.beta?.signalId === id, 30_000, signalId("beta", day));
        }
        // Beta runs five minutes before the close, as its tail signal's window says.
        const beta = await run("beta", day, closeAt(day, 5));
        if (day.closeHour !== 16) {
          check(`IBKR ${day.date} (early close): Beta's run was at 12:55, in its tail signal's window, and none at 15:55`, async () => {
            assert.ok(beta.outcome, "Beta's 12:55 instant has an outcome");
            assert.equal(beta.state.automaticRunOutcomes.some((o) => o.boundaryIds.includes(`beta@${iso(at(day, "15:55"))}`)), false);
          });
        }
        await move(rig, closeAt(day) + 30 * 60_000);
        await evening[day.date]?.(day);
      } catch (error) {
        dayFailed(`IBKR ${day.date}`, error);
      }
    }

    const end = await read();
    const s = await tools.state();
    if (first <= "2027-01-11" && last >= "2027-01-11") {
      const handBoughtOn = at(days.find((d) => d.date === "2027-01-11"), "00:00");
      check("IBKR: the TLT bought by hand after Alpha's exit was never sold", async () => {
        assert.equal(end.held.TLT ?? 0, HAND_BOUGHT.quantity, JSON.stringify(end.held));
        assert.deepEqual(runs.filter((r) => r.instant > handBoughtOn).flatMap((r) => r.sent).filter((o) => o.endsWith(` ${HAND_BOUGHT.symbol}`)), []);
      });
    }
    check("IBKR: the ledger's fills add up to the broker's positions at the end", async () => {
      const filled = {};
      for (const intent of s.intents) for (const c of intent.children) filled[c.symbol] = (filled[c.symbol] ?? 0) + (c.side === "buy" ? 1 : -1) * c.filledQuantity;
      if (last >= "2027-01-11") filled[HAND_BOUGHT.symbol] = (filled[HAND_BOUGHT.symbol] ?? 0) + HAND_BOUGHT.quantity;
      assert.deepEqual(Object.fromEntries(Object.entries(filled).filter(([, q]) => q !== 0)), end.held);
      assert.ok(!s.intents.some((i) => ACTIVE.has(i.status)), "no batch is unresolved");
    });
    checkClosedDays(days, first, last, s, sentOn);
    check("IBKR: the page ran without uncaught errors", async () => {
      assert.deepEqual(tools.errors().filter((e) => !/Failed to load resource|Unable to reconcile|Unable to refresh the IBKR account/.test(e)), []);
    });
    figures(`IBKR (${first} to ${last})`, runs, trading);
  } finally {
    await rig.page?.screenshot({ path: join(artifacts, `frontend_e2e_trading_month_ibkr_${half}.png`) }).catch(() => {});
    await rig.close();
  }
}

// ---- Longbridge -----------------------------------------------------------------------------
const LB_PRICES = { ...PRICES, TLT: 90.1 };
const LB_ALLOCATION = 60;
const LB_CASH = 100_000;
// What says the session had to be authorized again, or that the broker refused its token.
const REAUTHORIZATION = /OAuth|authorization is required|in-memory session is unavailable|HTTP 401/;

async function longbridgeMonth({ hostPath, brokerPath, artifacts, base }) {
  const days = monthDays();
  const plan = PLANS.longbridge.alpha;
  const rig = await startLongbridgeRig({
    hostPath,
    brokerPath,
    root: join(base, "longbridge"),
    startAt: at(days.find((d) => d.date === FIRST), "09:40"),
    accountArgs: ["--cash", String(LB_CASH), ...Object.entries(LB_PRICES).flatMap(([symbol, price]) => ["--quote", `${symbol}:${price}`])],
  });
  for (const day of days.filter((d) => d.trading)) rig.fake.publish("alpha", dailySignal("alpha", plan, day));
  const { broker } = rig;
  const tools = await monthTools(rig, "longbridge", ["alpha"]);
  const { runs, sentOn, own } = tools;
  let adoptedDay = null;
  const read = async () => {
    const orders = await rig.orders();
    const held = await rig.positions();
    let cash = LB_CASH;
    for (const o of orders) cash -= (o.side === "Buy" ? 1 : -1) * o.executedQuantity * Number(o.price);
    const nl = cash + Object.entries(held).reduce((sum, [s, q]) => sum + q * LB_PRICES[s], 0);
    return { held, nl, sent: orders.map((o) => `${o.side.toUpperCase()} ${o.quantity} ${o.symbol}`), orders };
  };
  const hash = async () => (await tools.state()).accountHashByBroker?.longbridge;
  const run = async (day, { before, rejectedFirst = false, baseline = false } = {}) => {
    const start = await read();
    const targets = targetsOn(plan, day.date);
    const previous = adoptedDay && !baseline ? targetsOn(plan, adoptedDay) : {};
    const scope = new Set([...Object.keys(previous), ...Object.keys(targets), ...(baseline ? [] : own.owned.alpha)]);
    const expectedT = expectedTargets({ nl: start.nl, held: start.held, prices: LB_PRICES, scope, weights: [{ percent: LB_ALLOCATION, targets }] });
    const expected = { targets: expectedT, children: expectedChildren(expectedT, start.held, LB_PRICES) };
    const instant = at(day, "10:05");
    const result = await runAt(rig, tools, { strategyId: "alpha", instant, read, before });
    adoptedDay = day.date;
    if (baseline) own.owned.alpha.clear();
    tools.record(result, day, targets);
    checkRun(`Longbridge ${day.date} alpha 10:05`, result, expected, { rejectedFirst });
    return result;
  };

  const tokensAtStart = Number(await broker.command("count POST /oauth2/token"));
  try {
    await setRiskLimits(rig.page);
    await deploy(rig.page, { strategyId: "alpha", allocationPercent: LB_ALLOCATION, scheduledTime: "10:05" });
    await waitFor(rig.page, () => !!window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker.longbridge?.alpha);
    const firstHash = await hash();
    // Each trading day's run, by date where the day is not a plain one.
    const special = {
      // Alpha's new signal leaves SPY; the broker rejects the sale.
      "2026-12-22": async (day) => {
        assert.equal(await broker.command("reject-at-broker SPY"), "ok");
        await run(day, { rejectedFirst: true });
      },
      // The broker is away at the instant; the user connects again on the same session within
      // the refused instant's grace.
      "2026-12-28": async (day) => {
        assert.equal(await broker.command("down"), "ok");
        await move(rig, at(day, "09:50"));
        await move(rig, at(day, "09:51:10"));
        await waitFor(rig.page, () => !window.__VRL_TEST_AUTOMATION__.automation.view.connected.longbridge, 30_000);
        const opened = authorizations(rig).length;
        const instant = at(day, "10:05");
        let refused = null;
        const result = await run(day, {
          before: async () => {
            await move(rig, instant + 10_000);
            refused = await tools.outcomeAfter("alpha", instant);
            assert.equal(await broker.command("up"), "ok");
            await move(rig, instant + 70_000);
            await connectLongbridge(rig);
          },
        });
        const seen = { refused, opened: authorizations(rig).length - opened, hash: await hash() };
        check("Longbridge 2026-12-28: refused while the broker was away, the run went once the user connected again within the grace, on the same session", async () => {
          assert.equal(seen.refused?.status, "blocked", JSON.stringify(seen.refused));
          assert.equal(seen.refused.message, "Not executed: Longbridge is not connected");
          assert.equal(seen.opened, 0, "no new authorization");
          assert.equal(seen.hash, firstHash, "the session's account hash is kept");
          assert.equal(result.outcome?.status, "submitted", JSON.stringify(result.tries));
        });
      },
      // Started again on New Year's Eve's data: the session lived in memory only, so the user
      // authorizes again, and the app meets the account as a new one.
      "2027-01-04": async (day) => {
        await move(rig, at(day, "09:30"));
        await restartApp(rig);
        await tools.watch();
        const opened = authorizations(rig).length;
        await connectLongbridge(rig);
        await waitFor(rig.page, () => !!window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker.longbridge?.alpha, 30_000);
        const newHash = await hash();
        const held = (await read()).held;
        const result = await run(day, { baseline: true });
        const seen = { opened: authorizations(rig).length - opened, newHash, held };
        check("Longbridge 2027-01-04: after the restart a new authorization starts from a baseline: the run trades only the new signal's symbols", async () => {
          assert.equal(seen.opened, 1, "one new authorization");
          assert.notEqual(seen.newHash, firstHash);
          assert.ok((seen.held.QQQ ?? 0) > 0, JSON.stringify(seen.held));
          assert.ok(!result.sent.some((o) => o.endsWith(" QQQ")), JSON.stringify(result.sent));
          assert.equal(result.end.held.QQQ, seen.held.QQQ);
        });
      },
    };
    let trading = 0;
    for (const day of days.filter((d) => d.date >= FIRST)) {
      if (!day.trading) {
        await move(rig, at(day, "10:06"));
        continue;
      }
      trading++;
      try {
        await (special[day.date] ?? run)(day);
        await move(rig, closeAt(day) + 30 * 60_000);
        if (day.date === "2026-12-31") await quitApp(rig);
      } catch (error) {
        dayFailed(`Longbridge ${day.date}`, error);
      }
    }
    const last = await read();
    const s = await tools.state();
    const tokens = Number(await broker.command("count POST /oauth2/token")) - tokensAtStart;
    const opened = authorizations(rig);
    check("Longbridge: the token that died each night was refreshed without the broker's page; two authorizations in the month", async () => {
      assert.equal(opened.length, 2, opened.join("\n"));
      assert.ok(tokens >= trading - 2, `${tokens} token requests over ${trading} days`);
      const later = s.auditEvents.filter((e) => e.at >= iso(at(days.find((d) => d.date === "2027-01-05"), "00:00")));
      assert.deepEqual(later.filter((e) => REAUTHORIZATION.test(e.message)).map((e) => e.message), []);
    });
    check("Longbridge: the ledger's fills since the restart add up to the broker's positions", async () => {
      assert.ok(!s.intents.some((i) => ACTIVE.has(i.status)), "no batch is unresolved");
      const filled = {};
      for (const o of last.orders) filled[o.symbol] = (filled[o.symbol] ?? 0) + (o.side === "Buy" ? 1 : -1) * o.executedQuantity;
      assert.deepEqual(Object.fromEntries(Object.entries(filled).filter(([, q]) => q !== 0)), last.held);
      for (const intent of s.intents.filter((i) => i.brokerType === "longbridge")) {
        for (const c of intent.children.filter((c) => c.brokerOrderId)) {
          const order = last.orders.find((o) => o.orderId === c.brokerOrderId);
          assert.equal(c.filledQuantity, order?.executedQuantity, JSON.stringify({ child: c, order }));
        }
      }
    });
    checkClosedDays(days, FIRST, LAST, s, sentOn);
    check("Longbridge: the page ran the month without uncaught errors", async () => {
      assert.deepEqual(tools.errors().filter((e) => !/Failed to load resource|Unable to reconcile|Unable to refresh the Longbridge account/.test(e)), []);
    });
    figures("Longbridge", runs, trading);
  } finally {
    await rig.page?.screenshot({ path: join(artifacts, "frontend_e2e_trading_month_longbridge.png") }).catch(() => {});
    await rig.close();
  }
}

async function main() {
  const hostPath = option("--host");
  const artifacts = option("--artifacts");
  const part = option("--part");
  mkdirSync(artifacts, { recursive: true });
  const base = mkdtempSync(join(tmpdir(), "vrl-e2e-month-"));
  try {
    if (part.startsWith("ibkr_") && IBKR_PARTS[part.slice(5)]) await ibkrMonth({ hostPath, gatewayPath: option("--gateway"), artifacts, base, half: part.slice(5) });
    else if (part === "longbridge") await longbridgeMonth({ hostPath, brokerPath: option("--broker"), artifacts, base });
    else throw new Error("--part is ibkr_december, ibkr_january or longbridge");
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
  await runChecks(checks);
}

runMain(main);
