// Every view and dialog of the frame over the fixed workspace, one scene per name.
import type { ComponentChildren } from "preact";
import { appText, shellText, type Locale } from "../../src/i18n";
import type { Theme } from "../../src/state/local_state";
import { QuitDialogView } from "../../src/views/quit_dialog";
import { ComingView, RenderFailure, Shell, type ViewKey } from "../../src/views/shell";
import { Workspace, type WorkspaceDialog } from "../../src/views/workspace/workspace";
import type { OperationsTab } from "../../src/views/workspace/operations";
import type { WorkspaceModel } from "../../src/views/workspace/model";
import { ADOPTED, ALLOCATIONS, INTENTS, SNAPSHOT, fixtureModel, recordingActions } from "../../tests/views/fixture";
import { MOMENTS, PASSING_GATES } from "../../tests/views/moments";
import { LOCAL_SCENES } from "./local_scenes";

interface Scene {
  view?: ViewKey;
  tab?: OperationsTab;
  dialog?: WorkspaceDialog;
  model?: (locale: Locale) => Partial<WorkspaceModel>;
  collapsed?: boolean;
  signedIn?: boolean;
  signOut?: boolean;
  funds?: boolean;
  // A click the run makes before the picture, e.g. to open a batch.
  click?: string;
  failure?: boolean;
  // A browser sign-in waiting for approval, with the code the user compares.
  signingIn?: boolean;
  // The quit confirmation over the frame, as the tray's Quit item opens it.
  quit?: boolean;
  // The texts that tick keep to the scene's moment, moving on from it second by second.
  moment?: boolean;
  // The sign-in found no strategy service to answer it.
  unreachable?: boolean;
}


const LONGBRIDGE_HASH = "longbridge_" + "ab".repeat(32);
const LONGBRIDGE: Partial<WorkspaceModel> = {
  broker: "longbridge",
  connected: { ibkr: false, longbridge: true },
  snapshot: { ...SNAPSHOT, brokerType: "longbridge", localAccountHash: LONGBRIDGE_HASH, accountAlias: "Longbridge ·••7788", accountEnvironment: "live", accountType: "Longbridge OAuth", dayTradesRemaining: "Unknown" },
  allocations: ALLOCATIONS.map((a) => ({ ...a, brokerType: "longbridge" })),
  intents: INTENTS.map((i) => ({ ...i, brokerType: "longbridge", localAccountHash: LONGBRIDGE_HASH })),
};

// As long as the service's codes get: the whole of it must show.
export const DEVICE_CODE = "E2QK-7MVD";

export const SCENES: Record<string, Scene> = {
  "workspace-orders": { tab: "orders" },
  "workspace-orders-quotes": {
    tab: "orders",
    model: () => ({ quoteRecovery: { degraded: false, nextRetrySeconds: 15 }, outcomes: [] }),
  },
  "workspace-history": { tab: "history", click: ".batch-head" },
  "workspace-risk": { tab: "risk" },
  "workspace-holdings": { tab: "holdings", funds: true },
  "workspace-empty": {
    model: () => ({ allocations: [], snapshot: null, connected: { ibkr: false, longbridge: false }, intents: [], gates: [] }),
    signedIn: false,
  },
  "workspace-collapsed": { collapsed: true },
  // The broker down: the preview says what is missing, never that the account is at its target.
  "workspace-disconnected": { model: () => ({ connected: { ibkr: false, longbridge: false }, snapshot: null }) },
  // The session expired: the service lists no strategy, and the card names the expiry.
  "workspace-session-expired": { model: () => ({ session: "expired", catalog: [] }), signedIn: false },
  // A run a gate ended inside today's window: not executed, never ticked, never "window missed".
  "workspace-refused": {
    model: () => ({
      now: Date.parse("2026-12-16T15:06:00Z"),
      outcomes: [
        {
          id: "o1",
          brokerType: "ibkr",
          boundaryIds: ["us-momentum@2026-12-16T15:05:00.000Z"],
          strategyIds: ["us-momentum"],
          status: "skipped",
          recordedAt: "2026-12-16T15:05:10Z",
          // Written on the English page, kept with its facts: it reads in the page's language.
          message: "Not executed: other strategies have no adopted target (Dividend Core)",
          text: { key: "run.otherStrategiesWithoutTarget", args: [["Dividend Core"]] },
          gateIds: ["signal"],
        },
      ],
    }),
  },
  // The health line in its three colours: the next run goes; it waits for a strategy that ran
  // on the account and has no target yet; the broker is down (the disconnected scene above).
  "workspace-health-good": { model: () => ({ gates: PASSING_GATES }) },
  "workspace-health-warn": { model: () => ({ gates: PASSING_GATES, adoptedSignals: { "us-momentum": ADOPTED["us-momentum"]! } }) },
  // A signal that fails verification: named as such, in red, with what only the service can do.
  "workspace-signal-unverified": {
    model: () => ({ gates: PASSING_GATES, batchIssue: { count: 2, message: "Execution signal signature is invalid.", unverified: ["us-momentum"] } }),
  },
  // No quote for one of the targets yet: the estimate names what it leaves out, and why.
  "workspace-estimate-left-out": {
    model: () => ({ gates: PASSING_GATES, snapshot: { ...SNAPSHOT, quotes: SNAPSHOT.quotes.filter((q) => q.symbol !== "QQQ") } }),
  },
  // A Longbridge account: its alias whole in the rail, its history naming Longbridge, no day-trade count.
  "workspace-longbridge": { tab: "history", click: ".batch-head", model: () => LONGBRIDGE },
  // The next run's truth at its moments: 10:59 before an 11:00 run whose only signal expired at
  // 10:58; the run executing and just after it; a refusal that settled its instant; Longbridge
  // active while the IBKR strategies wait, its account read failed.
  "workspace-signal-lapsed": { model: MOMENTS["signal-lapsed"], moment: true },
  "workspace-running": { model: MOMENTS["running"], moment: true },
  "workspace-ran": { model: MOMENTS["ran"], moment: true },
  "workspace-refused-settled": { model: MOMENTS["refused-settled"], moment: true },
  "workspace-other-broker": { model: MOMENTS["other-broker"], moment: true },
  // A run stopped part-way, in the decision box, the line, the card and the history; a lapsed
  // signal over a weekend, amber; a refusal kept past its grace; another account's authorization.
  "workspace-stopped": { model: MOMENTS["stopped"], moment: true },
  "workspace-stopped-history": { tab: "history", model: MOMENTS["stopped"], moment: true },
  "workspace-signal-lapsed-weekend": { model: MOMENTS["signal-lapsed-weekend"], moment: true },
  "workspace-refused-kept": { model: MOMENTS["refused-kept"], moment: true },
  "workspace-other-account": { model: MOMENTS["other-account"], moment: true },
  // An account whose broker gave no buying power, margins, cushion or day trades: each reads
  // "--", never 0, with the amounts shown.
  "workspace-values-absent": {
    funds: true,
    model: () => ({ snapshot: { ...SNAPSHOT, accruedCash: null, buyingPower: null, initialMarginRequirement: null, maintenanceMarginRequirement: null, excessLiquidity: null, cushion: null, dayTradesRemaining: "" } }),
  },
  // The window at its minimum size: the next run and the health line come before the account.
  "workspace-minimum-size": { model: () => ({ gates: PASSING_GATES }) },
  // Sign-in with the strategy service out of reach: named in the page's words, with a retry.
  "sign-in-unreachable": { signedIn: false, unreachable: true },
  "dialog-deploy": { dialog: { kind: "deploy" } },
  "dialog-pause": { dialog: { kind: "pause", strategyId: "us-momentum" } },
  "dialog-remove": { dialog: { kind: "remove", strategyId: "us-momentum" } },
  "dialog-run-log": { dialog: { kind: "runLog", strategyId: "us-momentum" } },
  "dialog-sign-out": { signOut: true },
  "dialog-quit": { quit: true },
  "signing-in": { signedIn: false, signingIn: true },
  "signing-in-collapsed": { signedIn: false, signingIn: true, collapsed: true },
  "view-catalog": { view: "catalog" },
  "view-simulation": { view: "simulation" },
  "view-brokers": { view: "brokers" },
  "view-risk": { view: "risk" },
  "view-audit": { view: "audit" },
  "render-failure": { failure: true },
  ...Object.fromEntries(Object.entries(LOCAL_SCENES).map(([name, scene]) => [name, { view: scene.view }])),
};

export function renderScene(name: string, locale: Locale, theme: Theme): ComponentChildren {
  const scene = SCENES[name];
  if (!scene) throw new Error(`unknown scene ${name}`);
  if (scene.failure) return <RenderFailure />;
  const fixed = fixtureModel(locale, scene.model?.(locale) ?? {});
  const model = scene.moment ? { ...fixed, clockOffsetMs: fixed.now - Date.now() } : fixed;
  const view = scene.view ?? "workspace";
  const signedIn = scene.signedIn ?? true;
  const noop = () => {};
  return (
    <>
    <Shell
      locale={locale}
      theme={theme}
      view={view}
      broker={model.broker}
      connected={model.connected}
      collapsed={scene.collapsed ?? false}
      staging={false}
      account={
        scene.signingIn
          ? {
              signedIn: false,
              email: null,
              sessionWithoutUser: false,
              busy: true,
              status: appText[locale].authMessages.waitingBrowserApproval(DEVICE_CODE),
              reopenUrl: "https://ventorel.test/device?code=E2QK-7MVD",
              deviceCode: DEVICE_CODE,
            }
          : scene.unreachable
            ? { signedIn: false, email: null, sessionWithoutUser: false, busy: false, status: shellText[locale].signIn.serviceUnreachable, reopenUrl: null, unreachable: true }
            : { signedIn, email: signedIn ? "trader@example.com" : null, sessionWithoutUser: false, busy: false, status: null, reopenUrl: null }
      }
      signOutOpen={scene.signOut ?? false}
      onView={noop}
      onBroker={noop}
      onTheme={noop}
      onLocale={noop}
      onCollapse={noop}
      onSignIn={noop}
      onReconnectSession={noop}
      onReopenAuthorization={noop}
      onSignOutOpen={noop}
      onSignOutConfirm={noop}
    >
      {view === "workspace" ? (
        <Workspace model={model} actions={recordingActions()} initialDialog={scene.dialog ?? null} initialTab={scene.tab} initialFundsVisible={scene.funds} />
      ) : (
        (LOCAL_SCENES[name]?.render(locale) ?? <ComingView locale={locale} view={view} />)
      )}
    </Shell>
    {scene.quit && <QuitDialogView locale={locale} onKeepRunning={noop} onQuit={noop} />}
    </>
  );
}
