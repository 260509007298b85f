// Browser test of what the workspace says about money at the moments it matters, through the real
// core, the fake strategy service and the fake IB Gateway program on the moved clock, in both
// languages:
//   stopped   the broker cancels the second sell unfilled, so no buy is sent: during the run and
//             after it the decision box, the line, the card, the tray and the history say it
//             stopped part-way, what it filled and what the account holds, and name the next run,
//             which rebalances the rest the next trading day
//   lapse     Beta's latest signal lapsed at 10:30: at 10:59 its line is amber, never a certain
//             "will not run"; the service published a signal at 10:50, and at 11:00 the run's own
//             fetch finds it and buys; over the weekend after Friday's signal lapses the line stays
//             amber, and Monday's run goes on Monday's signal
//   grace     Beta's run is refused for want of a verified target and the grace ends, once in one
//             clock step (a laptop asleep) and once in 5-second steps: the refusal is kept, never
//             rewritten as a missed window
//   account   the service's authorization names another broker account: the core refuses every
//             attempt, the line is red and says to check which account is connected, in Chinese
//             with the core's sentence translated
// Each part starts its own rig; ctest runs them side by side, each in a network namespace:
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/run_truths.mjs --host PATH --gateway PATH --artifacts DIR --part stopped|lapse|grace|account'
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { defaultSignalFields } from "../../tests/fake_strategy_service/service.mjs";
import { deploy, groupSettled, moveClocks, newYorkInstant, pageState, runAtBoundary, startRig, tradingDaysAfter, waitFor } from "./automatic_rig.mjs";
import { checkList, collectPageErrors, option, runChecks, runMain } from "./host.mjs";

const { checks, check } = checkList();
const iso = (ms) => new Date(ms).toISOString();
const HAN = /\p{Script=Han}/u;

// What the workspace shows of its one strategy, and the tray's last line.
async function scene(rig) {
  const shown = await rig.page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const line = q(".strategy-card .health-line");
    const decision = q(".workflow .workflow-decision");
    const batch = q(".history .batch");
    return {
      line: line && { health: line.dataset.health, cause: line.dataset.cause, next: line.dataset.nextAttempt, text: line.textContent },
      decision: decision && { kind: decision.dataset.decision, text: decision.textContent },
      card: q(".strategy-card")?.getAttribute("data-status"),
      schedule: q(".workflow .workflow-label")?.textContent ?? "",
      history: batch && { stopped: batch.dataset.stopped, text: batch.textContent },
      nextRun: q('[data-part="next-run"]')?.textContent ?? "",
    };
  });
  const tray = rig.calls.filter((c) => c.name === "update_background_status").map((c) => c.args.status);
  return { ...shown, tray: tray.at(-1) ?? "" };
}

async function setLocale(rig, locale) {
  await rig.page.evaluate((locale) => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, locale })), locale);
  await waitFor(rig.page, (zh) => {
    const text = document.querySelector(".strategy-card .health-line")?.textContent ?? "";
    return /\p{Script=Han}/u.test(text.replace(/Alpha Momentum|Beta Rotation/g, "")) === zh;
  }, 10_000, locale === "zh-CN");
}

// The scene in both languages, English first; the page is left in English.
async function bothLanguages(rig) {
  const en = await scene(rig);
  await setLocale(rig, "zh-CN");
  const zh = await scene(rig);
  await setLocale(rig, "en");
  return { en, zh };
}

const outcomeOf = (state, strategyId, instant) => state.automaticRunOutcomes.find((o) => o.boundaryIds.includes(`${strategyId}@${iso(instant)}`));
const intentOf = (state, strategyId, instant) => state.intents.find((i) => i.scheduledAt.split("|").includes(`${strategyId}@${iso(instant)}`));

const settled = (rig, strategyId, instant, statuses, timeout = 60_000) => groupSettled(rig.page, `${strategyId}@${iso(instant)}`, statuses, timeout);

const oneSecondChildren = (rig) =>
  rig.page.evaluate(() => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, childOrderIntervalSeconds: 1 } })));

async function stoppedPart({ hostPath, gatewayPath, base, artifacts, days }) {
  const [day, nextDay] = days;
  const boundary = newYorkInstant(day, "10:05");
  const next = newYorkInstant(nextDay, "10:05");
  const rig = await startRig({ hostPath, gatewayPath, root: join(base, "stopped"), startAt: newYorkInstant(day, "09:58") });
  const errors = collectPageErrors(rig.page);
  let during;
  let after;
  let state;
  let mended;
  try {
    await oneSecondChildren(rig);
    // The broker cancels the run's second order, the second sell, with nothing filled.
    assert.equal(await rig.gateway.command("cancel-at 2"), "ok");
    await runAtBoundary(rig, "ibkr", boundary, async () => {
      await waitFor(rig.page, () => {
        const { store, automation } = window.__VRL_TEST_AUTOMATION__;
        return automation.view.executing && (store.state.intents[0]?.children ?? []).some((c) => c.status === "filled");
      }, 60_000);
      during = await scene(rig);
    });
    // The account read after the receipt.
    await waitFor(rig.page, () => window.__VRL_TEST_AUTOMATION__.store.state.automaticRunOutcomes.some((o) => o.status === "stopped"));
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await rig.page.locator(".segment", { hasText: "Order history" }).click();
    after = await bothLanguages(rig);
    state = (await pageState(rig.page)).state;
    // The next trading day's run plans again from the account and rebalances the rest.
    await moveClocks(rig, next + 10_000);
    await settled(rig, "alpha", next, ["submitted", "no_trade", "stopped", "blocked", "skipped"], 90_000);
    mended = { state: (await pageState(rig.page)).state, positions: await rig.gateway.positions(), shown: await scene(rig) };
  } finally {
    await rig.page?.screenshot({ path: join(artifacts, "frontend_e2e_truths_stopped.png") }).catch(() => {});
    await rig.close();
  }
  check("stopped: while the run executes, the card, the line and the tray say it is running", async () => {
    assert.equal(during.card, "runningNow", JSON.stringify(during));
    assert.match(during.line.text, /is running now: \d of 6 orders sent · [1-9] filled/);
    assert.match(during.tray, /^Running now · Alpha Momentum · \d of 6 orders sent · \d filled$/);
  });
  check("stopped: the outcome and the intent record a run stopped part-way, nothing left unresolved", async () => {
    const intent = intentOf(state, "alpha", boundary);
    assert.equal(intent.status, "failed", intent.message);
    assert.deepEqual(intent.children.map((c) => c.status), ["filled", "cancelled", "planned", "planned", "planned", "planned"]);
    const outcome = outcomeOf(state, "alpha", boundary);
    assert.equal(outcome.status, "stopped", JSON.stringify(outcome));
    assert.equal(outcome.message, "Stopped part-way: IBKR filled 1 of 6 order(s); A sell child did not fill completely; no buy orders were submitted");
  });
  check("stopped: after the run the decision box, the line, the card, the tray and the history say it stopped part-way, in English", async () => {
    const { en } = after;
    assert.equal(en.decision.kind, "stopped");
    assert.match(
      en.decision.text,
      /Stopped part-way: IBKR filled 1 of 6 order\(s\); A sell child did not fill completely; no buy orders were submitted\. The account now holds QQQ \d+ \(target \d+\) · SPY 0 \(target \d+\) · cash [\d.]+%\. The next run, .+10:05 ET, plans again from what the account holds and rebalances the rest\./,
    );
    assert.deepEqual([en.line.health, en.line.cause, en.line.next], ["warn", "stopped", iso(next)]);
    assert.match(en.line.text, /^Last run stopped part-way/);
    assert.match(en.line.text, /Alpha Momentum's run at 10:05 ET stopped part-way: 1 of 6 orders filled \(sold \d+ QQQ\)\. The account now holds QQQ/);
    assert.match(en.line.text, /The next run, .+10:05 ET, plans again/);
    assert.equal(en.card, "stoppedPartWay");
    assert.match(en.schedule, /^Stopped part-way$/);
    assert.match(en.tray, /^Stopped part-way · Alpha Momentum · 1\/6 filled · Next .+10:05 ET$/);
    assert.equal(en.history.stopped, "1/6");
    assert.match(en.history.text, /stopped part-way · 1\/6 filled/);
    assert.match(en.history.text, /Stopped part-way: 1 of 6 orders filled \(sold \d+ QQQ\); the later orders were never sent\. The next run, .+10:05 ET, plans again/);
    assert.doesNotMatch(en.nextRun, /will not go/);
    assert.doesNotMatch(en.decision.text, /Submitted/);
  });
  check("stopped: the same in Chinese", async () => {
    const { zh } = after;
    assert.equal(zh.decision.kind, "stopped");
    assert.match(zh.decision.text, /中途停止：IBKR 6 笔订单中已成交 1 笔；卖出子单未完全成交；未提交任何买入订单。账户现持有 QQQ \d+ 股（目标 \d+） · SPY 0 股（目标 \d+） · 现金 [\d.]+%。下次运行（.+10:05 ET）会按账户现有持仓重新计算/);
    assert.match(zh.line.text, /^上次运行中途停止/);
    assert.match(zh.line.text, /Alpha Momentum 10:05 ET 的运行中途停止：6 笔订单中已成交 1 笔（卖出 \d+ 股 QQQ）。账户现持有/);
    assert.match(zh.tray, /^中途停止 · Alpha Momentum · 已成交 1\/6 · 下次 .+10:05 ET$/);
    assert.match(zh.history.text, /中途停止 · 已成交 1\/6/);
    assert.match(zh.history.text, /后续订单从未发送。下次运行（.+10:05 ET）/);
  });
  check("stopped: the next trading day's run rebalances the rest, and the line no longer says it stopped", async () => {
    const intent = intentOf(mended.state, "alpha", next);
    assert.equal(intent?.status, "filled", intent?.message);
    const targets = Object.fromEntries(intent.targetRows.map((row) => [row.symbol, row.targetQuantity]));
    assert.deepEqual(mended.positions, targets);
    assert.notEqual(mended.shown.line.cause, "stopped");
    assert.doesNotMatch(mended.shown.tray, /Stopped part-way/);
  });
  check("stopped: the page ran without errors", async () => assert.deepEqual(errors, []));
}

// A Friday whose next trading day is the Monday after it.
function fridayAndMonday(fromMs) {
  const days = tradingDaysAfter(fromMs, 40);
  for (let i = 0; i + 1 < days.length; i++) {
    const friday = new Date(`${days[i].date}T12:00:00Z`);
    if (friday.getUTCDay() === 5 && Date.parse(`${days[i + 1].date}T12:00:00Z`) - friday.getTime() === 3 * 86_400_000) return [days[i], days[i + 1]];
  }
  throw new Error("no Friday before a Monday in the calendar");
}

// Beta's signal on a day: in force from `from` until `until`, New York time.
const betaSignal = (rig, day, from, until, targets) => ({
  ...defaultSignalFields("beta", rig.clock.now()),
  signal_id: `sig-beta-${day.date}-${from.replace(":", "")}`,
  effective_at: iso(newYorkInstant(day, from)),
  expires_at: iso(newYorkInstant(day, until)),
  ...(targets ?? {}),
});

async function deployBeta(rig, broker = "ibkr") {
  await deploy(rig.page, { strategyId: "beta", allocationPercent: 100, scheduledTime: "11:00" });
  await waitFor(rig.page, (broker) => !!window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker[broker]?.beta, 30000, broker);
}

async function lapsePart({ hostPath, gatewayPath, base, artifacts }) {
  const [friday, monday] = fridayAndMonday(Date.now() + 3 * 86_400_000);
  const run = newYorkInstant(friday, "11:00");
  const mondayRun = newYorkInstant(monday, "11:00");
  const rig = await startRig({ hostPath, gatewayPath, root: join(base, "lapse"), startAt: newYorkInstant(friday, "10:00") });
  const errors = collectPageErrors(rig.page);
  let at1059;
  let at1100;
  let weekend;
  let mondayState;
  try {
    await oneSecondChildren(rig);
    rig.fake.setSignal("beta", betaSignal(rig, friday, "09:00", "10:30"));
    await deployBeta(rig);
    // The service publishes the day's signal at 10:50; the page has not asked since.
    await moveClocks(rig, newYorkInstant(friday, "10:50"));
    rig.fake.setSignal("beta", betaSignal(rig, friday, "10:50", "16:00", { target_positions: [{ symbol: "SPY", weight: 0.5 }, { symbol: "QQQ", weight: 0.45 }], cash_weight: 0.05 }));
    await moveClocks(rig, newYorkInstant(friday, "10:59"));
    at1059 = await bothLanguages(rig);
    await moveClocks(rig, run + 10_000);
    await settled(rig, "beta", run, ["submitted", "no_trade", "stopped", "skipped", "blocked"], 90_000);
    at1100 = { state: (await pageState(rig.page)).state, placed: await rig.gateway.placed() };
    // Saturday noon: Friday's signal lapsed at 16:00; the service publishes Monday's in the morning.
    await moveClocks(rig, Date.parse(`${friday.date}T12:00:00Z`) + 86_400_000 + 4 * 3_600_000);
    weekend = await bothLanguages(rig);
    await moveClocks(rig, newYorkInstant(monday, "09:00"));
    rig.fake.setSignal("beta", betaSignal(rig, monday, "09:00", "16:00", { target_positions: [{ symbol: "SPY", weight: 0.9 }], cash_weight: 0.1, allowed_instruments: ["QQQ", "SPY"] }));
    await moveClocks(rig, mondayRun + 10_000);
    await settled(rig, "beta", mondayRun, ["submitted", "no_trade", "stopped", "skipped", "blocked"], 90_000);
    mondayState = (await pageState(rig.page)).state;
  } finally {
    await rig.page?.screenshot({ path: join(artifacts, "frontend_e2e_truths_lapse.png") }).catch(() => {});
    await rig.close();
  }
  check("lapse: at 10:59 the line and the decision box are amber: the run goes only on a signal published by then, and fetches it itself", async () => {
    const { en, zh } = at1059;
    assert.deepEqual([en.line.health, en.line.cause], ["warn", "signal_expires"], en.line.text);
    assert.match(en.line.text, /Beta Rotation runs at 11:00 ET only if the strategy service publishes a signal in force by then: the latest one expired at 10:30 ET/);
    assert.match(en.line.text, /the run fetches the latest signal itself at 11:00 ET/);
    assert.doesNotMatch(en.line.text, /will not run|Next run will not go|Refresh signals/);
    assert.equal(en.decision.kind, "held");
    assert.match(en.decision.text, /runs at 11:00 ET only if the strategy service publishes a signal in force by then/);
    assert.equal(en.card, "nextRunHeld");
    assert.deepEqual([zh.line.health, zh.line.cause], ["warn", "signal_expires"]);
    assert.match(zh.line.text, /Beta Rotation 仅当策略服务在 11:00 ET 前发布有效信号时才会运行：最新信号已于 10:30 ET 过期/);
    assert.match(zh.line.text, /运行时会在 11:00 ET 自行获取最新信号/);
    assert.doesNotMatch(zh.line.text, /不会运行|下次运行不会执行/);
  });
  check("lapse: at 11:00 the run's own fetch found the signal published at 10:50 and bought", async () => {
    const outcome = outcomeOf(at1100.state, "beta", run);
    assert.equal(outcome?.status, "submitted", JSON.stringify(outcome));
    const intent = intentOf(at1100.state, "beta", run);
    assert.equal(intent.status, "filled", intent.message);
    assert.equal(intent.signalId, `sig-beta-${friday.date}-1050`);
    assert.ok(at1100.placed.some((o) => o.action === "BUY" && o.symbol === "SPY"), JSON.stringify(at1100.placed));
  });
  check("lapse: over the weekend Friday's lapsed signal leaves the line amber, never red", async () => {
    for (const shown of [weekend.en, weekend.zh]) {
      assert.deepEqual([shown.line.health, shown.line.cause, shown.line.next], ["warn", "signal_expires", iso(mondayRun)], shown.line.text);
    }
    assert.match(weekend.en.line.text, /runs at .+11:00 ET only if the strategy service publishes a signal in force by then: the latest one expired at .+16:00 ET/);
    assert.match(weekend.zh.line.text, /仅当策略服务在 .+11:00 ET 前发布有效信号时才会运行/);
    assert.ok(HAN.test(weekend.zh.line.text));
  });
  check("lapse: Monday's run goes on Monday's signal", async () => {
    const outcome = outcomeOf(mondayState, "beta", mondayRun);
    assert.equal(outcome?.status, "submitted", JSON.stringify(outcome));
    assert.equal(intentOf(mondayState, "beta", mondayRun)?.signalId, `sig-beta-${monday.date}-0900`);
  });
  check("lapse: the page ran without errors", async () => assert.deepEqual(errors, []));
}

async function gracePart({ hostPath, gatewayPath, base, artifacts, days }) {
  const [day, nextDay] = days;
  const runs = [newYorkInstant(day, "11:00"), newYorkInstant(nextDay, "11:00")];
  const rig = await startRig({ hostPath, gatewayPath, root: join(base, "grace"), startAt: newYorkInstant(day, "10:00") });
  const errors = collectPageErrors(rig.page);
  const seen = [];
  try {
    rig.fake.setSignal("beta", betaSignal(rig, day, "09:00", "10:30"));
    await deployBeta(rig);
    for (const [i, run] of runs.entries()) {
      if (i === 1) {
        await moveClocks(rig, newYorkInstant(nextDay, "10:00"));
        rig.fake.setSignal("beta", betaSignal(rig, nextDay, "09:00", "10:30"));
      }
      await moveClocks(rig, run + 10_000);
      await settled(rig, "beta", run, ["skipped", "blocked"]);
      const refused = (await pageState(rig.page)).state;
      if (i === 0) {
        // Asleep through the grace: one step to 11:25.
        await moveClocks(rig, run + 25 * 60_000);
      } else {
        // Awake: the ticks every 5 seconds until past the grace.
        for (let t = run + 15_000; t <= run + 5 * 60_000 + 10_000; t += 5_000) await moveClocks(rig, t);
      }
      await waitFor(rig.page, (key) => window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker.ibkr?.beta === key.split("@")[1], 10_000, `beta@${iso(run)}`);
      await new Promise((resolve) => setTimeout(resolve, 300));
      seen.push({ refused: outcomeOf(refused, "beta", run), after: outcomeOf((await pageState(rig.page)).state, "beta", run), shown: await bothLanguages(rig) });
    }
  } finally {
    await rig.page?.screenshot({ path: join(artifacts, "frontend_e2e_truths_grace.png") }).catch(() => {});
    await rig.close();
  }
  for (const [i, how] of ["in one clock step", "in 5-second steps"].entries()) {
    check(`grace: a run refused for want of a verified target keeps its refusal after the grace ends ${how}`, async () => {
      const { refused, after, shown } = seen[i];
      assert.deepEqual([refused.status, refused.gateIds, refused.text?.key], ["skipped", ["signal"], "run.verifiedTargetsMissing"], JSON.stringify(refused));
      assert.deepEqual(after, refused, "the outcome is the one recorded at the instant");
      assert.match(shown.en.decision.text, /Not executed: verified targets are missing \(Beta Rotation\)/);
      assert.match(shown.zh.decision.text, /未执行：缺少已验签目标（Beta Rotation）/);
      for (const text of [shown.en.decision.text, shown.en.line.text, shown.zh.decision.text, shown.zh.line.text]) assert.doesNotMatch(text, /window was missed|执行窗口|不会补单|no backfill/);
    });
  }
  check("grace: the page ran without errors", async () => assert.deepEqual(errors, []));
}

async function accountPart({ hostPath, gatewayPath, base, artifacts, days }) {
  const [day] = days;
  const boundary = newYorkInstant(day, "10:05");
  const rig = await startRig({ hostPath, gatewayPath, root: join(base, "account"), startAt: newYorkInstant(day, "09:58") });
  const errors = collectPageErrors(rig.page);
  let shown;
  let state;
  try {
    // Every authorization the service signs names another broker account.
    rig.fake.misdirectAuthorizations(100);
    await deploy(rig.page, { strategyId: "alpha", allocationPercent: 100, scheduledTime: "10:05" });
    await waitFor(rig.page, () => !!window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker.ibkr?.alpha, 30000);
    await moveClocks(rig, boundary + 10_000);
    await waitFor(rig.page, (key) => window.__VRL_TEST_AUTOMATION__.store.state.intents.some((i) => i.scheduledAt === key && i.status === "failed"), 60_000, `alpha@${iso(boundary)}`);
    await settled(rig, "alpha", boundary, ["blocked"]);
    state = (await pageState(rig.page)).state;
    shown = await bothLanguages(rig);
  } finally {
    await rig.page?.screenshot({ path: join(artifacts, "frontend_e2e_truths_account.png") }).catch(() => {});
    await rig.close();
  }
  check("account: the core refused the run before any order", async () => {
    const intent = intentOf(state, "alpha", boundary);
    assert.equal(intent.status, "failed");
    assert.ok(intent.children.every((c) => !c.brokerOrderId), "no child was sent");
    assert.match(outcomeOf(state, "alpha", boundary).message, /Execution authorization belongs to another broker account/);
  });
  check("account: the line is red and says to check which account is connected, in both languages", async () => {
    const { en, zh } = shown;
    assert.deepEqual([en.line.health, en.line.cause], ["bad", "refused"], en.line.text);
    assert.match(en.line.text, /Execution authorization belongs to another broker account/);
    assert.match(en.line.text, /Check which broker account is connected/);
    assert.doesNotMatch(en.line.text, /Nothing here clears it/);
    assert.deepEqual([zh.line.health, zh.line.cause], ["bad", "refused"]);
    assert.match(zh.line.text, /执行授权属于另一个券商账户/);
    assert.match(zh.line.text, /请检查当前连接的是哪个券商账户/);
    assert.doesNotMatch(zh.line.text + zh.decision.text, /Execution authorization/);
    assert.match(zh.decision.text, /未执行：执行授权属于另一个券商账户；未提交任何 IBKR 订单/);
  });
  check("account: the page ran without errors", async () => assert.deepEqual(errors, []));
}

const PARTS = { stopped: stoppedPart, lapse: lapsePart, grace: gracePart, account: accountPart };

async function main() {
  const hostPath = option("--host");
  const gatewayPath = option("--gateway");
  const artifacts = option("--artifacts");
  const part = option("--part");
  if (!PARTS[part]) throw new Error(`unknown --part ${part}`);
  mkdirSync(artifacts, { recursive: true });
  const base = mkdtempSync(join(tmpdir(), `vrl-e2e-truths-${part}-`));
  // Trading days a few days from now: the moved clocks stay ahead of the machine's.
  const days = tradingDaysAfter(Date.now() + 3 * 86_400_000, 2);
  try {
    await PARTS[part]({ hostPath, gatewayPath, base, artifacts, days });
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
  await runChecks(checks);
}

runMain(main);
