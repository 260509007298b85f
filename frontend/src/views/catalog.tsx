// The public strategy catalog: a searchable list, and the selected strategy's published facts,
// research curves and holdings.
import { useEffect, useState } from "preact/hooks";
import { WINDOW_PRESETS, fullWindow, presetWindow, type CurveWindow, type WindowPreset } from "../domain/simulation";
import { catalogText, type Locale } from "../i18n";
import type { CatalogStrategy, ExecutableStrategy } from "../types/service";
import { Facts, Notice } from "../ui";
import {
  accessWord,
  difficultyWord,
  holdingCard,
  marketLabel,
  onePercent,
  researchCurves,
  researchPoints,
  riskLevelWord,
  searchCatalog,
  statusWord,
  twoDecimals,
  updatedText,
  type HoldingCard,
} from "./catalog_model";
import type { ResearchEntry } from "./simulation";
import { DrawdownChart, OverviewStrip, ReturnChart, WindowBar, percentText } from "./simulation_chart";
import "./local_views.css";

export interface CatalogProps {
  locale: Locale;
  catalog: readonly CatalogStrategy[];
  catalogBusy: boolean;
  catalogMessage: string;
  signedIn: boolean;
  executable: readonly ExecutableStrategy[];
  selectedId: string | null;
  onSelectStrategy(strategyId: string): void;
  research: (ResearchEntry & { currentHolding?: unknown; prediction?: unknown }) | undefined;
}

const PRESET_KEYS: Record<WindowPreset, "window3m" | "window6m" | "window1y" | "window2y" | "window3y" | "window5y" | "windowAll"> = {
  "3m": "window3m",
  "6m": "window6m",
  "1y": "window1y",
  "2y": "window2y",
  "3y": "window3y",
  "5y": "window5y",
  all: "windowAll",
};

function Holding(props: { title: string; card: HoldingCard | null; empty: string }) {
  return (
    <div class="holding-card">
      <span class="holding-title">{props.title}</span>
      {props.card ? (
        <>
          <strong class="holding-asset">{props.card.asset}</strong>
          <span class="holding-date">{props.card.date}</span>
          <ul class="holding-positions">
            {props.card.positions.map((p) => (
              <li key={p.asset}>
                <span>{p.asset}</span>
                <span class="num">{percentText(p.weight, 1)}</span>
              </li>
            ))}
          </ul>
        </>
      ) : (
        <p class="empty-note">{props.empty}</p>
      )}
    </div>
  );
}

export function CatalogView(props: CatalogProps) {
  const t = catalogText[props.locale];
  const [query, setQuery] = useState("");
  const visible = searchCatalog(props.catalog, query);
  useEffect(() => {
    if (props.selectedId === null && visible[0]) props.onSelectStrategy(visible[0].id);
  }, [props.selectedId, visible[0]?.id]);
  const selected = props.catalog.find((s) => s.id === props.selectedId) ?? null;

  const points = researchPoints(props.research?.series);
  const [window, setWindow] = useState<CurveWindow>(fullWindow(points.length));
  useEffect(() => setWindow(fullWindow(points.length)), [props.selectedId, points.length]);
  const whole = researchCurves(points);
  const curves = researchCurves(points.slice(window.start, window.end + 1));

  const executable = props.executable.find((s) => s.id === props.selectedId);
  const badge = !props.signedIn ? t.notSignedIn : executable?.executionAvailable ? t.executable : t.unavailable;

  return (
    <div class="local-view catalog" data-view="catalog">
      <section class="panel catalog-list">
        <header class="panel-head">
          <div>
            <span class="eyebrow">{t.eyebrow}</span>
            <h2 class="panel-title">{t.title}</h2>
          </div>
          <span class="panel-sub" data-count>
            {props.catalogBusy ? t.loading : t.count(visible.length)}
          </span>
        </header>
        <input class="input" name="catalogSearch" type="search" placeholder={t.search} value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
        {props.catalogMessage !== "" && <Notice kind="warn">{props.catalogMessage}</Notice>}
        {visible.length === 0 && !props.catalogBusy ? (
          <p class="empty-note">{props.catalog.length === 0 ? t.empty : t.noResults}</p>
        ) : (
          <ul class="catalog-rows">
            {visible.map((s) => (
              <li key={s.id}>
                <button type="button" class={`catalog-row ${s.id === props.selectedId ? "catalog-row-on" : ""}`} data-strategy={s.id} onClick={() => props.onSelectStrategy(s.id)}>
                  <strong class="catalog-name">{s.name}</strong>
                  <span class="catalog-meta">
                    {marketLabel(s.market, props.locale)}
                    {typeof s.category === "string" && s.category !== "" ? ` · ${s.category}` : ""}
                  </span>
                  <span class="catalog-figures">
                    <span>{`${t.annualized} ${onePercent(s.cagr)}`}</span>
                    <span>{`${t.drawdown} ${onePercent(s.maxDrawdown)}`}</span>
                  </span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
      {selected && (
        <section class="panel catalog-detail" data-strategy={selected.id}>
          <span class="eyebrow">{marketLabel(selected.market, props.locale)}</span>
          <h1 class="view-title">{selected.name}</h1>
          {typeof selected.summary === "string" && <p class="view-subtitle" lang="en">{selected.summary}</p>}
          <span class="badge">{badge}</span>
          <Facts
            items={[
              [t.riskLevel, riskLevelWord(selected.riskLevel, props.locale)],
              [t.difficulty, difficultyWord(selected.difficulty, props.locale)],
              [t.benchmark, typeof selected.benchmarkLabel === "string" ? selected.benchmarkLabel : "--"],
              [t.status, statusWord(selected.status, props.locale)],
              [t.annualized, onePercent(selected.cagr)],
              [t.drawdown, onePercent(selected.maxDrawdown)],
              ["Sharpe", twoDecimals(selected.sharpe)],
              ["Calmar", twoDecimals(selected.calmar)],
            ]}
          />
          <div class="research-preview">
            {props.research?.busy ? (
              <p class="empty-note">{t.researchLoading}</p>
            ) : props.research?.issue || curves.dates.length < 2 ? (
              <Notice kind="warn" title={t.researchUnavailable}>
                <span lang="en">{props.research?.issue ?? ""}</span>
              </Notice>
            ) : (
              <>
                <WindowBar
                  title={t.window}
                  range={`${curves.dates[0]} ${t.toLabel} ${curves.dates[curves.dates.length - 1]} · ${curves.dates.length} ${t.dataPoints}`}
                  labels={Object.fromEntries(WINDOW_PRESETS.map(({ preset }) => [preset, t[PRESET_KEYS[preset]]])) as Record<WindowPreset, string>}
                  active={window.preset}
                  onPreset={(preset) => setWindow(presetWindow(points, preset))}
                />
                <ReturnChart
                  label={t.netValue}
                  dates={curves.dates}
                  lines={[
                    { name: "strategy", colour: "var(--lime)", values: curves.strategy },
                    { name: "benchmark", colour: "var(--cyan)", values: curves.benchmark },
                  ]}
                />
                <div class="chart-legend">
                  <span class="legend legend-strategy">{t.strategy}</span>
                  <span class="legend legend-benchmark">{t.benchmarkLine}</span>
                </div>
                <OverviewStrip label={t.slideWindow} values={whole.strategy} window={window} onChange={setWindow} />
                <h3 class="chart-title">{`${t.selectedDrawdown} ${percentText(Math.min(0, ...curves.drawdown))}`}</h3>
                <DrawdownChart label={t.selectedDrawdown} values={curves.drawdown} />
              </>
            )}
          </div>
          <div class="holdings">
            <Holding title={t.currentHolding} card={holdingCard(props.research?.currentHolding)} empty={t.noHolding} />
            <Holding title={t.nextHolding} card={holdingCard(props.research?.prediction)} empty={props.signedIn ? t.noHolding : t.predictionLocked} />
          </div>
          <Facts
            items={[
              [t.accessLevel, accessWord(selected.accessLevel, props.locale)],
              [t.updatedAt, updatedText(selected.sourceUpdatedAt, props.locale)],
            ]}
          />
          <Notice kind="info" title={t.publicScope}>
            <p>{t.publicScopeDetail}</p>
          </Notice>
        </section>
      )}
    </div>
  );
}
