// The automatic run from a due boundary to its receipt: the page store and session against the
// fake strategy service on loopback, the core's commands answered by a scripted native side,
// and the broker played by a scripted adapter.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import * as ed from "@noble/ed25519";
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex } from "@noble/hashes/utils.js";
import { executionRequest, type IbkrAdapter } from "../../src/api/brokers";
import { Automation, SCHEDULER_TICK_MS, type AutomationHost } from "../../src/automation/automation";
import { QUIET_SLEEP_MAX_MS } from "../../src/domain/scheduler/ticker";
import type { VerifiedSignal } from "../../src/domain/signals";
import { PageStore } from "../../src/state/store";
import type { Allocation } from "../../src/state/local_state";
import type { IbkrExecutionReceipt, IbkrSnapshot, BrokerOrderReconciliation } from "../../src/types/core";
import { recordPayload, verifyAndMap } from "../../src/domain/signals";
import { decodeBase64Strict } from "../../src/domain/signals/base64";
import { TRUSTED_KEYS } from "../../src/domain/signals/trusted_keys";
import { defaultSignalFields, signSignal, startFakeStrategyService, type FakeStrategyService } from "../../../tests/fake_strategy_service/service.mjs";
import { installPageBridge, removePageBridge } from "../page_bridge";
import { memoryStorage } from "../state/storage";
import { shownText } from "../../src/i18n/stored_text";
import { changeSchedule, pauseAllocation, removeAllocation, workspaceModel } from "../../src/views/workspace/live";
import { currentOutcome, scheduleLine, shownChildStatus } from "../../src/views/workspace/logic";
import { runLogText } from "../../src/domain/run-logs/text";
import { scheduleStatus } from "../../src/domain/scheduler/schedule";
import { isMissedWindow } from "../../src/domain/scheduler/runs";
import { FILL_TIMEOUT_SECONDS } from "../../src/domain/gates/pacing";
import { allocationHealth, healthSentence, heldRunLines } from "../../src/views/workspace/health";
import { nextRunPreview, runningPreview } from "../../src/views/workspace/next_run";
import { Window } from "happy-dom";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { useAutomationView, useLocalState, useSession } from "../../src/ui/store_hooks";

const HASH = "ibkr_0123456789abcdef01234567";
// Friday 20 March 2026, 09:59 in New York; the allocation runs at 10:05.
const START = Date.parse("2026-03-20T13:59:00.000Z");
const BOUNDARY = Date.parse("2026-03-20T14:05:00.000Z");
const NEXT_BOUNDARY = Date.parse("2026-03-23T14:05:00.000Z");

let clock = START;
let fake: FakeStrategyService;

beforeEach(async () => {
  clock = START;
  // A session lasts the week: runs on the next trading day are signed in.
  fake = await startFakeStrategyService({ port: 0, now: () => clock, sessionTtlSeconds: 7 * 86_400 });
});
afterEach(async () => {
  removePageBridge();
  await fake.close();
});

interface Positions {
  [symbol: string]: number;
}

const LONGBRIDGE_HASH = "longbridge_89abcdef0123456789abcdef";

function snapshot(positions: Positions, broker: "ibkr" | "longbridge" = "ibkr"): IbkrSnapshot {
  const at = new Date(clock).toISOString();
  const day = at.slice(0, 10);
  const quote = (symbol: string, price: number) => ({ symbol, price, marketDataType: "realtime", route: "SMART", primaryExchange: "ARCA", contractId: 1, session: "regular" as const, asOf: at, bid: price - 0.01, ask: price + 0.01, last: price });
  return {
    brokerType: broker,
    accountAlias: broker === "ibkr" ? "DU1234567" : "LB-7788",
    localAccountHash: broker === "ibkr" ? HASH : LONGBRIDGE_HASH,
    accountEnvironment: broker === "ibkr" ? "paper" : "live",
    currency: "USD",
    accountType: "INDIVIDUAL",
    netLiquidation: 100_000,
    totalCashValue: 100_000 - Object.entries(positions).reduce((sum, [s, q]) => sum + q * (s === "SPY" ? 500 : s === "QQQ" ? 400 : 90), 0),
    availableCash: 50_000,
    accruedCash: 0,
    grossPositionValue: 0,
    buyingPower: 200_000,
    initialMarginRequirement: 0,
    maintenanceMarginRequirement: 0,
    excessLiquidity: 100_000,
    cushion: 1,
    dayTradesRemaining: "3",
    positions: Object.entries(positions).map(([symbol, quantity]) => ({ symbol, quantity, averageCost: 1 })),
    openOrders: [],
    openOrdersUnknown: false,
    quotes: [quote("SPY", 500), quote("QQQ", 400), quote("TLT", 90)],
    quoteIssues: [],
    // The regular session of the day the clock is on (New York is on daylight time all March here).
    marketClock: {
      market: "US",
      isOpen: true,
      session: "regular",
      tradingDate: day,
      serverTime: at,
      sessionOpen: `${day}T13:30:00.000Z`,
      sessionClose: `${day}T20:00:00.000Z`,
      nextOpen: "2026-03-23T13:30:00.000Z",
      nextClose: `${day}T20:00:00.000Z`,
    },
    fetchedAt: at,
  } as IbkrSnapshot;
}

type ExecuteInput = Parameters<IbkrAdapter<VerifiedSignal>["executePlan"]>[0];

// One of the core's refusals before any order: nothing was sent, so the account is not blocked.
const REFUSAL = "Local account execution lock is unavailable";

// The broker: a paper account with TLT that the plan sells before it buys SPY and QQQ.
class ScriptedBroker {
  positions: Positions = { TLT: 100 };
  runs: Array<{ input: ExecuteInput; auditSnapshotsBefore: number; pendingIntents: number }> = [];
  failAfterFirstChild = false;
  evidence: BrokerOrderReconciliation[] = [];
  reconcileRequests: unknown[] = [];
  calls: string[] = [];
  reads = 0;
  lastRead: IbkrSnapshot | null = null;
  readFails = 0;
  connectFails = false;
  // The step and core text of a failed connection, as the adapters give them.
  connectFailure: { step: "authorization" | "gateway" | "account_read"; error: string } | null = null;
  // Set to hold the run after its first child until the test lets it go on.
  hold: Promise<void> | null = null;
  // The core's refusal before the first order, answered to the next this many runs.
  refusals = 0;
  // A symbol whose sell the broker rejects (nothing fills); the run stops there, as the core does.
  rejectSell: string | null = null;
  constructor(
    private readonly snapshots: () => Array<{ pendingIntentCount: number }>,
    readonly broker: "ibkr" | "longbridge" = "ibkr",
  ) {}
  async connect() {
    this.calls.push("connect");
    if (this.connectFailure) return { connected: false, snapshot: null, message: `read failed: ${this.connectFailure.error}`, failure: this.connectFailure };
    if (this.connectFails) return { connected: false, snapshot: null, message: "IBKR Gateway read failed: connection refused" };
    return { connected: true, snapshot: snapshot(this.positions, this.broker), message: `Connected to ${this.broker === "ibkr" ? "DU1234567" : "LB-7788"}` };
  }
  async disconnect() {
    this.calls.push("disconnect");
  }
  async forgetAuthorization() {
    this.calls.push("forget");
  }
  async readSnapshot() {
    this.reads += 1;
    if (this.readFails > 0 && this.readFails--) throw new Error("IBKR Gateway read failed: connection closed");
    return (this.lastRead = snapshot(this.positions, this.broker));
  }
  async executePlan(input: ExecuteInput): Promise<IbkrExecutionReceipt> {
    const written = this.snapshots();
    this.runs.push({ input, auditSnapshotsBefore: written.length, pendingIntents: written.at(-1)?.pendingIntentCount ?? -1 });
    if (this.refusals > 0) {
      this.refusals -= 1;
      const at = new Date(clock).toISOString();
      return { intentId: input.plan.intentId, localAccountHash: HASH, accountEnvironment: "paper", status: "failed", message: REFUSAL, sellOrders: [], buyOrders: [], startedAt: at, completedAt: at, executionSession: "regular" } as never;
    }
    const rows = new Map(input.plan.rows.map((row) => [row.symbol, row]));
    const orders = [];
    let sequence = 0;
    for (const side of ["sell", "buy"]) {
      for (const row of input.plan.rows) {
        const current = this.positions[row.symbol] ?? 0;
        const delta = row.targetQuantity - current;
        if ((side === "sell" && delta >= 0) || (side === "buy" && delta <= 0)) continue;
        sequence += 1;
        const quantity = Math.abs(delta);
        const childId = `${input.plan.intentId}:${side}:${row.symbol}:1`;
        if (side === "sell" && row.symbol === this.rejectSell) {
          const at = new Date(clock).toISOString();
          const rejected = { childId, sequence, orderId: 500 + sequence, symbol: row.symbol, side, requestedQuantity: quantity, filledQuantity: 0, averageFillPrice: 0, limitPrice: row.quote, orderType: "LMT", status: "Rejected", submittedAt: at, completedAt: at, executionSession: "regular", route: "SMART", primaryExchange: "ARCA", contractId: 1 };
          input.onProgress({ ...rejected, intentId: input.plan.intentId, at } as never);
          const hash = this.broker === "ibkr" ? HASH : LONGBRIDGE_HASH;
          return { intentId: input.plan.intentId, localAccountHash: hash, accountEnvironment: "paper", status: "failed", message: `Child order ${childId} was Rejected`, sellOrders: [rejected], buyOrders: [], startedAt: at, completedAt: at, executionSession: "regular" } as never;
        }
        const order = { childId, sequence, orderId: 500 + sequence, symbol: row.symbol, side, requestedQuantity: quantity, filledQuantity: quantity, averageFillPrice: rows.get(row.symbol)!.quote, limitPrice: rows.get(row.symbol)!.quote, orderType: "LMT", status: "Filled", submittedAt: new Date(clock).toISOString(), completedAt: new Date(clock).toISOString(), executionSession: "regular", route: "SMART", primaryExchange: "ARCA", contractId: 1 };
        input.onProgress({ ...order, intentId: input.plan.intentId, at: new Date(clock).toISOString() } as never);
        this.positions[row.symbol] = row.targetQuantity;
        orders.push(order);
        if (this.failAfterFirstChild) throw new Error("IBKR Gateway connection closed");
        if (this.hold) await this.hold;
      }
    }
    return {
      intentId: input.plan.intentId,
      localAccountHash: this.broker === "ibkr" ? HASH : LONGBRIDGE_HASH,
      accountEnvironment: "paper",
      status: "filled",
      message: "All child orders filled",
      sellOrders: orders.filter((o) => o.side === "sell"),
      buyOrders: orders.filter((o) => o.side === "buy"),
      startedAt: new Date(clock).toISOString(),
      completedAt: new Date(clock).toISOString(),
      executionSession: "regular",
    } as never;
  }
  async reconcileOrders(_settings: unknown, _hash: string, orders: unknown[]) {
    this.reconcileRequests.push(orders);
    return this.evidence;
  }
}

// `storage`: the page loads again from what an earlier page saved there, seeded with nothing (a
// reload); without it the page starts with Alpha deployed and yesterday's adopted signal.
// `held`: fields laid over yesterday's adopted signal. `positions`: what the broker holds.
async function setUp(
  options: {
    quitFails?: boolean;
    gatewayView?: () => unknown;
    connectFails?: boolean;
    liveExecution?: boolean;
    aligned?: boolean;
    storage?: ReturnType<typeof memoryStorage>;
    held?: Record<string, unknown>;
    positions?: Positions;
  } = {},
) {
  const native = installPageBridge();
  const session = JSON.stringify(fake.issueToken({ id: "user-1", email: "member@example.com" }));
  const auditSnapshots: Array<{ pendingIntentCount: number }> = [];
  const background: string[] = [];
  const push = native.posted.push.bind(native.posted);
  native.posted.push = (...messages: any[]) => {
    const count = push(...messages);
    for (const m of messages) {
      if (m.kind !== "invoke") continue;
      const answer = (value: unknown) => queueMicrotask(() => native.deliver({ kind: "result", id: m.id, ok: true, value }));
      if (m.name === "load_desktop_session") answer(session);
      else if (m.name === "write_execution_audit_snapshot") {
        auditSnapshots.push(m.args.snapshot);
        answer(null);
      } else if (m.name === "update_background_status") {
        background.push(m.args.status);
        answer(null);
      } else answer(null);
    }
    return count;
  };
  const transport = { fetch: serviceFetch, now: () => clock, random: () => 0, sleep: async () => {} };
  const allocation: Allocation = {
    strategyId: "alpha",
    strategyName: "Alpha Momentum",
    brokerType: "ibkr",
    allocationPercent: 50,
    enabled: true,
    automationEnabled: true,
    paused: false,
    executionSession: "regular",
    scheduledTime: "10:05",
    executionTiming: "fixed",
    existingPositionPolicy: "adopt",
  } as Allocation;
  const storage = options.storage ?? memoryStorage({});
  const store = new PageStore({ storage, clock: { now: () => clock, random: () => 0.5 }, transport, origin: fake.origin, disconnectBrokers: () => made!.disconnectAll() });
  // Yesterday's adopted signal held TLT; today's moves the strategy into SPY and QQQ.
  const held = verifyAndMap(
    signSignal({ ...defaultSignalFields("alpha", clock - 86_400_000), signal_id: "sig-alpha-0", expires_at: new Date(clock + 3_600_000).toISOString(), target_positions: [{ symbol: "TLT", weight: 0.9 }], allowed_instruments: ["QQQ", "SPY", "TLT"], ...options.held }),
    TRUSTED_KEYS,
  );
  if (!options.storage) await store.update((s) => ({ ...s, locale: "en", allocations: [allocation], activeSignalsByBroker: { ibkr: { alpha: held } } }));
  const broker = new ScriptedBroker(() => auditSnapshots);
  if (options.positions) broker.positions = { ...options.positions };
  broker.connectFails = options.connectFails ?? false;
  const longbridge = new ScriptedBroker(() => auditSnapshots, "longbridge");
  // Each event's listeners; `events` holds one that calls them all while any listens.
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const events = new Map<string, (payload: unknown) => void>();
  const pageEvents = new Map<string, () => void>();
  const intervals: Array<{ ms: number; run: () => void; cleared: boolean }> = [];
  let made: Automation | null = null;
  let randomCalls = 0;
  const gatewayStatusCalls: number[] = [];
  // `at`: when the timer is due on the clock.
  const timers: Array<{ ms: number; run: () => void; cleared: boolean; at: number }> = [];
  const quits: number[] = [];
  // The scheduler's timers on the service clock, when the host gives them: kept to be fired by hand.
  const aligned: Array<{ at: number; ms: number; run: () => void; cleared: boolean; every: boolean }> = [];
  const alignedTimer = (every: boolean) => (run: () => void, ms: number) => aligned.push({ at: clock + ms, ms, run, cleared: false, every }) - 1;
  const clearAligned = (handle: unknown) => {
    if (typeof handle === "number" && aligned[handle]) aligned[handle]!.cleared = true;
  };
  const host: AutomationHost = {
    inShell: true,
    call: ((name: string, args?: Record<string, unknown>) => {
      if (name === "update_background_status") return Promise.resolve(background.push(String(args!.status)));
      if (name === "managed_gateway_status") {
        gatewayStatusCalls.push(clock);
        return options.gatewayView ? Promise.resolve(options.gatewayView()) : Promise.reject(new Error("gateway_manager_unavailable"));
      }
      quits.push(clock);
      return options.quitFails ? Promise.reject(new Error("the shell refused")) : Promise.resolve(null);
    }) as never,
    listen: (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      // A handler registered twice is two listeners, as the bridge makes them.
      const mine = (payload: unknown) => handler(payload);
      set.add(mine);
      events.set(event, (payload) => [...set].forEach((h) => h(payload)));
      return () => {
        set.delete(mine);
        if (set.size === 0) events.delete(event);
      };
    },
    setTimeout: (run, ms) => timers.push({ ms, run, cleared: false, at: clock + ms }) - 1,
    clearTimeout: (handle) => {
      if (typeof handle === "number" && timers[handle]) timers[handle]!.cleared = true;
    },
    // The scheduler's own interval is left out: the tests tick by hand.
    setInterval: (run, ms) => (ms === SCHEDULER_TICK_MS ? -1 : intervals.push({ ms, run, cleared: false }) - 1),
    clearInterval: (handle) => {
      if (typeof handle === "number" && intervals[handle]) intervals[handle]!.cleared = true;
    },
    ...(options.aligned ? { alignedTimers: { setTimeout: alignedTimer(false), clearTimeout: clearAligned, setInterval: alignedTimer(true), clearInterval: clearAligned } } : {}),
    now: () => clock,
    // Run-log ids take it: entries made at one instant must not share one.
    random: () => (randomCalls = (randomCalls + 1) % 997) / 997,
    console: { error: () => {}, warn: () => {} },
  };
  const research: Array<[string, boolean]> = [];
  const automation = new Automation({
    store,
    ibkr: broker as never,
    longbridge: longbridge as never,
    host,
    loadResearch: (id, force) => research.push([id, force]),
    liveExecutionEnabled: options.liveExecution ?? false,
    extendedHoursEnabled: false,
  });
  made = automation;
  // The managed-gateway panel's two actions, as the panel calls them.
  pageEvents.set("vrl-managed-gateway-started", () => automation.managedGatewayChanged("started"));
  pageEvents.set("vrl-managed-gateway-stopped", () => automation.managedGatewayChanged("stopped"));
  automation.start();
  await store.session.restore();
  await until(() => (options.connectFails || automation.view.connected.ibkr) && fake.requestsTo("/api/desktop/v1/execution-context").length >= 1);
  await settle();
  return { store, storage, automation, broker, longbridge, auditSnapshots, background, events, pageEvents, timers, intervals, gatewayStatusCalls, research, quits, aligned, native };
}

// The page closed and opened again on what it stored: the old page's automation stops, a new
// store and automation start from its local storage.
async function reload(page: { automation: Automation; storage: ReturnType<typeof memoryStorage>; broker: ScriptedBroker }, options: { aligned?: boolean; connectFails?: boolean; liveExecution?: boolean } = {}) {
  page.automation.stop();
  removePageBridge();
  return setUp({ ...options, storage: page.storage, positions: page.broker.positions });
}

// The workspace's health line of a strategy, from the same state and live view the page renders.
function healthOf(store: PageStore, automation: Automation, strategyId: string) {
  const model = workspaceModel(store.state, store.session.state, clock, automation.view);
  return allocationHealth(model, model.allocations.find((a) => a.strategyId === strategyId)!);
}

// The strategy's signal at the boundary, with TLT among its instruments and not among its targets.
function withTlt() {
  fake.setSignal("alpha", { ...defaultSignalFields("alpha", clock), allowed_instruments: ["QQQ", "SPY", "TLT"] });
}

// The scheduler's own timers on the service clock, fired by hand: `next` is the one timer it has
// pending, `step` moves the clock to it and runs it, `fire` also lets what it started settle.
function schedulerTimer(aligned: Array<{ at: number; ms: number; run: () => void; cleared: boolean; every: boolean }>) {
  const next = () => {
    const waiting = aligned.filter((t) => !t.cleared);
    expect(waiting).toHaveLength(1);
    return waiting[0]!;
  };
  const step = () => {
    const timer = next();
    clock = timer.at;
    if (timer.every) timer.at += timer.ms;
    else timer.cleared = true;
    timer.run();
  };
  const fire = async () => {
    step();
    await settle();
  };
  return { next, step, fire };
}

// The page's requests to the fake service not yet answered in full: an answer is counted until its
// body has been read. The fake service is the only thing the page waits on that runs by itself
// (the host's timers and the page's sleeps are fired by hand), so once none is in flight nothing
// more happens until a test moves something.
let serviceRequests = 0;
async function serviceFetch(url: string, init: RequestInit): Promise<Response> {
  serviceRequests += 1;
  try {
    const response = await globalThis.fetch(url, init);
    const text = response.text.bind(response);
    response.text = () => {
      serviceRequests += 1;
      return text().finally(() => (serviceRequests -= 1));
    };
    return response;
  } finally {
    serviceRequests -= 1;
  }
}

// Lets what the page started finish: turns of the event loop until three in a row pass with no
// service request in flight.
async function settle() {
  for (let quiet = 0; quiet < 3; quiet = serviceRequests === 0 ? quiet + 1 : 0) await new Promise((resolve) => setImmediate(resolve));
}

async function until(condition: () => boolean) {
  for (let i = 0; i < 400 && !condition(); i++) await new Promise((resolve) => setTimeout(resolve, 5));
  expect(condition()).toBe(true);
}

// The page hidden for `ms` as a window runs it: a native tick every 15 s of the wall clock, and the
// scheduler's and the host's timers each when due (one already overdue fires at once). Gives what
// woke the page at each moment and what that wake did: stored the record, changed the view the page
// renders from, posted to the native side, made a timer, or read the account.
async function liveHidden(page: Awaited<ReturnType<typeof setUp>>, ms: number) {
  const { store, automation, broker, aligned, timers, events, background, gatewayStatusCalls, quits, native } = page;
  const NATIVE = "vrl://native-schedule-tick";
  const done: string[] = [];
  const stopStore = store.subscribe(() => done.push("stored"));
  const stopView = automation.subscribe(() => done.push("view"));
  const posts = () => background.length + gatewayStatusCalls.length + quits.length + native.posted.length;
  const wakes: Array<{ at: number; by: string; did: string[] }> = [];
  const end = clock + ms;
  let nextNative = Math.floor(clock / 15_000) * 15_000 + 15_000;
  while (true) {
    const due = <T extends { at: number; cleared: boolean }>(list: T[]) => list.filter((t) => !t.cleared).sort((a, b) => a.at - b.at)[0];
    const timer = due(aligned);
    const hostTimer = due(timers);
    const at = Math.max(clock, Math.min(nextNative, timer?.at ?? Infinity, hostTimer?.at ?? Infinity));
    if (at > end) break;
    clock = at;
    const before = { posts: posts(), timers: timers.length + aligned.length, reads: broker.reads };
    done.length = 0;
    let by: string;
    if (hostTimer && hostTimer.at <= clock) {
      by = "host timer";
      hostTimer.cleared = true;
      hostTimer.run();
    } else if (timer && timer.at <= clock) {
      by = "scheduler timer";
      if (timer.every) timer.at += timer.ms;
      else timer.cleared = true;
      timer.run();
    } else {
      by = events.has(NATIVE) ? "native tick" : "native tick, not listened to";
      nextNative += 15_000;
      events.get(NATIVE)?.({ emittedAt: iso(clock), sequence: 1 });
    }
    await settle();
    const did = [...new Set(done)];
    if (posts() > before.posts) did.push("posted");
    if (timers.length + aligned.length > before.timers) did.push("timer");
    if (broker.reads > before.reads) did.push("account read");
    wakes.push({ at: clock, by, did });
  }
  stopStore();
  stopView();
  return wakes;
}

// A frame that shows the account's positions and the ownership of SPY the way the page's frame
// takes its inputs (the store, the session and the automation's view, none while hidden), in a
// document of its own whose visibility the test sets.
function mountFrame(store: PageStore, automation: Automation) {
  const window = new Window();
  const globals = globalThis as { document?: unknown };
  const before = globals.document;
  globals.document = window.document;
  let renders = 0;
  function Frame() {
    const state = useLocalState(store);
    useSession(store);
    const live = useAutomationView(automation);
    renders += 1;
    const positions = (live.snapshot?.positions ?? []).map((p) => `${p.symbol}=${p.quantity}`).sort().join(" ");
    const spy = state.symbolOwnershipByBroker.ibkr?.find((e) => e.symbol === "SPY")?.status ?? "none";
    return h("p", null, `${positions} at ${live.snapshot?.fetchedAt ?? "-"} SPY:${spy}`);
  }
  const root = window.document.createElement("div");
  window.document.body.appendChild(root);
  act(() => render(h(Frame, null), root as unknown as Element));
  return {
    text: () => root.textContent ?? "",
    renders: () => renders,
    setShown(shown: boolean) {
      Object.defineProperty(window.document, "visibilityState", { value: shown ? "visible" : "hidden", configurable: true });
      act(() => void window.document.dispatchEvent(new window.Event("visibilitychange")));
    },
    unmount() {
      act(() => render(null, root as unknown as Element));
      globals.document = before;
      void window.happyDOM.close();
    },
  };
}

// The boundary's run, whose connection drops after its first child.
async function droppedAfterFirstChild() {
  const page = await setUp();
  await page.automation.tick();
  page.broker.failAfterFirstChild = true;
  clock = BOUNDARY + 10_000;
  withTlt();
  await page.automation.tick();
  await settle();
  return page;
}

const outcomeAt = (store: PageStore, instant: number) =>
  store.state.automaticRunOutcomes.find((o) => o.boundaryIds.includes(`alpha@${new Date(instant).toISOString()}`));

describe("an automatic run with nobody at the keyboard", () => {
  it("trades the due group once: intent and audit snapshot first, sells before buys, outcome submitted and positions at target", async () => {
    const { store, automation, broker, auditSnapshots, background } = await setUp();
    // Before the boundary the first refresh only records a baseline.
    await automation.tick();
    expect(broker.runs).toHaveLength(0);
    expect(background.at(-1)).toBe("Running in background · Next Mar 20, 10:05 ET");
    // Nothing known stops the next run: its health line is green, with its time.
    expect(healthOf(store, automation, "alpha")).toMatchObject({ tone: "good", cause: "ready", nextAttemptAt: new Date(BOUNDARY).toISOString() });

    clock = BOUNDARY + 10_000;
    withTlt();
    await automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(1);
    const run = broker.runs[0]!;
    // The intent reached the core's audit snapshot before the plan was sent.
    expect(run.auditSnapshotsBefore).toBeGreaterThan(0);
    expect(run.pendingIntents).toBe(1);
    expect(run.input.authorizations).toHaveLength(1);
    expect(JSON.parse(run.input.authorizations[0]!.payload).account_hash).toBe(HASH);
    expect(run.input.executionStrategyIds).toEqual(["alpha"]);

    const outcome = outcomeAt(store, BOUNDARY)!;
    expect(outcome.status).toBe("submitted");
    expect(outcome.message.startsWith("Submitted for broker execution: IBKR created 3 order(s)")).toBe(true);
    const intent = store.state.intents[0]!;
    expect(intent.status).toBe("filled");
    // TLT left the allowed instruments' targets: it is sold before anything is bought.
    const children = [...new Set(intent.children.map((c) => `${c.side}:${c.symbol}`))];
    expect(children).toEqual(["sell:TLT", "buy:QQQ", "buy:SPY"]);
    expect(run.input.plan.rows.find((row) => row.symbol === "TLT")!.targetQuantity).toBe(0);
    for (const row of intent.targetRows) expect(broker.positions[row.symbol] ?? 0).toBe(row.targetQuantity);
    const types = store.state.strategyRunLogs.map((e) => e.type);
    expect(types).toContain("execution_plan_ready");
    expect(types).toContain("execution_completed");
    expect(auditSnapshots.at(-1)!.pendingIntentCount).toBe(0);

    // The settled group does not run again.
    clock += 40_000;
    await automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(1);
    // Within the instant's grace the ticks now pass over it without planning: they leave the
    // record as it is and all answer with the one settled promise.
    const record = store.state;
    clock += 5_000;
    const quiet = automation.tick();
    clock += 5_000;
    expect(automation.tick()).toBe(quiet);
    await settle();
    expect(store.state).toBe(record);
  });

  it("while the run executes its line, panel and tray say it is running with its orders so far; once it ran, the next run is the next trading day's", async () => {
    const { store, automation, broker, background } = await setUp();
    await automation.tick();
    let release = () => {};
    broker.hold = new Promise<void>((resolve) => (release = resolve));
    clock = BOUNDARY + 10_000;
    // A signal in force through next week: Monday's instant has one.
    fake.setSignal("alpha", { ...defaultSignalFields("alpha", clock), allowed_instruments: ["QQQ", "SPY", "TLT"], expires_at: new Date(clock + 7 * 86_400_000).toISOString() });
    const ticking = automation.tick();
    await until(() => store.state.intents[0]?.children.some((c) => c.status === "filled") === true);
    await settle();
    // The run's own intent is open: it is the run, not an earlier batch left unresolved.
    const model = workspaceModel(store.state, store.session.state, clock, automation.view);
    expect(model.runningIntentId).toBe(store.state.intents[0]!.id);
    const during = healthOf(store, automation, "alpha");
    expect(during).toMatchObject({ tone: "good", cause: "running", run: { orders: 4, sent: 1, filled: 1 }, nextAttemptAt: new Date(NEXT_BOUNDARY).toISOString() });
    expect(healthSentence(during, model).cause).toBe("Alpha Momentum is running now: 1 of 4 orders sent · 1 filled");
    expect(runningPreview(model)).toMatchObject({ progress: { orders: 4, sent: 1, filled: 1 } });
    expect(runningPreview(model)!.sent.map((c) => `${c.side} ${c.symbol} ${c.status}`)).toEqual(["sell TLT filled"]);
    expect(background.at(-1)).toBe("Running now · Alpha Momentum · 1 of 4 orders sent · 1 filled");
    broker.hold = null;
    release();
    await ticking;
    await settle();
    expect(store.state.intents[0]!.status).toBe("filled");
    expect(automation.view.runningIntentId).toBeNull();
    // The instant that ran is behind the strategy at once, also on the page's minute clock that
    // has not reached it yet.
    for (const now of [clock, BOUNDARY - 30_000]) {
      const after = workspaceModel(store.state, store.session.state, now, automation.view);
      const health = allocationHealth(after, after.allocations[0]!);
      expect(health, String(now)).toMatchObject({ cause: "ready", nextAttemptAt: new Date(NEXT_BOUNDARY).toISOString() });
      expect(nextRunPreview(after)!.at, String(now)).toBe(new Date(NEXT_BOUNDARY).toISOString());
      expect(runningPreview(after)).toBeNull();
    }
    expect(background.at(-1)).toBe("Running in background · Next Mar 23, 10:05 ET");
  });

  it("after the run the scheduler's own timer sleeps through the settled stretch, and a schedule edit brings it back to the next mark", async () => {
    const { store, automation, broker, aligned } = await setUp({ aligned: true });
    const { next, fire } = schedulerTimer(aligned);
    clock = BOUNDARY + 10_000;
    await automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(1);
    // On the marks while the run settles; then a tick finds nothing left to decide before the next
    // instant, three days on, and the timer is aimed at the longest look instead of five seconds.
    for (let i = 0; i < 3 && next().ms <= SCHEDULER_TICK_MS + 25; i++) await fire();
    expect(next().ms).toBeGreaterThan(QUIET_SLEEP_MAX_MS - SCHEDULER_TICK_MS);
    expect(next().ms).toBeLessThanOrEqual(QUIET_SLEEP_MAX_MS + 25);
    // The sleep holds over those ticks: one timer, no tick in between, the record untouched.
    const record = store.state;
    await fire();
    expect(next().ms).toBeGreaterThan(QUIET_SLEEP_MAX_MS - SCHEDULER_TICK_MS);
    expect(store.state).toBe(record);
    // A new time for the strategy is something a tick must judge: the next mark is ticked.
    await store.update((s) => ({ ...s, allocations: s.allocations.map((a) => ({ ...a, scheduledTime: "10:30" })) }));
    expect(next().ms).toBeLessThanOrEqual(SCHEDULER_TICK_MS + 25);
    expect(broker.runs).toHaveLength(1);
  });

  it("hidden after the run, every native tick of ten minutes reaches the scheduler and does nothing else: only the minute's account read changes the view or makes a timer", async () => {
    const page = await setUp({ aligned: true });
    const { store, automation, broker } = page;
    clock = BOUNDARY + 10_000;
    await automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(1);
    // The run settles and the ticker goes to sleep.
    await liveHidden(page, 60_000);
    const record = store.state;
    const wakes = await liveHidden(page, 10 * 60_000);
    const ticks = wakes.filter((w) => w.by.startsWith("native tick"));
    expect(ticks).toHaveLength(40);
    expect(ticks.every((w) => w.by === "native tick")).toBe(true);
    // The ticks and the scheduler's own looks decide nothing and leave no trace.
    expect(wakes.filter((w) => w.by !== "host timer" && w.did.length > 0)).toEqual([]);
    // The account poll reads once a minute; nothing it finds changes the record.
    const reads = wakes.filter((w) => w.did.includes("account read"));
    expect(reads.length).toBeGreaterThanOrEqual(9);
    expect(reads.length).toBeLessThanOrEqual(11);
    expect(store.state).toBe(record);
    expect(broker.runs).toHaveLength(1);
  });

  it("hidden after the run, the account reads render nothing; a read that changes the record stores it, and shown again the page shows the last read", async () => {
    const page = await setUp({ aligned: true });
    const { store, automation, broker, auditSnapshots } = page;
    clock = BOUNDARY + 10_000;
    await automation.tick();
    await settle();
    await liveHidden(page, 60_000);
    const frame = mountFrame(store, automation);
    try {
      const shown = frame.text();
      expect(shown).toContain(`QQQ=${broker.positions.QQQ}`);
      frame.setShown(false);
      const renders = frame.renders();
      // The user sold QQQ down by hand and took SPY over in the workspace; the page then stays hidden.
      broker.positions = { ...broker.positions, QQQ: 3 };
      await store.update((s) => ({ ...s, symbolOwnershipByBroker: { ...s.symbolOwnershipByBroker, ibkr: s.symbolOwnershipByBroker.ibkr!.map((e) => (e.symbol === "SPY" ? { symbol: "SPY", status: "manual" as const } : e)) } }));
      const saves = auditSnapshots.length;
      const reads = broker.reads;
      await liveHidden(page, 5 * 60_000);
      expect(broker.reads - reads).toBeGreaterThanOrEqual(4);
      expect(frame.renders()).toBe(renders);
      // The first read hands SPY back to the strategy and stores that once; the others store nothing.
      expect(auditSnapshots).toHaveLength(saves + 1);
      expect(store.state.symbolOwnershipByBroker.ibkr!.find((e) => e.symbol === "SPY")!.status).toBe("managed");
      expect(frame.text()).toBe(shown);
      frame.setShown(true);
      const last = automation.shownView.snapshot!;
      expect(frame.renders()).toBe(renders + 1);
      const held = Object.entries(broker.positions).map(([symbol, quantity]) => `${symbol}=${quantity}`).sort().join(" ");
      expect(held).toContain("QQQ=3");
      expect(frame.text()).toBe(`${held} at ${last.fetchedAt} SPY:managed`);
      expect(last.fetchedAt).toBe(broker.lastRead!.fetchedAt);
    } finally {
      frame.unmount();
    }
  });

  it("a sleep over the weekend wakes on the next trading day's instant and judges it there, not before", async () => {
    const { store, automation, broker, aligned } = await setUp({ aligned: true });
    const { next, step, fire } = schedulerTimer(aligned);
    clock = BOUNDARY + 10_000;
    await automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(1);
    // On the marks while the run settles, then asleep: the page's own timer carries Friday's
    // settled run over the weekend to Monday's instant, never more than the longest look at a time.
    for (let i = 0; i < 3 && next().ms <= SCHEDULER_TICK_MS + 25; i++) await fire();
    let looks = 0;
    while (next().at < NEXT_BOUNDARY) {
      expect(next().ms).toBeLessThanOrEqual(QUIET_SLEEP_MAX_MS + 25);
      step();
      looks++;
      // A tick back on the marks plans in full: it is let finish before the next one.
      if (next().ms <= SCHEDULER_TICK_MS + 25) await settle();
    }
    await settle();
    expect(outcomeAt(store, NEXT_BOUNDARY)).toBeUndefined();
    expect(looks).toBeLessThan((NEXT_BOUNDARY - BOUNDARY) / SCHEDULER_TICK_MS / 10);
    await fire();
    expect(clock).toBeLessThan(NEXT_BOUNDARY + SCHEDULER_TICK_MS + 25);
    expect(outcomeAt(store, NEXT_BOUNDARY)).toBeDefined();
  });

  it("a strategy whose new signal dropped TLT from its allowlist sells every TLT share and buys the rest", async () => {
    const { store, automation, broker } = await setUp();
    await automation.tick();
    clock = BOUNDARY + 10_000;
    // Today's signal allows QQQ and SPY only; yesterday's adopted one held TLT.
    await automation.tick();
    await settle();
    expect(outcomeAt(store, BOUNDARY)!.status).toBe("submitted");
    expect(broker.runs).toHaveLength(1);
    const request = broker.runs[0]!.input;
    expect(request.executionSymbols).toContain("TLT");
    expect(request.plan.rows.find((row) => row.symbol === "TLT")).toMatchObject({ side: "sell", quantity: 100, targetQuantity: 0 });
    expect(store.state.intents[0]!.status).toBe("filled");
    expect(broker.positions.TLT).toBe(0);
  });

  it("a held symbol that the adopted signal no longer names is sold after a reload, with the kept signal that named it as the core's proof", async () => {
    const first = await setUp();
    await first.automation.tick();
    // The run adopts today's signal (QQQ and SPY only), then cannot read the account.
    clock = BOUNDARY + 10_000;
    first.broker.readFails = 1;
    await first.automation.tick();
    await settle();
    expect(first.broker.runs).toHaveLength(0);
    expect(first.store.state.activeSignalsByBroker.ibkr!.alpha!.allowedInstruments).toEqual(["QQQ", "SPY"]);
    const kept = first.store.state.exitEvidenceByBroker.ibkr!.alpha!;
    expect(kept.map((e) => [JSON.parse(e.signal.payload).signal_id, e.symbols])).toEqual([
      ["sig-alpha-0", ["TLT"]],
      ["sig-alpha-1", ["QQQ", "SPY"]],
    ]);
    first.automation.stop();

    // The page loads again: yesterday's signal, the only one that named TLT, is adopted no more.
    clock = BOUNDARY + 20_000;
    const second = await setUp({ storage: first.storage });
    expect(second.store.state.exitEvidenceByBroker.ibkr!.alpha).toEqual(kept);
    clock = BOUNDARY + 40_000;
    await second.automation.tick();
    await settle();
    expect(outcomeAt(second.store, BOUNDARY)!.status).toBe("submitted");
    expect(second.broker.runs).toHaveLength(1);
    const input = second.broker.runs[0]!.input;
    expect(input.executionSymbols).toContain("TLT");
    expect(input.plan.rows.find((row) => row.symbol === "TLT")).toMatchObject({ side: "sell", quantity: 100, targetQuantity: 0 });
    // The request carries yesterday's signal as the service signed it: the core verifies it.
    const request = executionRequest(input, recordPayload);
    expect(request.exitSignals).toHaveLength(1);
    const [proof] = request.exitSignals;
    expect(JSON.parse(proof!.payload)).toMatchObject({ signal_id: "sig-alpha-0", strategy_id: "alpha" });
    expect(bytesToHex(sha256(new TextEncoder().encode(proof!.payload)))).toBe(proof!.payloadHash);
    expect(ed.verify(decodeBase64Strict(proof!.signature)!, new TextEncoder().encode(proof!.payload), decodeBase64Strict(TRUSTED_KEYS[proof!.signatureKeyId]!)!)).toBe(true);
    expect(second.broker.positions.TLT).toBe(0);

    // Sold: the next refresh that sees the account forgets it.
    await second.automation.refreshSignals();
    await settle();
    expect(second.store.state.exitEvidenceByBroker.ibkr!.alpha!.flatMap((e) => e.symbols)).not.toContain("TLT");
  });

  it("a held symbol whose only kept signal is no earlier than the signal in force is not sent to the core: the instrument gate refuses the run", async () => {
    // The service issued today's signal at the same instant as the one adopted before it.
    const { store, automation, broker } = await setUp({ held: { effective_at: new Date(BOUNDARY - 50_000).toISOString() } });
    await automation.tick();
    clock = BOUNDARY + 10_000;
    await automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(0);
    expect(outcomeAt(store, BOUNDARY)).toMatchObject({ status: "blocked", gateIds: ["instrument_universe"] });
    expect(broker.positions.TLT).toBe(100);
  });

  it("a connection dropped after the first child leaves the intent unresolved, blocks the next group, and reconciliation settles it", async () => {
    const { store, automation, broker } = await droppedAfterFirstChild();
    expect(broker.runs).toHaveLength(1);
    const intent = store.state.intents[0]!;
    expect(intent.status).toBe("submitted");
    expect(outcomeAt(store, BOUNDARY)).toMatchObject({ status: "submitted", message: "Broker outcome requires reconciliation: IBKR Gateway connection closed" });
    expect(store.state.strategyRunLogs.some((e) => e.type === "execution_unresolved")).toBe(true);
    // The health line says so before the next day's run, which then is refused for that cause.
    clock = NEXT_BOUNDARY - 3_600_000;
    expect(healthOf(store, automation, "alpha")).toMatchObject({ tone: "bad", cause: "unresolved_batch", nextAttemptAt: new Date(NEXT_BOUNDARY).toISOString() });

    // The next trading day's group of the same account is refused until reconciliation.
    clock = NEXT_BOUNDARY + 10_000;
    await automation.tick();
    await settle();
    expect(outcomeAt(store, NEXT_BOUNDARY)).toMatchObject({ status: "blocked", gateIds: ["execution"] });
    expect(broker.runs).toHaveLength(1);

    // The broker's evidence: the first child filled, the others were never placed.
    broker.evidence = intent.children.map((child, i) =>
      i === 0
        ? { childId: child.id, orderId: 501, status: "Filled", filledQuantity: child.requestedQuantity, averageFillPrice: 90, completedAt: null, evidence: "completed_order" }
        : { childId: child.id, status: "Cancelled", filledQuantity: 0, averageFillPrice: 0, completedAt: null, evidence: "open_order" },
    );
    automation.applyAccountSnapshot(snapshot(broker.positions), 1);
    await until(() => store.state.intents[0]!.status === "reconciled");
    expect(broker.reconcileRequests).toHaveLength(1);
    expect(store.state.strategyRunLogs.some((e) => e.id === `strategy_log_${intent.id}_alpha_reconciled` && e.type === "execution_failed")).toBe(true);
    // Settled: the group of that boundary is no longer refused for reconciliation.
    clock += 40_000;
    await automation.tick();
    await settle();
    expect(outcomeAt(store, NEXT_BOUNDARY)!.gateIds).not.toEqual(["execution"]);
    expect(healthOf(store, automation, "alpha").cause).not.toBe("unresolved_batch");
  });

  it("an unresolved batch is reconciled at every new snapshot, and at the same snapshot again only once its children or their order ids changed", async () => {
    const { store, automation, broker } = await droppedAfterFirstChild();
    expect(store.state.intents[0]!.status).toBe("submitted");
    const asked = () => broker.reconcileRequests.length;
    const read = snapshot(broker.positions);
    const apply = async (s: IbkrSnapshot) => {
      automation.applyAccountSnapshot(s, 1);
      await settle();
    };
    await apply(read);
    const first = asked();
    await apply(read);
    expect(asked()).toBe(first);
    // Another record of the same ledger, children unchanged: still nothing to ask.
    await store.update((s) => ({ ...s, intents: s.intents.map((i) => ({ ...i })) }));
    await apply(read);
    expect(asked()).toBe(first);
    // A child learnt its broker order id meanwhile.
    await store.update((s) => ({ ...s, intents: s.intents.map((i, n) => (n === 0 ? { ...i, children: i.children.map((c, k) => (k === 1 ? { ...c, brokerOrderId: 777 } : c)) } : i)) }));
    await apply(read);
    expect(asked()).toBe(first + 1);
    clock += 60_000;
    await apply(snapshot(broker.positions));
    expect(asked()).toBe(first + 2);
  });

  it("a strategy deployed after sign-in is refreshed at once, so its first boundary runs; other changes refresh nothing", async () => {
    const { store, automation, broker } = await setUp();
    const contextReads = () => fake.requestsTo("/api/desktop/v1/execution-context").length;
    const before = contextReads();
    await store.update((s) => ({ ...s, locale: "zh-CN" }));
    await settle();
    expect(contextReads()).toBe(before);
    const beta = { ...store.state.allocations[0]!, strategyId: "beta", strategyName: "Beta Rotation", allocationPercent: 50, scheduledTime: "10:05" };
    await store.update((s) => ({ ...s, locale: "en", allocations: [...s.allocations, beta] }));
    await until(() => contextReads() === before + 1);
    const asked = fake.requestsTo("/api/desktop/v1/execution-context").at(-1)!.json.strategies.map((item: { strategyId: string }) => item.strategyId);
    expect(asked).toEqual(["alpha", "beta"]);
    await until(() => store.state.lastActivationBoundaryByBroker.ibkr?.beta !== undefined);

    clock = BOUNDARY + 10_000;
    withTlt();
    await automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(1);
    expect(broker.runs[0]!.input.executionStrategyIds).toEqual(["alpha", "beta"]);
  });

  it("two strategies deployed at different times: the earlier one's group runs while the later one, with no target yet, holds cash; then the later one runs", async () => {
    const { store, automation, broker } = await setUp();
    const beta = { ...store.state.allocations[0]!, strategyId: "beta", strategyName: "Beta Rotation", allocationPercent: 40, scheduledTime: "11:00" };
    await store.update((s) => ({ ...s, allocations: [...s.allocations, beta] }));
    await until(() => store.state.lastActivationBoundaryByBroker.ibkr?.beta !== undefined);
    expect(automation.view.adopted.beta).toBeUndefined();

    clock = BOUNDARY + 10_000;
    withTlt();
    await automation.tick();
    await settle();
    expect(outcomeAt(store, BOUNDARY)?.status).toBe("submitted");
    expect(broker.runs).toHaveLength(1);
    const first = broker.runs[0]!.input;
    expect(first.executionStrategyIds).toEqual(["alpha"]);
    expect(first.cashStrategyIds).toEqual(["beta"]);
    expect(Object.keys(first.signalsByStrategyId)).toEqual(["alpha"]);
    // Alpha's half of the account only: beta's 40 % stays in cash.
    const spent = first.plan.rows.reduce((sum, row) => sum + row.targetQuantity * row.quote, 0);
    expect(spent).toBeLessThanOrEqual(50_000);

    // Beta's own instant: it is adopted at its preflight and alpha, which now owns symbols, is reverified.
    const betaBoundary = Date.parse("2026-03-20T15:00:00.000Z");
    clock = betaBoundary + 10_000;
    fake.setSignal("beta", { ...defaultSignalFields("beta", clock), target_positions: [{ symbol: "SPY", weight: 1 }], cash_weight: 0, allowed_instruments: ["SPY"] });
    withTlt();
    await automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(2);
    expect(broker.runs[1]!.input.executionStrategyIds).toEqual(["beta"]);
    expect(broker.runs[1]!.input.cashStrategyIds).toEqual([]);
    expect(Object.keys(broker.runs[1]!.input.signalsByStrategyId).sort()).toEqual(["alpha", "beta"]);
  });

  it("a strategy that ran on the account before but has no adopted target still refuses the group", async () => {
    const { store, automation, broker } = await setUp();
    const beta = { ...store.state.allocations[0]!, strategyId: "beta", strategyName: "Beta Rotation", allocationPercent: 40, scheduledTime: "11:00" };
    const earlier = { schemaVersion: 4, id: "intent_beta_before", strategyId: "beta", brokerType: "ibkr", localAccountHash: HASH, status: "filled", children: [], targetRows: [], riskSnapshot: {}, strategyContributions: [{ strategyId: "beta" }], createdAt: "2026-03-19T15:00:00.000Z", updatedAt: "2026-03-19T15:01:00.000Z" };
    await store.update((s) => ({ ...s, allocations: [...s.allocations, beta], intents: [earlier as never] }));
    await until(() => store.state.lastActivationBoundaryByBroker.ibkr?.beta !== undefined);
    // Before alpha's instant its health line names what its run will wait for, by name.
    expect(healthOf(store, automation, "alpha")).toMatchObject({ tone: "warn", cause: "waiting_for_target", others: ["Beta Rotation"] });
    clock = BOUNDARY + 10_000;
    withTlt();
    await automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(0);
    expect(outcomeAt(store, BOUNDARY)).toMatchObject({ status: "skipped", gateIds: ["signal"], message: "Not executed: other strategies have no adopted target (Beta Rotation)" });
    // The message names the strategy, never its id, and is kept to be shown in the page's language.
    expect(shownText(outcomeAt(store, BOUNDARY)!, "zh-CN")).toBe("未执行：其他策略尚无已采用目标（Beta Rotation）");
  });

  it("a signal whose signature does not verify is named as such: a red line that says only the service can mend it, and no order at the boundary", async () => {
    const { store, automation, broker } = await setUp();
    await automation.tick();
    fake.spoilSignature("alpha");
    await automation.refreshSignals();
    // The request completed; the signal in its answer did not verify.
    expect(automation.view.batchIssue).toMatchObject({ affectedStrategyIds: ["alpha"], unverifiedStrategyIds: ["alpha"], message: "Execution signal signature is invalid." });
    expect(healthOf(store, automation, "alpha")).toMatchObject({ tone: "bad", cause: "signal_unverified", others: ["Alpha Momentum"] });
    clock = BOUNDARY + 10_000;
    withTlt();
    await automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(0);
    expect(outcomeAt(store, BOUNDARY)).toMatchObject({ status: "skipped", gateIds: ["signal"] });
    expect(outcomeAt(store, BOUNDARY)!.message).toContain("Execution signal signature is invalid.");
    expect(healthOf(store, automation, "alpha")).toMatchObject({ tone: "bad", cause: "signal_unverified" });
    // The next day, with the signature still failing, the line still says so, through the ticks
    // and the refreshes of the day.
    clock = BOUNDARY + 86_400_000 - 3_600_000;
    await automation.tick();
    await settle();
    await automation.refreshSignals();
    await settle();
    expect(healthOf(store, automation, "alpha")).toMatchObject({ tone: "bad", cause: "signal_unverified" });
    clock = BOUNDARY + 86_400_000 + 10_000;
    withTlt();
    await automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(0);
    expect(healthOf(store, automation, "alpha")).toMatchObject({ tone: "bad", cause: "signal_unverified" });
    // A request that does not complete says nothing new of the signature: the red line stays.
    const unavailable = { status: 503, body: { error: "unavailable" } };
    fake.script("POST /api/desktop/v1/execution-context", unavailable, unavailable, unavailable);
    await automation.refreshSignals();
    await settle();
    expect(automation.view.batchIssue).toMatchObject({ affectedStrategyIds: ["alpha"], status: 503, unverifiedStrategyIds: ["alpha"] });
    expect(healthOf(store, automation, "alpha")).toMatchObject({ tone: "bad", cause: "signal_unverified" });
    // Once the service signs its signal properly again, the next refresh clears the fault.
    fake.spoilSignature("alpha", false);
    await automation.refreshSignals();
    expect(automation.view.batchIssue).toBeNull();
    expect(healthOf(store, automation, "alpha").cause).not.toBe("signal_unverified");
  });

  it("after the session expires the tray says nobody is signed in and nothing runs", async () => {
    const { store, automation, broker, background } = await setUp();
    await automation.tick();
    fake.script("POST /api/desktop/v1/execution-context", { status: 401, body: { error: "expired" } });
    clock = BOUNDARY + 10_000;
    await automation.tick();
    await settle();
    expect(store.session.state.signedIn).toBe(false);
    expect(background.at(-1)).toBe("Automatic execution paused: nobody is signed in");
    expect(broker.runs).toHaveLength(0);
  });
});

const iso = (ms: number) => new Date(ms).toISOString();
// The modes the page asked the service for, per strategy, since the given count of reads.
const askedModes = (from = 0) =>
  fake.requestsTo("/api/desktop/v1/execution-context").slice(from).flatMap((r: { json: { strategies: Array<{ strategyId: string; mode: string; asOf?: string }> } }) => r.json.strategies);

// Ticks by hand every `stepMs` up to `to`, each let finish.
async function tickThrough(automation: Automation, to: number, stepMs = 15_000) {
  while (clock < to) {
    clock = Math.min(to, clock + stepMs);
    await automation.tick();
    await settle();
  }
}

describe("an instant recorded without an attempt is never run", () => {
  const clockOf = { now: () => clock, random: () => 0.5 };
  it.each([
    [
      "deployed two minutes into its instant's grace",
      async () => {
        clock = BOUNDARY + 120_000;
        const page = await setUp();
        await until(() => page.store.state.lastActivationBoundaryByBroker.ibkr?.alpha === iso(BOUNDARY));
        return { page, instant: BOUNDARY, next: NEXT_BOUNDARY };
      },
    ],
    [
      "whose time is moved to an instant that passed two minutes ago",
      async () => {
        const page = await setUp();
        await page.automation.tick();
        clock = Date.parse("2026-03-20T14:04:00.000Z");
        await page.store.update((s) => changeSchedule(s, "ibkr", "alpha", { session: "regular", timing: "fixed", time: "10:02" }, clockOf));
        const instant = Date.parse("2026-03-20T14:02:00.000Z");
        expect(page.store.state.lastActivationBoundaryByBroker.ibkr?.alpha).toBe(iso(instant));
        return { page, instant, next: Date.parse("2026-03-23T14:02:00.000Z") };
      },
    ],
  ])("a strategy %s sends nothing at that instant, nor after a reload, and runs at its next instant", async (_what, arrange) => {
    const { page, instant, next } = await arrange();
    withTlt();
    await tickThrough(page.automation, instant + 200_000);
    expect(page.broker.runs).toHaveLength(0);
    const again = await reload(page);
    await tickThrough(again.automation, instant + 400_000);
    expect(again.broker.runs).toHaveLength(0);
    // Nothing was asked as of that instant, so nothing was marked for execution or authorized.
    expect(askedModes().filter((item) => item.mode === "as_of")).toEqual([]);
    // Past the grace nothing says the instant was missed: it was never the strategy's to run.
    expect(outcomeAt(again.store, instant)).toBeUndefined();
    clock = next + 10_000;
    withTlt();
    await again.automation.tick();
    await settle();
    expect(again.broker.runs).toHaveLength(1);
    expect(outcomeAt(again.store, next)?.status).toBe("submitted");
  });

  // The core refuses the instant's first run before any order; a retry would go.
  async function refusedOnce() {
    const page = await setUp();
    await page.automation.tick();
    page.broker.refusals = 1;
    clock = BOUNDARY + 10_000;
    withTlt();
    await page.automation.tick();
    await settle();
    expect(page.broker.runs).toHaveLength(1);
    expect(outcomeAt(page.store, BOUNDARY)).toMatchObject({ status: "blocked", message: `Not executed: ${REFUSAL}; no order was submitted to IBKR` });
    return page;
  }

  it("a strategy removed and deployed again within the grace of its refused instant is not tried again there", async () => {
    const page = await refusedOnce();
    const alpha = page.store.state.allocations[0]!;
    clock += 5_000;
    await page.store.update((s) => removeAllocation(s, "ibkr", "alpha", clockOf));
    await page.store.update((s) => ({ ...s, allocations: [alpha] }));
    await until(() => page.store.state.lastActivationBoundaryByBroker.ibkr?.alpha === iso(BOUNDARY));
    await settle();
    await tickThrough(page.automation, BOUNDARY + 200_000);
    expect(page.broker.runs).toHaveLength(1);
    // The refusal stays the instant's outcome, settled.
    expect(outcomeAt(page.store, BOUNDARY)).toMatchObject({ status: "skipped", message: `Not executed: ${REFUSAL}; no order was submitted to IBKR` });
  });

  it("a run the core refused before any order is prepared again within its grace, after a reload too, and then runs", async () => {
    const page = await refusedOnce();
    // The preflight recorded the instant; the reload forgets the throttle, not the attempt.
    expect(page.store.state.lastActivationBoundaryByBroker.ibkr?.alpha).toBe(iso(BOUNDARY));
    const asked = askedModes().length;
    const again = await reload(page);
    clock = BOUNDARY + 45_000;
    await again.automation.tick();
    await settle();
    expect(again.broker.runs).toHaveLength(1);
    expect(outcomeAt(again.store, BOUNDARY)?.status).toBe("submitted");
    expect(askedModes().slice(asked)).toContainEqual(expect.objectContaining({ strategyId: "alpha", mode: "as_of", asOf: iso(BOUNDARY) }));
  });
});

describe("an attempted instant after its grace", () => {
  const GRACE_END = BOUNDARY + 5 * 60_000;

  it.each([
    ["refused before its preflight: the broker is not connected", "disconnected", "Not executed: IBKR is not connected", "未执行：IBKR 未连接", ["broker"]],
    ["refused by the core after its preflight recorded the instant", "refused", `Not executed: ${REFUSAL}; no order was submitted to IBKR`, `未执行：${REFUSAL}；未提交任何 IBKR 订单`, []],
  ] as const)("%s: keeps the refusal as its outcome, settled, after a reload too; missed is never said", async (_what, how, en, zh, gateIds) => {
    const page = await setUp();
    await page.automation.tick();
    if (how === "disconnected") await page.automation.toggleBrokerConnection("ibkr");
    else page.broker.refusals = 100;
    clock = BOUNDARY + 10_000;
    withTlt();
    await tickThrough(page.automation, GRACE_END, 40_000);
    expect(outcomeAt(page.store, BOUNDARY)).toMatchObject({ status: "blocked", message: en });
    clock = GRACE_END + 1;
    await page.automation.tick();
    await settle();
    const settled = outcomeAt(page.store, BOUNDARY)!;
    expect(settled).toMatchObject({ status: "skipped", message: en, gateIds: [...gateIds] });
    expect(shownText(settled, "zh-CN")).toBe(zh);
    expect(isMissedWindow(settled)).toBe(false);
    expect(page.store.state.automaticRunOutcomes.filter((o) => isMissedWindow(o))).toEqual([]);
    // While the cause still holds, the next instant's health line is red.
    if (how === "disconnected") expect(healthOf(page.store, page.automation, "alpha")).toMatchObject({ tone: "bad", cause: "broker_disconnected", nextAttemptAt: iso(NEXT_BOUNDARY) });
    const again = await reload(page);
    await tickThrough(again.automation, GRACE_END + 60_000);
    expect(outcomeAt(again.store, BOUNDARY)).toMatchObject({ status: "skipped", message: en });
  });

  // Whichever path records the boundary of an instant that passed with no attempt, the scheduler
  // tick or a signal refresh, the instant reads as missed: one outcome, one audit event, and the
  // card's line says it was not executed, after a reload too.
  const MISSED = "Not executed: the automatic execution window was missed and no backfill will be submitted";
  const clockOf = { now: () => clock, random: () => 0.5 };
  it.each([
    [
      "the workspace's signal refresh after the grace, before any tick",
      async (page: Awaited<ReturnType<typeof setUp>>) => {
        clock = GRACE_END + 10_000;
        await page.automation.refreshSignals();
      },
    ],
    [
      "the refresh of a resume within the grace, after a pause over the instant",
      async (page: Awaited<ReturnType<typeof setUp>>) => {
        await page.store.update((s) => pauseAllocation(s, "ibkr", "alpha", true, clockOf));
        clock = BOUNDARY + 60_000;
        await page.automation.tick();
        const asked = askedModes().length;
        await page.store.update((s) => pauseAllocation(s, "ibkr", "alpha", false, clockOf));
        await until(() => askedModes(asked).length > 0);
        await settle();
      },
    ],
    [
      "the first tick after the grace, then the workspace's signal refresh",
      async (page: Awaited<ReturnType<typeof setUp>>) => {
        clock = GRACE_END + 10_000;
        await page.automation.tick();
        await settle();
        await page.automation.refreshSignals();
      },
    ],
  ])("recorded by %s: the instant is missed once, everywhere, after a reload too", async (_what, pass) => {
    const page = await setUp();
    await page.automation.tick();
    await pass(page);
    await settle();
    const missedOnce = async (p: Awaited<ReturnType<typeof setUp>>) => {
      await tickThrough(p.automation, clock + 30_000, 10_000);
      expect(p.store.state.lastActivationBoundaryByBroker.ibkr?.alpha).toBe(iso(BOUNDARY));
      const named = p.store.state.automaticRunOutcomes.filter((o) => o.boundaryIds.includes(`alpha@${iso(BOUNDARY)}`));
      expect(named).toHaveLength(1);
      expect(named[0]).toMatchObject({ status: "skipped", gateIds: ["schedule"], message: MISSED });
      expect(isMissedWindow(named[0]!)).toBe(true);
      expect(p.store.state.auditEvents.filter((e) => e.message === MISSED)).toHaveLength(1);
      expect(p.store.state.auditEvents.filter((e) => /window\(s\) were missed/.test(e.message))).toEqual([]);
      const allocation = p.store.state.allocations[0]!;
      const status = scheduleStatus(allocation.scheduledTime!, allocation.executionSession, p.store.state.lastActivationBoundaryByBroker.ibkr?.alpha, clock);
      expect(scheduleLine(status, currentOutcome(p.store.state.automaticRunOutcomes, "ibkr", "alpha", status), "en")).toMatch(/^Scheduled .* not executed · Recorded at /);
    };
    await missedOnce(page);
    expect(page.broker.runs).toHaveLength(0);
    const again = await reload(page);
    await missedOnce(again);
    // The next instant runs as usual.
    clock = NEXT_BOUNDARY + 10_000;
    withTlt();
    await again.automation.tick();
    await settle();
    expect(outcomeAt(again.store, NEXT_BOUNDARY)?.status).toBe("submitted");
  });

  it("a refused instant met by a signal refresh after its grace keeps its refusal, settled; missed is never said", async () => {
    const page = await setUp();
    await page.automation.tick();
    await page.automation.toggleBrokerConnection("ibkr");
    clock = BOUNDARY + 10_000;
    await page.automation.tick();
    await settle();
    expect(outcomeAt(page.store, BOUNDARY)).toMatchObject({ status: "blocked", message: "Not executed: IBKR is not connected" });
    clock = GRACE_END + 10_000;
    await page.automation.refreshSignals();
    await settle();
    await tickThrough(page.automation, clock + 20_000, 10_000);
    expect(page.store.state.lastActivationBoundaryByBroker.ibkr?.alpha).toBe(iso(BOUNDARY));
    expect(outcomeAt(page.store, BOUNDARY)).toMatchObject({ status: "skipped", message: "Not executed: IBKR is not connected", gateIds: ["broker"] });
    expect(page.store.state.automaticRunOutcomes.filter((o) => isMissedWindow(o))).toEqual([]);
  });

  it("an instant at which nothing was attempted is the one recorded as missed", async () => {
    const page = await setUp();
    await page.automation.tick();
    clock = GRACE_END + 10_000;
    await page.automation.tick();
    await settle();
    const missed = outcomeAt(page.store, BOUNDARY)!;
    expect(missed).toMatchObject({ status: "skipped", gateIds: ["schedule"], message: "Not executed: the automatic execution window was missed and no backfill will be submitted" });
    expect(isMissedWindow(missed)).toBe(true);
  });
});

// The page's own timers on a clock that a suspend stops and a step of the wall clock leaves
// behind; the native thread's tick, every 15 s, reads the wall clock.
describe("the shipped ticker across a suspend and steps of the wall clock", () => {
  const NATIVE = "vrl://native-schedule-tick";
  // The page asleep before the instant: its timer's look is 75 s ahead.
  async function asleepBeforeTheInstant() {
    const page = await setUp({ aligned: true });
    const timer = schedulerTimer(page.aligned);
    while (timer.next().at < BOUNDARY - 150_000) await timer.fire();
    expect(timer.next().ms).toBe(QUIET_SLEEP_MAX_MS);
    withTlt();
    return { ...page, timer };
  }
  // The wall clock moves by `ms` while the page's timers stand still.
  const jump = (page: { aligned: Array<{ at: number }> }, ms: number) => {
    clock += ms;
    for (const t of page.aligned) t.at += ms;
  };
  // Whatever wakes the page first after `at`: a native tick then if the page listens, else its timer.
  async function wake(page: Awaited<ReturnType<typeof asleepBeforeTheInstant>>, at: number) {
    if (page.events.has(NATIVE) && page.timer.next().at > at) {
      clock = at;
      page.events.get(NATIVE)!({ emittedAt: iso(at), sequence: 1 });
    } else page.timer.step();
    await settle();
  }

  it.each([
    ["a suspend over the instant, woken 4 min 30 s after it", BOUNDARY + 270_000],
    ["a forward step of the wall clock to 60 s before the grace's end", BOUNDARY + 240_000],
  ])("%s runs within the next native tick", async (_what, to) => {
    const page = await asleepBeforeTheInstant();
    jump(page, to - clock);
    await wake(page, to + 10_000);
    expect(page.broker.runs).toHaveLength(1);
    expect(outcomeAt(page.store, BOUNDARY)?.status).toBe("submitted");
  });

  it("a backward step of the wall clock after the run runs the instant once", async () => {
    const page = await asleepBeforeTheInstant();
    // The instant comes on the page's own timer and runs.
    while (page.broker.runs.length === 0) await page.timer.fire();
    expect(clock).toBeLessThan(BOUNDARY + 1_000);
    // Settled, then two minutes on the clock is stepped back across the instant, and the page
    // lives through it again on its native ticks and its timer.
    for (let i = 0; i < 4; i++) await page.timer.fire();
    jump(page, BOUNDARY + 120_000 - clock);
    jump(page, -240_000);
    const end = BOUNDARY + 420_000;
    while (clock < end) await wake(page, clock + 15_000);
    expect(page.broker.runs).toHaveLength(1);
    expect(page.store.state.automaticRunOutcomes.filter((o) => o.boundaryIds.includes(`alpha@${iso(BOUNDARY)}`)).map((o) => o.status)).toEqual(["submitted"]);
  });
});

describe("a batch cut off by the end of the process", () => {
  it("killed during the third order of six: after the restart its unsent children are settled at the fill timeout plus five minutes, not before", async () => {
    const page = await setUp();
    await page.automation.tick();
    // Orders of at most $12,000: TLT sold in one child, QQQ bought in two, SPY in three.
    await page.store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, maxSingleOrderNotional: 12_000 } }));
    let third = 0;
    page.broker.executePlan = (input: ExecuteInput) => {
      // The intent, saved before the command was sent, holds the plan's children.
      const children = [...page.store.state.intents[0]!.children].sort((a, b) => a.sequence - b.sequence);
      expect(children).toHaveLength(6);
      for (const child of children.slice(0, 3)) {
        const at = new Date(clock).toISOString();
        const order = { childId: child.id, sequence: child.sequence, orderId: 600 + child.sequence, symbol: child.symbol, side: child.side, requestedQuantity: child.requestedQuantity };
        input.onProgress({ ...order, intentId: input.plan.intentId, filledQuantity: child.requestedQuantity, orderType: "LMT", limitPrice: child.limitPrice, averageFillPrice: child.limitPrice, status: "Filled", at, executionSession: "regular", route: "SMART", primaryExchange: "ARCA", contractId: 1 } as never);
        const held = page.broker.positions[child.symbol] ?? 0;
        page.broker.positions[child.symbol] = held + (child.side === "buy" ? child.requestedQuantity : -child.requestedQuantity);
        clock += 1_000;
        third = clock;
      }
      // The process is killed here: the command never answers.
      return new Promise(() => {});
    };
    clock = BOUNDARY + 10_000;
    withTlt();
    void page.automation.tick();
    await until(() => page.store.state.intents[0]?.children.filter((c) => c.status === "filled").length === 3);
    await settle();
    const lastUpdate = Date.parse(page.store.state.intents[0]!.updatedAt);
    expect(page.store.state.intents[0]!.status).toBe("submitted");

    // Started again 20 s later on what the page stored. The broker has no trace of the children
    // that were never sent.
    clock = third + 20_000;
    const again = await reload(page);
    const asked: string[][] = [];
    again.broker.reconcileOrders = async (_settings: unknown, _hash: string, orders: Array<{ childId: string }>) => {
      asked.push(orders.map((o) => o.childId));
      return orders.map((o) => noTrace(o.childId)) as never;
    };
    const intent = () => again.store.state.intents[0]!;
    const poll = () => nextMinute(again);
    const settlesAt = lastUpdate + FILL_TIMEOUT_SECONDS * 1000 + 5 * 60_000;
    while (clock + 60_000 < settlesAt) {
      await poll();
      expect(intent().status, new Date(clock).toISOString()).toBe("submitted");
    }
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.at(-1)).toEqual(intent().children.slice(3).map((c) => c.id));
    await poll();
    await poll();
    expect(clock).toBeLessThan(settlesAt + 2 * 60_000);
    expect(intent().status).toBe("reconciled");
    expect(intent().children.map((c) => c.status)).toEqual(["filled", "filled", "filled", "failed", "failed", "failed"]);
    // The account runs again: its next group is not refused for reconciliation.
    expect(healthOf(again.store, again.automation, "alpha").cause).not.toBe("unresolved_batch");
  });
});

// The page started again on what it stored, with the broker as it is now, connected as a user would:
// IBKR by the automatic connection, Longbridge from its toggle (its session lived in memory only).
async function restarted(page: Awaited<ReturnType<typeof setUp>>, brokerType: "ibkr" | "longbridge", positions: Positions) {
  // With Longbridge the active broker, the page does not connect IBKR by itself.
  const again = await reload(page, { liveExecution: true, connectFails: brokerType === "longbridge" });
  const broker = brokerType === "ibkr" ? again.broker : again.longbridge;
  broker.positions = { ...positions };
  if (brokerType === "longbridge") {
    await again.automation.toggleBrokerConnection("longbridge");
    await settle();
  }
  return { again, broker };
}

// One account read a minute later, by the poll's own timer, and the scheduler's tick.
async function nextMinute(page: Awaited<ReturnType<typeof setUp>>) {
  clock += 60_000;
  const next = page.timers.filter((t) => !t.cleared).at(-1)!;
  next.cleared = true;
  next.run();
  await settle();
  await page.automation.tick();
  await settle();
}

const orderIdOf = (brokerType: "ibkr" | "longbridge", sequence: number) => (brokerType === "ibkr" ? 600 + sequence : `70100000000000000${sequence}`);
const noTrace = (childId: string) => ({ childId, orderId: null, status: "Unknown", filledQuantity: 0, averageFillPrice: 0, completedAt: null, evidence: "none" });

describe("a batch cut off while an order works", () => {
  it.each(["ibkr", "longbridge"] as const)(
    "%s: killed while the third of six orders works, which fills while the app is down: after the restart the account stays blocked until the fill timeout plus five minutes, then the unsent three are not submitted and the batch closes",
    async (brokerType) => {
      const page = await setUp({ liveExecution: true });
      const broker = brokerType === "ibkr" ? page.broker : await onLongbridge(page);
      await page.automation.tick();
      // Orders of at most $12,000: TLT sold in one child, QQQ bought in two, SPY in three.
      await page.store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, maxSingleOrderNotional: 12_000 } }));
      let working: { id: string; symbol: string; side: string; requestedQuantity: number; limitPrice: number; sequence: number } | null = null;
      broker.executePlan = (input: ExecuteInput) => {
        const children = [...page.store.state.intents[0]!.children].sort((a, b) => a.sequence - b.sequence);
        expect(children).toHaveLength(6);
        for (const child of children.slice(0, 3)) {
          const third = child.sequence === 3;
          const order = { childId: child.id, sequence: child.sequence, orderId: orderIdOf(brokerType, child.sequence), symbol: child.symbol, side: child.side, requestedQuantity: child.requestedQuantity };
          input.onProgress({ ...order, intentId: input.plan.intentId, filledQuantity: third ? 0 : child.requestedQuantity, orderType: "LMT", limitPrice: child.limitPrice, averageFillPrice: third ? 0 : child.limitPrice, status: third ? "Submitted" : "Filled", at: new Date(clock).toISOString(), executionSession: "regular", route: "SMART", primaryExchange: "ARCA", contractId: 1 } as never);
          if (!third) broker.positions[child.symbol] = (broker.positions[child.symbol] ?? 0) + (child.side === "buy" ? child.requestedQuantity : -child.requestedQuantity);
          else working = child;
          clock += 1_000;
        }
        // Killed here, the third order working at the broker: the command never answers.
        return new Promise(() => {});
      };
      clock = BOUNDARY + 10_000;
      withTlt();
      void page.automation.tick();
      await until(() => page.store.state.intents[0]?.children.find((c) => c.sequence === 3)?.status === "submitted");
      await settle();
      const third = working!;
      // While the app is down the third order fills at the broker.
      const positions = { ...broker.positions, [third.symbol]: (broker.positions[third.symbol] ?? 0) + (third.side === "buy" ? third.requestedQuantity : -third.requestedQuantity) };

      clock += 20_000;
      const { again, broker: answering } = await restarted(page, brokerType, positions);
      answering.reconcileOrders = async (_settings: unknown, _hash: string, orders: Array<{ childId: string }>) =>
        orders.map((o) =>
          o.childId === third.id
            ? { childId: o.childId, orderId: orderIdOf(brokerType, 3), status: "Filled", filledQuantity: third.requestedQuantity, averageFillPrice: third.limitPrice, completedAt: null, evidence: brokerType === "ibkr" ? "execution" : "order_detail" }
            : noTrace(o.childId),
        ) as never;
      const intent = () => again.store.state.intents[0]!;
      const blocked = () => healthOf(again.store, again.automation, "alpha").cause === "unresolved_batch";
      // The first read after the restart reconciles the batch: the third order's fill is known.
      await nextMinute(again);
      await until(() => intent().children[2]!.status === "filled");
      const restartedAt = clock;
      const settlesAt = Date.parse(intent().updatedAt) + FILL_TIMEOUT_SECONDS * 1000 + 5 * 60_000;
      expect(settlesAt).toBeGreaterThan(restartedAt + 5 * 60_000);
      // Three minutes after the restart, and every minute until the fill timeout plus five minutes
      // have passed: the fill is known, the unsent children stay planned and the account is held.
      while (clock + 60_000 < settlesAt) {
        await nextMinute(again);
        const at = new Date(clock).toISOString();
        expect(intent().status, at).toBe("submitted");
        expect(intent().children.map((c) => c.status), at).toEqual(["filled", "filled", "filled", "planned", "planned", "planned"]);
        expect(blocked(), at).toBe(true);
      }
      expect(clock - restartedAt).toBeGreaterThanOrEqual(3 * 60_000);
      await nextMinute(again);
      await nextMinute(again);
      expect(intent().status).toBe("reconciled");
      expect(intent().children.map((c) => c.status)).toEqual(["filled", "filled", "filled", "failed", "failed", "failed"]);
      for (const child of intent().children.slice(3)) {
        expect(child.filledQuantity).toBe(0);
        expect(child).not.toHaveProperty("brokerOrderId");
        expect(shownChildStatus(intent(), child)).toBe("not_submitted");
      }
      expect(blocked()).toBe(false);
    },
  );
});

describe("a batch whose trading day ends without evidence", () => {
  // IBKR: the second child has its order id and no fill when the app is killed; that day the
  // gateway shows it working, on a later day its lists no longer hold Friday's orders. Longbridge:
  // the second child's order id never arrived, and the broker's history of its day is too long to
  // read in full, that day and every day after.
  const cases = [
    { brokerType: "ibkr", orderIdKnown: true, sameDay: (id: string) => ({ childId: id, orderId: 602, status: "Submitted", filledQuantity: 0, averageFillPrice: 0, completedAt: null, evidence: "open_order" }), laterDay: (id: string) => ({ ...noTrace(id), orderId: 602 }) },
    { brokerType: "longbridge", orderIdKnown: false, sameDay: (id: string) => ({ ...noTrace(id), evidence: "history_unreadable" }), laterDay: (id: string) => ({ ...noTrace(id), evidence: "history_unreadable" }) },
  ] as const;
  it.each(cases)(
    "$brokerType: the same trading day the account stays held; the next trading day the child is settled as unknown, the account is freed and that day's run sizes from the account as it is",
    async ({ brokerType, orderIdKnown, sameDay, laterDay }) => {
      const page = await setUp({ liveExecution: true });
      const broker = brokerType === "ibkr" ? page.broker : await onLongbridge(page);
      await page.automation.tick();
      broker.executePlan = (input: ExecuteInput) => {
        const [first, second] = [...page.store.state.intents[0]!.children].sort((a, b) => a.sequence - b.sequence);
        const base = { intentId: input.plan.intentId, orderType: "LMT", executionSession: "regular", route: "SMART", primaryExchange: "ARCA", contractId: 1 };
        const at = new Date(clock).toISOString();
        input.onProgress({ ...base, childId: first!.id, sequence: 1, orderId: orderIdOf(brokerType, 1), symbol: first!.symbol, side: first!.side, requestedQuantity: first!.requestedQuantity, filledQuantity: first!.requestedQuantity, limitPrice: first!.limitPrice, averageFillPrice: first!.limitPrice, status: "Filled", at } as never);
        broker.positions[first!.symbol] = (broker.positions[first!.symbol] ?? 0) - first!.requestedQuantity;
        if (orderIdKnown)
          input.onProgress({ ...base, childId: second!.id, sequence: 2, orderId: 602, symbol: second!.symbol, side: second!.side, requestedQuantity: second!.requestedQuantity, filledQuantity: 0, limitPrice: second!.limitPrice, averageFillPrice: 0, status: "Submitted", at } as never);
        // Killed with the second order on its way: the command never answers.
        return new Promise(() => {});
      };
      clock = BOUNDARY + 10_000;
      withTlt();
      void page.automation.tick();
      await until(() => page.store.state.intents[0]?.children[0]?.status === "filled" && (!orderIdKnown || page.store.state.intents[0]?.children[1]?.status === "submitted"));
      await settle();
      const cut = page.store.state.intents[0]!;
      const secondId = cut.children[1]!.id;
      // Whatever became of the second order, the broker holds what it holds: here it filled.
      const second = cut.children[1]!;
      const positions = { ...broker.positions, [second.symbol]: (broker.positions[second.symbol] ?? 0) + second.requestedQuantity };
      let asked = 0;
      const answerWith = (target: ScriptedBroker, answer: (id: string) => unknown) => {
        target.reconcileOrders = async (_s: unknown, _h: string, orders: Array<{ childId: string }>) => {
          asked += 1;
          return orders.map((o) => (o.childId === secondId ? answer(o.childId) : brokerType === "ibkr" ? noTrace(o.childId) : { ...noTrace(o.childId), evidence: "history_unreadable" })) as never;
        };
      };

      // Started again the same day: every minute for well past the fill timeout plus five
      // minutes, the batch stays open and the account held.
      clock += 20_000;
      const first = await restarted(page, brokerType, positions);
      answerWith(first.broker, sameDay);
      const blocked = (p: typeof first.again) => healthOf(p.store, p.automation, "alpha").cause === "unresolved_batch";
      for (let minute = 0; minute < 12; minute++) {
        await nextMinute(first.again);
        expect(first.again.store.state.intents[0]!.status, new Date(clock).toISOString()).toBe("submitted");
        expect(blocked(first.again)).toBe(true);
      }
      // Asked at every read, the broker never freed it.
      expect(asked).toBeGreaterThanOrEqual(12);
      expect(first.again.store.state.intents[0]!.children.some((c) => c.status === "unknown")).toBe(false);

      // Started again on Monday before its instant, on the same data.
      clock = NEXT_BOUNDARY - 25 * 60_000;
      const monday = await restarted(first.again as never, brokerType, positions);
      answerWith(monday.broker, laterDay);
      await nextMinute(monday.again);
      const intent = () => monday.again.store.state.intents[0]!;
      await until(() => intent().status === "reconciled");
      const settled = intent().children[1]!;
      expect(settled).toMatchObject({ status: "unknown", filledQuantity: 0 });
      if (orderIdKnown) expect(settled.brokerOrderId).toBe(602);
      else expect(settled).not.toHaveProperty("brokerOrderId");
      expect(shownChildStatus(intent(), settled)).toBe("unknown");
      expect(blocked(monday.again)).toBe(false);
      // The history names the child, with its order id, and says to check the broker, in the page's language.
      const label = brokerType === "ibkr" ? "IBKR" : "Longbridge";
      const logs = monday.again.store.state.strategyRunLogs;
      const named = logs.find((e) => e.type === "order_status" && e.details.status === "Unknown" && String(e.details.symbol) === settled.symbol)!;
      expect(named).toMatchObject({ level: "warn", details: { orderId: orderIdKnown ? 602 : 0 } });
      expect(runLogText(named, "en").title).toBe(`Order outcome unknown: check the broker · BUY ${settled.requestedQuantity} ${settled.symbol}`);
      expect(runLogText(named, "zh-CN").detail).toContain(`结果未知：请核对 ${label}`);
      expect(logs.find((e) => e.id === `strategy_log_${cut.id}_alpha_reconciled`)).toMatchObject({ type: "execution_unresolved", level: "warn" });

      // Read back after a reload: the word is kept and the batch no longer holds the account.
      const back = await reload(monday.again as never, { liveExecution: true, connectFails: brokerType === "longbridge" });
      expect(back.store.state.intents[0]!.children[1]!.status).toBe("unknown");
      expect(back.store.state.intents[0]!.status).toBe("reconciled");
      const runner = brokerType === "ibkr" ? back.broker : back.longbridge;
      runner.positions = { ...positions };
      if (brokerType === "longbridge") await back.automation.toggleBrokerConnection("longbridge");
      await settle();

      // Monday's instant runs, planned on the account as the broker holds it.
      clock = NEXT_BOUNDARY + 10_000;
      withTlt();
      await back.automation.tick();
      await settle();
      expect(runner.runs).toHaveLength(1);
      const rows = runner.runs[0]!.input.plan.rows as unknown as Array<{ symbol: string; currentQuantity: number }>;
      for (const row of rows) expect(row.currentQuantity, row.symbol).toBe(positions[row.symbol] ?? 0);
      expect(rows.find((r) => r.symbol === second.symbol)!.currentQuantity).toBe(second.requestedQuantity);
    },
  );
});

// Alpha on Longbridge, connected from its toggle (Longbridge accounts are live: the build trades them).
async function onLongbridge(page: Awaited<ReturnType<typeof setUp>>) {
  await page.store.update((s) => ({ ...s, allocations: s.allocations.map((a) => ({ ...a, brokerType: "longbridge" as const })), activeSignalsByBroker: { longbridge: s.activeSignalsByBroker.ibkr! } }));
  await page.automation.toggleBrokerConnection("longbridge");
  await settle();
  return page.longbridge;
}

// The page closed and opened again on what it stored, over the same broker account: Interactive
// Brokers connects by itself, Longbridge from its toggle on the core's same session (same hash).
async function reopenOn(page: Awaited<ReturnType<typeof setUp>>, brokerType: "ibkr" | "longbridge") {
  const held = { ...(brokerType === "ibkr" ? page.broker : page.longbridge).positions };
  const again = await reload(page, { liveExecution: true, connectFails: brokerType === "longbridge" });
  const broker = brokerType === "ibkr" ? again.broker : again.longbridge;
  broker.positions = held;
  if (brokerType === "longbridge") {
    await again.automation.toggleBrokerConnection("longbridge");
    await settle();
  }
  return { page: again, broker };
}

const outcomeOf = (store: PageStore, strategyId: string, instant: number) =>
  store.state.automaticRunOutcomes.find((o) => o.boundaryIds.includes(`${strategyId}@${new Date(instant).toISOString()}`));
// The run's child orders as its intent froze them: symbol and side.
const childrenOf = (store: PageStore, run: ExecuteInput) =>
  store.state.intents.find((i) => i.id === run.plan.intentId)!.children.map((c) => [c.symbol, c.side]);
const keptSymbols = (store: PageStore, broker: "ibkr" | "longbridge") =>
  Object.fromEntries(Object.entries(store.state.exitEvidenceByBroker[broker] ?? {}).map(([id, list]) => [id, list.flatMap((e) => e.symbols.map((symbol) => `${symbol}<-${JSON.parse(e.signal.payload).signal_id}`))]));

// Friday's run of alpha at the broker: the signal still allows TLT and targets it no more, and
// the broker rejects the sell of the 100 TLT that yesterday's signal bought.
async function rejectedFridayExit(brokerType: "ibkr" | "longbridge") {
  const page = await setUp({ liveExecution: true });
  const broker = brokerType === "ibkr" ? page.broker : await onLongbridge(page);
  await page.automation.tick();
  broker.rejectSell = "TLT";
  clock = BOUNDARY + 10_000;
  withTlt();
  await page.automation.tick();
  await settle();
  return { page, broker };
}

describe("a strategy's exit covers what it still owns", () => {
  it.each(["ibkr", "longbridge"] as const)(
    "%s: a rejected exit is sold at the next run after a reload, and once sold to zero a holding bought by hand is never sold",
    async (brokerType) => {
      const rejected = await rejectedFridayExit(brokerType);
      const first = rejected.page;
      let broker = rejected.broker;
      expect(broker.runs).toHaveLength(1);
      expect(first.store.state.intents[0]!.children.map((c) => [c.symbol, c.side, c.status])).toEqual([
        ["TLT", "sell", "rejected"], ["QQQ", "buy", "planned"], ["SPY", "buy", "planned"], ["SPY", "buy", "planned"],
      ]);
      expect(broker.positions.TLT).toBe(100);
      // Still alpha's, proven by the last signal that targeted it, not the one that only allows it.
      expect(keptSymbols(first.store, brokerType).alpha).toEqual(["TLT<-sig-alpha-0", "QQQ<-sig-alpha-1", "SPY<-sig-alpha-1"]);

      // The page loads again over the weekend on what it stored.
      clock = NEXT_BOUNDARY - 3_600_000;
      const reopened = await reopenOn(first, brokerType);
      let page = reopened.page;
      broker = reopened.broker;
      broker.rejectSell = null;
      // Monday's signal, like Friday's, allows TLT without targeting it.
      clock = NEXT_BOUNDARY + 10_000;
      fake.setSignal("alpha", { ...defaultSignalFields("alpha", clock), signal_id: "sig-alpha-2", allowed_instruments: ["QQQ", "SPY", "TLT"] });
      await page.automation.tick();
      await settle();
      expect(outcomeOf(page.store, "alpha", NEXT_BOUNDARY)!.status).toBe("submitted");
      expect(broker.runs).toHaveLength(1);
      const monday = broker.runs[0]!.input;
      expect(monday.executionSymbols).toContain("TLT");
      expect(monday.plan.rows.find((row) => row.symbol === "TLT")).toMatchObject({ side: "sell", quantity: 100, targetQuantity: 0 });
      // Allowed by the signal in force: the core needs no earlier signal for it.
      expect(monday.exitSignals).toEqual([]);
      expect(broker.positions.TLT).toBe(0);
      // Sold to zero: the account's read after the run ends alpha's hold on TLT.
      expect(keptSymbols(page.store, brokerType).alpha).toEqual(["QQQ<-sig-alpha-2", "SPY<-sig-alpha-2"]);

      // The user buys 40 TLT by hand, and the page loads again before Tuesday's run.
      broker.positions.TLT = 40;
      clock += 3_600_000;
      page.automation.applyAccountSnapshot(snapshot(broker.positions, brokerType), 1);
      await settle();
      expect(keptSymbols(page.store, brokerType).alpha).not.toContain("TLT<-sig-alpha-0");
      const tuesday = Date.parse("2026-03-24T14:05:00.000Z");
      clock = tuesday - 3_600_000;
      ({ page, broker } = await reopenOn(page, brokerType));
      clock = tuesday + 10_000;
      fake.setSignal("alpha", { ...defaultSignalFields("alpha", clock), signal_id: "sig-alpha-3", target_positions: [{ symbol: "SPY", weight: 0.5 }, { symbol: "QQQ", weight: 0.4 }], cash_weight: 0.1 });
      await page.automation.tick();
      await settle();
      expect(outcomeOf(page.store, "alpha", tuesday)!.status).toBe("submitted");
      const run = broker.runs.at(-1)!.input;
      expect(run.executionSymbols).not.toContain("TLT");
      expect(run.plan.rows.map((row) => row.symbol)).not.toContain("TLT");
      expect(run.exitSignals).toEqual([]);
      expect(broker.positions.TLT).toBe(40);
    },
  );
});

describe("a failed exit across a new Longbridge authorization", () => {
  it.each([
    ["a reconnect on the same session keeps the hash and the exit, which the next run sells", LONGBRIDGE_HASH, 0],
    ["a new authorization is a new account: its first run trades the new signal's symbols only", "longbridge_fedcba9876543210fedcba98", 100],
  ] as const)("%s", async (_what, hash, tltAfter) => {
    const { page, broker } = await rejectedFridayExit("longbridge");
    expect(broker.positions.TLT).toBe(100);
    expect(keptSymbols(page.store, "longbridge").alpha).toContain("TLT<-sig-alpha-0");

    // Over the weekend the session is connected again, on the same authorization or a new one.
    clock = NEXT_BOUNDARY - 3_600_000;
    broker.rejectSell = null;
    await page.automation.toggleBrokerConnection("longbridge");
    const read = snapshot.bind(null);
    broker.connect = async () => ({ connected: true, snapshot: { ...read(broker.positions, "longbridge"), localAccountHash: hash }, message: "Connected" });
    broker.readSnapshot = async () => ({ ...read(broker.positions, "longbridge"), localAccountHash: hash });
    await page.automation.toggleBrokerConnection("longbridge");
    await settle();
    expect(page.store.state.accountHashByBroker.longbridge).toBe(hash);
    expect(keptSymbols(page.store, "longbridge").alpha?.includes("TLT<-sig-alpha-0") ?? false).toBe(tltAfter === 0);

    clock = NEXT_BOUNDARY + 10_000;
    fake.setSignal("alpha", { ...defaultSignalFields("alpha", clock), signal_id: "sig-alpha-2", allowed_instruments: ["QQQ", "SPY", "TLT"] });
    await page.automation.tick();
    await settle();
    expect(outcomeOf(page.store, "alpha", NEXT_BOUNDARY)).toMatchObject({ status: "submitted" });
    expect(broker.runs.at(-1)!.input.executionSymbols.includes("TLT")).toBe(tltAfter === 0);
    expect(broker.positions.TLT).toBe(tltAfter);
  });
});

describe("a restart that needs a new Longbridge authorization", () => {
  it("starts from a baseline: the first run trades only the new signal's symbols, not one the old signals targeted", async () => {
    const first = await setUp({ liveExecution: true });
    await onLongbridge(first);
    await first.automation.tick();
    clock = BOUNDARY + 10_000;
    withTlt();
    await first.automation.tick();
    await settle();
    expect(outcomeOf(first.store, "alpha", BOUNDARY)).toMatchObject({ status: "submitted" });
    const held = { ...first.longbridge.positions };
    expect(held.QQQ).toBeGreaterThan(0);

    // Over the weekend the app starts again on what it stored; its session lived in memory only.
    clock = NEXT_BOUNDARY - 3_600_000;
    const page = await reload(first, { liveExecution: true, connectFails: true });
    const broker = page.longbridge;
    broker.positions = held;
    const hash = "longbridge_fedcba9876543210fedcba98";
    const read = snapshot.bind(null);
    broker.connect = async () => ({ connected: true, snapshot: { ...read(broker.positions, "longbridge"), localAccountHash: hash }, message: "Connected" });
    broker.readSnapshot = async () => ({ ...read(broker.positions, "longbridge"), localAccountHash: hash });
    fake.setSignal("alpha", { ...defaultSignalFields("alpha", clock), signal_id: "sig-alpha-2", expires_at: iso(NEXT_BOUNDARY + 3_600_000), target_positions: [{ symbol: "SPY", weight: 0.5 }, { symbol: "TLT", weight: 0.4 }], allowed_instruments: ["QQQ", "SPY", "TLT"] });
    // A refresh asked before the new authorization answers after it: it was for the old account.
    const asked = page.automation.refreshSignals();
    await page.automation.toggleBrokerConnection("longbridge");
    await asked;
    await settle();
    expect(keptSymbols(page.store, "longbridge").alpha ?? []).not.toContain("QQQ<-sig-alpha-1");
    await page.automation.tick();
    await settle();
    expect(page.store.state.accountHashByBroker.longbridge).toBe(hash);
    expect(page.store.state.lastActivationBoundaryByBroker.longbridge?.alpha).toBeDefined();

    clock = NEXT_BOUNDARY + 10_000;
    await page.automation.tick();
    await settle();
    expect(outcomeOf(page.store, "alpha", NEXT_BOUNDARY)).toMatchObject({ status: "submitted" });
    expect(broker.runs.at(-1)!.input.executionSymbols).not.toContain("QQQ");
    expect(broker.positions.QQQ).toBe(held.QQQ);
  });
});

// Alpha runs at 10:05; Beta, a pre-close strategy, five minutes before its signal's window ends.
const BETA_RUN = (day: string) => Date.parse(`${day}T19:55:00.000Z`);

// Beta's pre-close signal of a day (New York on daylight time): TLT, valid in the window from
// 15:40 to the close only.
function betaTail(day: string, id: string, weight = 1) {
  const at = (time: string) => `${day}T${time}:00.000Z`;
  return {
    ...defaultSignalFields("beta", Date.parse(at("19:40"))),
    signal_id: id,
    signal_version: 3,
    signal_phase: "pre_close",
    execution_profile: "ibkr_preclose_protected_v1",
    market_session_date: day,
    market_snapshot_hash: `snapshot-${id}`,
    data_cutoff_at: at("19:39"),
    strategy_release_sha: "release-1",
    supersedes_signal_id: null,
    source_updated_at: at("19:39"),
    effective_at: at("19:40"),
    execution_window_start: at("19:40"),
    execution_window_end: at("20:00"),
    expires_at: at("20:00"),
    target_positions: [{ symbol: "TLT", weight }],
    cash_weight: Math.round((1 - weight) * 100) / 100,
    allowed_instruments: ["TLT"],
  };
}

describe("two strategies of different timing on one account", () => {
  it.each(["ibkr", "longbridge"] as const)(
    "%s: each runs on its own instant every day, across a reload, holding the other at its part with a signal that has expired",
    async (brokerType) => {
      const first = await setUp({ liveExecution: true });
      let broker = brokerType === "ibkr" ? first.broker : await onLongbridge(first);
      const beta = { ...first.store.state.allocations[0]!, strategyId: "beta", strategyName: "Beta Rotation", allocationPercent: 10, executionTiming: "pre_close" as const, scheduledTime: "15:55" };
      await first.store.update((s) => ({ ...s, allocations: [...s.allocations, beta] }));
      await first.automation.tick();
      await until(() => first.store.state.lastActivationBoundaryByBroker[brokerType]?.beta !== undefined);

      // Friday 10:05: alpha alone, on a signal valid for the hour; beta has no target yet and holds cash.
      clock = BOUNDARY + 10_000;
      fake.setSignal("alpha", defaultSignalFields("alpha", clock));
      await first.automation.tick();
      await settle();
      expect(outcomeOf(first.store, "alpha", BOUNDARY)).toMatchObject({ status: "submitted" });
      expect(broker.runs.map((r) => r.input.executionStrategyIds)).toEqual([["alpha"]]);

      // Friday 15:55: beta's first tail signal; alpha's morning signal expired at 11:04.
      const friday = BETA_RUN("2026-03-20");
      clock = friday - 5 * 60_000;
      fake.setSignal("beta", betaTail("2026-03-20", "sig-beta-fri"));
      clock = friday + 10_000;
      await first.automation.tick();
      await settle();
      expect(outcomeOf(first.store, "beta", friday)).toMatchObject({ status: "submitted" });
      const fridayTail = broker.runs.at(-1)!.input;
      expect(fridayTail.executionStrategyIds).toEqual(["beta"]);
      expect(Object.keys(fridayTail.signalsByStrategyId).sort()).toEqual(["alpha", "beta"]);
      expect(Date.parse(fridayTail.signalsByStrategyId.alpha!.expiresAt!)).toBeLessThan(clock);
      // Alpha's SPY and QQQ are held at its part: no order names them.
      expect(childrenOf(first.store, fridayTail)).toEqual([["TLT", "buy"]]);
      const alphaHeld = { SPY: broker.positions.SPY, QQQ: broker.positions.QQQ };
      expect(broker.positions.TLT).toBeGreaterThan(0);
      const betaTlt = broker.positions.TLT;

      // The page loads again over the weekend.
      clock = NEXT_BOUNDARY - 3_600_000;
      const reopened = await reopenOn(first, brokerType);
      const page = reopened.page;
      broker = reopened.broker;

      // Monday 10:05: beta is reverified as of Friday's instant, and the service rightly returns
      // Friday's tail signal, which expired at Friday's close. Alpha runs all the same.
      clock = NEXT_BOUNDARY + 10_000;
      fake.setSignal("alpha", { ...defaultSignalFields("alpha", clock), signal_id: "sig-alpha-2", target_positions: [{ symbol: "SPY", weight: 0.4 }, { symbol: "QQQ", weight: 0.5 }], cash_weight: 0.1 });
      await page.automation.tick();
      await settle();
      expect(outcomeOf(page.store, "alpha", NEXT_BOUNDARY)).toMatchObject({ status: "submitted" });
      const monday = broker.runs.at(-1)!.input;
      expect(monday.executionStrategyIds).toEqual(["alpha"]);
      expect(monday.signalsByStrategyId.beta!.signalId).toBe("sig-beta-fri");
      expect(monday.executionSymbols).not.toContain("TLT");
      expect(childrenOf(page.store, monday).map(([symbol]) => symbol).sort()).toEqual(["QQQ", "SPY"]);
      // The request says which strategy is due: only its signal must be in force in the core.
      const request = executionRequest(monday, recordPayload);
      expect(request.executionStrategyIds).toEqual(["alpha"]);
      expect(request.signedStrategies.map((e) => JSON.parse(e.payload).signal_id)).toEqual(["sig-alpha-2", "sig-beta-fri"]);
      expect(request.signedAuthorizations).toHaveLength(2);
      expect(broker.positions.TLT).toBe(betaTlt);
      expect([broker.positions.SPY, broker.positions.QQQ]).not.toEqual([alphaHeld.SPY, alphaHeld.QQQ]);

      // Monday 15:55: beta's new tail, with alpha held on its morning signal, expired since.
      const mondayTail = BETA_RUN("2026-03-23");
      clock = mondayTail + 10_000;
      fake.setSignal("beta", betaTail("2026-03-23", "sig-beta-mon", 0.5));
      const spy = broker.positions.SPY;
      await page.automation.tick();
      await settle();
      expect(outcomeOf(page.store, "beta", mondayTail)).toMatchObject({ status: "submitted" });
      const tail = broker.runs.at(-1)!.input;
      expect(tail.executionStrategyIds).toEqual(["beta"]);
      expect(childrenOf(page.store, tail)).toEqual([["TLT", "sell"]]);
      expect(broker.positions.SPY).toBe(spy);
    },
  );
});

describe("a batch whose reconciliation cannot run", () => {
  it.each(["ibkr", "longbridge"] as const)(
    "%s: after a restart the line says the broker must be connected, a failed reconciliation is said with its text and audited once, and the answer settles the batch",
    async (brokerType) => {
      const label = brokerType === "ibkr" ? "IBKR" : "Longbridge";
      const page = await setUp({ liveExecution: true });
      const broker = brokerType === "ibkr" ? page.broker : await onLongbridge(page);
      await page.automation.tick();
      broker.failAfterFirstChild = true;
      clock = BOUNDARY + 10_000;
      withTlt();
      await page.automation.tick();
      await settle();
      const cut = page.store.state.intents[0]!;
      expect(cut.status).toBe("submitted");
      expect(cut.children.map((c) => c.status)).toEqual(["filled", "planned", "planned", "planned"]);

      // The app starts again: the Longbridge session lived in memory only, and the gateway is away.
      clock += 60_000;
      const again = await reload(page, { connectFails: true, liveExecution: true });
      const restarted = brokerType === "ibkr" ? again.broker : again.longbridge;
      restarted.positions = { ...broker.positions };
      const line = () => {
        const model = workspaceModel(again.store.state, again.store.session.state, clock, again.automation.view);
        const health = allocationHealth(model, model.allocations.find((a) => a.strategyId === "alpha")!);
        return { health, sentence: healthSentence(health, model) };
      };
      expect(again.automation.view.connected[brokerType]).toBe(false);
      expect(line().health).toMatchObject({ tone: "bad", cause: "unresolved_batch", reconciliation: { blocked: "disconnected" } });
      expect(line().sentence).toMatchObject({
        cause: "Alpha Momentum will not run: an earlier batch of this account is unresolved",
        action: `Connect ${label}: the batch is reconciled only while the app can read ${label}.`,
      });

      // Connected, the broker's order list cannot be read.
      const failure = `${label} order list could not be read`;
      const answer = restarted.reconcileOrders.bind(restarted);
      restarted.reconcileOrders = async () => {
        throw new Error(failure);
      };
      restarted.connectFails = false;
      await again.automation.toggleBrokerConnection(brokerType);
      await until(() => again.automation.view.reconcileFailures[brokerType] === failure);
      const audited = () => again.store.state.auditEvents.filter((e) => e.message.startsWith(`${label} could not reconcile`));
      expect(audited().map((e) => [e.level, e.message])).toEqual([["warn", `${label} could not reconcile the unresolved batch: ${failure}; it stays unresolved and is asked again at the next account read`]]);
      expect(line().health.reconciliation).toEqual({ blocked: "failed", message: failure });
      expect(line().sentence.action).toBe(`${label} could not reconcile the batch: ${failure}. It is asked again at every account read.`);
      clock += 60_000;
      again.automation.applyAccountSnapshot(snapshot(restarted.positions, brokerType), 1);
      await settle();
      expect(audited()).toHaveLength(1);

      // The broker answers again, with no trace of the children never sent.
      restarted.reconcileOrders = answer;
      restarted.evidence = cut.children.slice(1).map((c) => ({ childId: c.id, orderId: null, status: "Unknown", filledQuantity: 0, averageFillPrice: 0, completedAt: null, evidence: "none" }));
      clock = Date.parse(cut.updatedAt) + FILL_TIMEOUT_SECONDS * 1000 + 5 * 60_000;
      again.automation.applyAccountSnapshot(snapshot(restarted.positions, brokerType), 1);
      await until(() => again.store.state.intents[0]!.status === "reconciled");
      expect(again.automation.view.reconcileFailures).toEqual({});
      expect(again.store.state.intents[0]!.children.map((c) => c.status)).toEqual(["filled", "failed", "failed", "failed"]);
      expect(line().health.cause).not.toBe("unresolved_batch");
    },
  );
});

describe("the desktop around the automatic runs", () => {
  it("says once per page load, for the record's owner, that the executor started", async () => {
    const { store } = await setUp();
    const started = () => store.state.strategyRunLogs.filter((e) => e.type === "app_started");
    expect(started().map((e) => [e.strategyId, e.details])).toEqual([["alpha", { channel: "production" }]]);
    await store.update((s) => ({ ...s, locale: "zh-CN" }));
    await store.session.reload();
    await settle();
    expect(started()).toHaveLength(1);
  });

  it("logs the lifecycle events, opens the quit dialog on the tray's request and quits only on confirmation", async () => {
    const { store, automation, events, quits } = await setUp({ quitFails: true });
    events.get("vrl://app-backgrounded")!(null);
    events.get("vrl://app-lifecycle")!("autostart_enabled");
    events.get("vrl://app-lifecycle")!("autostart_failed");
    await settle();
    const audits = store.state.auditEvents.slice(0, 3).map((e) => [e.level, e.message]);
    expect(audits).toEqual([
      ["warn", "Unable to update launch-at-login setting"],
      ["info", "Launch at login enabled"],
      ["info", "Window closed; automatic execution continues in the menu bar"],
    ]);
    events.get("vrl://quit-confirmation-requested")!(null);
    expect(automation.view.quitDialogOpen).toBe(true);
    automation.closeQuitDialog();
    expect(automation.view.quitDialogOpen).toBe(false);
    expect(quits).toEqual([]);
    events.get("vrl://quit-confirmation-requested")!(null);
    await automation.confirmQuit();
    expect(quits).toHaveLength(1);
    // The shell refused: the dialog stays and the failure is recorded.
    expect(automation.view.quitDialogOpen).toBe(true);
    expect(store.state.auditEvents[0]).toMatchObject({ level: "error", message: "Unable to quit the desktop app: the shell refused" });
  });

  it("the view a frame draws is one object until the automation changes, and the changed one after", async () => {
    const { automation, events } = await setUp();
    const shown = automation.shownView;
    expect(automation.shownView).toBe(shown);
    events.get("vrl://quit-confirmation-requested")!(null);
    expect(automation.shownView).not.toBe(shown);
    expect(automation.shownView.quitDialogOpen).toBe(true);
  });

  it("polls at once after connecting, then backs off while a quote stays missing in an open session", async () => {
    const { automation, broker, timers } = await setUp();
    const live = () => timers.filter((t) => !t.cleared);
    expect(live().map((t) => t.ms)).toEqual([0]);
    // TLT, the held target, has no usable quote from here on.
    const read = broker.readSnapshot.bind(broker);
    broker.readSnapshot = async () => {
      const s = await read();
      return { ...s, quotes: s.quotes.filter((q) => q.symbol !== "TLT"), quoteIssues: [{ symbol: "TLT", message: "No market data permissions" }] };
    };
    const delays: number[] = [];
    const states: string[] = [];
    for (let i = 0; i < 5; i++) {
      const next = live().at(-1)!;
      next.cleared = true;
      next.run();
      await settle();
      delays.push(live().at(-1)!.ms);
      states.push(automation.view.quoteRecovery.status);
    }
    expect(delays).toEqual([2_000, 5_000, 15_000, 30_000, 30_000]);
    expect(states).toEqual(["recovering", "recovering", "degraded", "degraded", "degraded"]);
  });

  it("a poll that finds the ledger and the ownership as they were writes nothing; one that changes the ownership writes it once", async () => {
    const { store, timers, auditSnapshots, broker } = await setUp();
    const live = () => timers.filter((t) => !t.cleared);
    const poll = async () => {
      clock += 60_000;
      const next = live().at(-1)!;
      next.cleared = true;
      next.run();
      await settle();
    };
    await poll();
    const managed = store.state.symbolOwnershipByBroker.ibkr!;
    expect(managed.map((e) => [e.symbol, e.status])).toEqual([["QQQ", "managed"], ["SPY", "managed"], ["TLT", "managed"]]);
    const before = { state: store.state, saves: auditSnapshots.length, reads: broker.reads };
    await poll();
    await poll();
    expect(broker.reads).toBe(before.reads + 2);
    expect(store.state).toBe(before.state);
    expect(auditSnapshots).toHaveLength(before.saves);
    expect(store.state.symbolOwnershipByBroker.ibkr).toEqual(managed);
    // The user took SPY over by hand; the next poll hands it back to the strategy, once.
    await store.update((s) => ({ ...s, symbolOwnershipByBroker: { ...s.symbolOwnershipByBroker, ibkr: managed.map((e) => (e.symbol === "SPY" ? { symbol: "SPY", status: "manual" as const } : e)) } }));
    const edited = auditSnapshots.length;
    await poll();
    expect(auditSnapshots).toHaveLength(edited + 1);
    expect(store.state.symbolOwnershipByBroker.ibkr!.find((e) => e.symbol === "SPY")).toEqual({ symbol: "SPY", status: "managed", updatedAt: new Date(clock).toISOString() });
    await poll();
    expect(auditSnapshots).toHaveLength(edited + 1);
  });
});

describe("the account poll around a scheduled instant", () => {
  // The poll's one pending timer, fired by hand at a given time.
  function pollTimer(timers: Array<{ ms: number; run: () => void; cleared: boolean }>) {
    const live = () => timers.filter((t) => !t.cleared);
    const fire = async (at: number) => {
      clock = at;
      const next = live().at(-1)!;
      next.cleared = true;
      next.run();
      await settle();
    };
    return { live, fire };
  }

  // A broker read that stays unanswered until the test lets it go.
  function holdNextRead(broker: ScriptedBroker) {
    const read = broker.readSnapshot.bind(broker);
    let release = () => {};
    broker.readSnapshot = async () => {
      broker.readSnapshot = read;
      const answer = await read();
      await new Promise<void>((resolve) => (release = resolve));
      return answer;
    };
    return () => release();
  }

  it("no poll starts in the 30 s before the instant: one due there, or fired there, waits for the instant", async () => {
    const { broker, timers } = await setUp();
    const { live, fire } = pollTimer(timers);
    // A read at 10:03:45 would come next at 10:04:45: it is aimed at 10:05 instead.
    await fire(BOUNDARY - 75_000);
    expect(live().map((t) => t.ms)).toEqual([75_000]);
    // A timer that goes off inside the stretch anyway (fired late, or the schedule moved under
    // it) reads nothing and waits for the instant.
    const reads = broker.reads;
    await fire(BOUNDARY - 10_000);
    expect(broker.reads).toBe(reads);
    expect(live().map((t) => t.ms)).toEqual([10_000]);
    await fire(BOUNDARY);
    expect(broker.reads).toBe(reads + 1);
    // Outside the stretch the poll keeps its minute: after 10:05 the next instant is Monday's.
    expect(live().map((t) => t.ms)).toEqual([60_000]);
  });

  it("a quote retry that falls in the stretch is made at the instant, and the banner counts down to it", async () => {
    const { automation, broker, timers } = await setUp();
    const { live, fire } = pollTimer(timers);
    const read = broker.readSnapshot.bind(broker);
    broker.readSnapshot = async () => {
      const s = await read();
      return { ...s, quotes: s.quotes.filter((q) => q.symbol !== "TLT"), quoteIssues: [{ symbol: "TLT", message: "No market data permissions" }] };
    };
    await fire(BOUNDARY - 31_000);
    // The retry two seconds on would fall at 10:04:31.
    expect(automation.view.quoteRecovery.status).toBe("recovering");
    expect(live().map((t) => t.ms)).toEqual([31_000]);
    expect(automation.view.quoteRecovery.nextRetryAt).toBe(BOUNDARY);
  });

  // The run's read at the instant, with a poll still unanswered: shared only when the poll was
  // sent at or after the instant and asked for every symbol the run needs.
  it.each([
    { name: "a poll sent at the instant for every symbol answers the run", heldSymbols: true, pollAt: BOUNDARY, shared: true },
    { name: "a poll sent before the instant is waited out and the account read anew", heldSymbols: true, pollAt: BOUNDARY - 40_000, shared: false },
    { name: "a poll for fewer symbols than the run needs is not taken", heldSymbols: false, pollAt: BOUNDARY, shared: false },
  ])("$name", async ({ heldSymbols, pollAt, shared }) => {
    const { store, automation, broker, timers } = await setUp();
    const { fire } = pollTimer(timers);
    // Holding QQQ and SPY too puts them among the poll's symbols, beside TLT.
    if (heldSymbols) broker.positions = { TLT: 100, QQQ: 1, SPY: 1 };
    await fire(BOUNDARY - 75_000);
    if (heldSymbols) await fire(BOUNDARY - 75_000);
    const release = holdNextRead(broker);
    await fire(pollAt);
    const reads = broker.reads;
    clock = BOUNDARY + 25;
    withTlt();
    const tick = automation.tick();
    await until(() => fake.requestsTo("/api/desktop/v1/execution-context").length >= 2);
    await settle();
    const planned = (at: number) => expect(broker.runs[0]!.input.snapshot).toMatchObject({ fetchedAt: new Date(at).toISOString() });
    if (shared) {
      // No read of its own: the run waits for the poll's answer and plans on it.
      expect(broker.reads).toBe(reads);
      expect(broker.runs).toHaveLength(0);
    } else {
      // Its own read, taken after the instant (this broker answers it before the held poll; the
      // adapter's chain would queue it behind).
      expect(broker.runs).toHaveLength(1);
      planned(BOUNDARY + 25);
    }
    release();
    await tick;
    await settle();
    expect(broker.runs).toHaveLength(1);
    expect(outcomeAt(store, BOUNDARY)!.status).toBe("submitted");
    if (shared) planned(pollAt);
  });
});

describe("the broker connections", () => {
  const ready = { config: { desiredRunning: true }, status: { apiSessionReady: true, readonlyVerified: true } };
  const liveIntervals = (intervals: Array<{ ms: number; run: () => void; cleared: boolean }>) => intervals.filter((i) => !i.cleared && i.ms === 15_000);

  it("connects IBKR when the managed gateway reports a ready read-only session, and not while the panel has stopped it", async () => {
    const cases: Array<[string, unknown, boolean]> = [
      ["ready", ready, true],
      ["not wanted running", { ...ready, config: { desiredRunning: false } }, false],
      ["API session not ready", { ...ready, status: { apiSessionReady: false, readonlyVerified: true } }, false],
      ["read-only not verified", { ...ready, status: { apiSessionReady: true, readonlyVerified: false } }, false],
      ["no answer", null, false],
    ];
    for (const [name, gatewayView, connects] of cases) {
      const { automation, broker, intervals } = await setUp({ connectFails: true, gatewayView: () => gatewayView });
      // The automatic connection was tried once and failed; the gateway watch takes over.
      expect(broker.calls, name).toEqual(["connect"]);
      expect(liveIntervals(intervals), name).toHaveLength(1);
      broker.connectFails = false;
      liveIntervals(intervals)[0]!.run();
      await settle();
      expect(automation.view.connected.ibkr, name).toBe(connects);
      // Connected: nothing is left to watch for.
      if (connects) expect(liveIntervals(intervals), name).toHaveLength(0);
      removePageBridge();
    }
  });

  it("the panel's stop disconnects IBKR and suppresses the automatic connection until the panel starts it again", async () => {
    const { automation, broker, pageEvents, intervals, gatewayStatusCalls, store } = await setUp({ gatewayView: () => ready });
    expect(automation.view.connected.ibkr).toBe(true);
    pageEvents.get("vrl-managed-gateway-stopped")!();
    await settle();
    expect(broker.calls).toEqual(["connect", "disconnect"]);
    expect(automation.view.connected.ibkr).toBe(false);
    expect(automation.view.snapshot).toBeNull();
    // No watch, and a changed connection key does not connect either.
    expect(liveIntervals(intervals)).toHaveLength(0);
    await store.update((s) => ({ ...s, ibkrConnection: { ...s.ibkrConnection, clientId: 93 } }));
    await settle();
    expect(broker.calls).toEqual(["connect", "disconnect"]);
    expect(gatewayStatusCalls).toEqual([]);

    // Started again: the new key connects at once.
    pageEvents.get("vrl-managed-gateway-started")!();
    await settle();
    expect(broker.calls).toEqual(["connect", "disconnect", "connect"]);
    expect(automation.view.connected.ibkr).toBe(true);
  });

  it("a different account on connect starts the broker from a baseline; signing out disconnects both brokers", async () => {
    const { store, automation, broker, longbridge } = await setUp();
    await automation.tick();
    expect(store.state.lastActivationBoundaryByBroker.ibkr?.alpha).toBeDefined();
    expect(store.state.accountHashByBroker.ibkr).toBe(HASH);
    await automation.toggleBrokerConnection("ibkr");
    expect(automation.view.connected.ibkr).toBe(false);
    expect(store.state.auditEvents[0]).toMatchObject({ level: "warn", message: "Disconnected IBKR" });
    // The gateway now answers for another account.
    const read = snapshot.bind(null);
    broker.connect = async () => ({ connected: true, snapshot: { ...read(broker.positions), localAccountHash: "ibkr_fedcba9876543210fedcba98" }, message: "Connected to DU7654321" });
    await automation.toggleBrokerConnection("ibkr");
    expect(automation.view.connected.ibkr).toBe(true);
    expect(store.state.accountHashByBroker.ibkr).toBe("ibkr_fedcba9876543210fedcba98");
    expect(store.state.activeSignalsByBroker.ibkr).toBeUndefined();
    expect(automation.view.adopted).toEqual({});

    await automation.toggleBrokerConnection("longbridge");
    expect(store.state.brokerType).toBe("longbridge");
    expect(automation.view.connected).toEqual({ ibkr: true, longbridge: true });
    expect(automation.view.longbridgeAuthorized).toBe(true);
    await store.session.signOut();
    await settle();
    expect(broker.calls.at(-1)).toBe("disconnect");
    expect(longbridge.calls.at(-1)).toBe("disconnect");
    expect(automation.view.connected).toEqual({ ibkr: false, longbridge: false });
    expect(automation.view.snapshots).toEqual({});
  });

  // Yesterday's instant, where the schedule stands before today's.
  const BASELINE = "2026-03-19T14:05:00.000Z";

  it.each([
    ["ibkr", "the gateway answers for another account", "ibkr_fedcba9876543210fedcba98"],
    ["longbridge", "a new authorization gives the account a new hash", "longbridge_fedcba9876543210fedcba98"],
  ] as const)("%s: %s: one refresh after the connection records the new account's baseline, and its next instant runs", async (brokerType, _what, hash) => {
    const page = await setUp({ liveExecution: true });
    const broker = brokerType === "ibkr" ? page.broker : await onLongbridge(page);
    await page.automation.tick();
    await until(() => page.store.state.lastActivationBoundaryByBroker[brokerType]?.alpha === BASELINE);
    await page.automation.toggleBrokerConnection(brokerType);
    const read = snapshot.bind(null);
    broker.connect = async () => ({ connected: true, snapshot: { ...read(broker.positions, brokerType), localAccountHash: hash }, message: "Connected" });
    broker.readSnapshot = async () => ({ ...read(broker.positions, brokerType), localAccountHash: hash });
    const asked = askedModes().length;
    await page.automation.toggleBrokerConnection(brokerType);
    expect(page.store.state.accountHashByBroker[brokerType]).toBe(hash);
    // One refresh after the connection records where the new account's schedule stands.
    await until(() => askedModes(asked).some((item) => item.strategyId === "alpha"));
    await until(() => page.store.state.lastActivationBoundaryByBroker[brokerType]?.alpha === BASELINE);
    clock = BOUNDARY + 10_000;
    withTlt();
    await page.automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(1);
    expect(outcomeAt(page.store, BOUNDARY)?.status).toBe("submitted");
  });

  it("connecting Longbridge names the IBKR strategies it pauses, on the tray too, and a failed account read is named by its step", async () => {
    const { store, automation, longbridge, background } = await setUp();
    longbridge.connectFailure = { step: "account_read", error: "Longbridge account request returned HTTP 500" };
    await automation.toggleBrokerConnection("longbridge");
    await settle();
    expect(store.state.brokerType).toBe("longbridge");
    expect(automation.view.connected.longbridge).toBe(false);
    expect(automation.view.connectionFailures).toEqual({ longbridge: { step: "account_read", message: "Longbridge account request returned HTTP 500" } });
    const paused = "IBKR automation is paused while Longbridge is the active broker: Alpha Momentum will not run";
    // The tray says it in few words, so that it is not cut.
    const tray = "IBKR paused while Longbridge is active: Alpha Momentum";
    expect(background.at(-1)).toBe(tray);
    const model = workspaceModel(store.state, store.session.state, clock, automation.view);
    expect(model.connectionFailures?.longbridge?.step).toBe("account_read");
    expect(heldRunLines(model)).toEqual([`${paused}. Choose IBKR in the top bar to run them; Longbridge's strategies then pause in turn.`]);
    // Connected at last: the failure is gone; the IBKR strategies still wait.
    longbridge.connectFailure = null;
    await automation.toggleBrokerConnection("longbridge");
    await settle();
    expect(automation.view.connected.longbridge).toBe(true);
    expect(automation.view.connectionFailures).toEqual({});
    expect(background.at(-1)).toBe(tray);
    await store.update((s) => ({ ...s, locale: "zh-CN" }));
    await settle();
    expect(background.at(-1)).toBe("Longbridge 为当前券商，IBKR 已暂停：Alpha Momentum");
    // IBKR active again: its own run is named, nothing waits.
    await store.update((s) => ({ ...s, locale: "en", brokerType: "ibkr" }));
    await settle();
    expect(background.at(-1)).toBe("Running in background · Next Mar 20, 10:05 ET");
  });

  it("Longbridge: connected from its toggle, first polled after 60 s, trades its due group through its own adapter, and forgetting ends its authorization", async () => {
    // Longbridge accounts are live: only a build with live execution trades them.
    const { store, automation, broker, longbridge, timers } = await setUp({ liveExecution: true });
    await store.update((s) => ({ ...s, allocations: s.allocations.map((a) => ({ ...a, brokerType: "longbridge" as const })), activeSignalsByBroker: { longbridge: s.activeSignalsByBroker.ibkr! } }));
    await automation.toggleBrokerConnection("longbridge");
    expect(longbridge.calls).toEqual(["connect"]);
    const pending = timers.filter((t) => !t.cleared);
    expect(pending.map((t) => t.ms)).toEqual([60_000]);
    await settle();
    await automation.tick();

    clock = BOUNDARY + 10_000;
    withTlt();
    await automation.tick();
    await settle();
    expect(broker.runs).toHaveLength(0);
    expect(longbridge.runs).toHaveLength(1);
    expect(JSON.parse(longbridge.runs[0]!.input.authorizations[0]!.payload).account_hash).toBe(LONGBRIDGE_HASH);
    const intent = store.state.intents[0]!;
    expect(intent).toMatchObject({ brokerType: "longbridge", status: "filled" });
    expect(outcomeAt(store, BOUNDARY)!.message.startsWith("Submitted for broker execution: Longbridge created 3 order(s)")).toBe(true);
    for (const row of intent.targetRows) expect(longbridge.positions[row.symbol] ?? 0).toBe(row.targetQuantity);

    await automation.forgetLongbridgeAuthorization();
    expect(longbridge.calls.at(-1)).toBe("forget");
    expect(automation.view.connected.longbridge).toBe(false);
    expect(automation.view.longbridgeAuthorized).toBe(false);
    expect(store.state.auditEvents[0]!.message).toBe("Longbridge authorization ended; the in-memory OAuth session was cleared");
  });

  it("the manual account refresh names missing quotes, and a failed read disconnects with the reason", async () => {
    const { store, automation, broker } = await setUp();
    const read = broker.readSnapshot.bind(broker);
    const cases: Array<[string, () => Promise<IbkrSnapshot>, string, boolean]> = [
      ["all quotes", read, "IBKR account and quotes refreshed manually", true],
      [
        "missing with an issue",
        async () => ({ ...(await read()), quotes: (await read()).quotes.filter((q) => q.symbol !== "TLT"), quoteIssues: [{ symbol: "TLT", message: "No market data permissions" }] }),
        "IBKR account refreshed; TLT quotes are unavailable: No market data permissions",
        true,
      ],
      ["missing without an issue", async () => ({ ...(await read()), quotes: [] }), "IBKR account refreshed; TLT quotes are unavailable and automatic recovery continues", true],
      [
        "read failure",
        async () => {
          throw new Error("IBKR Gateway is not reachable");
        },
        "IBKR disconnected; automatic execution is paused: IBKR Gateway is not reachable",
        false,
      ],
    ];
    for (const [name, answer, message, stillConnected] of cases) {
      broker.readSnapshot = answer as never;
      await automation.refreshAccount();
      expect(store.state.auditEvents[0]!.message, name).toBe(message);
      expect(automation.view.connected.ibkr, name).toBe(stillConnected);
      expect(automation.view.refreshingAccount, name).toBe(false);
    }
  });

  it("the workspace's signal refresh reloads the research and reports what came back", async () => {
    const { store, automation, research, broker } = await setUp();
    // The panel of the next run, as the workspace renders it from the live view.
    const preview = () => nextRunPreview(workspaceModel(store.state, store.session.state, clock, automation.view));
    automation.applyAccountSnapshot(snapshot(broker.positions), 1);
    const before = preview()!;
    expect(before.at).toBe(new Date(BOUNDARY).toISOString());
    fake.setSignal("alpha", { ...defaultSignalFields("alpha", clock), target_positions: [{ symbol: "TLT", weight: 0.5 }], cash_weight: 0.5, allowed_instruments: ["QQQ", "SPY", "TLT"] });
    expect(before.orders.map((o) => o.symbol)).not.toContain("TLT");
    await automation.refreshSignals();
    expect(research).toContainEqual(["alpha", true]);
    expect(store.state.auditEvents[0]).toMatchObject({ level: "info", message: "Refreshed strategy states 1/1" });
    // The refresh shows at once: the next run's estimated orders follow the new latest signal.
    const after = preview()!;
    expect(after.orders).toContainEqual(expect.objectContaining({ symbol: "TLT", side: "buy" }));
    // A failure is recorded in the page's language, and read in the language shown later.
    await store.update((s) => ({ ...s, locale: "zh-CN" }));
    // The client tries more than once; every attempt meets the outage.
    const outage = { status: 503, body: { error: "maintenance" } };
    fake.script("POST /api/desktop/v1/execution-context", outage, outage, outage);
    await automation.refreshSignals();
    expect(automation.view.batchIssue).toMatchObject({ affectedStrategyIds: ["alpha"], status: 503 });
    expect(store.state.strategyRunLogs.some((e) => e.type === "signal_batch_failed")).toBe(true);
    const failure = store.state.auditEvents[0]!;
    expect(failure.message).toMatch(/^信号刷新失败：/);
    expect(shownText(failure, "en")).toMatch(/^Signal refresh failed: /);
  });
});

describe("a pre-close strategy around an early close", () => {
  // Friday 2026-11-27 closes at 13:00 New York (EST); Monday 2026-11-30 at 16:00.
  const ny = (day: string, time: string) => Date.parse(`${day}T${time}:00-05:00`);
  it("runs at 12:55 on the early close from that day's tail, records no 15:55 that day, and on the next day waits for its own close", async () => {
    clock = ny("2026-11-27", "09:00");
    const page = await setUp({ liveExecution: true });
    const beta = { ...page.store.state.allocations[0]!, strategyId: "beta", strategyName: "Beta Rotation", allocationPercent: 10, executionTiming: "pre_close" as const, scheduledTime: "15:55" };
    await page.store.update((s) => ({ ...s, allocations: [beta] }));
    await page.automation.tick();
    await until(() => page.store.state.lastActivationBoundaryByBroker.ibkr?.beta !== undefined);
    const tail = {
      ...betaTail("2026-11-27", "sig-beta-early"),
      data_cutoff_at: iso(ny("2026-11-27", "12:29")),
      source_updated_at: iso(ny("2026-11-27", "12:29")),
      effective_at: iso(ny("2026-11-27", "12:30")),
      execution_window_start: iso(ny("2026-11-27", "12:30")),
      execution_window_end: iso(ny("2026-11-27", "13:00")),
      expires_at: iso(ny("2026-11-27", "13:00")),
    };
    fake.setSignal("beta", tail);
    // The tail comes in the refresh window before the early close.
    for (const time of ["12:41", "12:42", "12:55:10", "12:56", "15:55:10", "15:56", "20:00"]) {
      const [h, m, s = "00"] = time.split(":");
      clock = ny("2026-11-27", `${h}:${m}`) + Number(s) * 1000;
      page.events.get("vrl://native-schedule-tick")?.({ emittedAt: iso(clock), sequence: 1 });
      await page.automation.tick();
      await settle();
    }
    expect(outcomeOf(page.store, "beta", ny("2026-11-27", "12:55"))).toMatchObject({ status: "submitted" });
    expect(outcomeOf(page.store, "beta", ny("2026-11-27", "15:55"))).toBeUndefined();
    // Monday, before its own tail: no instant at Friday's 12:55, nothing at 15:55 to miss on Friday.
    for (const time of ["09:00", "12:55", "12:56", "13:01", "15:00"]) {
      clock = ny("2026-11-30", time) + 10_000;
      await page.automation.tick();
      await settle();
    }
    expect(outcomeOf(page.store, "beta", ny("2026-11-30", "12:55"))).toBeUndefined();
    expect(outcomeOf(page.store, "beta", ny("2026-11-27", "15:55"))).toBeUndefined();
    expect(page.store.state.automaticRunOutcomes.filter((o) => o.status === "skipped")).toEqual([]);
  });
});
