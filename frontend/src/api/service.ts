// The strategy service client: the public catalog, the signed-in desktop API and the device
// sign-in. Every failure of the service reaches the page as a VentorelApiError; a transport
// failure that is not an abort is passed on as the underlying error.
import { BUILD_CHANNEL, CLIENT_VERSION, SERVICE_ORIGIN } from "../config";
import type { SignedExecutionAuthorizationInput } from "../types/core";
import type {
  Bootstrap,
  CatalogStrategy,
  DesktopSession,
  DeviceAuthorization,
  DevicePoll,
  ExecutableStrategy,
  ExecutionContext,
  ExecutionContextItem,
  ExecutionContextResult,
  KillSwitch,
  StrategyResearch,
} from "../types/service";

export class VentorelApiError extends Error {
  readonly status: number;
  readonly requestId: string | null;
  readonly responseStatus: number | null;
  constructor(message: string, status: number, requestId: string | null = null, responseStatus: number | null = null) {
    super(requestId ? `${message} [request ${requestId}]` : message);
    this.name = "VentorelApiError";
    this.status = status;
    this.requestId = requestId;
    this.responseStatus = responseStatus;
  }
}

// The default text of a read that the end of the signed execution window cut short.
export const DEADLINE_EXPIRED = "The signed execution window expired before the signal could be read.";

export class SafeReadDeadlineError extends Error {
  constructor(message: string = DEADLINE_EXPIRED) {
    super(message);
    this.name = "SafeReadDeadlineError";
  }
}

// The service answered, and a signal of its answer did not verify: the request completed, and
// nothing of that answer is used. Asking again gets the same signal; only the service can mend it.
export class UnverifiedSignalError extends Error {
  readonly failures: ReadonlyArray<{ strategyId: string; message: string }>;
  constructor(failures: ReadonlyArray<{ strategyId: string; message: string }>) {
    const distinct = [...new Set(failures.map((f) => f.message))];
    // One sentence after another; a reason without its own stop gets a semicolon.
    super(distinct.map((m, i) => (i < distinct.length - 1 && !/[.!?]$/.test(m) ? `${m};` : m)).join(" "));
    this.name = "UnverifiedSignalError";
    this.failures = failures;
  }
}

export const SERVICE_MESSAGES = {
  timedOut: "Ventorel request timed out.",
  failed: "Ventorel request failed.",
  interrupted: "Ventorel response was interrupted.",
  deadlineExpired: "Execution signal read deadline expired.",
  loginRequired: "Desktop login required.",
  seriesUnavailable: "Strategy research series unavailable.",
  holdingUnavailable: "Strategy holding context unavailable.",
  invalidDeadline: "The signed execution-window deadline is invalid.",
} as const;

export const DEFAULT_TIMEOUT_MS = 10_000;
export const LONG_TIMEOUT_MS = 30_000;
export const REQUEST_ID_HEADER = "X-VRL-Request-ID";
export const CLIENT_VERSION_HEADER = "X-VRL-Desktop-Client-Version";

// The build channel decides the client name; an unknown channel stops the page at load.
export function resolveBuildChannel(text: string): "production" | "staging" {
  const channel = text.trim().toLowerCase();
  if (channel === "production") return "production";
  if (channel === "staging" || channel === "") return "staging";
  throw new Error(`Unsupported Ventorel build channel: ${text}`);
}
export const CHANNEL = resolveBuildChannel(BUILD_CHANNEL);
export const CLIENT_NAME = CHANNEL === "production" ? "Ventorel Desktop" : "Ventorel Desktop Staging";

// What the client needs from the outside world; tests script every piece.
export interface ServiceTransport {
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  now(): number;
  random(): number;
  sleep(ms: number): Promise<void>;
}

export function browserTransport(): ServiceTransport {
  return {
    fetch: (url, init) => globalThis.fetch(url, init),
    now: () => Date.now(),
    random: () => Math.random(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  };
}

// Where the client reads times and turns the service's signals into the page's verified records;
// both are the domain's, handed in so this module stays on the transport side.
export interface ServiceOptions<S> {
  origin?: string;
  transport?: ServiceTransport;
  parseTime: (text: unknown) => number | null;
  verifySignal: (raw: unknown) => S;
}

const RETRYABLE_STATUSES = new Set([404, 408, 425, 429]);

export function isRetryableStatus(status: number): boolean {
  return RETRYABLE_STATUSES.has(status) || status >= 500;
}

// A failure worth another attempt: a retryable status, or anything that is not a service answer.
export function isRetryableError(error: unknown): boolean {
  if (error instanceof SafeReadDeadlineError) return false;
  if (error instanceof VentorelApiError) return isRetryableStatus(error.status);
  return true;
}

function retryPause(transport: ServiceTransport): number {
  return 150 + Math.floor(transport.random() * 200);
}

function requestIdOf(response: Response): string | null {
  return response.headers.get(REQUEST_ID_HEADER);
}

function errorField(body: unknown): string | null {
  if (body && typeof body === "object" && typeof (body as { error?: unknown }).error === "string") {
    const text = (body as { error: string }).error;
    return text === "" ? null : text;
  }
  return null;
}

async function readJson(response: Response): Promise<{ ok: true; value: unknown } | { ok: false }> {
  try {
    const text = await response.text();
    return { ok: true, value: JSON.parse(text) };
  } catch (error) {
    if (isAbort(error)) throw error;
    return { ok: false };
  }
}

function isAbort(error: unknown): boolean {
  return error instanceof Error && error.name === "AbortError";
}

const ABORTED = Symbol("aborted");

// One attempt with its own abort timer, always cleared.
async function attempt<T>(
  transport: ServiceTransport,
  url: string,
  init: RequestInit,
  timeoutMs: number,
  read: (response: Response) => Promise<T>,
): Promise<T> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await transport.fetch(url, { ...init, signal: controller.signal });
    return await read(response);
  } catch (error) {
    if (controller.signal.aborted || isAbort(error)) throw ABORTED;
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

export interface JsonRequest {
  method?: "GET" | "POST";
  body?: unknown;
  token?: string | null;
  timeoutMs?: number;
  retry?: boolean;
  // Milliseconds since the epoch; each attempt's timer is cut to the time left.
  deadline?: number;
}

export class ServiceHttp {
  readonly origin: string;
  readonly transport: ServiceTransport;
  constructor(origin: string, transport: ServiceTransport) {
    this.origin = origin.endsWith("/") ? origin.slice(0, -1) : origin;
    this.transport = transport;
  }

  private init(method: string, body: unknown, token: string | null | undefined): RequestInit {
    const headers: Record<string, string> = { [CLIENT_VERSION_HEADER]: CLIENT_VERSION };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (token) headers.Authorization = `Bearer ${token}`;
    return { method, headers, body: body === undefined ? undefined : JSON.stringify(body) };
  }

  // The single-retry fetch: a first answer of 500 or more, or a first attempt without an answer,
  // is tried once more; the second answer is returned whatever its status.
  async fetchWithRetry(
    path: string,
    options: { method?: string; body?: unknown; token?: string | null; timeoutMs?: number; retry: boolean },
  ): Promise<Response> {
    const attempts = options.retry ? 2 : 1;
    const init = this.init(options.method ?? "GET", options.body, options.token);
    let failure: unknown;
    for (let n = 1; n <= attempts; n++) {
      if (n > 1) await this.transport.sleep(retryPause(this.transport));
      try {
        const response = await attempt(this.transport, this.origin + path, init, options.timeoutMs ?? DEFAULT_TIMEOUT_MS, async (r) => r);
        if (n < attempts && response.status >= 500) {
          failure = undefined;
          void response.body?.cancel().catch(() => {});
          continue;
        }
        return response;
      } catch (error) {
        failure = error;
      }
    }
    if (failure === ABORTED) throw new VentorelApiError(SERVICE_MESSAGES.timedOut, 408);
    if (failure instanceof Error) throw failure;
    throw new VentorelApiError(SERVICE_MESSAGES.failed, 503);
  }

  // A JSON request of the desktop API: up to three attempts when retry is allowed.
  async requestJson(path: string, request: JsonRequest = {}): Promise<unknown> {
    const method = request.method ?? "GET";
    const retry = request.retry ?? (method === "GET" && request.deadline === undefined);
    const attempts = retry ? 3 : 1;
    for (let n = 1; ; n++) {
      try {
        return await this.jsonAttempt(path, method, request);
      } catch (error) {
        if (n < attempts && isRetryableError(error)) {
          await this.transport.sleep(retryPause(this.transport));
          continue;
        }
        throw error;
      }
    }
  }

  private async jsonAttempt(path: string, method: string, request: JsonRequest): Promise<unknown> {
    let timeoutMs = request.timeoutMs ?? DEFAULT_TIMEOUT_MS;
    if (request.deadline !== undefined) {
      const left = request.deadline - this.transport.now();
      if (left <= 0) throw new VentorelApiError(SERVICE_MESSAGES.deadlineExpired, 408);
      timeoutMs = Math.min(timeoutMs, left);
    }
    try {
      return await attempt(this.transport, this.origin + path, this.init(method, request.body, request.token), timeoutMs, async (response) => {
        const requestId = requestIdOf(response);
        const body = await readJson(response);
        if (response.ok) {
          if (!body.ok) throw new VentorelApiError(SERVICE_MESSAGES.interrupted, 503, requestId, response.status);
          return body.value;
        }
        const text = (body.ok && errorField(body.value)) || `Ventorel API returned ${response.status}`;
        throw new VentorelApiError(text, response.status, requestId, response.status);
      });
    } catch (error) {
      if (error === ABORTED) throw new VentorelApiError(SERVICE_MESSAGES.timedOut, 408);
      throw error;
    }
  }
}

// Judges a response of the single-retry fetch: its JSON body on 2xx, else the service's error.
async function judged(response: Response, fallback: (status: number) => string): Promise<unknown> {
  const requestId = requestIdOf(response);
  const body = await readJson(response);
  if (response.ok) {
    if (!body.ok) throw new VentorelApiError(SERVICE_MESSAGES.interrupted, 503, requestId, response.status);
    return body.value;
  }
  const text = (body.ok && errorField(body.value)) || fallback(response.status);
  throw new VentorelApiError(text, response.status, requestId, response.status);
}

export interface DeadlineRetryOptions<T> {
  deadline: unknown;
  operation: () => Promise<T>;
  shouldRetryResult: (value: T) => boolean;
  shouldRetryError: (error: unknown) => boolean;
  parseTime: (text: unknown) => number | null;
  now?: () => number;
  random?: () => number;
  sleep?: (ms: number) => Promise<void>;
  baseDelays?: readonly number[];
  jitter?: number;
}

// Tries until the deadline: five tries by default, after 0, 1, 2, 4 and 8 seconds plus jitter. A
// value that still needs a retry is kept; the last value before the deadline is the answer.
export async function deadlineBoundedRetry<T>(options: DeadlineRetryOptions<T>): Promise<T> {
  const end = options.parseTime(options.deadline);
  if (end === null) throw new SafeReadDeadlineError(SERVICE_MESSAGES.invalidDeadline);
  const now = options.now ?? Date.now;
  const random = options.random ?? Math.random;
  const sleep = options.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const jitter = options.jitter ?? 250;
  let kept: { value: T } | undefined;
  let keptError: { error: unknown } | undefined;
  let lastFailed = false;
  for (const base of options.baseDelays ?? [0, 1000, 2000, 4000, 8000]) {
    const wait = base === 0 ? 0 : base + Math.floor(random() * jitter);
    if (now() + wait >= end) break;
    if (wait > 0) await sleep(wait);
    if (now() >= end) break;
    let value: T;
    try {
      value = await options.operation();
    } catch (error) {
      if (error instanceof SafeReadDeadlineError || !options.shouldRetryError(error)) throw error;
      keptError = { error };
      lastFailed = true;
      continue;
    }
    if (now() >= end) throw new SafeReadDeadlineError(DEADLINE_EXPIRED);
    if (!options.shouldRetryResult(value)) return value;
    kept = { value };
    lastFailed = false;
  }
  if (lastFailed && keptError) throw keptError.error;
  if (kept) return kept.value;
  if (keptError) throw keptError.error;
  throw new SafeReadDeadlineError(DEADLINE_EXPIRED);
}

// ---- records ------------------------------------------------------------------------------

type Json = Record<string, unknown>;

function object(value: unknown): Json {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Json) : {};
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function usMarket(market: unknown): boolean {
  const normal = typeof market === "string" ? market.trim().toUpperCase() : "";
  return normal === "US" || normal === "US_ETF";
}

export function mapKillSwitch(value: unknown): KillSwitch {
  const raw = object(value);
  return {
    globalExecutionDisabled: raw.disabled === true,
    disabledStrategyIds: texts(raw.disabledStrategyIds),
    revokedSignalIds: texts(raw.revokedSignalIds),
    minClientVersion: text(raw.minClientVersion),
    checkedAt: text(raw.serverTime),
  };
}

export function mapBootstrap(body: unknown): Bootstrap {
  const raw = object(body);
  const user = object(raw.user);
  const killSwitch = mapKillSwitch(raw.killSwitch);
  return {
    userId: text(user.id),
    userEmail: typeof user.email === "string" ? user.email : "desktop-user",
    clientId: "server-authenticated-client",
    minClientVersion: killSwitch.minClientVersion,
    executionEnabled: !killSwitch.globalExecutionDisabled,
    killSwitch,
    serverTime: killSwitch.checkedAt,
  };
}

function mapExecutableStrategy(value: unknown): ExecutableStrategy {
  const raw = object(value);
  const strategy: ExecutableStrategy = {
    id: text(raw.id),
    name: text(raw.name),
    market: text(raw.market),
    accessSource: text(raw.accessSource) as ExecutableStrategy["accessSource"],
    executionAvailable: raw.executionAvailable === true,
  };
  if (typeof raw.executionUnavailableReason === "string") strategy.reasonCode = raw.executionUnavailableReason;
  return strategy;
}

const CATALOG_KEYS = [
  "accessLevel",
  "benchmarkLabel",
  "cagr",
  "calmar",
  "category",
  "difficulty",
  "id",
  "market",
  "maxDrawdown",
  "name",
  "publishedAt",
  "riskLevel",
  "sharpe",
  "sourceUpdatedAt",
  "status",
  "summary",
] as const;

const RESEARCH_KEYS = ["access", "chartHoldings", "currentHolding", "generatedAt", "prediction", "recentHoldings", "series"] as const;

function pick<K extends string>(raw: Json, keys: readonly K[]): Record<K, unknown> {
  const out = {} as Record<K, unknown>;
  for (const key of keys) out[key] = raw[key];
  return out;
}

function strategyList(body: unknown): unknown[] {
  const list = object(body).strategies;
  return Array.isArray(list) ? list.filter((item) => usMarket(object(item).market)) : [];
}

function mapAuthorization(value: unknown): SignedExecutionAuthorizationInput | undefined {
  if (!value || typeof value !== "object") return undefined;
  const raw = value as Json;
  const signature = object(raw.signature);
  return {
    payload: text(raw.payload),
    payloadHash: text(raw.payload_hash),
    signature: text(signature.value),
    signatureAlgorithm: text(signature.algorithm),
    signatureKeyId: text(signature.key_id),
  };
}

function rawIssueStatus(result: unknown): number | null {
  const issue = object(result).issue;
  if (!issue || typeof issue !== "object") return null;
  const status = (issue as Json).status;
  return typeof status === "number" ? status : null;
}

// An execution context needs another try while any result carries a retryable issue.
export function contextNeedsRetry(body: unknown): boolean {
  const results = object(body).results;
  if (!Array.isArray(results)) return false;
  return results.some((result) => {
    const status = rawIssueStatus(result);
    return status !== null && isRetryableStatus(status);
  });
}

export function mapExecutionContext<S>(body: unknown, verifySignal: (raw: unknown) => S): ExecutionContext<S> {
  const raw = object(body);
  // Every signal is checked, so that each one that fails is named, not only the first.
  const failures: Array<{ strategyId: string; message: string }> = [];
  const results: ExecutionContextResult<S>[] = (Array.isArray(raw.results) ? raw.results : []).map((item) => {
    const result = object(item);
    const strategyId = text(result.strategyId);
    // A signal that does not verify is left out here; its failure ends the whole answer below.
    const verified = (signal: unknown): { signal: S } | null => {
      if (!signal) return null;
      try {
        return { signal: verifySignal(signal) };
      } catch (error) {
        // The active and the latest signal are often one and the same: one reason per strategy.
        if (!failures.some((f) => f.strategyId === strategyId)) failures.push({ strategyId, message: error instanceof Error ? error.message : String(error) });
        return null;
      }
    };
    const latestSignal = verified(result.latestSignal);
    const latest = latestSignal ? { latestSignal: latestSignal.signal } : {};
    if (result.issue && typeof result.issue === "object") {
      const issue = result.issue as Json;
      return {
        strategyId,
        issue: { message: text(issue.reason).replaceAll("_", " "), status: typeof issue.status === "number" ? issue.status : 0 },
        ...latest,
      };
    }
    const active = verified(result.activeSignal);
    return { strategyId, ...(active ? { activeSignal: active.signal } : {}), ...latest };
  });
  if (failures.length > 0) throw new UnverifiedSignalError(failures);
  const context: ExecutionContext<S> = { killSwitch: mapKillSwitch(raw.killSwitch), results };
  const authorization = mapAuthorization(raw.executionAuthorization);
  if (authorization) context.executionAuthorization = authorization;
  return context;
}

function mapResearch(raw: Json): StrategyResearch {
  return pick(raw, RESEARCH_KEYS);
}

function mapSession(body: unknown): DesktopSession {
  const raw = object(body);
  return { accessToken: text(raw.accessToken), expiresAt: text(raw.expiresAt), user: object(raw.user) as DesktopSession["user"] };
}

function mapDeviceAuthorization(body: unknown): DeviceAuthorization {
  const raw = object(body);
  return {
    deviceCode: text(raw.deviceCode),
    userCode: text(raw.userCode),
    verificationUriComplete: text(raw.verificationUriComplete),
    expiresAt: text(raw.expiresAt),
    intervalSeconds: typeof raw.intervalSeconds === "number" ? raw.intervalSeconds : 5,
  };
}

const segment = encodeURIComponent;

// ---- clients ------------------------------------------------------------------------------

export interface ExecutionContextOptions {
  accountHash?: string | null;
  // The end of the signed execution window: reads are retried until then.
  deadline?: string;
}

export interface DesktopClient<S> {
  bootstrap(): Promise<Bootstrap>;
  listStrategies(): Promise<ExecutableStrategy[]>;
  executionContext(items: ExecutionContextItem[], options?: ExecutionContextOptions): Promise<ExecutionContext<S>>;
  killSwitch(): Promise<KillSwitch>;
  strategyResearch(strategyId: string): Promise<StrategyResearch>;
}

export interface CatalogClient {
  listPublicStrategies(): Promise<CatalogStrategy[]>;
  strategyResearch(strategyId: string): Promise<StrategyResearch>;
}

export interface DesktopAuthClient {
  startDeviceAuthorization(): Promise<DeviceAuthorization>;
  pollDeviceAuthorization(deviceCode: string): Promise<DevicePoll>;
  revokeSession(token: string, all?: boolean): Promise<void>;
}

export interface ServiceClients<S> {
  auth: DesktopAuthClient;
  catalog: CatalogClient;
  desktop: DesktopClient<S>;
  authenticated: boolean;
}

function http<S>(options: ServiceOptions<S>): ServiceHttp {
  return new ServiceHttp(options.origin ?? SERVICE_ORIGIN, options.transport ?? browserTransport());
}

export function createCatalogClient<S>(options: ServiceOptions<S>): CatalogClient {
  const service = http(options);
  return {
    async listPublicStrategies() {
      const response = await service.fetchWithRetry("/api/strategies?surface=desktop", { retry: true });
      const body = await judged(response, (status) => `Ventorel catalog returned ${status}`);
      // The catalog's names and ids are shown and compared as text.
      return strategyList(body).map((item) => {
        const raw = object(item);
        return { ...pick(raw, CATALOG_KEYS), id: text(raw.id), market: text(raw.market), name: text(raw.name) };
      });
    },
    async strategyResearch(strategyId) {
      const base = `/api/strategies/${segment(strategyId)}`;
      const read = async (path: string, message: string) => {
        const response = await service.fetchWithRetry(path, { retry: true });
        if (!response.ok) {
          void response.body?.cancel().catch(() => {});
          throw new VentorelApiError(message, response.status, requestIdOf(response), response.status);
        }
        return object(await judged(response, () => message));
      };
      const [series, signals] = await Promise.all([
        read(`${base}/series`, SERVICE_MESSAGES.seriesUnavailable),
        read(`${base}/signals`, SERVICE_MESSAGES.holdingUnavailable),
      ]);
      return { ...mapResearch(signals), access: signals.access ?? series.access, series: series.series };
    },
  };
}

export function createDesktopApiClient<S>(token: string, options: ServiceOptions<S>): DesktopClient<S> {
  const service = http(options);
  const get = (path: string) => service.requestJson(path, { token });
  return {
    async bootstrap() {
      return mapBootstrap(await get("/api/desktop/v1/bootstrap"));
    },
    async listStrategies() {
      return strategyList(await get("/api/desktop/v1/strategies")).map(mapExecutableStrategy);
    },
    async executionContext(items, contextOptions = {}) {
      const body: Json = {};
      if (contextOptions.accountHash) body.accountHash = contextOptions.accountHash;
      body.strategies = items;
      const read = (deadline?: number) =>
        service.requestJson("/api/desktop/v1/execution-context", {
          method: "POST",
          body,
          token,
          timeoutMs: LONG_TIMEOUT_MS,
          retry: deadline === undefined,
          deadline,
        });
      let raw: unknown;
      if (contextOptions.deadline === undefined) {
        raw = await read();
      } else {
        const end = options.parseTime(contextOptions.deadline);
        raw = await deadlineBoundedRetry({
          deadline: contextOptions.deadline,
          operation: () => read(end ?? undefined),
          shouldRetryResult: contextNeedsRetry,
          shouldRetryError: isRetryableError,
          parseTime: options.parseTime,
          now: () => service.transport.now(),
          random: () => service.transport.random(),
          sleep: (ms) => service.transport.sleep(ms),
        });
      }
      return mapExecutionContext(raw, options.verifySignal);
    },
    async killSwitch() {
      return mapKillSwitch(object(await get("/api/desktop/v1/kill-switch")).killSwitch);
    },
    async strategyResearch(strategyId) {
      return mapResearch(object(await get(`/api/desktop/v1/strategies/${segment(strategyId)}/research`)));
    },
  };
}

export function createSignedOutClient<S>(): DesktopClient<S> {
  const refuse = () => Promise.reject(new VentorelApiError(SERVICE_MESSAGES.loginRequired, 401));
  return { bootstrap: refuse, listStrategies: refuse, executionContext: refuse, killSwitch: refuse, strategyResearch: refuse };
}

export function createDesktopAuthClient<S>(options: ServiceOptions<S>): DesktopAuthClient {
  const service = http(options);
  const apiReturned = (status: number) => `Ventorel API returned ${status}`;
  return {
    async startDeviceAuthorization() {
      const body = await service.requestJson("/api/desktop/v1/auth/device/start", {
        method: "POST",
        body: { clientName: CLIENT_NAME, clientVersion: CLIENT_VERSION },
        timeoutMs: LONG_TIMEOUT_MS,
        retry: false,
      });
      return mapDeviceAuthorization(body);
    },
    async pollDeviceAuthorization(deviceCode) {
      const response = await service.fetchWithRetry("/api/desktop/v1/auth/device/token", {
        method: "POST",
        body: { deviceCode },
        retry: false,
      });
      if (response.status === 202) {
        void response.body?.cancel().catch(() => {});
        return { status: "pending" };
      }
      return { status: "approved", session: mapSession(await judged(response, apiReturned)) };
    },
    async revokeSession(token, all = false) {
      const response = await service.fetchWithRetry("/api/desktop/v1/auth/session/revoke", {
        method: "POST",
        body: { all },
        token,
        retry: false,
      });
      // 401: the token is void already, which is what a revocation wants.
      if (response.status === 401 || response.ok) {
        void response.body?.cancel().catch(() => {});
        return;
      }
      await judged(response, apiReturned);
    },
  };
}

// The page's clients for the current token: a signed-in desktop client only with a token.
export function serviceClients<S>(token: string | null, options: ServiceOptions<S>): ServiceClients<S> {
  return {
    auth: createDesktopAuthClient(options),
    catalog: createCatalogClient(options),
    desktop: token ? createDesktopApiClient(token, options) : createSignedOutClient(),
    authenticated: Boolean(token),
  };
}

// Research comes from the desktop API when signed in, else from the public endpoints.
export function strategyResearch<S>(clients: ServiceClients<S>, strategyId: string): Promise<StrategyResearch> {
  return clients.authenticated ? clients.desktop.strategyResearch(strategyId) : clients.catalog.strategyResearch(strategyId);
}
