// The gateway operation lock of the program as it ships, through its commands in the test command
// host (which installs no test timings): three Interactive Brokers reconciliations sent at once
// reach the gateway one after another, and each next one only a second after the one before had
// finished with the gateway. Each reconciliation here meets a gateway that hangs up, so it makes
// its two connection attempts (the preferred client id, then the fallback 250 ms later) and ends.
//   node operation_hold.mjs <vrl-command-host>
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { runMain, startHost } from "../../frontend/e2e/host.mjs";
import { bridge, fail, recordingGateway } from "./bridge.mjs";

const [hostPath] = process.argv.slice(2);
const HOLD_MS = 1000;
// What timers and the event loop may take off a measured pause, and the most a busy machine may
// add to it before the pause is no longer the hold alone.
const JITTER_MS = 10;
const SLACK_MS = 1500;

function reconciliation(port, childId) {
  return {
    host: "127.0.0.1",
    port,
    clientId: 7,
    account: null,
    localAccountHash: "ibkr_000000000000000000000000",
    orders: [{ childId, orderId: null, requestedQuantity: 1 }],
  };
}

async function main() {
  const root = mkdtempSync(join(tmpdir(), "vrl-operation-hold-"));
  const gateway = await recordingGateway();
  const { host, address } = startHost(hostPath, root, { ...process.env, VRL_SECRET_KEY_DIR: join(root, "keys") });
  try {
    const call = await bridge(await address);
    const answers = await Promise.all(
      ["a", "b", "c"].map((child) => call("ibkr_reconcile_orders", { request: reconciliation(gateway.port, `intent:sell:SPY:${child}`) })),
    );
    for (const answer of answers) if (answer.ok) fail(`a reconciliation against a gateway that hangs up succeeded: ${JSON.stringify(answer)}`);
    const at = gateway.seen.at;
    if (at.length !== 6) fail(`${at.length} connections instead of two for each of three operations`);
    for (let operation = 0; operation < 3; operation++) {
      const fallback = at[2 * operation + 1] - at[2 * operation];
      if (fallback >= HOLD_MS - JITTER_MS) fail(`operation ${operation + 1}: its fallback came ${fallback.toFixed(0)} ms after its first attempt`);
      if (operation === 0) continue;
      const quiet = at[2 * operation] - at[2 * operation - 1];
      if (quiet < HOLD_MS - JITTER_MS || quiet > HOLD_MS + SLACK_MS)
        fail(`operation ${operation + 1} reached the gateway ${quiet.toFixed(0)} ms after the one before left it, not a second`);
    }
    console.log("the gateway operation lock holds the gateway one second after each operation: ok");
  } finally {
    host.kill();
    gateway.close();
    rmSync(root, { recursive: true, force: true });
  }
}

runMain(main);
