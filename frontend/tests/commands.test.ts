import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import { COMMAND_NAMES, call } from "../src/api/commands";
import { installPageBridge, removePageBridge } from "./page_bridge";

afterEach(removePageBridge);

describe("command map", () => {
  it("names the core's commands, in the order of its table", () => {
    const table = readFileSync(fileURLToPath(new URL("../../src/lib/command_table.cpp", import.meta.url)), "utf8");
    const registered = [...table.matchAll(/\b(?:blocking|async|sync|longbridge)\("([a-z_]+)"/g)].map((m) => m[1]);
    expect(registered).toHaveLength(21);
    expect([...COMMAND_NAMES]).toEqual(registered);
  });

  it("passes a command's arguments to the bridge and an empty object when it has none", async () => {
    const native = installPageBridge();
    const reading = call("ibkr_read_snapshot", { host: "127.0.0.1", port: 4002, clientId: 92, account: null, quoteSymbols: ["SPY"] });
    expect(native.lastInvoke()).toMatchObject({ name: "ibkr_read_snapshot", args: { host: "127.0.0.1", port: 4002, clientId: 92, account: null, quoteSymbols: ["SPY"] } });
    native.deliver({ kind: "result", id: native.lastInvoke().id, ok: false, error: "IBKR Gateway is not reachable" });
    await expect(reading).rejects.toThrow("IBKR Gateway is not reachable");
    const stopping = call("managed_gateway_stop");
    expect(native.lastInvoke()).toMatchObject({ name: "managed_gateway_stop", args: {} });
    native.deliver({ kind: "result", id: native.lastInvoke().id, ok: false, error: "gateway_manager_unavailable" });
    await expect(stopping).rejects.toThrow("gateway_manager_unavailable");
  });
});
