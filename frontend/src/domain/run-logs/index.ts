export * from "./types";
export * from "./entries";
export * from "./history";
export { formatPercent, formatQuantity, runLogText, type Locale } from "./texts";
