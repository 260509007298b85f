import { afterEach, describe, expect, it, vi } from "vitest";
import { LOCAL_STATE_KEY, SAVE_FAILED } from "../../src/state/local_state";
import { PageStore } from "../../src/state/store";
import { installPageBridge, removePageBridge } from "../page_bridge";
import { memoryStorage } from "./storage";

afterEach(() => {
  removePageBridge();
  vi.restoreAllMocks();
});

const clock = { now: () => Date.parse("2026-03-20T15:00:00Z"), random: () => 0.5 };

describe("the page store", () => {
  it("saves every change with its audit snapshot; a snapshot the core refuses is reported and the next save still runs", async () => {
    const native = installPageBridge();
    const errors: unknown[][] = [];
    vi.spyOn(console, "error").mockImplementation((...args) => void errors.push(args));
    const storage = memoryStorage({});
    const store = new PageStore({ storage, clock });
    const snapshots = () => native.posted.filter((m) => m.kind === "invoke" && m.name === "write_execution_audit_snapshot");

    const first = store.audit("first");
    const second = store.audit("second");
    const third = store.update((s) => ({ ...s, ibkrConnection: { ...s.ibkrConnection, host: "gw" } }));
    await vi.waitFor(() => expect(snapshots()).toHaveLength(1));
    // One save at a time: the second waits for the core's answer to the first.
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(snapshots()).toHaveLength(1);
    native.deliver({ kind: "result", id: snapshots()[0].id, ok: false, error: "Invalid execution audit snapshot" });
    await vi.waitFor(() => expect(snapshots()).toHaveLength(2));
    native.deliver({ kind: "result", id: snapshots()[1].id, ok: true, value: null });
    await vi.waitFor(() => expect(snapshots()).toHaveLength(3));
    native.deliver({ kind: "result", id: snapshots()[2].id, ok: true, value: null });

    expect(await Promise.all([first, second, third])).toEqual([false, true, true]);
    expect(errors).toHaveLength(1);
    expect(errors[0]![0]).toBe(SAVE_FAILED);
    expect(String((errors[0]![1] as Error).message)).toBe("Invalid execution audit snapshot");
    expect(snapshots().map((m) => [m.args.snapshot.brokerHost, m.args.snapshot.writtenAt])).toEqual([
      ["127.0.0.1", "2026-03-20T15:00:00.000Z"],
      ["127.0.0.1", "2026-03-20T15:00:00.000Z"],
      ["gw", "2026-03-20T15:00:00.000Z"],
    ]);
    // Local storage was written by every save, the failed one included, and holds the last.
    const saved = JSON.parse(storage.getItem(LOCAL_STATE_KEY)!);
    expect(saved.auditEvents.map((e: { message: string }) => e.message)).toEqual(["second", "first", "Local desktop executor initialized"]);
    expect(saved.ibkrConnection.host).toBe("gw");
  });

  it("outside the desktop shell saves to local storage only", async () => {
    const storage = memoryStorage({});
    const store = new PageStore({ storage, clock });
    expect(await store.audit("hello")).toBe(true);
    expect(JSON.parse(storage.getItem(LOCAL_STATE_KEY)!).auditEvents[0].message).toBe("hello");
  });
});
