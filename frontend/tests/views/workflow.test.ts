import { describe, expect, it } from "vitest";
import { decisionText, workflowOf } from "../../src/views/workspace/workflow";
import { allocation, FIXED_NOW, signal } from "./fixture";

const model = (now: number) => ({ now, lastBoundaries: {}, outcomes: [], broker: "ibkr" as const });
const fixed = allocation("us-momentum", "US Momentum Rotation", 40);
const preClose = allocation("us-momentum", "US Momentum Rotation", 40, { executionTiming: "pre_close", scheduledTime: "15:55" });
const close = signal("us-momentum", [["QQQ", 1]], 0);
const tail = signal("us-momentum", [["QQQ", 1]], 0, {
  signalVersion: 3,
  signalPhase: "pre_close",
  marketSessionDate: "2026-12-16",
  dataCutoffAt: "2026-12-16T20:45:00Z",
  executionWindowStart: "2026-12-16T20:50:00Z",
  executionWindowEnd: "2026-12-16T20:58:00Z",
});
const at = (iso: string) => Date.parse(iso);

describe("the signal workflow card", () => {
  it("names the state and the decision for fixed and pre-close allocations", () => {
    const cases: Array<[string, ReturnType<typeof allocation>, typeof close | undefined, typeof close | undefined, number, string, string]> = [
      ["no signal before today's run", fixed, undefined, undefined, FIXED_NOW, "scheduled_refresh_pending", "Dec 16, 10:05 ET will refresh and adopt the latest executable signal"],
      ["a signal before today's run", fixed, close, undefined, FIXED_NOW, "scheduled_waiting", "Dec 16, 10:05 ET will use 2026-12-15 close signal"],
      ["inside the window", fixed, close, undefined, at("2026-12-16T15:06:00Z"), "scheduled_refreshing", "Refreshing the executable 10:05 ET signal"],
      ["missed without a signal", fixed, undefined, undefined, at("2026-12-16T16:00:00Z"), "unavailable", "No executable signal was obtained; this run stopped"],
      ["a tail signal not yet final is not used by a fixed plan", fixed, undefined, tail, FIXED_NOW, "scheduled_refresh_pending", "Dec 16, 10:05 ET will refresh and adopt the latest executable signal"],
      ["pre-close before the tail window", preClose, close, tail, at("2026-12-16T20:00:00Z"), "tail_waiting", "Keeping 2026-12-15 close signal; awaiting today's tail signal"],
      ["pre-close inside the tail window", preClose, close, tail, at("2026-12-16T20:52:00Z"), "tail_ready", "Use 2026-12-16 tail signal (15:45 ET data) at 15:55 ET"],
      ["pre-close after the tail window", preClose, close, tail, at("2026-12-16T20:58:00Z"), "tail_expired", "2026-12-16 tail signal (15:45 ET data) expired and will not execute"],
      ["pre-close, today's close is final", preClose, close, { ...tail, signalPhase: "close_final" }, at("2026-12-16T21:10:00Z"), "final_active", "Keeping 2026-12-16 close signal; recalculating next tail"],
      ["pre-close, nothing yet", preClose, undefined, undefined, FIXED_NOW, "tail_waiting", "Awaiting today's tail signal"],
    ];
    for (const [name, a, adopted, latest, now, kind, text] of cases) {
      const flow = workflowOf(a, adopted, latest, model(now));
      expect(flow.kind, name).toBe(kind);
      expect(decisionText(flow, a, "en"), name).toBe(text);
    }
  });
});
