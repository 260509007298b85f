// Portfolio simulation: a recipe of published curves at fixed weights, its history over any
// window, and "apply", which only rewrites one broker's allocations (paused).
import { useEffect, useMemo, useState } from "preact/hooks";
import {
  WINDOW_PRESETS,
  allocatedPercent,
  equalWeights,
  filterStrategies,
  fullWindow,
  initialWeights,
  periodReturnOfStrategy,
  presetWindow,
  selectedStrategies,
  simulatePortfolio,
  simulationMetrics,
  toggleWeight,
  weightFromInput,
  windowPoints,
  type ApplicationReadiness,
  type CurveWindow,
  type PortfolioSimulation,
  type WeightedAllocation,
  type WindowPreset,
} from "../domain/simulation";
import { simulationText, type Locale } from "../i18n";
import { portfolioApplyText, simulationStateText } from "../i18n/local_views";
import type { CatalogStrategy } from "../types/service";
import { Button, Notice } from "../ui";
import { DailyBars, DrawdownChart, OverviewStrip, ReturnChart, WindowBar, percentText } from "./simulation_chart";
import "./local_views.css";

export interface ResearchEntry {
  series?: unknown;
  busy: boolean;
  issue?: string;
}

export interface SimulationProps {
  locale: Locale;
  catalog: readonly CatalogStrategy[];
  catalogBusy: boolean;
  catalogMessage: string;
  research: Readonly<Record<string, ResearchEntry | undefined>>;
  loadResearch(strategyId: string, force?: boolean): void;
  workspaceAllocations: readonly WeightedAllocation[];
  readiness: ApplicationReadiness;
  brokerLabel: string;
  choiceNeeded: boolean;
  applyBusy: boolean;
  onApplyPortfolio(items: WeightedAllocation[]): void;
}

const PRESET_LABELS: Record<WindowPreset, "threeMonths" | "sixMonths" | "oneYear" | "twoYears" | "threeYears" | "fiveYears" | "all"> = {
  "3m": "threeMonths",
  "6m": "sixMonths",
  "1y": "oneYear",
  "2y": "twoYears",
  "3y": "threeYears",
  "5y": "fiveYears",
  all: "all",
};

function resultKey(result: PortfolioSimulation): string {
  return `${result.status}|${result.points?.length ?? 0}|${result.startDate ?? ""}|${result.endDate ?? ""}`;
}

export function SimulationView(props: SimulationProps) {
  const t = simulationText[props.locale];
  const states = simulationStateText[props.locale];
  const apply = portfolioApplyText[props.locale];
  const catalogIds = useMemo(() => props.catalog.map((s) => s.id), [props.catalog]);
  const [weights, setWeights] = useState<Record<string, number>>(() => initialWeights(catalogIds, props.workspaceAllocations));
  const [query, setQuery] = useState("");
  // Only a change of the catalog or of the workspace's allocations brings the initial weights
  // back (and only when every weight is 0): a cleared recipe stays cleared across redraws.
  const workspaceKey = props.workspaceAllocations.map((a) => `${a.strategyId}=${a.weightPercent}`).join("|");
  useEffect(() => {
    if (allocatedPercent(weights) === 0) setWeights(initialWeights(catalogIds, props.workspaceAllocations));
  }, [catalogIds.join("|"), workspaceKey]);

  const selected = selectedStrategies(catalogIds, weights);
  const selectedKey = selected.map((s) => s.strategyId).join("|");
  useEffect(() => {
    for (const { strategyId } of selected) if (!props.research[strategyId]) props.loadResearch(strategyId);
  }, [selectedKey]);

  const allocations = selected.map(({ strategyId }) => ({ strategyId, weightPercent: weights[strategyId]! }));
  const series = Object.fromEntries(selected.map(({ strategyId }) => [strategyId, props.research[strategyId]?.series]));
  const result = simulatePortfolio(allocations, series);
  const [window, setWindow] = useState<CurveWindow>(fullWindow(result.points?.length ?? 0));
  const key = resultKey(result);
  useEffect(() => setWindow(fullWindow(result.points?.length ?? 0)), [key]);

  const loading = props.catalogBusy || selected.some(({ strategyId }) => props.research[strategyId]?.busy !== false);
  const failed = selected.some(({ strategyId }) => Boolean(props.research[strategyId]?.issue));
  const visible = filterStrategies(props.catalog, query);
  const total = allocatedPercent(weights);
  const canApply = !props.applyBusy && props.readiness !== "sign_in_required" && result.status === "ready" && !loading && !failed;
  const applySubtitle =
    props.readiness !== "ready"
      ? props.readiness === "sign_in_required"
        ? t.applyRequirement.sign_in_required
        : t.applyRequirement[props.readiness](props.brokerLabel)
      : props.choiceNeeded
        ? t.applyChoose
        : t.applyDetail(props.brokerLabel);

  const statePanel = (): string => {
    if (result.status === "overweight") return t.overweight;
    if (result.status === "empty") return t.empty;
    if (props.catalogBusy || loading) return t.loading;
    if (failed) return t.dataIssue;
    // Every curve has loaded, and one is too short to simulate: waiting would never end.
    if (result.status === "missing_series") {
      const names = (result.missingStrategyIds ?? []).map((id) => props.catalog.find((c) => c.id === id)?.name ?? id);
      return states.shortHistory(names.join(props.locale === "zh-CN" ? "、" : ", "));
    }
    return t.unavailable;
  };

  const points = result.points ?? [];
  const shown = windowPoints(points, window.start, window.end);
  const metrics = simulationMetrics(shown);
  const startDate = shown[0]?.date ?? "";
  const endDate = shown[shown.length - 1]?.date ?? "";
  const colours = Object.fromEntries(selected.map((s) => [s.strategyId, `var(--simulation-strategy-${s.colour + 1})`]));
  const nameOf = (id: string) => props.catalog.find((s) => s.id === id)?.name ?? id;

  return (
    <div class="local-view simulation" data-view="simulation">
      <header class="view-heading">
        <span class="eyebrow">{t.eyebrow}</span>
        <h1 class="view-title">{t.title}</h1>
        <p class="view-subtitle">{t.subtitle}</p>
      </header>
      <div class="simulation-layout">
        <section class="panel recipe">
          <header class="panel-head">
            <div>
              <h2 class="panel-title">{t.recipe}</h2>
              <p class="panel-sub">{t.recipeDetail}</p>
            </div>
            <div class="panel-tools">
              <Button small data-name="equalize" onClick={() => setWeights(equalWeights(catalogIds, weights))}>
                {t.equalize}
              </Button>
              <Button small kind="ghost" data-name="clearWeights" onClick={() => setWeights({})}>
                {t.clear}
              </Button>
            </div>
          </header>
          <input class="input" name="strategySearch" type="search" placeholder={t.search} value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
          {visible.length === 0 && !props.catalogBusy ? (
            <p class="empty-note">{props.catalogMessage || t.empty}</p>
          ) : (
            <ul class="recipe-list">
              {visible.map((strategy) => {
                const weight = weights[strategy.id] ?? 0;
                const on = weight > 0;
                return (
                  <li key={strategy.id} class={`recipe-row ${on ? "recipe-row-on" : ""}`} data-strategy={strategy.id}>
                    <label class="check">
                      <input type="checkbox" checked={on} onChange={() => setWeights(toggleWeight(weights, strategy.id))} />
                      <span class="swatch" style={{ background: colours[strategy.id] ?? "transparent" }} />
                      <span class="recipe-name" data-whole>{strategy.name}</span>
                    </label>
                    <span class="recipe-meta">{typeof strategy.category === "string" ? strategy.category : ""}</span>
                    <span class="recipe-meta num" data-meta="cagr">
                      <span class="meta-label">{states.cagrLabel}</span> {percentText(typeof strategy.cagr === "number" ? strategy.cagr : null, 1)}
                    </span>
                    <input
                      class="input weight-input"
                      type="number"
                      min={0}
                      max={100}
                      step={1}
                      name={`weight-${strategy.id}`}
                      aria-label={strategy.name}
                      disabled={!on}
                      value={String(weight)}
                      onInput={(e) => setWeights({ ...weights, [strategy.id]: weightFromInput((e.currentTarget as HTMLInputElement).value) })}
                    />
                  </li>
                );
              })}
            </ul>
          )}
          <footer class="recipe-foot">
            <span>
              {t.allocated} <strong data-total>{`${Math.round(total * 10) / 10}%`}</strong>
            </span>
            <span>
              {t.cash} <strong>{`${Math.round(Math.max(0, 100 - total) * 10) / 10}%`}</strong>
            </span>
          </footer>
          <div class="apply-box">
            <Button kind="primary" data-name="applyPortfolio" disabled={!canApply} onClick={() => props.onApplyPortfolio(allocations)}>
              {t.apply}
            </Button>
            <p class="apply-sub">{applySubtitle}</p>
            <p class="apply-safety">{t.applySafety}</p>
          </div>
        </section>

        <section class="panel result" data-result={result.status}>
          <header class="panel-head">
            <div>
              <span class="eyebrow">{t.resultEyebrow}</span>
              <h2 class="panel-title">{t.resultTitle}</h2>
            </div>
            <Button small kind="ghost" data-name="refreshCurves" onClick={() => selected.forEach((s) => props.loadResearch(s.strategyId, true))}>
              {t.refresh}
            </Button>
          </header>
          {result.status !== "ready" ? (
            <Notice kind={result.status === "overweight" || failed ? "warn" : "info"} name="simulation-state">
              <p>{statePanel()}</p>
              <p class="disclaimer">{t.disclaimer}</p>
            </Notice>
          ) : (
            <>
              <div class="metrics" data-metrics>
                {(
                  [
                    [t.totalReturn, metrics.totalReturn, "totalReturn"],
                    [t.annualized, metrics.annualizedReturn, "annualizedReturn"],
                    [t.drawdown, metrics.maxDrawdown, "maxDrawdown"],
                    [t.latestDay, metrics.latestDailyReturn, "latestDailyReturn"],
                    [t.volatility, metrics.volatility, "volatility"],
                    [t.positiveDays, metrics.positiveDayRatio, "positiveDayRatio"],
                  ] as const
                ).map(([label, value, name]) => (
                  <div class="metric" key={name} data-metric={name}>
                    <span class="metric-label">{label}</span>
                    <strong class={`metric-value ${value < 0 ? "neg" : ""}`}>{percentText(value)}</strong>
                  </div>
                ))}
              </div>
              <WindowBar
                title={t.slidingWindow}
                range={`${startDate} ${t.toLabel} ${endDate} · ${window.end - window.start + 1} ${t.sessions}`}
                labels={Object.fromEntries(WINDOW_PRESETS.map(({ preset }) => [preset, t[PRESET_LABELS[preset]]])) as Record<WindowPreset, string>}
                active={window.preset}
                onPreset={(preset) => setWindow(presetWindow(points, preset))}
              />
              <ReturnChart label={t.resultTitle} dates={shown.map((p) => p.date)} lines={[{ name: "portfolio", colour: "var(--lime)", values: shown.map((p) => p.equityValue / 100 - 1) }]} />
              <OverviewStrip label={t.slidingWindow} values={points.map((p) => p.equityValue)} window={window} onChange={setWindow} />
              <h3 class="chart-title">{`${t.selectedDrawdown} ${percentText(metrics.maxDrawdown)}`}</h3>
              <DrawdownChart label={t.selectedDrawdown} values={shown.map((p) => p.drawdownValue)} />
              <h3 class="chart-title">{t.dailyReturn}</h3>
              <DailyBars label={t.dailyReturn} values={shown.slice(1).map((p) => p.dailyReturn)} />
              <h3 class="chart-title">{t.strategyMix}</h3>
              <table class="table mix-table" data-table="mix">
                <thead>
                  <tr>
                    <th>{t.strategyMix}</th>
                    <th class="num">%</th>
                    <th class="num">{t.strategyPeriodReturn}</th>
                  </tr>
                </thead>
                <tbody>
                  {selected.map(({ strategyId }) => (
                    <tr key={strategyId}>
                      <td>
                        <span class="swatch" style={{ background: colours[strategyId] }} />
                        {nameOf(strategyId)}
                      </td>
                      <td class="num">{`${weights[strategyId]}%`}</td>
                      <td class="num">{percentText(periodReturnOfStrategy(series[strategyId], startDate, endDate))}</td>
                    </tr>
                  ))}
                  {(result.cashWeightPercent ?? 0) > 0 && (
                    <tr>
                      <td>{`${t.cash} · ${apply.cashReturn}`}</td>
                      <td class="num">{`${Math.round(result.cashWeightPercent! * 10) / 10}%`}</td>
                      <td class="num">0.00%</td>
                    </tr>
                  )}
                </tbody>
              </table>
              <details class="methodology">
                <summary>{t.methodology}</summary>
                <p>{t.methodologyDetail}</p>
              </details>
              <p class="disclaimer">{t.disclaimer}</p>
            </>
          )}
        </section>
      </div>
    </div>
  );
}
