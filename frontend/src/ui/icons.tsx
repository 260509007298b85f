// The page's own line icons, drawn on a 16-unit grid with the current text colour.
import type { JSX } from "preact";

const PATHS = {
  workspace: "M2.5 3.5h11v9h-11z M2.5 6.5h11 M6 6.5v6",
  catalog: "M3 2.5h7.5l2.5 2.5v8.5H3z M5.5 6.5h5 M5.5 9h5 M5.5 11.5h3",
  simulation: "M2.5 13.5V2.5 M2.5 13.5h11 M4.5 10.5l3-3.5 2 2 4-5",
  broker: "M2.5 6.5 8 3l5.5 3.5 M3.5 7v5 M6.5 7v5 M9.5 7v5 M12.5 7v5 M2.5 13h11",
  risk: "M8 2.2l5 2v3.8c0 3-2.2 5-5 5.8-2.8-.8-5-2.8-5-5.8V4.2z M6 8l1.5 1.5L10.5 6.5",
  support: "M8 13.5A5.5 5.5 0 1 0 8 2.5a5.5 5.5 0 0 0 0 11z M6.3 6.3a1.8 1.8 0 1 1 2.5 1.7c-.5.2-.8.6-.8 1.1v.4 M8 11.3v.2",
  sidebar: "M2.5 3h11v10h-11z M6 3v10",
  eye: "M1.8 8S4 3.8 8 3.8 14.2 8 14.2 8 12 12.2 8 12.2 1.8 8 1.8 8z M8 10a2 2 0 1 0 0-4 2 2 0 0 0 0 4z",
  eyeOff: "M2.5 2.5l11 11 M6.6 4.1A6 6 0 0 1 8 3.8c4 0 6.2 4.2 6.2 4.2a11 11 0 0 1-1.7 2.2 M10.6 11.6A5.9 5.9 0 0 1 8 12.2C4 12.2 1.8 8 1.8 8a11.4 11.4 0 0 1 2.4-2.9",
  refresh: "M13 3.5v3h-3 M3 12.5v-3h3 M12.6 6.3A5 5 0 0 0 3.6 5.2 M3.4 9.7a5 5 0 0 0 9 1.1",
  plus: "M8 3v10 M3 8h10",
  pause: "M5.5 3.5v9 M10.5 3.5v9",
  play: "M5 3.2v9.6L12.5 8z",
  trash: "M3 4.5h10 M6.5 4.5V3h3v1.5 M4.5 4.5l.7 8.5h5.6l.7-8.5",
  log: "M3 3.5h10 M3 6.5h10 M3 9.5h6 M3 12.5h8",
  sun: "M8 10.8a2.8 2.8 0 1 0 0-5.6 2.8 2.8 0 0 0 0 5.6z M8 1.5v1.5 M8 13v1.5 M1.5 8H3 M13 8h1.5 M3.4 3.4l1 1 M11.6 11.6l1 1 M3.4 12.6l1-1 M11.6 4.4l1-1",
  moon: "M12.8 9.8A5.3 5.3 0 0 1 6.2 3.2 5.3 5.3 0 1 0 12.8 9.8z",
  user: "M8 8a2.6 2.6 0 1 0 0-5.2A2.6 2.6 0 0 0 8 8z M3 13.5c.6-2.4 2.6-3.8 5-3.8s4.4 1.4 5 3.8",
  chevron: "M6 4l4 4-4 4",
  alert: "M8 2.5l6 10.5H2z M8 6.5v3 M8 11.2v.3",
  clock: "M8 13.5A5.5 5.5 0 1 0 8 2.5a5.5 5.5 0 0 0 0 11z M8 5v3.2l2.2 1.3",
  check: "M3.5 8.5l3 3 6-7",
} as const;

export type IconName = keyof typeof PATHS;

export function Icon(props: { name: IconName; size?: number } & Omit<JSX.SVGAttributes<SVGSVGElement>, "name">) {
  const { name, size = 16, ...rest } = props;
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width={1.4} stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" {...rest}>
      <path d={PATHS[name]} />
    </svg>
  );
}
