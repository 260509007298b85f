// The orchestrator as the page runs it: the real bridge, timers and the IB adapter.
import { call } from "../api/commands";
import { isDesktop, listen } from "../api/bridge";
import { IbkrAdapter, LongbridgeAdapter } from "../api/brokers";
import { CHANNEL } from "../api/service";
import { recordPayload, type VerifiedSignal } from "../domain/signals";
import type { PageStore } from "../state/store";
import { Automation, type AutomationHost } from "./automation";

export { Automation } from "./automation";
export type { AutomationView } from "./automation";

export function startAutomation(store: PageStore, loadResearch?: (strategyId: string, force: boolean) => void): Automation {
  const host: AutomationHost = {
    inShell: isDesktop(),
    call: ((name: "update_background_status" | "confirm_explicit_quit" | "managed_gateway_status", args?: { status: string }) =>
      name === "update_background_status" ? call(name, args!) : call(name)) as AutomationHost["call"],
    listen: (event, handler) => listen(event, handler),
    setTimeout: (handler, ms) => window.setTimeout(handler, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
    setInterval: (handler, ms) => window.setInterval(handler, ms),
    clearInterval: (handle) => window.clearInterval(handle as number),
    alignedTimers: {
      setTimeout: (handler, ms) => window.setTimeout(handler, ms),
      clearTimeout: (handle) => window.clearTimeout(handle as number),
      setInterval: (handler, ms) => window.setInterval(handler, ms),
      clearInterval: (handle) => window.clearInterval(handle as number),
    },
    now: () => Date.now(),
    random: () => Math.random(),
    console,
  };
  const automation = new Automation({
    store,
    ibkr: new IbkrAdapter<VerifiedSignal>(recordPayload),
    longbridge: new LongbridgeAdapter<VerifiedSignal>(recordPayload),
    loadResearch,
    host,
    // Live accounts trade only from the production build.
    liveExecutionEnabled: CHANNEL === "production",
    // Extended-hours sessions are allowed in every channel.
    extendedHoursEnabled: true,
    channel: CHANNEL,
  });
  automation.start();
  return automation;
}
