// Local risk: the seven limits of the next preflight, and the workspace's gates grouped by what
// the user must still do about them.
import type { Gate } from "../domain/gates/gates";
import { healthText } from "../i18n/health";
import { RECHECKED_BEFORE_SUBMISSION } from "../domain/gates/gates";
import type { RiskLimits } from "../domain/planner";
import { appText, localizeGate, type Locale } from "../i18n";
import { riskViewText } from "../i18n/local_views";
import { Button, Field, Notice } from "../ui";
import "./local_views.css";

export interface RiskSettingsProps {
  locale: Locale;
  riskLimits: RiskLimits;
  gates: readonly Gate[];
  // The health lines of the strategies whose next run will not go or is at risk.
  heldRuns?: readonly string[];
  updateRiskLimit(field: keyof RiskLimits, value: number): void;
  restoreAllocationLimit(): void;
  openDiagnostics(): void;
}

type LimitRow = { field: keyof RiskLimits; label: keyof (typeof appText)["en"]["riskSettings"]; min: number; max?: number; step: number; unit: string };

export const LIMIT_ROWS: readonly LimitRow[] = [
  { field: "maxAllocationPercent", label: "maxAllocation", min: 1, max: 100, step: 1, unit: "%" },
  { field: "maxSingleOrderNotional", label: "singleOrder", min: 1000, step: 500, unit: "$" },
  { field: "minimumRebalanceNotional", label: "minimumRebalance", min: 0, max: 100_000, step: 100, unit: "$" },
  { field: "cashBufferPercent", label: "cashBuffer", min: 0, max: 25, step: 0.5, unit: "%" },
  { field: "driftPercent", label: "drift", min: 0, max: 10, step: 0.25, unit: "%" },
  { field: "limitPriceBandPercent", label: "limitBand", min: 0.1, max: 5, step: 0.1, unit: "%" },
  { field: "childOrderIntervalSeconds", label: "childInterval", min: 1, max: 60, step: 1, unit: "s" },
];

// Blocking: fails the user must resolve. Automatic: what is re-checked just before submission
// (and a cash warning). Passed: the rest that passed.
export function groupGates(gates: readonly Gate[]): { blocking: Gate[]; automatic: Gate[]; passed: Gate[] } {
  const automatic = gates.filter((g) => g.status !== "pass" && (RECHECKED_BEFORE_SUBMISSION.has(g.id) || (g.id === "cash" && g.status === "warn")));
  const blocking = gates.filter((g) => g.status === "fail" && !automatic.includes(g));
  const passed = gates.filter((g) => g.status === "pass");
  return { blocking, automatic, passed };
}

function GateList(props: { gates: readonly Gate[]; locale: Locale }) {
  return (
    <ul class="gate-list">
      {props.gates.map((gate) => {
        const shown = localizeGate(gate, props.locale);
        return (
          <li key={gate.id} class={`gate gate-${gate.status}`} data-gate={gate.id}>
            <strong>{shown.label}</strong>
            <span>{shown.detail}</span>
          </li>
        );
      })}
    </ul>
  );
}

export function RiskSettingsView(props: RiskSettingsProps) {
  const t = riskViewText[props.locale];
  const app = appText[props.locale];
  const { blocking, automatic, passed } = groupGates(props.gates);
  return (
    <div class="local-view risk-settings" data-view="risk">
      <section class="panel">
        <header class="panel-head">
          <h2 class="panel-title">{t.title}</h2>
          <Button small data-name="restoreAllocation" onClick={props.restoreAllocationLimit}>
            {t.restoreAllocation}
          </Button>
        </header>
        <div class="limit-grid">
          {LIMIT_ROWS.map((row) => (
            <Field key={row.field} label={`${app.riskSettings[row.label]} (${row.unit})`}>
              <input class="input"
                type="number"
                name={row.field}
                min={row.min}
                max={row.max}
                step={row.step}
                value={String(props.riskLimits[row.field])}
                onInput={(e) => {
                  const text = (e.currentTarget as HTMLInputElement).value;
                  const value = Number(text);
                  if (text.trim() !== "" && Number.isFinite(value)) props.updateRiskLimit(row.field, value);
                }}
              />
            </Field>
          ))}
        </div>
        <p class="panel-note">{t.note}</p>
      </section>
      <section class="panel">
        <h2 class="panel-title">{app.review.riskGates}</h2>
        {blocking.length > 0 ? (
          <GateList gates={blocking} locale={props.locale} />
        ) : (props.heldRuns ?? []).length > 0 ? (
          // No gate blocks, yet a strategy's next run will not go: never "Ready to execute".
          <Notice kind="warn" title={healthText[props.locale].heldTitle} name="runs-held">
            {props.heldRuns!.map((line) => (
              <p key={line}>{line}</p>
            ))}
          </Notice>
        ) : (
          <Notice kind="good" title={t.ready} name="gates-ready">
            <p>{t.readyDetail}</p>
          </Notice>
        )}
        <details class="gate-group" data-group="passed">
          <summary>{t.passed(passed.length)}</summary>
          <GateList gates={passed} locale={props.locale} />
        </details>
        <details class="gate-group" data-group="automatic">
          <summary>{t.automatic(automatic.length)}</summary>
          <GateList gates={automatic} locale={props.locale} />
        </details>
      </section>
      <section class="panel support-link">
        <div>
          <strong>{t.supportTitle}</strong>
          <p>{t.supportDetail}</p>
        </div>
        <Button kind="ghost" data-name="openSupport" onClick={props.openDiagnostics}>
          {t.openSupport}
        </Button>
      </section>
    </div>
  );
}
