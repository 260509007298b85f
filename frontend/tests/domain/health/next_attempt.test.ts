import { describe, expect, it } from "vitest";
import { nextAttempt, type NextAttemptInput } from "../../../src/domain/health/next_attempt";

// Beta runs at 11:00 New York time. Tuesday 22 December 2026: 11:00 is 16:00 UTC.
const T = Date.parse("2026-12-22T16:00:00.000Z");
const TODAY = "2026-12-22T16:00:00.000Z";
const TOMORROW = "2026-12-23T16:00:00.000Z";
const YESTERDAY = "2026-12-21T16:00:00.000Z";
const KEY = `beta@${TODAY}`;
const S = 1000;

function input(change: Partial<NextAttemptInput>): NextAttemptInput {
  return { now: T + 8 * S, brokerType: "ibkr", strategyId: "beta", scheduledTime: "11:00", executionSession: "regular", lastBoundary: YESTERDAY, outcomes: [], ...change };
}

const outcome = (status: "blocked" | "preparing" | "skipped" | "submitted" | "no_trade", key = KEY, brokerType: "ibkr" | "longbridge" = "ibkr") => ({ brokerType, boundaryIds: [key], status });

describe("the next attempt of a strategy's run", () => {
  it("is one instant: retried inside the grace while unsettled, else the first instant still ahead", () => {
    const rows: Array<[string, Partial<NextAttemptInput>, string, string | null]> = [
      ["before the instant", { now: T - 60 * S }, TODAY, null],
      ["inside the grace, to be activated", {}, TODAY, "2026-12-22T16:05:00.000Z"],
      ["inside the grace, refused for now", { outcomes: [outcome("blocked")] }, TODAY, "2026-12-22T16:05:00.000Z"],
      ["inside the grace, being prepared", { outcomes: [outcome("preparing")] }, TODAY, "2026-12-22T16:05:00.000Z"],
      ["at the grace's last millisecond", { now: T + 5 * 60 * S }, TODAY, "2026-12-22T16:05:00.000Z"],
      // A refusal that settled the group (no verified target): the panel must not say "retried".
      ["inside the grace, refused and settled", { outcomes: [outcome("skipped")] }, TOMORROW, null],
      ["inside the grace, it ran", { lastBoundary: TODAY, outcomes: [outcome("submitted")] }, TOMORROW, null],
      ["inside the grace, nothing to trade", { lastBoundary: TODAY, outcomes: [outcome("no_trade")] }, TOMORROW, null],
      // A first refresh records the instant as a baseline, never run.
      ["inside the grace, no boundary yet", { lastBoundary: undefined }, TOMORROW, null],
      ["inside the grace, recorded by an edit", { lastBoundary: TODAY }, TOMORROW, null],
      ["inside the grace, resumed after the instant", { resumedAt: "2026-12-22T16:01:00.000Z" }, TOMORROW, null],
      ["after the grace, its refusal kept", { now: T + 5 * 60 * S + 1, lastBoundary: TODAY, outcomes: [outcome("blocked")] }, TOMORROW, null],
      // The page's minute clock can lag the instant that just ran: it is behind the strategy.
      ["a clock behind a run that went", { now: T - 30 * S, lastBoundary: TODAY, outcomes: [outcome("submitted")] }, TOMORROW, null],
      ["a clock behind an instant recorded by an edit", { now: T - 30 * S, lastBoundary: TODAY }, TOMORROW, null],
      ["a clock behind a settled refusal", { now: T - 30 * S, outcomes: [outcome("skipped")] }, TOMORROW, null],
      ["a clock behind a refusal retried", { now: T - 30 * S, outcomes: [outcome("blocked")] }, TODAY, "2026-12-22T16:05:00.000Z"],
      ["another broker's outcome", { outcomes: [outcome("skipped", KEY, "longbridge")] }, TODAY, "2026-12-22T16:05:00.000Z"],
      // Its run executes now (recorded at its refresh, "preparing" until the first order).
      ["while its run executes", { lastBoundary: TODAY, outcomes: [outcome("preparing")], running: true }, TOMORROW, null],
      ["while its run executes, clock behind", { now: T - 30 * S, lastBoundary: TODAY, outcomes: [outcome("preparing")], running: true }, TOMORROW, null],
    ];
    for (const [name, change, at, retryUntil] of rows) expect(nextAttempt(input(change)), name).toEqual({ at, retryUntil });
  });

  it("passes a weekend and a holiday: Christmas Day is no instant", () => {
    // Thursday 24 December, after the grace: the next trading day is Monday 28 December.
    const after = nextAttempt(input({ now: Date.parse("2026-12-24T16:30:00.000Z"), lastBoundary: "2026-12-24T16:00:00.000Z" }));
    expect(after).toEqual({ at: "2026-12-28T16:00:00.000Z", retryUntil: null });
  });
});
