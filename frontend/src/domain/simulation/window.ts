// The selected range of a curve: presets counted in calendar months back from the last point, and
// a sliding selection that never shrinks below a few points.

export type WindowPreset = "3m" | "6m" | "1y" | "2y" | "3y" | "5y" | "all";

export const WINDOW_PRESETS: ReadonlyArray<{ preset: WindowPreset; months: number | null }> = [
  { preset: "3m", months: 3 },
  { preset: "6m", months: 6 },
  { preset: "1y", months: 12 },
  { preset: "2y", months: 24 },
  { preset: "3y", months: 36 },
  { preset: "5y", months: 60 },
  { preset: "all", months: null },
];

export interface CurveWindow {
  start: number;
  end: number;
  preset: WindowPreset | null;
}

export const MIN_WINDOW_STEPS = 8;

function dayStart(date: string): number {
  return Date.parse(`${date}T00:00:00Z`);
}

// The first index at or before the end whose date is on or after the end date moved back that
// many months (the calendar's own month arithmetic: 31 March back one month is 3 March).
export function presetStartIndex(points: ReadonlyArray<{ date: string }>, endIndex: number, months: number | null): number {
  if (months === null || points.length === 0) return 0;
  const end = Math.min(Math.max(0, endIndex), points.length - 1);
  const from = new Date(dayStart(points[end]!.date));
  from.setUTCMonth(from.getUTCMonth() - months);
  const limit = from.getTime();
  for (let i = 0; i <= end; i++) if (dayStart(points[i]!.date) >= limit) return i;
  return 0;
}

export function fullWindow(count: number): CurveWindow {
  return { start: 0, end: Math.max(0, count - 1), preset: "all" };
}

export function presetWindow(points: ReadonlyArray<{ date: string }>, preset: WindowPreset): CurveWindow {
  const end = Math.max(0, points.length - 1);
  const months = WINDOW_PRESETS.find((p) => p.preset === preset)?.months ?? null;
  return { start: presetStartIndex(points, end, months), end, preset };
}

export function windowSpan(count: number): number {
  return Math.min(MIN_WINDOW_STEPS, Math.max(1, count - 1));
}

export type WindowDrag = { kind: "start"; index: number } | { kind: "end"; index: number } | { kind: "move"; by: number };

// A manual drag of the selection or one of its handles; it clears the active preset.
export function dragWindow(window: CurveWindow, count: number, drag: WindowDrag): CurveWindow {
  const s = windowSpan(count);
  const startHigh = Math.max(count - 1 - s, 0);
  const endHigh = Math.max(count - 1, 0);
  const clampStart = (value: number) => Math.min(startHigh, Math.max(0, Math.round(value)));
  const clampEnd = (value: number) => Math.min(endHigh, Math.max(s, Math.round(value)));
  let { start, end } = window;
  if (drag.kind === "start") {
    start = clampStart(drag.index);
    if (end - start < s) start = Math.max(0, end - s);
  } else if (drag.kind === "end") {
    end = clampEnd(drag.index);
    if (end - start < s) end = Math.min(endHigh, start + s);
  } else {
    const width = end - start;
    start = Math.min(Math.max(0, Math.round(start + drag.by)), Math.max(0, endHigh - width));
    end = start + width;
    if (end - start < s) end = Math.min(endHigh, start + s);
  }
  return { start, end, preset: null };
}
