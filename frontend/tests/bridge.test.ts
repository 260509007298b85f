import { afterEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_UNAVAILABLE, CommandError, channel, errorText, invoke, listen } from "../src/api/bridge";
import { installPageBridge, removePageBridge } from "./page_bridge";

afterEach(removePageBridge);

describe("invoke", () => {
  it("posts the call and resolves with the command's value", async () => {
    const native = installPageBridge();
    const pending = invoke("save_desktop_session", { session: "s1" });
    const call = native.lastInvoke();
    expect(call).toMatchObject({ kind: "invoke", name: "save_desktop_session", args: { session: "s1" } });
    native.deliver({ kind: "result", id: call.id, ok: true, value: { stored: true } });
    await expect(pending).resolves.toEqual({ stored: true });
  });

  it("sends an empty argument object when none is given, and resolves null for a null value", async () => {
    const native = installPageBridge();
    const pending = invoke("load_desktop_session");
    expect(native.lastInvoke().args).toEqual({});
    native.deliver({ kind: "result", id: native.lastInvoke().id, ok: true, value: null });
    await expect(pending).resolves.toBeNull();
  });

  it("rejects with the core's error text unchanged", async () => {
    const native = installPageBridge();
    const text = "invalid args `port` for command `ibkr_read_snapshot`: number out of range";
    const pending = invoke("ibkr_read_snapshot", { port: 70000 });
    native.deliver(JSON.stringify({ kind: "result", id: native.lastInvoke().id, ok: false, error: text }));
    const error = (await pending.catch((e: unknown) => e)) as CommandError;
    expect(error).toBeInstanceOf(CommandError);
    expect(error.command).toBe("ibkr_read_snapshot");
    expect(errorText(error)).toBe(text);
  });

  it("settles each call by its own id when answers arrive out of order", async () => {
    const native = installPageBridge();
    const first = invoke("managed_gateway_status");
    const firstId = native.lastInvoke().id;
    const second = invoke("load_desktop_session");
    const secondId = native.lastInvoke().id;
    native.deliver({ kind: "result", id: secondId, ok: true, value: "second" });
    native.deliver({ kind: "result", id: firstId, ok: false, error: "gateway_manager_unavailable" });
    await expect(second).resolves.toBe("second");
    await expect(first).rejects.toThrow("gateway_manager_unavailable");
  });

  it("rejects when the native side cannot take the message", async () => {
    installPageBridge({ failPost: true });
    await expect(invoke("clear_desktop_session")).rejects.toThrow("the native side is gone");
  });

  it("rejects outside the desktop shell", async () => {
    await expect(invoke("load_desktop_session")).rejects.toThrow(BRIDGE_UNAVAILABLE);
  });
});

describe("progress channels", () => {
  it("delivers every message in order before the result, and none after it", async () => {
    const native = installPageBridge();
    const seen: unknown[] = [];
    const onProgress = channel<{ sequence: number }>((message) => seen.push(message));
    const pending = invoke("ibkr_execute_plan", { request: {}, onProgress }).then((value) => {
      seen.push("result");
      return value;
    });
    const call = native.lastInvoke();
    expect(call.args.onProgress).toEqual({ __vrlChannel: onProgress.__vrlChannel });
    for (const sequence of [1, 2, 3]) {
      native.deliver({ kind: "channel", channel: onProgress.__vrlChannel, message: { sequence } });
    }
    native.deliver({ kind: "result", id: call.id, ok: true, value: { status: "filled" } });
    native.deliver({ kind: "channel", channel: onProgress.__vrlChannel, message: { sequence: 4 } });
    await pending;
    expect(seen).toEqual([{ sequence: 1 }, { sequence: 2 }, { sequence: 3 }, "result"]);
  });

  it("keeps channels of different calls apart", () => {
    installPageBridge();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const ca = channel((m) => a.push(m));
    const cb = channel((m) => b.push(m));
    expect(ca.__vrlChannel).not.toBe(cb.__vrlChannel);
    (globalThis as any).window.__VRL_IPC__.__deliver({ kind: "channel", channel: cb.__vrlChannel, message: "to b" });
    expect(a).toEqual([]);
    expect(b).toEqual(["to b"]);
  });
});

describe("listen", () => {
  it("delivers an event to every listener until each unlistens", () => {
    const native = installPageBridge();
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = listen("vrl://app-backgrounded", first);
    listen("vrl://app-backgrounded", second);
    native.deliver({ kind: "event", event: "vrl://app-backgrounded", payload: "window_closed" });
    stopFirst();
    native.deliver({ kind: "event", event: "vrl://app-backgrounded", payload: "again" });
    native.deliver({ kind: "event", event: "vrl://app-lifecycle", payload: "autostart_enabled" });
    expect(first.mock.calls).toEqual([["window_closed"]]);
    expect(second.mock.calls).toEqual([["window_closed"], ["again"]]);
  });

  it("tells the native side when an event's first listener comes and its last one goes", () => {
    const native = installPageBridge();
    const announced = () => native.posted.filter((m) => m.kind === "listen" || m.kind === "unlisten");
    const stopFirst = listen("vrl://native-schedule-tick", () => {});
    const stopSecond = listen("vrl://native-schedule-tick", () => {});
    listen("vrl://app-lifecycle", () => {});
    stopFirst();
    expect(announced()).toEqual([
      { kind: "listen", event: "vrl://native-schedule-tick" },
      { kind: "listen", event: "vrl://app-lifecycle" },
    ]);
    stopSecond();
    stopSecond();
    expect(announced().at(-1)).toEqual({ kind: "unlisten", event: "vrl://native-schedule-tick" });
    expect(announced()).toHaveLength(3);
    listen("vrl://native-schedule-tick", () => {});
    expect(announced().at(-1)).toEqual({ kind: "listen", event: "vrl://native-schedule-tick" });
  });

  it("keeps delivering to later listeners when one throws", () => {
    const native = installPageBridge();
    const later = vi.fn();
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    listen("vrl://quit-confirmation-requested", () => {
      throw new Error("broken view");
    });
    listen("vrl://quit-confirmation-requested", later);
    native.deliver({ kind: "event", event: "vrl://quit-confirmation-requested", payload: "app_quit" });
    expect(later).toHaveBeenCalledWith("app_quit");
    quiet.mockRestore();
  });

  it("is a no-op outside the desktop shell", () => {
    const stop = listen("vrl://native-schedule-tick", () => {});
    expect(() => stop()).not.toThrow();
  });
});
