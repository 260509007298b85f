import { describe, expect, it } from "vitest";
import { updateConnection } from "../../src/views/local_screens";
import { defaultLocalState, type Clock } from "../../src/state/local_state";
import { committedNumber, committedValue } from "../../src/views/broker_settings_model";

const clock: Clock = { now: () => Date.UTC(2026, 11, 14, 15), random: () => 0.5 };

describe("connection fields", () => {
  it("never store an emptied or non-positive port or client id", () => {
    const rows: Array<[field: "port" | "clientId", text: string, stored: number]> = [
      ["port", "", 4002],
      ["port", "   ", 4002],
      ["port", "0", 4002],
      ["port", "-1", 4002],
      ["port", "4001", 4001],
      ["port", " 7497 ", 7497],
      ["port", "65535", 65535],
      ["port", "65536", 4002],
      ["port", "40.5", 4002],
      ["port", "1e3", 4002],
      ["port", "abc", 4002],
      ["clientId", "", 4002],
      ["clientId", "0", 4002],
      ["clientId", "7", 7],
      ["clientId", "2147483647", 2147483647],
      ["clientId", "2147483648", 4002],
    ];
    for (const [field, text, stored] of rows) expect(committedNumber(field, text, 4002), `${field} "${text}"`).toBe(stored);
  });

  it("trim the account and keep the last host when emptied", () => {
    const connection = { host: "10.0.0.2", port: 4002, clientId: 92, account: "DU1" };
    expect(committedValue(connection, "account", "  DU777 ")).toBe("DU777");
    expect(committedValue(connection, "account", "   ")).toBe("");
    expect(committedValue(connection, "host", " 127.0.0.1 ")).toBe("127.0.0.1");
    expect(committedValue(connection, "host", "  ")).toBe("10.0.0.2");
  });

  it("another account forgets what was learnt of the old one, a port change does not", () => {
    const state = {
      ...defaultLocalState(clock),
      accountHashByBroker: { ibkr: "ibkr_aaaaaaaaaaaaaaaaaaaaaaaa", longbridge: "longbridge_x" },
      lastActivationBoundaryByBroker: { ibkr: { s1: "2026-12-14T14:30:00.000Z" }, longbridge: { s2: "2026-12-14T14:30:00.000Z" } },
    };
    const moved = updateConnection(state, "port", 4001);
    expect(moved.ibkrConnection.port).toBe(4001);
    expect(moved.lastActivationBoundaryByBroker).toBe(state.lastActivationBoundaryByBroker);
    const other = updateConnection(state, "account", "DU999");
    expect(other.ibkrConnection.account).toBe("DU999");
    expect(other.accountHashByBroker).toEqual({ longbridge: "longbridge_x" });
    expect(other.lastActivationBoundaryByBroker).toEqual({ longbridge: { s2: "2026-12-14T14:30:00.000Z" } });
    expect(updateConnection(state, "host", state.ibkrConnection.host)).toBe(state);
  });
});
