import { describe, expect, it } from "vitest";
import { contextItems } from "../../src/automation/refresh";

const BOUNDARY = "2026-03-20T14:05:00.000Z";
const at = (seconds: number) => Date.parse(BOUNDARY) + seconds * 1000;
const alpha = { strategyId: "alpha", brokerType: "ibkr", enabled: true, allocationPercent: 50, automationEnabled: true, paused: false, executionSession: "regular", scheduledTime: "10:05", executionTiming: "fixed" } as const;
const ATTEMPTED = new Set([`alpha@${BOUNDARY}`]);
const NONE = new Set<string>();

describe("what a refresh asks the service for", () => {
  it.each([
    ["a due group's first preflight asks for its instant", "scheduled_preflight", alpha, "2026-03-19T14:05:00.000Z", NONE, 10, { mode: "as_of", asOf: BOUNDARY }],
    // The first attempt recorded the instant; the core refused the run; the group is prepared again.
    ["the same group prepared again within its grace still asks for its instant", "scheduled_preflight", alpha, BOUNDARY, ATTEMPTED, 45, { mode: "as_of", asOf: BOUNDARY }],
    // Recorded by a baseline or a schedule edit: nothing was attempted there, and nothing is run.
    ["an instant recorded without an attempt asks for nothing to adopt", "scheduled_preflight", alpha, BOUNDARY, NONE, 45, { mode: "none" }],
    ["after the grace it asks for nothing to adopt", "scheduled_preflight", alpha, BOUNDARY, ATTEMPTED, 301, { mode: "none" }],
    ["a paused strategy asks for nothing to adopt", "scheduled_preflight", { ...alpha, paused: true }, BOUNDARY, ATTEMPTED, 45, { mode: "none" }],
    ["a background refresh after the instant was recorded asks for nothing to adopt", "automatic", alpha, BOUNDARY, ATTEMPTED, 45, { mode: "none" }],
  ] as const)("%s", (_name, purpose, allocation, last, attempted, seconds, expected) => {
    const { items } = contextItems([allocation as never], purpose, { alpha: last }, {}, attempted, at(seconds));
    expect(items).toEqual([{ ...expected, signalPreference: "completed", strategyId: "alpha" }]);
  });
});
