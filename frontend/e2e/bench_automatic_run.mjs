// Measures automatic runs of six children through the real core against the fake IB Gateway
// program with production pacing (not a test): from the moment the page's clock reaches the
// boundary to the call of ibkr_execute_plan, the page's own part of that (the time less the
// account read the run planned on, with the gateway's hold after it), the core's run (the
// receipt's startedAt to completedAt), and the whole, next to the waits the run must make.
//
// The page's clock runs into the boundary on its own from three seconds before it, so its timers
// fire in their order there. --poll-at-instant aims the page's account poll at the boundary: its
// last read before it is taken so that the next falls half a second before the boundary, where
// it would still run when the boundary comes; without it, the poll's last read is taken 40 s
// before, and none runs at the boundary.
//
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/bench_automatic_run.mjs --host PATH --gateway PATH [--runs 3] [--poll-at-instant]'
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deploy, moveClocks, newYorkInstant, pageState, startRig, tradingDaysAfter, waitFor } from "./automatic_rig.mjs";
import { option, runMain } from "./host.mjs";

// The core's production waits between the receipt's startedAt and completedAt for six children
// that fill at once: the pause between children and a 100 ms settle after each of the eight
// account-value subscriptions (the fresh snapshot, one before each child and the final check).
// The gateway's one-second hold comes after completedAt.
function mandatedMs(request, children) {
  const interval = Number(request.childOrderIntervalSeconds ?? 1) * 1000;
  return (children - 1) * interval + (children + 2) * 100;
}

// What the page asked for between the boundary and the execute call (and a read still running at
// the boundary): service reads and core commands, each with its start and end after the boundary
// and the gaps the page spent between them.
// A command's end is when its result came back on the host's event stream, not when its post was
// taken. `answered`: call id to the time its result arrived.
function timeline(requests, answered, instant, executeAt) {
  const lines = [];
  let last = instant;
  const running = (r) => {
    const call = callOf(r.request);
    return call !== null && answered.has(call.id) && r.start < instant && answered.get(call.id) > instant;
  };
  for (const { request, start, end: posted } of requests.filter((r) => (r.start >= instant || running(r)) && r.start <= executeAt).sort((a, b) => a.start - b.start)) {
    const url = new URL(request.url());
    let name = url.pathname;
    let end = posted;
    if (name === "/__vrl/ipc") {
      const call = callOf(request);
      name = call ? call.name : "ipc";
      if (call && answered.has(call.id)) end = answered.get(call.id);
      else if (call) end = executeAt;
    }
    lines.push(`    ${start >= instant ? "+" : ""}${start - instant} ms  ${name} (${end - start} ms; page before it ${Math.max(0, start - last)} ms)`);
    last = Math.max(last, end);
  }
  return lines.join("\n");
}

// Waits until the page's last account read has surely ended: none was posted in the last 2.5 s
// (a read of the fake gateway lasts about 1.25 s, and the page sends its reads one at a time).
async function readsSettled(calls) {
  for (;;) {
    const last = calls.filter((c) => c.name === "ibkr_read_snapshot").at(-1);
    const wait = last ? last.at + 2500 - Date.now() : 0;
    if (wait <= 0) return;
    await new Promise((resolve) => setTimeout(resolve, wait));
  }
}

// The account reads the page posted, with when each left and when its answer came.
function reads(requests, answered) {
  return requests
    .map((r) => ({ ...r, call: callOf(r.request) }))
    .filter((r) => r.call?.name === "ibkr_read_snapshot" && answered.has(r.call.id))
    .map((r) => ({ start: r.start, end: answered.get(r.call.id) }))
    .sort((a, b) => a.start - b.start);
}

// The machine time at which the page's clock shows `instant`: the page's clock loses the time
// its fast-forwards took, so it is read, not assumed (from the quickest of a few round trips).
async function machineTimeOf(page, instant) {
  let best = null;
  for (let i = 0; i < 5; i++) {
    const before = Date.now();
    const shown = await page.evaluate(() => Date.now());
    const after = Date.now();
    if (best === null || after - before < best.trip) best = { trip: after - before, at: instant - shown + (before + after) / 2 };
  }
  return best.at;
}

// The id and name of a command the page posted, or null for any other request.
function callOf(request) {
  if (new URL(request.url()).pathname !== "/__vrl/ipc") return null;
  const match = /^invoke (\S+) (\{.*)$/s.exec(request.postData() ?? "");
  return match ? { id: Number(match[1]), name: JSON.parse(match[2]).name } : null;
}

// When each command's result reaches the page: the host sends results on a Server-Sent-Events
// stream, which the browser's protocol reports message by message.
async function watchResults(page) {
  const answered = new Map();
  const session = await page.context().newCDPSession(page);
  await session.send("Network.enable");
  session.on("Network.eventSourceMessageReceived", ({ data }) => {
    try {
      const message = JSON.parse(data);
      if (message.kind === "result" && !answered.has(message.id)) answered.set(message.id, Date.now());
    } catch {
      // not a message of the bridge
    }
  });
  return answered;
}

async function main() {
  const hostPath = option("--host");
  const gatewayPath = option("--gateway");
  const at = process.argv.indexOf("--runs");
  const runs = at > 0 ? Number(process.argv[at + 1]) : 3;
  const pollAtInstant = process.argv.includes("--poll-at-instant");
  const base = mkdtempSync(join(tmpdir(), "vrl-bench-auto-"));
  const [day] = tradingDaysAfter(Date.now() + 3 * 86_400_000, 1);
  const boundary = newYorkInstant(day, "10:05");
  console.log(pollAtInstant ? "a poll aimed at the boundary" : "no poll at the boundary");
  try {
    for (let run = 1; run <= runs; run++) {
      const rig = await startRig({ hostPath, gatewayPath, root: join(base, `run-${run}`), startAt: newYorkInstant(day, "09:58") });
      try {
        // Every request the page makes from here on, with when it left and when its answer came.
        const requests = [];
        const answered = await watchResults(rig.page);
        const began = new Map();
        rig.page.on("request", (request) => began.set(request, Date.now()));
        rig.page.on("requestfinished", (request) => requests.push({ request, start: began.get(request), end: Date.now() }));
        await deploy(rig.page, { strategyId: "alpha", allocationPercent: 100, scheduledTime: "10:05" });
        await waitFor(rig.page, () => !!window.__VRL_TEST_AUTOMATION__.store.state.lastActivationBoundaryByBroker.ibkr?.alpha);
        // The connection's read and the deploy's (its new symbols start one at once) may still run.
        await readsSettled(rig.calls);
        // The poll's last read before the boundary: its timer fires as the clocks are moved, and
        // the next poll follows a minute after its answer.
        const last = reads(requests, answered).at(-1);
        const readMs = last ? last.end - last.start : 1250;
        await moveClocks(rig, pollAtInstant ? boundary - 60_000 - readMs - 500 : boundary - 40_000);
        await readsSettled(rig.calls);
        await moveClocks(rig, boundary - 3_000);
        const instant = await machineTimeOf(rig.page, boundary);
        await waitFor(rig.page, () => !!window.__VRL_TEST_AUTOMATION__.store.state.intents[0]?.brokerReceipt, 120_000);
        const received = Date.now();
        const { state } = await pageState(rig.page);
        const intent = state.intents[0];
        const receipt = intent.brokerReceipt;
        const execute = rig.calls.find((c) => c.name === "ibkr_execute_plan");
        const children = receipt.sellOrders.length + receipt.buyOrders.length;
        const core = Date.parse(receipt.completedAt) - Date.parse(receipt.startedAt);
        const mandated = mandatedMs(execute.args.request, children);
        // The read the run planned on: the last one answered before the execute call.
        const before = reads(requests, answered).filter((r) => r.end <= execute.at);
        const planned = before.at(-1);
        // A poll running at the boundary: a read sent before the run's signal refresh (its own
        // read follows that) and answered after the boundary.
        const preflight = requests.find((r) => r.start > instant - 1_000 && new URL(r.request.url()).pathname === "/api/desktop/v1/execution-context");
        const atInstant = before.find((r) => r.start < preflight.start && r.end > instant);
        const toExecute = Math.round(execute.at - instant);
        const readWithHold = Math.round(planned.end - planned.start);
        console.log(
          `run ${run}: ${children} children, receipt ${receipt.status}; ` +
            `boundary to ibkr_execute_plan ${toExecute} ms, the run's read with its hold ${readWithHold} ms, the page's own part ${toExecute - readWithHold} ms; ` +
            `a poll at the boundary: ${atInstant ? `from ${Math.round(atInstant.start - instant)} ms, ${atInstant === planned ? "its answer planned on" : "waited out"}` : "none"}; ` +
            `core run ${core} ms (mandated waits ${mandated} ms, overhead ${core - mandated} ms, child pause ${execute.args.request.childOrderIntervalSeconds} s); ` +
            `boundary to receipt in the page ${Math.round(received - instant)} ms`,
        );
        console.log(timeline(requests, answered, Math.round(instant), execute.at));
      } finally {
        await rig.close();
      }
    }
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
}

runMain(main);
