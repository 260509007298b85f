// Curve drawings shared by the simulation and the catalog: a cumulative-return line with grid
// and date labels, its drawdown, daily-return bars, and an overview strip whose selection can be
// dragged by its body or either handle.
import { useRef } from "preact/hooks";
import { WINDOW_PRESETS, dragWindow, type CurveWindow, type WindowDrag, type WindowPreset } from "../domain/simulation";

const W = 640;

function pct(value: number, digits = 2): string {
  return `${(value * 100).toFixed(digits)}%`;
}

export function percentText(value: number | null | undefined, digits = 2): string {
  return typeof value === "number" && Number.isFinite(value) ? pct(value, digits) : "—";
}

function scale(values: readonly number[], height: number, pad = 6): (v: number) => number {
  const min = Math.min(...values);
  const max = Math.max(...values);
  const span = max - min || 1;
  return (v) => pad + (height - 2 * pad) * (1 - (v - min) / span);
}

function path(values: readonly number[], height: number, y = scale(values, height)): string {
  if (values.length === 0) return "";
  const step = values.length > 1 ? W / (values.length - 1) : 0;
  return values.map((v, i) => `${i === 0 ? "M" : "L"}${(i * step).toFixed(1)},${y(v).toFixed(1)}`).join(" ");
}

// Label positions: first, quarter, half, three quarters and last.
export function labelIndices(count: number): number[] {
  if (count === 0) return [];
  return [...new Set([0, 0.25, 0.5, 0.75, 1].map((f) => Math.round(f * (count - 1))))];
}

export function ReturnChart(props: {
  dates: readonly string[];
  lines: ReadonlyArray<{ values: readonly (number | null)[]; colour: string; name: string }>;
  height?: number;
  label: string;
}) {
  const height = props.height ?? 180;
  const all = props.lines.flatMap((l) => l.values.filter((v): v is number => v !== null));
  if (all.length === 0) return null;
  const y = scale([...all, 0], height);
  const min = Math.min(...all, 0);
  const max = Math.max(...all, 0);
  const grid = [0, 1, 2, 3, 4].map((i) => min + ((max - min) * i) / 4);
  const step = props.dates.length > 1 ? W / (props.dates.length - 1) : 0;
  return (
    <figure class="chart" aria-label={props.label}>
      <svg viewBox={`0 0 ${W} ${height}`} preserveAspectRatio="none" class="chart-svg">
        {grid.map((g) => (
          <line key={g} x1={0} x2={W} y1={y(g)} y2={y(g)} class="chart-grid" />
        ))}
        {props.lines.map((line) => {
          const d = line.values
            .map((v, i) => (v === null ? null : `${(i * step).toFixed(1)},${y(v).toFixed(1)}`))
            .filter(Boolean)
            .map((p, i) => `${i === 0 ? "M" : "L"}${p}`)
            .join(" ");
          return <path key={line.name} d={d} class="chart-line" style={{ stroke: line.colour }} data-line={line.name} />;
        })}
      </svg>
      <div class="chart-axis">
        {labelIndices(props.dates.length).map((i) => (
          <span key={i}>{props.dates[i]}</span>
        ))}
        <span class="chart-range">
          {pct(grid[0]!, 1)} … {pct(grid[4]!, 1)}
        </span>
      </div>
    </figure>
  );
}

export function DrawdownChart(props: { values: readonly number[]; label: string }) {
  if (props.values.length === 0) return null;
  const height = 70;
  const y = scale([...props.values, 0], height, 2);
  const line = path(props.values, height, y);
  return (
    <figure class="chart chart-drawdown" aria-label={props.label}>
      <svg viewBox={`0 0 ${W} ${height}`} preserveAspectRatio="none" class="chart-svg">
        <path d={`${line} L${W},${y(0)} L0,${y(0)} Z`} class="chart-area-bad" />
        <path d={line} class="chart-line chart-line-bad" />
      </svg>
    </figure>
  );
}

export function DailyBars(props: { values: readonly number[]; label: string }) {
  const height = 60;
  const largest = Math.max(...props.values.map(Math.abs), 0) || 1;
  const width = props.values.length > 0 ? W / props.values.length : W;
  return (
    <figure class="chart chart-bars" aria-label={props.label}>
      <svg viewBox={`0 0 ${W} ${height}`} preserveAspectRatio="none" class="chart-svg">
        {props.values.map((v, i) => {
          const h = (Math.abs(v) / largest) * (height / 2);
          return <rect key={i} x={i * width} width={Math.max(width - 0.5, 0.5)} y={v >= 0 ? height / 2 - h : height / 2} height={h} class={v >= 0 ? "bar-up" : "bar-down"} />;
        })}
      </svg>
    </figure>
  );
}

// The whole curve with the selected range over it.
export function OverviewStrip(props: { values: readonly number[]; window: CurveWindow; onChange: (window: CurveWindow) => void; label: string }) {
  const box = useRef<SVGSVGElement>(null);
  const n = props.values.length;
  const height = 44;
  const x = (i: number) => (n > 1 ? (i / (n - 1)) * W : 0);
  const indexAt = (clientX: number) => {
    const rect = box.current?.getBoundingClientRect();
    if (!rect || rect.width === 0 || n < 2) return 0;
    return ((clientX - rect.left) / rect.width) * (n - 1);
  };
  const startDrag = (kind: "start" | "end" | "move") => (event: PointerEvent) => {
    event.preventDefault();
    event.stopPropagation();
    const origin = indexAt(event.clientX);
    const from = props.window;
    const onMove = (move: PointerEvent) => {
      const at = indexAt(move.clientX);
      const drag: WindowDrag = kind === "move" ? { kind, by: at - origin } : { kind, index: at };
      props.onChange(dragWindow(from, n, drag));
    };
    const onUp = () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
  };
  const left = x(props.window.start);
  const right = x(props.window.end);
  return (
    <svg ref={box} viewBox={`0 0 ${W} ${height}`} preserveAspectRatio="none" class="overview-strip" aria-label={props.label} role="img">
      <path d={path(props.values, height)} class="chart-line chart-line-soft" />
      <rect x={left} width={Math.max(right - left, 1)} y={0} height={height} class="overview-selection" onPointerDown={startDrag("move")} />
      <rect x={left - 4} width={8} y={0} height={height} class="overview-handle" data-handle="start" onPointerDown={startDrag("start")} />
      <rect x={right - 4} width={8} y={0} height={height} class="overview-handle" data-handle="end" onPointerDown={startDrag("end")} />
    </svg>
  );
}

// The window's title, its dates and size, and the preset buttons.
export function WindowBar(props: { title: string; range: string; labels: Readonly<Record<WindowPreset, string>>; active: WindowPreset | null; onPreset: (preset: WindowPreset) => void }) {
  return (
    <div class="window-bar">
      <span class="window-title">{props.title}</span>
      <span class="window-range" data-window>
        {props.range}
      </span>
      <div class="segmented" role="group" aria-label={props.title}>
        {WINDOW_PRESETS.map(({ preset }) => (
          <button key={preset} type="button" class="segment" aria-pressed={props.active === preset} onClick={() => props.onPreset(preset)}>
            {props.labels[preset]}
          </button>
        ))}
      </div>
    </div>
  );
}
