// The session-pacing table the core's tests write (tests/frontend_fixtures): the page must give the
// core's answer on every row, and the "market" gate must refuse a batch the core would refuse.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { evaluateGates } from "../../../src/domain/gates/gates";
import type { GateInput } from "../../../src/domain/gates/inputs";
import { type PacingMode, sessionPacingError } from "../../../src/domain/gates/pacing";
import { localizeGate } from "../../../src/i18n";
import { account, input, plan, quote, signal } from "./fixture";

interface Row {
  name: string;
  children: number;
  mode: PacingMode;
  childOrderIntervalSeconds: number;
  fillTimeoutSeconds: number | null;
  sessionSafetyBufferSeconds: number;
  clock: { session: string; serverTime: string; sessionClose: string };
  core: string | null;
}

const FILE = fileURLToPath(new URL("../../../../tests/fixtures/session_pacing.json", import.meta.url));
const { rows } = JSON.parse(readFileSync(FILE, "utf8")) as { rows: Row[] };

describe("session pacing, as the core judges it", () => {
  it("has rows that fit and rows that do not", () => {
    expect(rows.some((r) => r.core === null) && rows.some((r) => r.core !== null)).toBe(true);
  });

  it.each(rows.map((r) => [r.name, r] as const))("%s", (_name, row) => {
    expect(sessionPacingError(row, row.clock, row.children, row.mode)).toBe(row.core);
  });
});

// An IBKR account in the regular session of an early-close day (13:00 New York) with a plan of
// `children` children at `at`.
function run(at: string, children: number): GateInput {
  return input({
    now: Date.parse(at),
    account: account({
      totalCashValue: 100_000,
      quotes: [quote("SPY", { asOf: at })],
      marketClock: { isOpen: true, session: "regular", sessionClose: "2026-11-27T18:00:00Z" },
    }),
    signalsByStrategyId: { alpha: signal({ signalId: "s", expiresAt: "2026-11-27T19:00:00Z", allowedInstruments: ["SPY"] }) },
    plan: plan({
      intentId: "intent_1",
      rows: [{ symbol: "SPY", side: "buy", quantity: children }],
      childOrders: Array.from({ length: children }, () => ({ notional: 500 })),
      totalBuyNotional: 500 * children,
    }),
  });
}

describe("the trading-hours gate judges the batch by the core's rule", () => {
  const market = (i: GateInput) => evaluateGates(i).gates.find((g) => g.id === "market")!;

  it.each([
    ["12:55, two children", "2026-11-27T17:55:00Z", 2, "pass", "U.S. regular trading hours are open"],
    ["12:55, three children", "2026-11-27T17:55:00Z", 3, "fail", "The execution batch cannot finish before the Regular session safety buffer"],
    ["12:55, the six children of the refused run", "2026-11-27T17:55:00Z", 6, "fail", "The execution batch cannot finish before the Regular session safety buffer"],
    ["12:50, seven children", "2026-11-27T17:50:00Z", 7, "pass", "U.S. regular trading hours are open"],
    ["12:40, sixteen children", "2026-11-27T17:40:00Z", 16, "pass", "U.S. regular trading hours are open"],
    ["12:40, seventeen children", "2026-11-27T17:40:00Z", 17, "fail", "The execution batch cannot finish before the Regular session safety buffer"],
    ["a plan without children", "2026-11-27T17:59:00Z", 0, "pass", "U.S. regular trading hours are open"],
  ] as const)("%s", (_name, at, children, status, detail) => {
    const gate = market(run(at, children));
    expect([gate.status, gate.detail]).toEqual([status, detail]);
    expect(evaluateGates(run(at, children)).canSubmit).toBe(status === "pass" && children > 0);
  });

  it("refuses a snapshot without a session close while hours are open, and says why in Chinese", () => {
    const input = run("2026-11-27T17:00:00Z", 1);
    const noClose = { ...input, account: { ...input.account!, marketClock: { isOpen: true, session: "regular" } } };
    expect(market(noClose)).toMatchObject({ status: "fail", detail: "IBKR session close is unavailable" });
    expect(localizeGate(market(run("2026-11-27T17:55:00Z", 3)), "zh-CN").detail).toBe("本批子订单无法在收盘前的安全缓冲时间之前完成，本次不会提交订单");
  });

  it("names the pause of the risk limits: a 60 s pause fits fewer children", () => {
    const input = run("2026-11-27T17:50:00Z", 5);
    expect(market(input).status).toBe("pass");
    expect(market({ ...input, riskLimits: { ...input.riskLimits, childOrderIntervalSeconds: 60 } }).status).toBe("fail");
  });
});
