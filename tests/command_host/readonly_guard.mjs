// The read-only guard through the commands, in the test command host started as the desktop
// starts: before a managed gateway is saved, `ibkr_execute_plan` reaches the gateway at the
// request's address; after `managed_gateway_save` it is refused, and not one connection or byte
// reaches that gateway. Run in a network namespace of its own (the save looks at port 4002).
//   node readonly_guard.mjs <vrl-command-host>
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { runMain, startHost } from "../../frontend/e2e/host.mjs";
import { bridge, fail, recordingGateway } from "./bridge.mjs";

const [hostPath] = process.argv.slice(2);
const READ_ONLY = "Managed Gateway is read-only; order submission is disabled";

// A request the argument reader takes; it is never meant to trade (nothing is signed).
function executionRequest(port) {
  return {
    host: "127.0.0.1",
    port,
    clientId: 7,
    account: "DU1000001",
    localAccountHash: "ibkr_000000000000000000000000",
    intentId: "intent-guard",
    executionSession: "regular",
    executionStrategyIds: ["strategy-1"],
    executionSymbols: ["SPY"],
    signedAuthorizations: [],
    signedStrategies: [],
    targets: [{ symbol: "SPY", targetQuantity: 1 }],
    cashBufferPercent: 1,
    driftPercent: 1,
    maxSingleOrderNotional: 1000,
    minimumRebalanceNotional: 10,
    limitPriceBandPercent: 1,
    childOrderIntervalSeconds: 1,
    fillTimeoutSeconds: 30,
    sessionSafetyBufferSeconds: 60,
  };
}

async function main() {
  const root = mkdtempSync(join(tmpdir(), "vrl-readonly-guard-"));
  // An installation the save accepts; nothing here ever starts it.
  mkdirSync(join(root, "gateway"));
  const launcher = join(root, "gateway", "ibgateway");
  writeFileSync(launcher, "#!/bin/sh\nexit 1\n", { mode: 0o755 });
  const gateway = await recordingGateway();
  const { host, address } = startHost(hostPath, root, { ...process.env, VRL_SECRET_KEY_DIR: join(root, "keys") }, ["--managed-gateway"]);
  try {
    const call = await bridge(await address);
    const execute = () => call("ibkr_execute_plan", { request: executionRequest(gateway.port), onProgress: { __vrlChannel: 1 } });

    const status = await call("managed_gateway_status");
    if (!status.ok) fail(`status before a save: ${status.error}`);
    if (status.value.status.phase !== "stopped") fail(`status before a save: ${status.value.status.phase}`);

    // Nothing configured yet: the run goes as far as the gateway (which hangs up on it).
    const before = await execute();
    if (before.ok) fail("a run against a gateway that hangs up succeeded");
    if (before.error === READ_ONLY) fail("refused as read-only before any save");
    if (gateway.seen.connections < 1) fail("the run did not reach the gateway before the save");

    const saved = await call("managed_gateway_save", {
      settings: { gatewayPath: launcher, mode: "paper", enabled: false, desiredRunning: true },
      credentials: { username: "fake-user", password: "fake-password" },
    });
    if (!saved.ok) fail(`managed_gateway_save: ${saved.error}`);
    if (!saved.value.config.enabled || saved.value.config.desiredRunning) fail("the save did not store enabled and not running");

    const connections = gateway.seen.connections;
    const bytes = gateway.seen.bytes;
    for (let run = 0; run < 2; run++) {
      const after = await execute();
      if (after.ok || after.error !== READ_ONLY) fail(`after the save: ${JSON.stringify(after)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
    if (gateway.seen.connections !== connections || gateway.seen.bytes !== bytes)
      fail("a refused run reached the gateway");

    console.log("read-only guard through the commands: ok");
  } finally {
    host.kill();
    gateway.close();
    rmSync(root, { recursive: true, force: true });
  }
}

runMain(main);
