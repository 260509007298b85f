import { afterEach, describe, expect, it } from "vitest";
import { showDesktopNotification } from "../src/notify";
import { installPageBridge, removePageBridge } from "./page_bridge";

afterEach(removePageBridge);

describe("desktop notifications", () => {
  it("are sent through the shell's bridge", async () => {
    const native = installPageBridge();
    await expect(showDesktopNotification("Ventorel · Execution failed", "QQQ_TREND · timeout")).resolves.toBe(true);
    expect(native.posted).toEqual([{ kind: "notify", title: "Ventorel · Execution failed", body: "QQQ_TREND · timeout" }]);
  });

  it("report failure, without throwing, outside the desktop shell or when the shell is gone", async () => {
    await expect(showDesktopNotification("t", "b")).resolves.toBe(false);
    installPageBridge({ failPost: true });
    await expect(showDesktopNotification("t", "b")).resolves.toBe(false);
  });
});
