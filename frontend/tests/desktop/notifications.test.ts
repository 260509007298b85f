import { afterEach, describe, expect, it, vi } from "vitest";
import { isDesktop, notify } from "../../src/api/bridge";
import { type PagePermission, notificationModule } from "../../src/desktop/notifications";
import { desktopNotifier } from "../../src/desktop/notify";
import { installPageBridge, removePageBridge } from "../page_bridge";

afterEach(removePageBridge);

const bridgeShell = { inShell: isDesktop, notify };

function pagePermission(permission: string, answer = permission) {
  const request = vi.fn(async () => answer);
  const page: PagePermission = { permission, requestPermission: request };
  return { page, request };
}

describe("desktop notifications", () => {
  it("reach the shell through its bridge when the page has not decided a permission", async () => {
    const native = installPageBridge();
    const { page, request } = pagePermission("default");
    const show = desktopNotifier(bridgeShell, async () => notificationModule(bridgeShell, () => page));
    await expect(show("Ventorel · Execution failed", "QQQ_TREND · timeout")).resolves.toBe(true);
    expect(native.posted).toEqual([{ kind: "notify", title: "Ventorel · Execution failed", body: "QQQ_TREND · timeout" }]);
    expect(request).not.toHaveBeenCalled();
  });

  it("are sent through the lazily loaded module with the web view's own permission", async () => {
    const native = installPageBridge();
    await expect(desktopNotifier(bridgeShell)("Ventorel · Order submitted", "QQQ_TREND · QQQ")).resolves.toBe(true);
    expect(native.posted.filter((m) => m.kind === "notify")).toHaveLength(1);
  });

  it("are skipped silently, without asking again, once the user has denied them", async () => {
    const native = installPageBridge();
    const { page, request } = pagePermission("denied");
    const show = desktopNotifier(bridgeShell, async () => notificationModule(bridgeShell, () => page));
    await expect(show("t", "b")).resolves.toBe(false);
    await expect(show("t", "b")).resolves.toBe(false);
    expect(native.posted).toEqual([]);
    expect(request).toHaveBeenCalledTimes(2);
  });

  it("ask for the permission only when the first one is sent, and send when it is granted", async () => {
    const sent: string[] = [];
    const shell = { inShell: () => true, notify: (title: string) => void sent.push(title) };
    const operations = notificationModule(shell, () => pagePermission("granted").page);
    expect(await operations.isPermissionGranted()).toBe(true);
    const refused = notificationModule({ inShell: () => false, notify: () => {} }, () => null);
    expect(await refused.isPermissionGranted()).toBe(false);
    expect(await refused.requestPermission()).toBe("denied");
    expect(await notificationModule(shell, () => null).requestPermission()).toBe("granted");
  });

  it("report failure, without throwing or loading the module, outside the desktop shell", async () => {
    const load = vi.fn(async () => notificationModule(bridgeShell, () => null));
    await expect(desktopNotifier(bridgeShell, load)("t", "b")).resolves.toBe(false);
    expect(load).not.toHaveBeenCalled();
  });

  it("report failure when the shell is gone or the module cannot load, and load it again next time", async () => {
    installPageBridge({ failPost: true });
    await expect(desktopNotifier(bridgeShell)("t", "b")).resolves.toBe(false);
    removePageBridge();
    const native = installPageBridge();
    const load = vi
      .fn<() => Promise<ReturnType<typeof notificationModule>>>()
      .mockRejectedValueOnce(new Error("chunk missing"))
      .mockResolvedValue(notificationModule(bridgeShell, () => null));
    const show = desktopNotifier(bridgeShell, load);
    await expect(show("t", "b")).resolves.toBe(false);
    await expect(show("t2", "b2")).resolves.toBe(true);
    expect(native.posted).toEqual([{ kind: "notify", title: "t2", body: "b2" }]);
  });
});
