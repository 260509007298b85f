// The workspace "Portfolio execution": the account rail, the strategy stage with its cards, the
// operations panel and the dialogs it opens.
import { useState } from "preact/hooks";
import { workspaceText } from "../../i18n";
import { Button, Icon, Notice } from "../../ui";
import { DeployDialog, PauseDialog, RemoveDialog, RunLogDialog } from "./dialogs";
import { AccountRail } from "./account_rail";
import { amounts, runningIndicator, selectedStrategy, strategyName } from "./logic";
import { allocationHealth, pausedBroker, pausedBrokerSentence } from "./health";
import { connectionText } from "../../i18n/connection";
import { brokerLabel } from "../../domain/scheduler/tick";
import type { WorkspaceActions, WorkspaceModel } from "./model";
import { OperationsPanel, type OperationsTab } from "./operations";
import { BatchIssueNotice, StrategyCard } from "./strategy_card";
import { WorkflowCard } from "./workflow";
import { NextRunPanel } from "./next_run";
import "./workspace.css";

export type WorkspaceDialog = { kind: "deploy" } | { kind: "pause" | "remove" | "runLog"; strategyId: string } | null;

export function Workspace(props: { model: WorkspaceModel; actions: WorkspaceActions; initialDialog?: WorkspaceDialog; initialTab?: OperationsTab; initialFundsVisible?: boolean }) {
  const { model, actions } = props;
  const locale = model.locale;
  const w = workspaceText[locale];
  const [fundsVisible, setFundsVisible] = useState(props.initialFundsVisible ?? false);
  const [dialog, setDialog] = useState<WorkspaceDialog>(props.initialDialog ?? null);
  const allocations = model.allocations.filter((a) => a.brokerType === model.broker);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const selected = allocations.find((a) => a.strategyId === selectedId) ?? allocations[0] ?? null;
  const select = (id: string) => {
    setSelectedId(id);
    actions.loadResearch(id);
  };
  const dialogAllocation = dialog && dialog.kind !== "deploy" ? allocations.find((a) => a.strategyId === dialog.strategyId) : undefined;
  const close = () => setDialog(null);
  // Only the active broker runs: the other's automated strategies are named wherever they wait.
  const paused = pausedBroker(model);
  const pausedText = paused ? pausedBrokerSentence(paused, locale) : null;
  return (
    <div class="workspace" data-view="workspace" data-funds={fundsVisible ? "shown" : "hidden"}>
      <AccountRail
        model={model}
        actions={actions}
        allocations={allocations}
        fundsVisible={fundsVisible}
        onToggleFunds={() => setFundsVisible(!fundsVisible)}
        selected={selected?.strategyId ?? null}
        onSelect={select}
      />
      <div class="stage">
        <section class="strategy-stage" data-part="strategy-stage">
          <div class="stage-bar">
            <div class="strategy-tabs" role="tablist" aria-label={w.strategies}>
              {allocations.map((a) => {
                const strategy = selectedStrategy(model.catalog, a);
                const indicator = runningIndicator(a, strategy, model.adoptedSignals[a.strategyId] ?? model.latestSignals[a.strategyId], model.signalIssues[a.strategyId], allocationHealth(model, a).tone);
                return (
                  <button
                    key={a.strategyId}
                    type="button"
                    role="tab"
                    class="strategy-tab"
                    aria-selected={selected?.strategyId === a.strategyId}
                    data-indicator={indicator}
                    onClick={() => select(a.strategyId)}
                  >
                    <span class={`run-dot run-${indicator}`} aria-hidden="true" />
                    <span class="strategy-tab-name">{strategy.name}</span>
                  </button>
                );
              })}
            </div>
            <div class="stage-tools">
              <Button small icon={<Icon name="refresh" />} disabled={allocations.length === 0 || model.busy.refreshingSignals} onClick={() => actions.refreshSignals()}>
                {w.refresh}
              </Button>
              <Button small kind="primary" icon={<Icon name="plus" />} onClick={() => setDialog({ kind: "deploy" })} data-action="add-strategy">
                {w.addStrategy}
              </Button>
            </div>
          </div>
          {pausedText && (
            <Notice kind="warn" title={pausedText.cause} name="paused-broker">
              <p>{pausedText.action}</p>
            </Notice>
          )}
          {model.batchIssue && (
            <BatchIssueNotice
              locale={locale}
              count={model.batchIssue.count}
              message={model.batchIssue.message}
              {...(model.batchIssue.status !== undefined ? { status: model.batchIssue.status } : {})}
              unverifiedNames={(model.batchIssue.unverified ?? []).map((id) => strategyName(model, id))}
            />
          )}
          <NextRunPanel model={model} fundsVisible={fundsVisible} />
          {selected ? (
            <StrategyCard
              model={model}
              actions={actions}
              allocation={selected}
              strategy={selectedStrategy(model.catalog, selected)}
              signal={model.adoptedSignals[selected.strategyId] ?? model.latestSignals[selected.strategyId]}
              issue={model.signalIssues[selected.strategyId]}
              onPause={() => setDialog({ kind: "pause", strategyId: selected.strategyId })}
              onRemove={() => setDialog({ kind: "remove", strategyId: selected.strategyId })}
              onRunLog={() => setDialog({ kind: "runLog", strategyId: selected.strategyId })}
              mask={amounts(fundsVisible, locale).mask}
            />
          ) : null}
          {selected && <WorkflowCard model={model} allocation={selected} fundsVisible={fundsVisible} />}
          {selected ? null : (
            <div class="empty-stage" data-part="empty-stage">
              <Icon name="workspace" size={28} />
              <h3>{paused ? connectionText[locale].noStrategyOnBroker(brokerLabel(model.broker)) : w.emptyTitle}</h3>
              <p>{w.emptyDetail}</p>
              <Button kind="primary" icon={<Icon name="plus" />} onClick={() => setDialog({ kind: "deploy" })}>
                {w.addStrategy}
              </Button>
            </div>
          )}
        </section>
        <OperationsPanel model={model} actions={actions} tab={props.initialTab} fundsVisible={fundsVisible} />
      </div>
      {dialog?.kind === "deploy" && (
        <DeployDialog
          model={model}
          onClose={close}
          onOpenBrokerSettings={() => {
            close();
            actions.openBrokerSettings();
          }}
          onDeploy={(request) => {
            actions.deployStrategy(request);
            close();
          }}
        />
      )}
      {dialog?.kind === "pause" && dialogAllocation && (
        <PauseDialog
          locale={locale}
          allocation={dialogAllocation}
          onClose={close}
          onConfirm={() => {
            actions.toggleStrategyPause(dialogAllocation.strategyId, true);
            close();
          }}
        />
      )}
      {dialog?.kind === "remove" && dialogAllocation && (
        <RemoveDialog
          locale={locale}
          allocation={dialogAllocation}
          onClose={close}
          onConfirm={() => {
            actions.removeStrategy(dialogAllocation.strategyId);
            close();
          }}
        />
      )}
      {dialog?.kind === "runLog" && dialogAllocation && (
        <RunLogDialog
          locale={locale}
          strategyId={dialogAllocation.strategyId}
          strategyName={dialogAllocation.strategyName}
          entries={model.runLogs[dialogAllocation.strategyId] ?? []}
          intents={model.intents}
          mask={amounts(fundsVisible, locale).mask}
          onClose={close}
        />
      )}
    </div>
  );
}
