// Types of the fake strategy service for the page's TypeScript tests.
export interface RecordedRequest {
  id: string;
  method: string;
  path: string;
  query: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
  json: any;
  at: number;
}

export interface ScriptedAnswer {
  status?: number;
  body?: unknown;
  delayMs?: number;
  drop?: boolean;
}

export interface FakeStrategyService {
  origin: string;
  requests: RecordedRequest[];
  state: any;
  script(route: string, ...answers: ScriptedAnswer[]): void;
  approve(userCode: string, user?: { id: string; email?: string }): boolean;
  deny(userCode?: string): void;
  expire(userCode?: string): void;
  setSignal(strategyId: string, fields: Record<string, unknown>, keyId?: string): void;
  publish(strategyId: string, fields: Record<string, unknown>, keyId?: string): void;
  spoilSignature(strategyId: string, spoiled?: boolean): void;
  queueIssues(strategyId: string, ...issues: Array<{ reason: string; status: number }>): void;
  misdirectAuthorizations(count?: number): void;
  issueToken(user: { id: string; email?: string }): { accessToken: string; expiresAt: string; user: { id: string; email?: string } };
  requestsTo(path: string): RecordedRequest[];
  close(): Promise<void>;
}

export interface FakeOptions {
  port?: number;
  host?: string;
  origin?: string;
  intervalSeconds?: number;
  deviceTtlSeconds?: number;
  sessionTtlSeconds?: number;
  user?: { id: string; email?: string };
  strategies?: unknown[];
  now?: () => number;
}

export const PRODUCTION_KEY_ID: string;
export function startFakeStrategyService(options?: FakeOptions): Promise<FakeStrategyService>;
export function canonical(value: unknown): string;
export function signSignal(fields: Record<string, unknown>, keyId?: string): Record<string, unknown>;
export function signAuthorization(payload: unknown, keyId?: string): { payload: string; payload_hash: string; signature: { algorithm: string; key_id: string; value: string } };
export function defaultSignalFields(strategyId: string, now: number): Record<string, unknown>;
