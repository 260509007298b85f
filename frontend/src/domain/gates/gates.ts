// The sixteen pre-flight gates a plan must pass before any order request leaves the page.
import { isVersionBelow, moneyText, percentText } from "./format";
import { FILL_TIMEOUT_SECONDS, SESSION_SAFETY_BUFFER_SECONDS, sessionPacingError } from "./pacing";
import type { ExecutionSession, GateAccount, GateAllocation, GateInput, GateQuote } from "./inputs";

export type GateId =
  | "auth"
  | "strategy"
  | "strategy_sessions"
  | "kill_switch"
  | "signal"
  | "broker"
  | "market"
  | "quotes"
  | "allocation"
  | "cash"
  | "notional"
  | "instrument_universe"
  | "open_orders"
  | "intent"
  | "confirmation"
  | "release_stage";

export type GateStatus = "pass" | "warn" | "fail";

export interface Gate {
  id: GateId;
  label: string;
  status: GateStatus;
  detail: string;
}

export interface GateResult {
  gates: Gate[];
  canSubmit: boolean;
}

// In their fixed order.
export const GATE_LABELS: ReadonlyArray<readonly [GateId, string]> = [
  ["auth", "Authenticated session"],
  ["strategy", "Executable strategy access"],
  ["strategy_sessions", "Strategy trading sessions"],
  ["kill_switch", "Server execution gate"],
  ["signal", "Strategy signal status"],
  ["broker", "Broker connection"],
  ["market", "Trading hours"],
  ["quotes", "Order pricing"],
  ["allocation", "Allocation limits"],
  ["cash", "Cash-only funding"],
  ["notional", "Single-order sizing"],
  ["instrument_universe", "ETF long-only universe"],
  ["open_orders", "Duplicate-order protection"],
  ["intent", "Duplicate intent block"],
  ["confirmation", "User confirmation"],
  ["release_stage", "Release stage"],
];

// Gates that are re-checked just before submission rather than shown as a block ("cash" only
// when it warns).
export const RECHECKED_BEFORE_SUBMISSION: ReadonlySet<GateId> = new Set(["signal", "market", "quotes", "open_orders"]);

const MONEY_SLACK = 0.01;
// Percent sums such as 33.3 + 33.3 + 33.4 land a hair above 100 in binary floating point.
const PERCENT_SLACK = 0.00000001;
const QUOTE_MAX_AGE_S = 300;
const DELAYED_QUOTE_MAX_AGE_S = 1800;

export const SLICING_ISSUE_TEXTS: Record<string, (symbol: string) => string> = {
  single_share_above_limit: (symbol) => `${symbol} costs more than the single-order limit`,
  non_integer_order_quantity: (symbol) => `${symbol} order quantity is not a whole number; automatic execution stopped`,
};

export function slicingIssueText(issue: { code: string; symbol?: string | null }): string {
  const symbol = issue.symbol || "An instrument";
  return SLICING_ISSUE_TEXTS[issue.code]?.(symbol) ?? `${symbol}: ${issue.code}`;
}

const upper = (s: string) => s.trim().toUpperCase();
const present = (v: number | null | undefined) => v !== undefined && v !== null;

function quoteFailure(
  symbol: string,
  quote: GateQuote | undefined,
  hoursOpen: boolean,
  session: ExecutionSession,
  now: number,
): string | null {
  if (!quote) return `${symbol} quote is missing`;
  const type = quote.marketDataType;
  if (hoursOpen && typeof type === "string") {
    if (type !== "realtime" && type !== "delayed") return `${symbol} market data is ${type}`;
    if (type === "delayed" && session !== "regular") return `${symbol} delayed market data cannot authorize ${session} execution`;
    if (type === "delayed" && !present(quote.bid) && !present(quote.ask) && !present(quote.last)) {
      return `${symbol} delayed quote has no bid, ask, or last`;
    }
  }
  const asOf = typeof quote.asOf === "string" ? Date.parse(quote.asOf) : NaN;
  if (!Number.isFinite(asOf)) return `${symbol} quote time is invalid`;
  const ageSeconds = (now - asOf) / 1000;
  const limit = type === "delayed" ? DELAYED_QUOTE_MAX_AGE_S : QUOTE_MAX_AGE_S;
  if (ageSeconds > limit) return `${symbol} quote is ${Math.floor(ageSeconds)} seconds old`;
  return null;
}

function sessionState(account: GateAccount | null): string {
  const clock = account?.marketClock;
  if (clock?.session) return clock.session;
  return clock?.isOpen ? "regular" : "closed";
}

export function evaluateGates(input: GateInput): GateResult {
  const { now, account, plan, killSwitch } = input;
  const takingPart: GateAllocation[] = input.allocations
    .filter((a) => a.enabled && a.allocationPercent > 0)
    .sort((a, b) => a.strategyId.localeCompare(b.strategyId));
  const executionAllocations = input.executionAllocations ?? takingPart;
  const executionSession: ExecutionSession = input.executionSession ?? executionAllocations[0]?.executionSession ?? "regular";
  const traded = plan.rows.filter((row) => row.side !== "hold" && row.quantity > 0);
  const hasOrders = traded.length > 0;
  const tradedSymbols = new Set(traded.map((row) => upper(row.symbol)));
  const state = sessionState(account);
  const clockOpen = account?.marketClock?.isOpen === true;
  const hoursOpen =
    executionSession === "regular"
      ? clockOpen && state === "regular"
      : input.extendedHoursEnabled && state === executionSession;

  const gates: Gate[] = [];
  const add = (id: Gate["id"], status: GateStatus, detail: string) => {
    gates.push({ id, label: GATE_LABELS.find(([gateId]) => gateId === id)![1], status, detail });
  };
  const passFail = (ok: boolean): GateStatus => (ok ? "pass" : "fail");

  add("auth", passFail(input.authenticated), input.authenticated ? "Local client has an authenticated session" : "Login required");

  {
    const selected = new Map(input.selectedStrategies.map((s) => [s.id, s]));
    const disabled = new Set(killSwitch?.disabledStrategyIds ?? []);
    const ok =
      takingPart.length > 0 &&
      takingPart.every((a) => selected.get(a.strategyId)?.executionAvailable === true && !disabled.has(a.strategyId));
    const n = takingPart.length;
    add(
      "strategy",
      passFail(ok),
      ok
        ? `${n} selected ${n === 1 ? "strategy is" : "strategies are"} available for desktop execution`
        : "One or more selected strategies are unavailable",
    );
  }

  {
    const mixed = executionAllocations.some((a) => (a.executionSession ?? "regular") !== executionSession);
    add(
      "strategy_sessions",
      passFail(!mixed),
      mixed
        ? "All strategies in the due execution group must use the same execution session"
        : `The due strategy group uses the ${executionSession} execution session`,
    );
  }

  if (!killSwitch) add("kill_switch", "fail", "Kill-switch state unavailable");
  else if (isVersionBelow(input.clientVersion, killSwitch.minClientVersion)) {
    add("kill_switch", "fail", "Client version is below the required minimum");
  } else if (killSwitch.globalExecutionDisabled) add("kill_switch", "fail", "Global execution disabled");
  else add("kill_switch", "pass", "Server gate allows execution");

  {
    const revokedIds = new Set(killSwitch?.revokedSignalIds ?? []);
    const cash = new Set(input.cashStrategyIds ?? []);
    const withSignal = takingPart.filter((a) => input.signalsByStrategyId[a.strategyId] !== undefined);
    const resolved = takingPart.filter((a) => input.signalsByStrategyId[a.strategyId] !== undefined || cash.has(a.strategyId));
    let failure: string | null = null;
    if (resolved.length < takingPart.length) {
      failure = `Strategy states resolved ${resolved.length}/${takingPart.length}`;
    } else {
      // The first matching case over all signals: any due one expired, then any revoked, then the
      // first failed check. Only the due strategies' signals must be in force: another strategy's
      // only holds its part of the account, and may have expired.
      const due = new Set(executionAllocations.map((a) => a.strategyId));
      const signals = withSignal.map((a) => [a.strategyId, input.signalsByStrategyId[a.strategyId]!] as const);
      const expired = ([id, s]: (typeof signals)[number]) => {
        const expires = typeof s.expiresAt === "string" ? Date.parse(s.expiresAt) : NaN;
        return due.has(id) && (!Number.isFinite(expires) || !(expires > now));
      };
      if (signals.some(expired)) failure = "Signal expired";
      else if (signals.some(([, s]) => s.revoked === true || revokedIds.has(s.signalId))) failure = "Signal revoked";
      else {
        for (const [strategyId, s] of signals) {
          const message = input.executabilityCheck(s, strategyId, now, !due.has(strategyId));
          if (message !== null) {
            failure = `Signal validation failed: ${message}`;
            break;
          }
        }
      }
    }
    if (failure) add("signal", "fail", failure);
    else add("signal", passFail(takingPart.length > 0), `${withSignal.length} signed target(s) are available`);
  }

  {
    const ok = input.brokerConnected && account !== null;
    const environment = account?.accountEnvironment || "account";
    const detail = !ok
      ? "Broker account snapshot unavailable"
      : account!.brokerType === "longbridge"
        ? `Longbridge ${environment} snapshot connected`
        : `IBKR Gateway/TWS ${environment} snapshot connected`;
    add("broker", passFail(ok), detail);
  }

  {
    let detail: string;
    if (hoursOpen) {
      detail =
        executionSession === "regular"
          ? "U.S. regular trading hours are open"
          : `IBKR ${executionSession} session matches the strategy execution session`;
    } else if (executionSession !== "regular" && !input.extendedHoursEnabled) {
      detail = "Extended-hours execution is disabled for this build";
    } else {
      detail = `IBKR ${state} session does not match the strategy ${executionSession} session`;
    }
    // An open session must also leave room for the whole batch, by the core's own arithmetic and
    // with the timings the request will carry, or the core refuses the run at its boundary.
    const pacing = hoursOpen
      ? sessionPacingError(
          {
            childOrderIntervalSeconds: input.riskLimits.childOrderIntervalSeconds,
            fillTimeoutSeconds: FILL_TIMEOUT_SECONDS,
            sessionSafetyBufferSeconds: SESSION_SAFETY_BUFFER_SECONDS,
          },
          {
            session: state,
            serverTime: new Date(now).toISOString(),
            sessionClose: account?.marketClock?.sessionClose ?? "",
          },
          plan.childOrders.length,
          "sequential",
        )
      : null;
    add("market", passFail(hoursOpen && pacing === null), pacing ?? detail);
  }

  {
    const quotes = new Map((account?.quotes ?? []).map((q) => [upper(q.symbol), q]));
    let failure: string | null = null;
    let delayed = false;
    for (const row of plan.rows) {
      const quote = quotes.get(upper(row.symbol));
      if (quote?.marketDataType === "delayed") delayed = true;
      failure ??= quoteFailure(row.symbol, quote, hoursOpen, executionSession, now);
    }
    if (failure) add("quotes", "fail", `Quote validation failed: ${failure}`);
    else if (delayed) {
      add("quotes", "warn", "Delayed regular-session quotes are accepted for sizing; orders will use the market order path with a 3% reserve");
    } else add("quotes", "pass", "Quotes are under five minutes old");
  }

  {
    const total = takingPart.reduce((sum, a) => sum + a.allocationPercent, 0);
    const largest = takingPart.reduce((max, a) => Math.max(max, a.allocationPercent), 0);
    const limit = input.riskLimits.maxAllocationPercent;
    const ok = takingPart.length > 0 && total <= 100 + PERCENT_SLACK && largest <= limit + PERCENT_SLACK;
    add(
      "allocation",
      passFail(ok),
      `${percentText(total)} total, largest sleeve ${percentText(largest)}, max ${percentText(limit)} per strategy`,
    );
  }

  {
    const reported = account?.totalCashValue ?? 0;
    // A cash value that is not a number covers nothing (NaN compares false everywhere below), yet
    // a plan that buys nothing needs no cash at all.
    const cash = typeof reported === "number" ? Math.max(0, reported) : Number.NaN;
    const buys = plan.totalBuyNotional;
    const sells = plan.totalSellNotional;
    if (buys <= MONEY_SLACK || buys <= cash + MONEY_SLACK) add("cash", "pass", `Buys ${moneyText(buys)} are covered by current cash`);
    else if (buys <= cash + sells + MONEY_SLACK) {
      add("cash", "warn", "Sell orders must fill and cash must be refreshed before any buy order is submitted");
    } else add("cash", "fail", `Buys ${moneyText(buys)} exceed cash plus expected sell proceeds ${moneyText(cash + sells)}`);
  }

  {
    const largest = plan.childOrders.reduce((max, child) => Math.max(max, child.notional), 0);
    if (plan.slicingIssue) add("notional", "fail", slicingIssueText(plan.slicingIssue));
    else {
      add(
        "notional",
        passFail(largest <= input.riskLimits.maxSingleOrderNotional),
        `Largest child order ${moneyText(largest)}, ${plan.childOrders.length} child order(s)`,
      );
    }
  }

  {
    const allowed = (allocations: readonly GateAllocation[]) => {
      const symbols = new Set<string>();
      for (const a of allocations) for (const symbol of input.signalsByStrategyId[a.strategyId]?.allowedInstruments ?? []) symbols.add(upper(symbol));
      return symbols;
    };
    const short = (account?.positions ?? []).some((p) => allowed(takingPart).has(upper(p.symbol)) && p.quantity < 0);
    // Only the due strategies' signals back an order. A symbol an earlier signal of theirs
    // targeted (one of the run's proven exits) may be sold after their signals dropped it, down
    // to the part another strategy holds of it (none: to zero); nothing else outside may trade.
    const universe = allowed(executionAllocations);
    const exits = new Set((input.exitSymbols ?? []).map(upper));
    const exit = (row: (typeof traded)[number]) => row.side === "sell" && exits.has(upper(row.symbol));
    const outside = traded.some((row) => !universe.has(upper(row.symbol)) && !exit(row));
    if (short) add("instrument_universe", "fail", "A managed symbol has a short position and requires manual reconciliation");
    else if (outside) add("instrument_universe", "fail", "Plan contains a symbol outside the signed allowlist");
    else add("instrument_universe", "pass", "All planned orders are in the signal allowlist");
  }

  if (!account || account.openOrdersUnknown === true) {
    add("open_orders", "fail", "Related open orders must be checked immediately before submission");
  } else if (account.openOrders.some((order) => tradedSymbols.has(upper(order.symbol)))) {
    add("open_orders", "fail", "An open broker order overlaps a planned symbol");
  } else add("open_orders", "pass", "No conflicting broker orders in the snapshot");

  if (input.unresolvedAccountBatch) add("intent", "fail", "An earlier local execution batch for this broker account is unresolved");
  else if (input.existingIntentIds.includes(plan.intentId)) add("intent", "fail", "This signal/account/schedule intent already exists locally");
  else add("intent", "pass", "Intent ID is new on this computer");

  if (!hasOrders) add("confirmation", "pass", "No planned orders currently require confirmation");
  else if (input.executionMode === "read_only") add("confirmation", "pass", "Read-only mode will not submit orders");
  else add("confirmation", "pass", "Scheduled automatic execution needs no manual confirmation");

  {
    const environment = account?.accountEnvironment;
    if (input.executionMode !== "scheduled_automatic") add("release_stage", "pass", "Current release stage permits this mode");
    else if (!account) add("release_stage", "pass", "Broker environment will be verified after connection");
    else if (environment === "live") {
      if (input.liveExecutionEnabled) add("release_stage", "pass", "Automatic execution is enabled for this production IBKR live account");
      else add("release_stage", "fail", "Live automatic execution is disabled for this build");
    } else if (environment === "paper") add("release_stage", "pass", "Automatic execution is enabled for the connected IBKR paper account");
    else add("release_stage", "pass", "Current release stage permits this mode");
  }

  const canSubmit = hasOrders && input.executionMode !== "read_only" && gates.every((gate) => gate.status !== "fail");
  return { gates, canSubmit };
}
