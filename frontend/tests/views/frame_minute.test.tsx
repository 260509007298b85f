// @vitest-environment happy-dom
// The frame renders as each minute begins only while something it shows can change with the
// minute: the workspace with nothing judged by time looks the same at every instant, and an
// allocation added to it brings the minute back at once, so its schedule text changes on its
// minute through the page's own timers.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import { INITIAL_QUOTE_RECOVERY } from "../../src/automation/quote_recovery";
import { defaultLocalState, type LocalState } from "../../src/state/local_state";
import type { SessionView } from "../../src/state/session";
import { useMinuteNow } from "../../src/ui";
import { followsMinute, workspaceModel, type LiveInputs } from "../../src/views/workspace/live";
import { Workspace } from "../../src/views/workspace/workspace";
import { mount, type Mounted } from "./dom";
import { allocation, FIXED_NOW, recordingActions } from "./fixture";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  vi.useRealTimers();
});

const QUIET: LocalState = { ...defaultLocalState({ now: () => FIXED_NOW, random: () => 0.5 }), locale: "en", brokerType: "ibkr" };
const SIGNED_OUT = { signedIn: false, token: null, expired: false, bootstrap: null, strategies: [], clockOffsetMs: 0 } as unknown as SessionView;
const SIGNED_IN = {
  signedIn: true,
  token: "t",
  expired: false,
  bootstrap: { userId: "user-1" },
  strategies: [{ id: "us-momentum", name: "US Momentum Rotation", executionAvailable: true }],
  clockOffsetMs: 0,
} as unknown as SessionView;
const DISCONNECTED: LiveInputs = {
  connected: { ibkr: false, longbridge: false },
  snapshot: null,
  adopted: {},
  latest: {},
  issues: {},
  quoteRecovery: INITIAL_QUOTE_RECOVERY,
  busy: false,
};

// New York: before the open, across it, at a scheduled time, across the close, at midnight, on a
// Saturday and on a holiday.
const INSTANTS = [
  "2026-12-15T13:00:00Z",
  "2026-12-15T14:29:00Z",
  "2026-12-15T14:31:00Z",
  "2026-12-15T15:05:30Z",
  "2026-12-15T20:59:00Z",
  "2026-12-15T21:01:00Z",
  "2026-12-16T04:59:30Z",
  "2026-12-19T17:00:00Z",
  "2026-12-25T15:00:00Z",
].map(Date.parse);

function workspaceAt(state: LocalState, session: SessionView, now: number): string {
  const m = mount(<Workspace model={workspaceModel(state, session, now, DISCONNECTED)} actions={recordingActions()} />);
  const html = m.root.innerHTML;
  m.unmount();
  return html;
}

describe("the frame and the minute", () => {
  it("the workspace with nothing judged by time shows the same at every instant, and one with an allocation does not", () => {
    for (const [name, session] of [["signed out", SIGNED_OUT], ["signed in", SIGNED_IN]] as const) {
      expect(followsMinute("workspace", QUIET, DISCONNECTED), name).toBe(false);
      const first = workspaceAt(QUIET, session, INSTANTS[0]!);
      for (const at of INSTANTS) expect(workspaceAt(QUIET, session, at), `${name} at ${new Date(at).toISOString()}`).toBe(first);
    }
    const scheduled = { ...QUIET, allocations: [allocation("us-momentum", "US Momentum Rotation", 40)] };
    expect(followsMinute("workspace", scheduled, DISCONNECTED)).toBe(true);
    const shown = new Set(INSTANTS.map((at) => workspaceAt(scheduled, SIGNED_IN, at)));
    expect(shown.size).toBeGreaterThan(1);
  });

  it("follows the minute in every other view and with a run, a connection, an account or a quote recovery", () => {
    const cases: Array<[string, boolean]> = [
      ["catalog", followsMinute("catalog", QUIET, DISCONNECTED)],
      ["risk", followsMinute("risk", QUIET, DISCONNECTED)],
      ["a run in the ledger", followsMinute("workspace", { ...QUIET, intents: [{} as LocalState["intents"][number]] }, DISCONNECTED)],
      ["a connection", followsMinute("workspace", QUIET, { ...DISCONNECTED, connected: { ibkr: false, longbridge: true } })],
      ["an account", followsMinute("workspace", QUIET, { ...DISCONNECTED, snapshot: {} as LiveInputs["snapshot"] })],
      ["a quote recovery", followsMinute("workspace", QUIET, { ...DISCONNECTED, quoteRecovery: { ...INITIAL_QUOTE_RECOVERY, status: "recovering" } })],
    ];
    for (const [name, follows] of cases) expect(follows, name).toBe(true);
  });

  it("renders nothing on the minute while nothing shown can change, and from the render that adds an allocation its schedule text changes as its minute begins", () => {
    // Tuesday 15 December 2026, 10:03:30 in New York.
    vi.useFakeTimers({ now: Date.parse("2026-12-15T15:03:30Z") });
    let renders = 0;
    // What the page's frame does with the minute.
    function Frame(props: { state: LocalState }) {
      const now = useMinuteNow(followsMinute("workspace", props.state, DISCONNECTED));
      renders += 1;
      return <Workspace model={workspaceModel(props.state, SIGNED_OUT, now, DISCONNECTED)} actions={recordingActions()} />;
    }
    mounted = mount(<Frame state={QUIET} />);
    const quietRenders = renders;
    expect(vi.getTimerCount()).toBe(0);
    act(() => void vi.advanceTimersByTime(10 * 60_000));
    expect(renders).toBe(quietRenders);

    // 10:13:30: a strategy at 10:15 is added; its window opens as 10:15 begins.
    const scheduled = { ...QUIET, allocations: [allocation("us-momentum", "US Momentum Rotation", 40, { scheduledTime: "10:15" })] };
    mounted.rerender(<Frame state={scheduled} />);
    const advanceTo = (iso: string) => act(() => void vi.advanceTimersByTime(Date.parse(iso) - Date.now()));
    const flow = () => mounted!.$("[data-workflow]").dataset.workflow;
    expect(flow()).toBe("scheduled_refresh_pending");
    advanceTo("2026-12-15T15:14:59.900Z");
    expect(flow()).toBe("scheduled_refresh_pending");
    advanceTo("2026-12-15T15:15:00.100Z");
    expect(flow()).toBe("scheduled_refreshing");
    // Past its five minutes the window has been missed, again on the minute.
    advanceTo("2026-12-15T15:20:00.100Z");
    expect(flow()).toBe("unavailable");

    // Removed again: no timer is left.
    mounted.rerender(<Frame state={QUIET} />);
    expect(vi.getTimerCount()).toBe(0);
  });
});
