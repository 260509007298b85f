export * from "./types";
export { canonicalJson, canonicalText, recordPayload, signedFieldsOf } from "./canonical";
export { decodeBase64Strict } from "./base64";
export { loadTrustedKeyTable } from "./keys";
export { SIGNAL_MESSAGES, SignalVerificationError, verifyAndMap, verifySignal } from "./verify";
export { executabilityError } from "./executability";
export { exitEvidenceFor, forgetSoldExits, heldSymbols, namedSymbols, ownedTargetSymbols, recordExitEvidence, signalEnvelope, targetedSymbols, type EvidenceSignal, type ExitEvidence, type RunExitEvidence, type StrategyExitEvidence } from "./exit_evidence";
