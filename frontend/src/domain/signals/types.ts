// A strategy signal as the service sends it (snake_case) and as the page keeps it once verified.

export interface SignedTargetPosition {
  symbol: string;
  weight: number;
  [key: string]: unknown;
}

export interface SignedSignal {
  signal_id: string;
  strategy_id: string;
  signal_version: number;
  source_updated_at?: string;
  effective_at: string;
  expires_at: string;
  market: string;
  target_mode: string;
  target_positions: SignedTargetPosition[];
  cash_weight: number;
  allowed_instruments: string[];
  policy_hash: string;
  signal_phase?: string;
  market_session_date?: string;
  data_cutoff_at?: string;
  execution_profile?: string;
  strategy_release_sha?: string;
  market_snapshot_hash?: string;
  execution_window_start?: string | null;
  execution_window_end?: string | null;
  supersedes_signal_id?: string | null;
  payload_hash: string;
  signature: { algorithm: string; key_id: string; value: string };
}

export interface VerifiedSignal {
  signalId: string;
  strategyId: string;
  signalVersion: number;
  signalPhase?: string;
  marketSessionDate?: string;
  dataCutoffAt?: string;
  sourceUpdatedAt?: string;
  effectiveAt?: string;
  expiresAt?: string;
  executionWindowStart?: string | null;
  executionWindowEnd?: string | null;
  strategyReleaseSha?: string;
  marketSnapshotHash?: string;
  executionProfile?: string;
  supersedesSignalId?: string | null;
  market: string;
  targetMode: string;
  // Exactly as received: every key of every item is part of the signed text.
  targetPositions: SignedTargetPosition[];
  cashWeight: number;
  allowedInstruments: string[];
  policyHash: string;
  payloadHash: string;
  signatureAlgorithm: "Ed25519";
  signatureKeyId: string;
  // False on records restored from local storage until they are verified again.
  signatureVerified: boolean;
  signature: string;
  revoked: boolean;
}

// Key id to a 32-byte Ed25519 public key in standard Base64.
export type TrustedKeyTable = Readonly<Record<string, string>>;
