// Browser test of a Longbridge batch reconciled the next morning from the broker's order history
// when the broker's clock and ours differ, through the page's ticks and the real core against the
// fake Longbridge program: a run near 20:00 New York time loses the answer to its second child,
// whose order fills at the broker; the next morning the page reconnects and reconciles.
//   behind  The broker's clock runs 3 minutes behind ours. Alpha runs at 20:00 in the overnight
//           session, which trades for the next date: the broker stamps its orders 19:57, before
//           that date's first session began by either clock. Before the history is read as it
//           is, the broker answers it (and the order's detail) in shapes that say nothing of
//           the orders: each fails the reconciliation, and the page settles nothing.
//   ahead   The broker's clock runs 15 minutes ahead. Alpha runs at 19:50 in the after-hours
//           session: the broker stamps its orders after 20:00, past the end of the run's date.
//
// The service origin, the broker's origins and the OAuth callback port are fixed, so this runs in
// a network namespace:
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/longbridge_clocks.mjs --host PATH --broker PATH --artifacts DIR --part behind|ahead'
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { deploy, moveClocks, newYorkInstant, pageState, waitFor } from "./automatic_rig.mjs";
import { checkList, collectPageErrors, option, runChecks, runMain } from "./host.mjs";
import { ACTIVE, connectLongbridge, pageSummary, ranAt, startRig } from "./longbridge_rig.mjs";

const { checks, check } = checkList();
const iso = (ms) => new Date(ms).toISOString();
const CALENDAR = fileURLToPath(new URL("../../tests/fixtures/market_calendar.json", import.meta.url));

// Two trading days a few days from now, the second the calendar day after the first, so that a
// run from 20:00 on the first trades for the second.
function consecutiveTradingDays(fromMs) {
  const { rows } = JSON.parse(readFileSync(CALENDAR, "utf8"));
  const from = new Date(fromMs).toISOString().slice(0, 10);
  const days = rows
    .filter(([date, trading, closeHour, closeAt]) => trading && closeHour === 16 && closeAt && date > from)
    .map(([date, , , closeAt]) => ({ date, hoursBehindUtc: Number(closeAt.slice(11, 13)) - 16 }));
  for (let i = 0; i + 1 < days.length; i++) {
    const next = new Date(Date.parse(`${days[i].date}T00:00:00Z`) + 86_400_000).toISOString().slice(0, 10);
    if (days[i + 1].date === next && days[i + 1].hoursBehindUtc === days[i].hoursBehindUtc) return [days[i], days[i + 1]];
  }
  throw new Error("no two consecutive trading days in the calendar");
}

const PARTS = {
  behind: { skewSeconds: -180, session: "overnight", time: "20:00" },
  ahead: { skewSeconds: 900, session: "after_hours", time: "19:50" },
};

// Replies that carry no order list, or another order's detail, one per reconciliation, with the
// text the page is told; none of them is any ground to settle a child.
const UNREADABLE = [
  ["GET", "/v1/trade/order/history", { code: 0, data: { has_more: false } }, "Longbridge response is missing orders"],
  ["GET", "/v1/trade/order/history", { code: 0, data: { orders: [] } }, "Longbridge response is missing has_more"],
  ["GET", "/v1/trade/order/history", { code: 0, data: null }, "Longbridge response is missing orders"],
  [
    "GET",
    "/v1/trade/order",
    {
      code: 0,
      data: { order_id: "1", symbol: "QQQ.US", side: "Sell", status: "FilledStatus", quantity: "33", executed_quantity: "33", submitted_at: "1", remark: "another" },
    },
    "Longbridge order detail names another order",
  ],
];

async function runPart(name, { hostPath, brokerPath, artifacts, base }) {
  const { skewSeconds, session, time } = PARTS[name];
  const [day, nextDay] = consecutiveTradingDays(Date.now() + 3 * 86_400_000);
  const boundary = newYorkInstant(day, time);
  const rig = await startRig({
    hostPath,
    brokerPath,
    root: join(base, name),
    startAt: boundary - 8 * 60_000,
    brokerArgs: ["--broker-clock-skew", String(skewSeconds)],
  });
  const { page, broker } = rig;
  const errors = collectPageErrors(page);
  const state = async () => (await pageState(page)).state;
  const count = async (route) => Number(await broker.command(`count ${route}`));
  const intentOf = (s) => s.intents.find((i) => i.scheduledAt.split("|").includes(`alpha@${iso(boundary)}`));
  let lost = null;
  const refusals = [];
  let settled = null;
  try {
    // Children one second apart, the shortest interval the risk settings allow.
    await page.evaluate(() => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, childOrderIntervalSeconds: 1 } })));
    assert.equal(await broker.command("lose-reply-at 2"), "ok");
    await deploy(page, { strategyId: "alpha", allocationPercent: 100, scheduledTime: time, session });
    await waitFor(page, () => !!window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker.longbridge?.alpha);
    await moveClocks(rig, boundary + 30_000);
    await ranAt(page, boundary);
    const atRun = await state();
    // The next poll finds the broker away and marks it disconnected.
    await moveClocks(rig, boundary + 101_000);
    await waitFor(page, () => !window.__VRL_TEST_AUTOMATION__.automation.view.connected.longbridge);
    // The order whose answer was lost fills at the broker that evening, before its day's close by
    // the broker's clock; nobody is told.
    assert.equal(await broker.command("fill"), "ok");
    lost = { state: atRun, orders: await rig.orders() };

    // The next morning the broker is back and the user connects again.
    assert.equal(await broker.command("up"), "ok");
    await moveClocks(rig, newYorkInstant(nextDay, "09:35"));
    const id = intentOf(lost.state).id;
    const unresolved = (id) => {
      const intent = window.__VRL_TEST_AUTOMATION__.store.state.intents.find((i) => i.id === id);
      return ["planned", "risk_checked", "submitted", "cancel_requested", "partially_filled"].includes(intent?.status);
    };
    const shapes = name === "behind" ? UNREADABLE : [];
    // Two shapes are refused with the same text: each waits for an audit line of its own.
    const audits = (message) => page.evaluate((m) => window.__VRL_TEST_AUTOMATION__.store.state.auditEvents.filter((e) => e.message === m).length, message);
    for (const [index, [method, path, body, text]] of shapes.entries()) {
      const audited = `Longbridge could not reconcile the unresolved batch: ${text}; it stays unresolved and is asked again at the next account read`;
      const before = await audits(audited);
      assert.equal(await broker.command(`reply 1 ${method} ${path} ${JSON.stringify(body)}`), "ok");
      if (index === 0) await connectLongbridge(rig);
      else await moveClocks(rig, rig.clock.now() + 61_000);
      await waitFor(page, ([message, count]) => window.__VRL_TEST_AUTOMATION__.store.state.auditEvents.filter((e) => e.message === message).length > count, 30_000, [audited, before]);
      const seen = await state();
      refusals.push({ text, intent: intentOf(seen), stillOpen: await page.evaluate(unresolved, id) });
    }
    if (shapes.length === 0) await connectLongbridge(rig);
    else await moveClocks(rig, rig.clock.now() + 61_000);
    await waitFor(page, (id) => !["planned", "risk_checked", "submitted", "cancel_requested", "partially_filled"].includes(window.__VRL_TEST_AUTOMATION__.store.state.intents.find((i) => i.id === id)?.status), 60_000, id);
    settled = { state: await state(), historyReads: await count("GET /v1/trade/order/history"), held: await rig.positions() };
  } catch (error) {
    const seen = await pageSummary(page);
    throw new Error(`${error?.message ?? error}\n${JSON.stringify(seen, null, 1)}`);
  } finally {
    await page.screenshot({ path: join(artifacts, `frontend_e2e_longbridge_clock_${name}.png`) }).catch(() => {});
    await rig.close();
  }

  check(`${name}: the run lost the second child's answer; its order reached the broker and filled there`, async () => {
    const intent = intentOf(lost.state);
    assert.ok(ACTIVE.has(intent.status), `${intent.status}: ${intent.message}`);
    assert.equal(intent.executionSession, session);
    const [first, second] = intent.children;
    assert.equal(first.status, "filled");
    assert.ok(!second.brokerOrderId && ACTIVE.has(second.status), JSON.stringify(second));
    assert.deepEqual(lost.orders.map((o) => [o.side, o.symbol, o.status, o.remark]), intent.children.slice(0, 2).map((c) => ["Sell", "QQQ", "FilledStatus", `Ventorel ${c.id}`]));
  });
  if (name === "behind") {
    check("behind: each reply without its orders, or of another order, failed the reconciliation and settled nothing", async () => {
      assert.deepEqual(refusals.map((r) => r.text), UNREADABLE.map((u) => u[3]));
      for (const refusal of refusals) {
        assert.ok(refusal.stillOpen, `${refusal.text}: ${refusal.intent.status}`);
        assert.ok(ACTIVE.has(refusal.intent.status), `${refusal.text}: ${refusal.intent.status} ${refusal.intent.message}`);
        const [, second, ...unsent] = refusal.intent.children;
        assert.ok(ACTIVE.has(second.status) && !second.brokerOrderId && second.filledQuantity === 0, JSON.stringify(second));
        assert.ok(unsent.every((c) => c.status === "planned"), JSON.stringify(unsent));
      }
    });
  }
  check(`${name}: the next morning the second child is found in the broker's history of its run's date and settled filled`, async () => {
    const intent = intentOf(settled.state);
    const [first, second] = intent.children;
    assert.deepEqual([first.status, second.status, second.filledQuantity, second.brokerOrderId], ["filled", "filled", 33, lost.orders[1].orderId]);
    assert.ok(intent.children.slice(2).every((c) => c.status === "failed" && !c.brokerOrderId && c.filledQuantity === 0), JSON.stringify(intent.children));
    assert.equal(intent.status, "reconciled", intent.message);
    assert.ok(settled.historyReads >= 1, "the broker's order history was read");
    assert.deepEqual(settled.held, { QQQ: 70 });
  });
  check(`${name}: the page ran without uncaught errors`, async () => {
    // The broker that lost the answer stays away until the next morning: the reads after that run fail.
    assert.deepEqual(errors.filter((e) => !/Failed to load resource|Unable to reconcile|Unable to refresh the Longbridge account after execution/.test(e)), []);
  });
  await runChecks(checks.splice(0));
}

async function main() {
  const hostPath = option("--host");
  const brokerPath = option("--broker");
  const artifacts = option("--artifacts");
  const part = option("--part");
  if (!(part in PARTS)) throw new Error(`unknown --part ${part}`);
  mkdirSync(artifacts, { recursive: true });
  const base = mkdtempSync(join(tmpdir(), "vrl-e2e-longbridge-clock-"));
  try {
    await runPart(part, { hostPath, brokerPath, artifacts, base });
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
}

runMain(main);
