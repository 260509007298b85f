export * from "./types";
export { fnv1a32, intentId, intentKeyText, takingPart } from "./intent_id";
export { expectedQuantity, planRebalance, previewSignals, protectivePrice, runExecutionSymbols, slicingIssueText } from "./plan";
export { cashHoldingStrategyIds, strategiesWithoutTarget, type CashHolderInput, type CashHolderIntent } from "./cash_holders";
