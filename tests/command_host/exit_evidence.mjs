// Exits through the commands, in the test command host against the fake IB Gateway program and
// the fake Longbridge program, on a moved clock at 10:05 New York time of a trading day. Alpha's
// signal in force allows SPY alone; the account holds 100 QQQ. The run may sell QQQ to zero only
// when the request's exit signals hold an earlier signed signal of Alpha that named QQQ: without
// one, with one of another strategy, a forged or altered one, or one no earlier than the signal in
// force, or one that only allowed QQQ, it is refused before any order reaches the broker; a buy of
// QQQ is refused with or without it. Beta's run beside Alpha, held with an expired signal, trades
// Beta's symbols only, and no signal of Alpha's proves an exit for it. Run in a network namespace of its own (the fake Longbridge and the OAuth callback
// listen on the test profile's fixed ports).
//   node exit_evidence.mjs <vrl-command-host> <fake_ib_gateway> <fake_longbridge_server>
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { MovedClock, newYorkInstant, startGateway, tradingDaysAfter } from "../../frontend/e2e/automatic_rig.mjs";
import { checkList, runChecks, runMain, startHost } from "../../frontend/e2e/host.mjs";
import { signAuthorization } from "../fake_strategy_service/service.mjs";
import { bridge } from "./bridge.mjs";

const [hostPath, gatewayPath, longbridgePath] = process.argv.slice(2);
const OPENER = fileURLToPath(new URL("../fake_longbridge/approve_opener.mjs", import.meta.url));
const OUTSIDE = "QQQ is outside the signed ETF allowlist";
const OUTNUMBER = "Execution exit signals outnumber the exits they may prove";
const ACCOUNT = "DU7654321";
const STAGING_KEY_ID = "desktop-ed25519-staging-2026-07";
const UNKNOWN_KEY_ID = "desktop-ed25519-retired-2025-01";
const { checks, check } = checkList();

const iso = (ms) => new Date(ms).toISOString();

// An envelope of the five keys over the payload text, signed with the test build's key of that id.
function envelope(payloadObject, keyId) {
  const signed = signAuthorization(payloadObject, keyId);
  return {
    payload: signed.payload,
    payloadHash: signed.payload_hash,
    signature: signed.signature.value,
    signatureAlgorithm: signed.signature.algorithm,
    signatureKeyId: signed.signature.key_id,
  };
}

function signal(strategyId, signalId, effectiveMs, positions) {
  const weights = positions.reduce((sum, [, weight]) => sum + weight, 0);
  return {
    allowed_instruments: positions.map(([symbol]) => symbol),
    cash_weight: Math.round((1 - weights) * 100) / 100,
    effective_at: iso(effectiveMs),
    expires_at: iso(effectiveMs + 3_600_000),
    market: "US_ETF",
    policy_hash: "policy-1",
    signal_id: signalId,
    signal_version: 2,
    source_updated_at: iso(effectiveMs - 60_000),
    strategy_id: strategyId,
    target_mode: "positions",
    target_positions: positions.map(([symbol, weight]) => ({ symbol, weight })),
  };
}

// The run's request: Alpha's signal in force (SPY alone), its authorization for the account, QQQ
// and SPY to trade, and the exit signals given.
function executionRequest(now, accountHash, port, exitSignals, qqqTarget = 0) {
  const inForce = signal("alpha", "sig-now", now - 60_000, [["SPY", 0.5]]);
  const authorization = {
    account_hash: accountHash,
    authorization_version: 1,
    authorized_strategy_signals: [{ signal_ids: ["sig-now"], strategy_id: "alpha" }],
    expires_at: iso(now + 3_600_000),
    issued_at: iso(now - 60_000),
    min_client_version: "0.2.40",
  };
  return {
    host: "127.0.0.1",
    port,
    clientId: 7,
    account: ACCOUNT,
    localAccountHash: accountHash,
    intentId: `intent-exit-${Math.floor(Math.random() * 1e9)}`,
    executionSession: "regular",
    executionStrategyIds: ["alpha"],
    executionSymbols: ["QQQ", "SPY"],
    signedAuthorizations: [envelope(authorization)],
    signedStrategies: [{ allocationPercent: 100, executionSession: "regular", ...envelope(inForce) }],
    targets: [
      { symbol: "QQQ", targetQuantity: qqqTarget },
      { symbol: "SPY", targetQuantity: 0 },
    ],
    cashBufferPercent: 0,
    driftPercent: 0,
    maxSingleOrderNotional: 100_000,
    minimumRebalanceNotional: 0,
    limitPriceBandPercent: 0.5,
    childOrderIntervalSeconds: 1,
    fillTimeoutSeconds: 5,
    sessionSafetyBufferSeconds: 30,
    ...(exitSignals === undefined ? {} : { exitSignals }),
  };
}

// A run of Beta alone (due, SPY) beside Alpha, held at its part with yesterday's signal (QQQ),
// which has expired; one authorization covers both. `symbols` the run may trade.
function heldAlphaRequest(now, accountHash, port, symbols, exitSignals) {
  const yesterday = now - 86_400_000;
  const beta = signal("beta", "sig-beta-now", now - 60_000, [["SPY", 0.5]]);
  const alpha = signal("alpha", "sig-alpha-yesterday", yesterday, [["QQQ", 1]]);
  const authorization = {
    account_hash: accountHash,
    authorization_version: 1,
    authorized_strategy_signals: [{ signal_ids: ["sig-alpha-yesterday"], strategy_id: "alpha" }, { signal_ids: ["sig-beta-now"], strategy_id: "beta" }],
    expires_at: iso(now + 3_600_000),
    issued_at: iso(now - 60_000),
    min_client_version: "0.2.40",
  };
  return {
    ...executionRequest(now, accountHash, port, exitSignals),
    executionStrategyIds: ["beta"],
    executionSymbols: symbols,
    signedAuthorizations: [envelope(authorization)],
    signedStrategies: [
      { allocationPercent: 50, executionSession: "regular", ...envelope(alpha) },
      { allocationPercent: 50, executionSession: "regular", ...envelope(beta) },
    ],
    targets: symbols.map((symbol) => ({ symbol, targetQuantity: 0 })),
  };
}

// Alpha held: its signal 400 days old that targeted QQQ proves nothing for Beta's run, alone or
// behind 10,000 envelopes that prove nothing (refused on their count, before any is verified).
async function expectHeldRefusals(call, execute, ordersAtBroker, now, accountHash, port) {
  const old = envelope(signal("alpha", "sig-alpha-old", now - 400 * 86_400_000, [["QQQ", 0.5]]));
  const nothing = envelope(signal("alpha", "sig-alpha-none", now - 2 * 86_400_000, [["SPY", 0.5]]));
  const cases = [
    ["an earlier signal of the held strategy", [old], OUTSIDE],
    ["no proof: the held strategy's allowlist backs no order", [], OUTSIDE],
    ["the same behind 10,000 envelopes", [...Array(10_000).fill(nothing), old], OUTNUMBER],
  ];
  for (const [name, exits, error] of cases) {
    const answer = await call(execute, { request: heldAlphaRequest(now, accountHash, port, ["QQQ", "SPY"], exits), onProgress: { __vrlChannel: 9 } });
    assert.equal(answer.ok, false, `${name}: ${JSON.stringify(answer.value)}`);
    assert.equal(answer.error, error, name);
  }
  assert.deepEqual(await ordersAtBroker(), [], "an order reached the broker");
}

// The exit signals of each refused case, and the one that proves Alpha held QQQ.
function evidence(now) {
  const monday = now - 86_400_000;
  const alphaEarlier = signal("alpha", "sig-monday", monday, [["QQQ", 0.3], ["SPY", 0.3]]);
  const proof = envelope(alphaEarlier);
  const altered = { ...envelope(signal("alpha", "sig-monday", monday, [["SPY", 0.3]])) };
  // QQQ written into a signal that never named it, with its hash made to match the new text.
  altered.payload = altered.payload.replace('"allowed_instruments":["SPY"]', '"allowed_instruments":["SPY","QQQ"]');
  altered.payloadHash = createHash("sha256").update(altered.payload, "utf8").digest("hex");
  return {
    proof,
    refused: [
      ["no exit signals at all", undefined],
      ["an empty list", []],
      ["an earlier signal of another strategy", [envelope({ ...alphaEarlier, strategy_id: "beta" })]],
      ["one signed by the staging key", [envelope(alphaEarlier, STAGING_KEY_ID)]],
      ["one signed by a key the build does not trust", [{ ...proof, signatureKeyId: UNKNOWN_KEY_ID }]],
      ["one whose payload was altered after signing", [altered]],
      ["one whose signature belongs to another text", [{ ...proof, signature: envelope(signal("alpha", "x", monday, [["QQQ", 0.3]])).signature }]],
      ["one that took effect with the signal in force", [envelope({ ...alphaEarlier, effective_at: iso(now - 60_000) })]],
      ["one that took effect after it", [envelope({ ...alphaEarlier, effective_at: iso(now) })]],
      ["one that only allowed QQQ", [envelope({ ...signal("alpha", "sig-tuesday", monday, [["SPY", 0.3]]), allowed_instruments: ["QQQ", "SPY"] })]],
    ],
  };
}

// Every refused case, then a buy of QQQ with and without the proof: each refused with the
// allowlist text, and not one order reaches the broker.
async function expectRefusals(call, execute, ordersAtBroker, now, accountHash, port) {
  const { proof, refused } = evidence(now);
  const cases = [
    ...refused.map(([name, exits]) => [name, executionRequest(now, accountHash, port, exits)]),
    ["a buy of QQQ with the proof", executionRequest(now, accountHash, port, [proof], 110)],
    ["a buy of QQQ without it", executionRequest(now, accountHash, port, undefined, 110)],
  ];
  for (const [name, request] of cases) {
    const answer = await call(execute, { request, onProgress: { __vrlChannel: 1 } });
    assert.equal(answer.ok, false, `${name}: ${JSON.stringify(answer.value)}`);
    assert.equal(answer.error, OUTSIDE, name);
  }
  assert.deepEqual(await ordersAtBroker(), [], "an order reached the broker");
}

async function main() {
  const root = mkdtempSync(join(tmpdir(), "vrl-exit-evidence-"));
  const [day] = tradingDaysAfter(Date.now() + 86_400_000, 1);
  const clock = new MovedClock(join(root, "clock-offset-ms"), newYorkInstant(day, "10:05"));
  const now = () => Math.floor(clock.now() / 1000) * 1000;
  const gateway = await startGateway(gatewayPath, [
    "--account", ACCOUNT,
    "--cash", "40000",
    "--contract", "SPY:756733:ARCA",
    "--contract", "QQQ:320227571:NASDAQ",
    "--quote", "SPY:470.0:470.2",
    "--quote", "QQQ:400.0:400.2",
    "--position", "QQQ:100:390",
    "--clock-file", clock.file,
  ]);
  const longbridge = await startGateway(longbridgePath, [
    "--cash", "40000", "--holding", "QQQ:100:390", "--quote", "SPY:470.1", "--quote", "QQQ:400.1", "--clock-file", clock.file,
  ]);
  const env = { ...process.env, VRL_TEST_CLOCK_FILE: clock.file, VRL_URL_OPENER: OPENER };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.XDG_CONFIG_HOME;
  const { host, address } = startHost(hostPath, root, env);
  try {
    const call = await bridge(await address);

    check("IBKR: without an earlier signal of Alpha naming QQQ, every exit and every buy of QQQ is refused and nothing is placed", async () => {
      const hash = `ibkr_${createHash("sha256").update(ACCOUNT).digest("hex").slice(0, 24)}`;
      await expectRefusals(call, "ibkr_execute_plan", () => gateway.placed(), now(), hash, gateway.port);
      assert.equal((await gateway.positions()).QQQ, 100);
    });

    check("IBKR: Beta's run refuses to sell QQQ on the proof of Alpha, which is held, and nothing is placed", async () => {
      const hash = `ibkr_${createHash("sha256").update(ACCOUNT).digest("hex").slice(0, 24)}`;
      await expectHeldRefusals(call, "ibkr_execute_plan", () => gateway.placed(), now(), hash, gateway.port);
    });

    check("IBKR: with Alpha's Monday signal that named QQQ, all 100 QQQ are sold and SPY is bought", async () => {
      const hash = `ibkr_${createHash("sha256").update(ACCOUNT).digest("hex").slice(0, 24)}`;
      const request = executionRequest(now(), hash, gateway.port, [evidence(now()).proof]);
      const answer = await call("ibkr_execute_plan", { request, onProgress: { __vrlChannel: 2 } });
      assert.equal(answer.ok, true, answer.error);
      assert.equal(answer.value.status, "filled", answer.value.message);
      assert.deepEqual(answer.value.sellOrders.map((o) => [o.symbol, o.requestedQuantity]), [["QQQ", 100]]);
      assert.deepEqual(answer.value.buyOrders.map((o) => o.symbol), ["SPY"]);
      const placed = await gateway.placed();
      assert.deepEqual(placed.map((p) => `${p.action} ${p.symbol}`), ["SELL QQQ", "BUY SPY"]);
      assert.equal((await gateway.positions()).QQQ ?? 0, 0);
    });

    check("IBKR: Beta runs alone while Alpha's signal has expired: Alpha is held at its part and only SPY is traded", async () => {
      const hash = `ibkr_${createHash("sha256").update(ACCOUNT).digest("hex").slice(0, 24)}`;
      const before = (await gateway.placed()).length;
      const answer = await call("ibkr_execute_plan", { request: heldAlphaRequest(now(), hash, gateway.port, ["SPY"], []), onProgress: { __vrlChannel: 4 } });
      assert.equal(answer.ok, true, answer.error);
      assert.equal(answer.value.status, "filled", answer.value.message);
      const placed = (await gateway.placed()).slice(before);
      assert.ok(placed.length > 0);
      assert.deepEqual([...new Set(placed.map((p) => p.symbol))], ["SPY"]);
    });

    let longbridgeHash = null;
    check("Longbridge: connected through the broker's authorization page", async () => {
      const connected = await call("longbridge_connect", { quoteSymbols: ["QQQ", "SPY"] });
      assert.equal(connected.ok, true, connected.error);
      longbridgeHash = connected.value.localAccountHash;
      assert.match(longbridgeHash, /^longbridge_[0-9a-f]{64}$/);
    });

    check("Longbridge: without an earlier signal of Alpha naming QQQ, every exit and every buy of QQQ is refused and nothing is submitted", async () => {
      assert.ok(longbridgeHash, "not connected");
      await expectRefusals(call, "longbridge_execute_plan", async () => JSON.parse(await longbridge.command("orders")), now(), longbridgeHash, 0);
      assert.equal(await longbridge.command("count POST /v1/trade/order"), "0");
    });

    check("Longbridge: Beta's run refuses to sell QQQ on the proof of Alpha, which is held, and nothing is submitted", async () => {
      assert.ok(longbridgeHash, "not connected");
      await expectHeldRefusals(call, "longbridge_execute_plan", async () => JSON.parse(await longbridge.command("orders")), now(), longbridgeHash, 0);
      assert.equal(await longbridge.command("count POST /v1/trade/order"), "0");
    });

    check("Longbridge: with Alpha's Monday signal that named QQQ, all 100 QQQ are sold and SPY is bought", async () => {
      assert.ok(longbridgeHash, "not connected");
      const request = executionRequest(now(), longbridgeHash, 0, [evidence(now()).proof]);
      const answer = await call("longbridge_execute_plan", { request, onProgress: { __vrlChannel: 3 } });
      assert.equal(answer.ok, true, answer.error);
      assert.equal(answer.value.status, "filled", answer.value.message);
      assert.deepEqual(answer.value.sellOrders.map((o) => [o.symbol, o.requestedQuantity]), [["QQQ", 100]]);
      const orders = JSON.parse(await longbridge.command("orders"));
      assert.deepEqual(orders.map((o) => `${o.side} ${o.symbol}`), ["Sell QQQ", "Buy SPY"]);
      assert.equal(JSON.parse(await longbridge.command("positions")).QQQ ?? 0, 0);
    });

    check("Longbridge: Beta runs alone while Alpha's signal has expired: Alpha is held at its part and only SPY is traded", async () => {
      assert.ok(longbridgeHash, "not connected");
      const before = JSON.parse(await longbridge.command("orders")).length;
      const answer = await call("longbridge_execute_plan", { request: heldAlphaRequest(now(), longbridgeHash, 0, ["SPY"], []), onProgress: { __vrlChannel: 5 } });
      assert.equal(answer.ok, true, answer.error);
      assert.equal(answer.value.status, "filled", answer.value.message);
      const orders = JSON.parse(await longbridge.command("orders")).slice(before);
      assert.ok(orders.length > 0);
      assert.deepEqual([...new Set(orders.map((o) => o.symbol))], ["SPY"]);
    });

    await runChecks(checks);
  } finally {
    host.kill();
    await gateway.stop();
    await longbridge.stop();
    rmSync(root, { recursive: true, force: true });
  }
}

runMain(main);
