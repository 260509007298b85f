// The account rail: the active account's funds (hidden until asked), the allocation ledger.
import { shellText, workspaceText } from "../../i18n";
import { environmentWord } from "../catalog_model";
import { brokerLabel } from "../../domain/scheduler/tick";
import { connectionFailureText } from "../../i18n/connection";
import { Button, Facts, Icon, Notice, StatusDot } from "../../ui";
import { HIDDEN_AMOUNT, cushionText, dayTradesText, moneyText, netLiquidationOf, percentText } from "./logic";
import type { WorkspaceActions, WorkspaceModel } from "./model";
import type { Allocation } from "../../state/local_state";

export function AccountRail(props: {
  model: WorkspaceModel;
  actions: WorkspaceActions;
  allocations: readonly Allocation[];
  fundsVisible: boolean;
  onToggleFunds: () => void;
  selected: string | null;
  onSelect: (strategyId: string) => void;
}) {
  const { model, actions } = props;
  const w = workspaceText[model.locale];
  const locale = model.locale;
  const snapshot = model.snapshot;
  const connected = model.connected[model.broker];
  const money = (value: number | null | undefined) => (props.fundsVisible ? moneyText(value, locale) : HIDDEN_AMOUNT);
  const net = netLiquidationOf(snapshot);
  const total = props.allocations.reduce((sum, a) => sum + (a.enabled ? Math.min(100, Math.max(0, a.allocationPercent)) : 0), 0);
  // Why the last connection failed, while there is no account to show.
  const failed = snapshot ? undefined : model.connectionFailures?.[model.broker];
  const failure = failed ? connectionFailureText(brokerLabel(model.broker), failed, locale) : null;
  const failureNote = failure && (
    <Notice kind="bad" title={failure.title} name="connection-failed">
      <p lang="en">{failure.detail}</p>
    </Notice>
  );
  const strategyCash = props.allocations.reduce((sum, a) => {
    const signal = model.adoptedSignals[a.strategyId];
    return sum + (signal ? a.allocationPercent * signal.cashWeight : 0);
  }, 0);
  return (
    <aside class="account-rail" data-part="account-rail">
      <div class="rail-head">
        <span class="rail-caption">{w.activeAccount}</span>
        <div class="rail-head-tools">
          <button type="button" class="icon-btn" title={props.fundsVisible ? w.hideFunds : w.showFunds} aria-label={props.fundsVisible ? w.hideFunds : w.showFunds} onClick={props.onToggleFunds}>
            <Icon name={props.fundsVisible ? "eyeOff" : "eye"} />
          </button>
          <StatusDot tone={connected ? "good" : "bad"} />
        </div>
      </div>
      {snapshot ? (
        <>
          <div class="rail-net">
            <span class="rail-caption">{w.netLiquidation} · USD</span>
            <strong class="rail-net-value" data-funds>{money(snapshot.netLiquidation)}</strong>
            <span class="rail-account">
              <span class="rail-broker">{snapshot.brokerType.toUpperCase()}</span>
              <span class="rail-alias" data-whole>{snapshot.accountAlias}</span>
              {snapshot.accountEnvironment && <span class={`env-badge env-${snapshot.accountEnvironment}`}>{environmentWord(snapshot.accountEnvironment, locale)}</span>}
            </span>
          </div>
          <section class="rail-card">
            <Facts items={[[w.accountType, snapshot.accountType], [shellText[locale].currency, snapshot.currency]]} />
            <h4 class="rail-section">{w.accountFunds}</h4>
            <Facts
              items={[
                [w.netLiquidation, money(snapshot.netLiquidation)],
                [w.totalCash, money(snapshot.totalCashValue)],
                [w.securitiesValue, money(snapshot.grossPositionValue)],
                [w.availableCash, money(snapshot.availableCash)],
                [w.accruedCash, money(snapshot.accruedCash)],
                [w.buyingPower, money(snapshot.buyingPower)],
              ]}
            />
            <h4 class="rail-section">{w.margin}</h4>
            <Facts
              items={[
                [w.excessLiquidity, money(snapshot.excessLiquidity)],
                [w.initialMargin, money(snapshot.initialMarginRequirement)],
                [w.maintenanceMargin, money(snapshot.maintenanceMarginRequirement)],
                [w.cushion, props.fundsVisible ? cushionText(snapshot.cushion) : HIDDEN_AMOUNT],
                [w.pdt, dayTradesText(snapshot.dayTradesRemaining)],
              ]}
            />
          </section>
        </>
      ) : model.broker === "ibkr" && !connected ? (
        <section class="rail-card rail-disconnected" data-part="broker-disconnected">
          <strong>{w.brokerDisconnectedTitle}</strong>
          <p>{w.brokerDisconnectedDetail}</p>
          {failureNote}
          <Button kind="primary" small disabled={model.busy.reconnecting} onClick={() => actions.reconnectBroker()} icon={<Icon name="refresh" />}>
            {model.busy.reconnecting ? w.reconnectingBroker : w.reconnectBroker}
          </Button>
        </section>
      ) : (
        <section class="rail-card">
          <p class="muted">{w.accountUnavailable}</p>
          {failureNote}
        </section>
      )}
      <section class="rail-card" data-part="allocation-ledger">
        <div class="ledger-head">
          <h4 class="rail-section">{w.allocationLedger}</h4>
          <span class="ledger-total">{percentText(total)}</span>
        </div>
        <div class="meter" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.min(100, total)}>
          <span style={{ width: `${Math.min(100, total)}%` }} />
        </div>
        {props.allocations.length === 0 ? (
          <p class="empty-note">{w.noAllocations}</p>
        ) : (
          <ul class="ledger-rows">
            {props.allocations.map((a) => (
              <li key={a.strategyId}>
                <button type="button" class={`ledger-row ${props.selected === a.strategyId ? "is-selected" : ""}`} onClick={() => props.onSelect(a.strategyId)}>
                  {a.paused && <Icon name="pause" size={12} class="icon paused-mark" aria-label={w.paused} />}
                  <span class="ledger-name" data-whole>{a.strategyName}</span>
                  <span class="ledger-pct">{percentText(a.allocationPercent)}</span>
                  <span class="ledger-capital" data-funds>{props.fundsVisible ? moneyText((net * a.allocationPercent) / 100, locale) : HIDDEN_AMOUNT}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
        <Facts
          items={[
            ...(strategyCash > 0 ? ([[w.strategyCash, percentText(strategyCash)]] as const) : []),
            [w.portfolioCash, percentText(100 - total)],
          ]}
        />
        <Button small kind="ghost" icon={<Icon name="broker" />} onClick={() => actions.openBrokerSettings()}>
          {w.configureBroker}
        </Button>
      </section>
    </aside>
  );
}
