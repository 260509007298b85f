export * from "./types";
export * from "./entries";
export * from "./history";
export { formatPercent, formatQuantity } from "./format";
export { runLogText } from "./text";
