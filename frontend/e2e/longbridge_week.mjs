// Browser test of three trading days of Longbridge automatic runs through the real core, against
// the fake strategy service and the fake Longbridge program, on the moved clock: the page in
// chromium, the core behind the test command host. Longbridge is connected once, through the
// broker's page, on the first morning; its access token lives an hour, so it has died before each
// next day's run, and each day the session is refreshed without the broker's page again.
//   Day 1  Alpha's run: the broker carries out the second child, but its answer never comes back
//          and the broker stays away for the rest of the day; the order fills there.
//   Day 2  reconnected before the open, the batch is reconciled from the first day's orders in
//          the broker's history: the second child sold its 33 shares. Alpha's run then meets a
//          child the broker rejects.
//   Day 3  Alpha's run goes through.
//
// The service origin, the broker's origins and the OAuth callback port are fixed, so this runs in
// a network namespace:
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/longbridge_week.mjs --host PATH --broker PATH --artifacts DIR'
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deploy, moveClocks, newYorkInstant, pageState, tradingDaysAfter, waitFor } from "./automatic_rig.mjs";
import { checkList, collectPageErrors, option, runChecks, runMain } from "./host.mjs";
import { ACTIVE, authorizations, boundaryOutcome, connectLongbridge, executedIntents, pageSummary, ranAt, startRig } from "./longbridge_rig.mjs";

const { checks, check } = checkList();
const iso = (ms) => new Date(ms).toISOString();
// What says the session had to be authorized again, or that the broker refused its token.
const REAUTHORIZATION = /OAuth|authorization is required|in-memory session is unavailable|HTTP 401/;

async function main() {
  const hostPath = option("--host");
  const brokerPath = option("--broker");
  const artifacts = option("--artifacts");
  mkdirSync(artifacts, { recursive: true });
  const base = mkdtempSync(join(tmpdir(), "vrl-e2e-longbridge-week-"));
  // Three trading days a few days from now: the moved clocks stay ahead of the machine's.
  const [day1, day2, day3] = tradingDaysAfter(Date.now() + 3 * 86_400_000, 3);
  const rig = await startRig({ hostPath, brokerPath, root: join(base, "week"), startAt: newYorkInstant(day1, "09:58") });
  const { page, broker } = rig;
  const errors = collectPageErrors(page);
  const state = async () => (await pageState(page)).state;
  const intentOf = (s, instant) => s.intents.find((i) => i.scheduledAt.split("|").includes(`alpha@${iso(instant)}`));
  const count = async (route) => Number(await broker.command(`count ${route}`));
  const ran = (instant) => ranAt(page, instant);
  // A day whose waits time out is a failed check; the days after it are not run.
  const day = async (name, body) => {
    try {
      await body();
      return true;
    } catch (error) {
      const seen = await pageSummary(page);
      check(name, () => {
        throw new Error(`${error?.message ?? error}\n${JSON.stringify(seen, null, 1)}`);
      });
      return false;
    }
  };

  const first = newYorkInstant(day1, "10:05");
  const second = newYorkInstant(day2, "10:05");
  const third = newYorkInstant(day3, "10:05");
  try {
    // ---- Day 1: the second child's answer is lost -------------------------------------------
    let lost = null;
    const day1Ran = await day("Day 1: Alpha's run loses the second child's answer", async () => {
      // Children one second apart, the shortest interval the risk settings allow, keep the days short.
      await page.evaluate(() => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, childOrderIntervalSeconds: 1 } })));
      assert.equal(await broker.command("lose-reply-at 2"), "ok");
      await deploy(page, { strategyId: "alpha", allocationPercent: 100, scheduledTime: "10:05" });
      await waitFor(page, () => !!window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker.longbridge?.alpha);
      await moveClocks(rig, first + 10_000);
      await ran(first);
      const atRun = await state();
      // The next poll finds the broker away and marks it disconnected.
      await moveClocks(rig, first + 71_000);
      await waitFor(page, () => !window.__VRL_TEST_AUTOMATION__.automation.view.connected.longbridge);
      const atLoss = await rig.orders();
      // The order fills at the broker that day; nobody is told.
      assert.equal(await broker.command("fill"), "ok");
      lost = { state: atRun, atLoss, filled: await rig.orders(), held: await rig.positions() };
    });
    check("Day 1: the order whose answer was lost reached the broker; the batch stays unresolved", async () => {
      assert.ok(lost, "the day ran");
      const intent = intentOf(lost.state, first);
      assert.ok(ACTIVE.has(intent.status), `${intent.status}: ${intent.message}`);
      assert.deepEqual(lost.atLoss.map((o) => [o.side, o.symbol, o.quantity, o.remark]), intent.children.slice(0, 2).map((c) => ["Sell", "QQQ", c.requestedQuantity, `Ventorel ${c.id}`]));
      assert.deepEqual(lost.atLoss.map((o) => o.quantity), [37, 33]);
      const [filled, unknown] = intent.children;
      assert.equal(filled.status, "filled");
      // The page never learned the second order's id.
      assert.ok(!unknown.brokerOrderId, JSON.stringify(unknown));
      assert.ok(ACTIVE.has(unknown.status), JSON.stringify(unknown));
      assert.ok(intent.children.slice(2).every((c) => c.status === "planned" && !c.brokerOrderId));
      assert.equal(boundaryOutcome(lost.state, "alpha", first)?.status, "submitted");
      assert.deepEqual(lost.filled.map((o) => o.status), ["FilledStatus", "FilledStatus"]);
      assert.deepEqual(lost.held, { QQQ: 70 });
    });

    // ---- Day 2 before the open: reconnected and reconciled from the history ----------------
    let morning = null;
    const day2Reconciled =
      day1Ran &&
      (await day("Day 2: reconnected before the open, the first day's batch is settled", async () => {
        assert.equal(await broker.command("up"), "ok");
        await moveClocks(rig, newYorkInstant(day2, "09:35"));
        const callsBefore = rig.calls.length;
        const tokensBefore = await count("POST /oauth2/token");
        await connectLongbridge(rig);
        const id = intentOf(lost.state, first).id;
        await waitFor(page, (id) => !["planned", "risk_checked", "submitted", "cancel_requested", "partially_filled"].includes(window.__VRL_TEST_AUTOMATION__.store.state.intents.find((i) => i.id === id)?.status), 60_000, id);
        morning = {
          state: await state(),
          reconcile: rig.calls.slice(callsBefore).find((c) => c.name === "longbridge_reconcile_orders"),
          historyReads: await count("GET /v1/trade/order/history"),
          refreshes: (await count("POST /oauth2/token")) - tokensBefore,
          opened: authorizations(rig),
          held: await rig.positions(),
        };
      }));
    check("Day 2: the connection refreshed the session the night had expired, without the broker's page", async () => {
      assert.ok(morning, "the morning ran");
      assert.equal(morning.opened.length, 1, morning.opened.join("\n"));
      assert.ok(morning.refreshes >= 1, `${morning.refreshes} token requests`);
    });
    check("Day 2: the second child is reconciled from the first day's orders as filled, 33 shares sold", async () => {
      assert.ok(morning, "the morning ran");
      const before = intentOf(lost.state, first);
      const intent = intentOf(morning.state, first);
      const { request } = morning.reconcile.args;
      // The children without an order id went with the instant their batch started.
      assert.deepEqual(
        request.orders.map((o) => [o.childId, o.orderId ?? null, o.startedAt]),
        before.children.slice(1).map((c) => [c.id, null, before.startedAt]),
      );
      const [, sold] = intent.children;
      assert.deepEqual([sold.status, sold.filledQuantity, sold.brokerOrderId], ["filled", 33, lost.filled[1].orderId]);
      assert.ok(!/settled as not submitted/.test(JSON.stringify(sold)), JSON.stringify(sold));
      assert.ok(morning.historyReads >= 1, "the broker's order history was read");
      // The four children never sent were settled as never having reached the broker.
      assert.ok(intent.children.slice(2).every((c) => c.status === "failed" && !c.brokerOrderId && c.filledQuantity === 0), JSON.stringify(intent.children));
      assert.equal(intent.status, "reconciled", intent.message);
      assert.deepEqual(morning.held, { QQQ: 70 });
    });

    // ---- Day 2: a child the broker rejects ----------------------------------------------------
    let rejected = null;
    const day2Ran =
      day2Reconciled &&
      (await day("Day 2: Alpha's run meets a child the broker rejects", async () => {
        assert.equal(await broker.command("reject-at-broker"), "ok");
        await moveClocks(rig, second + 10_000);
        await ran(second);
        rejected = { state: await state(), orders: await rig.orders(), held: await rig.positions() };
      }));
    check("Day 2: the rejected child ends the run failed and leaves the account free", async () => {
      assert.ok(rejected, "the run ran");
      const intent = intentOf(rejected.state, second);
      assert.equal(intent.status, "failed", intent.message);
      assert.equal(intent.brokerReceipt.status, "failed");
      assert.equal(intent.children[0].status, "rejected", JSON.stringify(intent.children[0]));
      assert.ok(intent.children.slice(1).every((c) => c.status === "planned" && !c.brokerOrderId));
      assert.deepEqual(rejected.orders.slice(2).map((o) => o.status), ["RejectedStatus"]);
      assert.equal(boundaryOutcome(rejected.state, "alpha", second)?.status, "stopped");
      assert.ok(!rejected.state.intents.some((i) => ACTIVE.has(i.status)), "no batch of the account is unresolved");
      assert.deepEqual(rejected.held, { QQQ: 70 });
    });

    // ---- Day 3: a normal day ------------------------------------------------------------------
    let normal = null;
    if (day2Ran) {
      await day("Day 3: Alpha's run goes through", async () => {
        const tokensBefore = await count("POST /oauth2/token");
        await moveClocks(rig, third + 10_000);
        await ran(third);
        // The snapshot read after the receipt settles the positions.
        await new Promise((resolve) => setTimeout(resolve, 1000));
        normal = { state: await state(), held: await rig.positions(), refreshes: (await count("POST /oauth2/token")) - tokensBefore, opened: authorizations(rig) };
      });
    }
    check("Day 3: the run, on a session refreshed again, fills and the broker holds its targets", async () => {
      assert.ok(normal, "the run ran");
      const intent = intentOf(normal.state, third);
      assert.equal(intent.status, "filled", intent.message);
      assert.equal(boundaryOutcome(normal.state, "alpha", third)?.status, "submitted");
      assert.deepEqual(normal.held, Object.fromEntries(intent.targetRows.map((row) => [row.symbol, row.targetQuantity])));
      assert.ok(normal.refreshes >= 1, `${normal.refreshes} token requests`);
      assert.equal(normal.opened.length, 1, normal.opened.join("\n"));
      assert.deepEqual(executedIntents(rig), [first, second, third].map((instant) => intentOf(normal.state, instant).id));
    });
    check("the days after the first asked for no new authorization and met no refused token", async () => {
      const s = normal?.state ?? rejected?.state ?? morning?.state;
      assert.ok(s, "a day after the first ran");
      const later = s.auditEvents.filter((e) => e.at >= iso(newYorkInstant(day2, "00:00")));
      assert.deepEqual(later.filter((e) => REAUTHORIZATION.test(e.message)).map((e) => e.message), []);
    });
    check("the page ran the days without uncaught errors", async () => {
      // The broker that lost the answer stays away until the next morning: the reads after that run fail.
      assert.deepEqual(errors.filter((e) => !/Failed to load resource|Unable to reconcile|Unable to refresh the Longbridge account after execution/.test(e)), []);
    });
  } finally {
    await page.screenshot({ path: join(artifacts, "frontend_e2e_longbridge_week.png") }).catch(() => {});
    await rig.close();
    rmSync(base, { recursive: true, force: true });
  }
  await runChecks(checks);
}

runMain(main);
