// The pieces of a Longbridge automatic run through the real core: the fake strategy service, the
// fake Longbridge program, the test command host and chromium on one moved clock, signed in and
// connected from the broker settings through the broker's OAuth page and the desktop's loopback
// callback. The Longbridge runs and the Longbridge trading week build on it.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeStrategyService } from "../../tests/fake_strategy_service/service.mjs";
import { MovedClock, SERVICE_ORIGIN, openSignedInPage, pageState, startGateway, waitFor } from "./automatic_rig.mjs";

const OPENER = fileURLToPath(new URL("../../tests/fake_longbridge/approve_opener.mjs", import.meta.url));
export const CLIENT_ID = "3f2c9a4e-7b1d-4c8a-9e65-0d1f2a3b4c5d"; // the test profile's
export const CALLBACK = "http://127.0.0.1:60355/callback";
export const ACTIVE = new Set(["planned", "risk_checked", "submitted", "cancel_requested", "partially_filled"]);
export const PRICES = { SPY: 470.1, QQQ: 400.1 };
// 40,000 dollars in cash and 140 QQQ: all of it in Alpha sells QQQ in two children and buys SPY
// in four. The account is one of the broker's US data centre (a request that does not say so
// meets an unknown token), and today's orders hold two of another client's without an update time.
// The broker's trade limit with its window shortened tenfold, in the fake and the program's pacer
// alike: these tests run weeks of calls in minutes of the machine's time. The core's own tests keep
// the documented 30 s window.
export const RATE_WINDOW_MS = 3000;

export const ACCOUNT_ARGS = [
  "--cash", "40000", "--holding", "QQQ:140:390", "--quote", `SPY:${PRICES.SPY}`, "--quote", `QQQ:${PRICES.QQQ}`,
  "--us-account", "--foreign-orders",
];

export const boundaryOutcome = (state, strategyId, instant) =>
  state.automaticRunOutcomes.find((o) => o.boundaryIds.includes(`${strategyId}@${new Date(instant).toISOString()}`));

// The page the desktop's callback listener answers the browser with.
export const callbackPage = (message) => `<!doctype html><meta charset="utf-8"><title>Ventorel Desktop</title><p>${message}</p>`;
export const APPROVED = "Longbridge authorization completed. You can return to Ventorel Desktop.";
export const lines = (file) => (existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : []);
// The broker authorization addresses among the links the opener was given (the service's sign-in
// link is one of them too).
export const authorizations = (rig) => lines(rig.opened).filter((link) => new URL(link).pathname === "/oauth2/authorize");

// The fake service, the fake Longbridge program, the command host and chromium at `startAt`,
// signed in, Longbridge connected from the broker settings.
// With `denyFirst` the user first denies at the broker's page, then connects again and approves.
// accountArgs: the broker's account (ACCOUNT_ARGS unless given).
export async function startRig({ hostPath, brokerPath, root, startAt, accountArgs = ACCOUNT_ARGS, brokerArgs = [], denyFirst = false }) {
  mkdirSync(root, { recursive: true });
  const clock = new MovedClock(join(root, "clock-offset-ms"), startAt);
  const fake = await startFakeStrategyService({ port: 18790, origin: SERVICE_ORIGIN, intervalSeconds: 1, sessionTtlSeconds: 60 * 86_400, now: () => clock.now() });
  const broker = await startGateway(brokerPath, ["--clock-file", clock.file, "--rate-window-ms", String(RATE_WINDOW_MS), ...accountArgs, ...brokerArgs]);
  const rig = {
    clock,
    fake,
    broker,
    host: null,
    context: null,
    page: null,
    calls: [],
    opened: join(root, "opened.log"),
    callbacks: join(root, "callbacks.log"),
    decision: join(root, "decision"),
    denied: null,
  };
  rig.close = async () => {
    await rig.context?.close().catch(() => {});
    rig.host?.kill("SIGTERM");
    await broker.stop();
    await fake.close();
  };
  rig.orders = async () => JSON.parse(await broker.command("orders"));
  rig.positions = async () => JSON.parse(await broker.command("positions"));
  try {
    await openSignedInPage(rig, hostPath, root, {
      VRL_URL_OPENER: OPENER,
      VRL_OPENED_LOG: rig.opened,
      VRL_CALLBACK_LOG: rig.callbacks,
      VRL_LONGBRIDGE_DECISION_FILE: rig.decision,
      VRL_TEST_LONGBRIDGE_RATE_WINDOW_MS: String(RATE_WINDOW_MS),
    });
    if (denyFirst) {
      writeFileSync(rig.decision, "deny\n");
      await rig.page.locator('[data-nav="brokers"]').click();
      await rig.page.locator('[data-name="longbridgeConnect"]').click();
      await waitFor(rig.page, () => window.__VRL_TEST_AUTOMATION__.store.state.auditEvents.some((e) => e.message.startsWith("Longbridge OAuth failed")), 30000);
      rig.denied = await pageState(rig.page);
      writeFileSync(rig.decision, "approve\n");
    }
    await connectLongbridge(rig);
  } catch (error) {
    await rig.close();
    throw error;
  }
  return rig;
}

export async function connectLongbridge(rig) {
  await rig.page.locator('[data-nav="brokers"]').click();
  await rig.page.locator('[data-name="longbridgeConnect"]').click();
  await waitFor(rig.page, () => window.__VRL_TEST_AUTOMATION__.automation.view.connected.longbridge, 30000);
  await rig.page.locator('[data-nav="workspace"]').click();
}

export const executedIntents = (rig) => rig.calls.filter((c) => c.name === "longbridge_execute_plan").map((c) => c.args.request.intentId);

// Waits until the run of Alpha's instant has its receipt and no execution is running.
export const ranAt = (page, instant, timeout = 180_000) =>
  waitFor(
    page,
    (key) => {
      const { store, automation } = window.__VRL_TEST_AUTOMATION__;
      const intent = store.state.intents.find((i) => i.scheduledAt.split("|").includes(key));
      return !!intent?.brokerReceipt && !automation.view.executing;
    },
    timeout,
    `alpha@${new Date(instant).toISOString()}`,
  );

// What the page held, in brief, for the message of a wait that ran out; null when it cannot be read.
export async function pageSummary(page) {
  const s = (await pageState(page).catch(() => null))?.state;
  return (
    s && {
      intents: s.intents.slice(0, 3).map((i) => [i.scheduledAt, i.status, i.message, i.children.map((c) => [c.status, c.filledQuantity, c.message])]),
      outcomes: s.automaticRunOutcomes.slice(0, 3).map((o) => [o.id, o.status, o.message]),
      audit: s.auditEvents.slice(0, 10).map((e) => e.message),
    }
  );
}
