import { afterEach, describe, expect, it, vi } from "vitest";
import {
  DEADLINE_EXPIRED,
  SERVICE_MESSAGES,
  SafeReadDeadlineError,
  VentorelApiError,
  createCatalogClient,
  createDesktopApiClient,
  createDesktopAuthClient,
  createSignedOutClient,
  deadlineBoundedRetry,
  isRetryableError,
  resolveBuildChannel,
  type ServiceOptions,
  UnverifiedSignalError,
} from "../../src/api/service";
import { verifyAndMap, type VerifiedSignal } from "../../src/domain/signals";
import { TRUSTED_KEYS } from "../../src/domain/signals/trusted_keys";
import { parseInstant } from "../../src/domain/time";
import { signed, v2Fields } from "../support/signing";
import { scriptedTransport, type Step } from "./scripted_fetch";

afterEach(() => vi.useRealTimers());

const ORIGIN = "https://service.test/";

function options(steps: Step[]) {
  const script = scriptedTransport(steps);
  const opts: ServiceOptions<VerifiedSignal> = {
    origin: ORIGIN,
    transport: script.transport,
    parseTime: parseInstant,
    verifySignal: (raw) => verifyAndMap(raw, TRUSTED_KEYS),
  };
  return { script, opts };
}

async function outcome<T>(promise: Promise<T>): Promise<{ value?: T; error?: any }> {
  return promise.then(
    (value) => ({ value }),
    (error) => ({ error }),
  );
}

const bootstrapBody = {
  user: { id: "user-1", email: "a@b.c" },
  killSwitch: { minClientVersion: "0.2.0", disabled: false, serverTime: "2026-03-20T15:00:01Z", disabledStrategyIds: ["x"], revokedSignalIds: [] },
};

describe("JSON requests of the desktop API", () => {
  const rows: Array<{ name: string; steps: Step[]; calls: number; message?: string; status?: number; requestId?: string | null }> = [
    { name: "a 500 then an answer", steps: [{ status: 500 }, { status: 200, body: bootstrapBody }], calls: 2 },
    { name: "404 and 408 are retried", steps: [{ status: 404 }, { status: 408 }, { status: 200, body: bootstrapBody }], calls: 3 },
    { name: "425, 429 and 503 use up the three attempts", steps: [{ status: 425 }, { status: 429 }, { status: 503 }], calls: 3, message: "Ventorel API returned 503", status: 503 },
    { name: "400 is not retried and carries the service's text", steps: [{ status: 400, body: { error: "bad request" }, requestId: "r1" }], calls: 1, message: "bad request [request r1]", status: 400, requestId: "r1" },
    { name: "401 is not retried", steps: [{ status: 401, body: { error: "unauthorized" } }], calls: 1, message: "unauthorized", status: 401 },
    { name: "403 is not retried", steps: [{ status: 403, body: "denied" }], calls: 1, message: "Ventorel API returned 403", status: 403 },
    { name: "a 2xx that is not JSON is retried", steps: [{ status: 200, body: "<html>", requestId: "r2" }, { status: 200, body: bootstrapBody }], calls: 2 },
    {
      name: "a 2xx that is never JSON is an interrupted answer with its request id",
      steps: [{ status: 200, body: "<html>" }, { status: 200, body: "" }, { status: 201, body: "{", requestId: "r3" }],
      calls: 3,
      message: "Ventorel response was interrupted. [request r3]",
      status: 503,
      requestId: "r3",
    },
    { name: "a network failure is retried", steps: [{ reject: new TypeError("Failed to fetch") }, { status: 200, body: bootstrapBody }], calls: 2 },
    { name: "a network failure each time is passed on", steps: Array(3).fill({ reject: new TypeError("Failed to fetch") }), calls: 3, message: "Failed to fetch" },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { script, opts } = options(row.steps);
      const result = await outcome(createDesktopApiClient("tok", opts).bootstrap());
      expect(script.sent).toHaveLength(row.calls);
      // Every pause between attempts is 150 + floor(random × 200) ms.
      expect(script.sleeps).toEqual(Array(row.calls - 1).fill(250));
      if (row.message === undefined) {
        expect(result.value).toEqual({
          userId: "user-1",
          userEmail: "a@b.c",
          clientId: "server-authenticated-client",
          minClientVersion: "0.2.0",
          executionEnabled: true,
          killSwitch: { globalExecutionDisabled: false, disabledStrategyIds: ["x"], revokedSignalIds: [], minClientVersion: "0.2.0", checkedAt: "2026-03-20T15:00:01Z" },
          serverTime: "2026-03-20T15:00:01Z",
        });
        return;
      }
      expect(result.error.message).toBe(row.message);
      if (row.status !== undefined) {
        expect(result.error).toBeInstanceOf(VentorelApiError);
        expect(result.error.status).toBe(row.status);
        expect(result.error.responseStatus).toBe(row.status === 503 && row.requestId ? 201 : row.status);
        expect(result.error.requestId).toBe(row.requestId ?? null);
      }
    });
  }

  it("sends the client version on every request, the token on the desktop API and a JSON type only with a body", async () => {
    const { script, opts } = options([{ status: 200, body: bootstrapBody }, { status: 200, body: { results: [] } }, { status: 202, body: {} }]);
    await createDesktopApiClient("tok", opts).bootstrap();
    await createDesktopApiClient("tok", opts).executionContext([{ mode: "latest", signalPreference: "tail", strategyId: "a/b" }]);
    await createDesktopAuthClient(opts).pollDeviceAuthorization("dc");
    expect(script.sent.map((s) => [s.method, s.url, s.headers])).toEqual([
      ["GET", "https://service.test/api/desktop/v1/bootstrap", { "X-VRL-Desktop-Client-Version": "0.2.45", Authorization: "Bearer tok" }],
      [
        "POST",
        "https://service.test/api/desktop/v1/execution-context",
        { "X-VRL-Desktop-Client-Version": "0.2.45", "Content-Type": "application/json", Authorization: "Bearer tok" },
      ],
      ["POST", "https://service.test/api/desktop/v1/auth/device/token", { "X-VRL-Desktop-Client-Version": "0.2.45", "Content-Type": "application/json" }],
    ]);
    expect(script.sent[1]!.body).toEqual({ strategies: [{ mode: "latest", signalPreference: "tail", strategyId: "a/b" }] });
  });

  it("times each attempt out after 10 seconds and gives up with a 408", async () => {
    vi.useFakeTimers();
    const { script, opts } = options([{ hang: true }, { hang: true }, { hang: true }]);
    const pending = outcome(createDesktopApiClient("tok", opts).killSwitch());
    for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(10_000);
    const result = await pending;
    expect(script.sent).toHaveLength(3);
    expect([result.error.message, result.error.status, result.error.responseStatus]).toEqual([SERVICE_MESSAGES.timedOut, 408, null]);
  });

  it("retries the execution context without a deadline but never the device start", async () => {
    const context = options([{ status: 502 }, { status: 200, body: { results: [] } }]);
    await createDesktopApiClient("tok", context.opts).executionContext([]);
    expect(context.script.sent).toHaveLength(2);
    const start = options([{ status: 503 }, { status: 200, body: {} }]);
    const result = await outcome(createDesktopAuthClient(start.opts).startDeviceAuthorization());
    expect(start.script.sent).toHaveLength(1);
    expect(start.script.sent[0]!.body).toEqual({ clientName: "Ventorel Desktop", clientVersion: "0.2.45" });
    expect(result.error.status).toBe(503);
  });
});

describe("single-retry requests", () => {
  const catalog = { strategies: [{ id: "a", name: "A", market: " us_etf ", cagr: 0.1, extra: 1 }, { id: "b", market: "CN_ETF" }] };
  const rows: Array<{ name: string; steps: Step[]; calls: number; message?: string; status?: number }> = [
    { name: "a first 5xx is tried once more", steps: [{ status: 502 }, { status: 200, body: catalog }], calls: 2 },
    { name: "the second answer stands whatever its status", steps: [{ status: 500 }, { status: 500, body: { error: "down" } }], calls: 2, message: "down", status: 500 },
    { name: "a 4xx is not retried", steps: [{ status: 429 }], calls: 1, message: "Ventorel catalog returned 429", status: 429 },
    { name: "a failed first attempt is retried", steps: [{ reject: new TypeError("offline") }, { status: 200, body: catalog }], calls: 2 },
    { name: "an error each time is passed on unchanged", steps: [{ reject: new TypeError("offline") }, { reject: new TypeError("still offline") }], calls: 2, message: "still offline" },
    { name: "a failure that is not an error is a 503", steps: [{ reject: "gone" }, { reject: "gone" }], calls: 2, message: "Ventorel request failed.", status: 503 },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { script, opts } = options(row.steps);
      const result = await outcome(createCatalogClient(opts).listPublicStrategies());
      expect(script.sent).toHaveLength(row.calls);
      expect(script.sent[0]!.url).toBe("https://service.test/api/strategies?surface=desktop");
      if (row.message === undefined) {
        expect(result.value?.map((s) => [s.id, s.market, s.cagr])).toEqual([["a", " us_etf ", 0.1]]);
        expect(Object.keys(result.value![0]!)).not.toContain("extra");
        return;
      }
      expect(result.error.message).toBe(row.message);
      if (row.status) expect(result.error.status).toBe(row.status);
    });
  }

  it("reads public research from both bodies, and names the body that failed", async () => {
    const ok = options([
      { status: 200, body: { access: "public", series: [1] } },
      { status: 200, body: { currentHolding: { positions: [] }, generatedAt: "g" } },
    ]);
    const research = await createCatalogClient(ok.opts).strategyResearch("a b");
    expect(ok.script.sent.map((s) => s.url)).toEqual(["https://service.test/api/strategies/a%20b/series", "https://service.test/api/strategies/a%20b/signals"]);
    expect(research).toMatchObject({ access: "public", series: [1], currentHolding: { positions: [] }, generatedAt: "g" });
    const failed = options([{ status: 200, body: {} }, { status: 404 }]);
    const error = (await outcome(createCatalogClient(failed.opts).strategyResearch("a"))).error;
    expect([error.message, error.status]).toEqual([SERVICE_MESSAGES.holdingUnavailable, 404]);
  });

  it("the device token: 202 is pending, 2xx the session, another status the service's error", async () => {
    const session = { accessToken: "at", expiresAt: "2026-03-21T15:00:00Z", user: { id: "u", email: "e" } };
    const { opts } = options([{ status: 202, body: { status: "authorization_pending" } }, { status: 200, body: session }, { status: 400, body: { error: "access_denied" } }]);
    const auth = createDesktopAuthClient(opts);
    expect(await auth.pollDeviceAuthorization("d")).toEqual({ status: "pending" });
    expect(await auth.pollDeviceAuthorization("d")).toEqual({ status: "approved", session });
    const denied = (await outcome(auth.pollDeviceAuthorization("d"))).error;
    expect([denied.message, denied.status]).toEqual(["access_denied", 400]);
  });

  it("revocation takes a 401 as done and is never retried", async () => {
    const { script, opts } = options([{ status: 401 }, { status: 500 }]);
    const auth = createDesktopAuthClient(opts);
    await expect(auth.revokeSession("t")).resolves.toBeUndefined();
    expect(script.sent[0]).toMatchObject({ body: { all: false }, headers: { Authorization: "Bearer t" } });
    await expect(auth.revokeSession("t")).rejects.toThrow("Ventorel API returned 500");
    expect(script.sent).toHaveLength(2);
  });

  it("signed out, every desktop operation asks for a login", async () => {
    const client = createSignedOutClient();
    for (const operation of [client.bootstrap(), client.listStrategies(), client.executionContext([]), client.killSwitch(), client.strategyResearch("a")]) {
      await expect(operation).rejects.toThrow("Desktop login required.");
    }
  });
});

describe("the execution context", () => {
  function signal(id: string) {
    return signed(v2Fields({ strategy_id: id, signal_id: `sig-${id}`, effective_at: "2026-03-20T14:00:00Z", expires_at: "2026-03-20T20:00:00Z" }));
  }
  const authorization = { payload: '{"account_hash":"h"}', payload_hash: "ab", signature: { algorithm: "Ed25519", key_id: "k", value: "c2ln" } };

  it("verifies every signal, maps issues and keeps the authorization as received", async () => {
    const { opts } = options([
      {
        status: 200,
        body: {
          killSwitch: { disabled: true, serverTime: "s" },
          results: [
            { strategyId: "a", activeSignal: signal("a"), latestSignal: signal("a") },
            { strategyId: "b", issue: { reason: "signal_not_ready_yet", status: 425 }, latestSignal: signal("b") },
            { strategyId: "c" },
          ],
          executionAuthorization: authorization,
        },
      },
    ]);
    const context = await createDesktopApiClient("t", opts).executionContext([], { accountHash: "ibkr_h" });
    expect(context.killSwitch.globalExecutionDisabled).toBe(true);
    expect(context.results.map((r) => ("issue" in r ? r.issue : (r as { activeSignal?: VerifiedSignal }).activeSignal?.signalId))).toEqual([
      "sig-a",
      { message: "signal not ready yet", status: 425 },
      undefined,
    ]);
    expect((context.results[1] as { latestSignal?: VerifiedSignal }).latestSignal?.signatureVerified).toBe(true);
    expect(context.executionAuthorization).toEqual({ payload: '{"account_hash":"h"}', payloadHash: "ab", signature: "c2ln", signatureAlgorithm: "Ed25519", signatureKeyId: "k" });
  });

  it("fails the whole batch for a signal that does not verify, naming every strategy whose signal failed", async () => {
    const tampered = { ...signal("b"), cash_weight: 0.2 };
    const c = signal("c");
    const badlySigned = { ...c, signature: { ...(c.signature as object), value: Buffer.alloc(64, 7).toString("base64") } };
    const { opts } = options([
      { status: 200, body: { results: [{ strategyId: "a", activeSignal: signal("a") }, { strategyId: "b", activeSignal: tampered }, { strategyId: "c", issue: { reason: "late", status: 425 }, latestSignal: badlySigned }] } },
    ]);
    const error = (await outcome(createDesktopApiClient("t", opts).executionContext([]))).error;
    expect(error).toBeInstanceOf(UnverifiedSignalError);
    expect(error.failures).toEqual([
      { strategyId: "b", message: "Execution signal payload hash does not match its content." },
      { strategyId: "c", message: "Execution signal signature is invalid." },
    ]);
    expect(error.message).toBe("Execution signal payload hash does not match its content. Execution signal signature is invalid.");
  });

  it("with a deadline, a retryable issue is read again until it clears", async () => {
    const issue = (status: number) => ({ status: 200, body: { results: [{ strategyId: "a", issue: { reason: "pending", status } }] } });
    const { script, opts } = options([issue(503), issue(425), { status: 200, body: { results: [{ strategyId: "a", activeSignal: signal("a") }] } }]);
    const deadline = new Date(script.now + 60_000).toISOString();
    const context = await createDesktopApiClient("t", opts).executionContext([], { deadline });
    expect(script.sent).toHaveLength(3);
    expect(script.sleeps).toEqual([1125, 2125]);
    expect((context.results[0] as { activeSignal?: VerifiedSignal }).activeSignal?.signalId).toBe("sig-a");
  });
});

describe("the deadline-bounded retry", () => {
  function run(deadlineMs: number | string, answers: Array<{ value?: unknown; error?: unknown; takesMs?: number }>) {
    let now = Date.parse("2026-03-20T15:00:00Z");
    const waits: number[] = [];
    let tries = 0;
    const deadline = typeof deadlineMs === "string" ? deadlineMs : new Date(now + deadlineMs).toISOString();
    const promise = deadlineBoundedRetry({
      deadline,
      operation: async () => {
        const answer = answers[tries++] ?? answers.at(-1)!;
        now += answer.takesMs ?? 10;
        if ("error" in answer) throw answer.error;
        return answer.value;
      },
      shouldRetryResult: (value) => value === "retry",
      shouldRetryError: isRetryableError,
      parseTime: parseInstant,
      now: () => now,
      random: () => 0.5,
      sleep: async (ms) => {
        waits.push(ms);
        now += ms;
      },
    });
    return outcome(promise).then((result) => ({ ...result, tries, waits }));
  }

  const serviceError = (status: number) => new VentorelApiError(`Ventorel API returned ${status}`, status, null, status);

  it("with 100 ms left makes only the first try and keeps its value", async () => {
    expect(await run(100, [{ value: "retry" }])).toMatchObject({ value: "retry", tries: 1, waits: [] });
  });

  it("with the deadline past makes no try", async () => {
    const result = await run(-1, [{ value: "ok" }]);
    expect(result.tries).toBe(0);
    expect(result.error).toBeInstanceOf(SafeReadDeadlineError);
    expect(result.error.message).toBe(DEADLINE_EXPIRED);
  });

  it("refuses a deadline that does not parse", async () => {
    const result = await run("tomorrow", [{ value: "ok" }]);
    expect([result.tries, result.error.message]).toEqual([0, "The signed execution-window deadline is invalid."]);
  });

  it("returns the first value that needs no retry, after growing waits", async () => {
    expect(await run(60_000, [{ value: "retry" }, { value: "retry" }, { value: "ok" }])).toMatchObject({ value: "ok", tries: 3, waits: [1125, 2125] });
  });

  it("returns the last value that arrived before the deadline when the issues never clear", async () => {
    const answers = [{ value: "retry" }, { value: "retry" }, { value: "retry" }];
    // Tries at 0, 1.1 and 3.3 s; the next wait (4.1 s) would pass the 5 s deadline.
    expect(await run(5_000, answers)).toMatchObject({ value: "retry", tries: 3, waits: [1125, 2125] });
  });

  it("fails when a result arrives at the deadline", async () => {
    const result = await run(1_000, [{ value: "ok", takesMs: 1_000 }]);
    expect(result.error).toBeInstanceOf(SafeReadDeadlineError);
    expect(result.error.message).toBe(DEADLINE_EXPIRED);
  });

  it("raises a service error that is not retryable at once", async () => {
    expect(await run(60_000, [{ error: serviceError(400) }, { value: "ok" }])).toMatchObject({ tries: 1, error: serviceError(400) });
  });

  it("goes on after a retryable error and raises the last one when every try failed", async () => {
    expect(await run(60_000, [{ error: serviceError(503) }, { value: "ok" }])).toMatchObject({ value: "ok", tries: 2 });
    const result = await run(60_000, [{ error: serviceError(503) }, { error: serviceError(429) }]);
    expect([result.tries, result.error.status]).toEqual([5, 429]);
  });

  it("keeps a value over a later retryable error only when the last try succeeded", async () => {
    const result = await run(3_000, [{ value: "retry" }, { error: serviceError(503) }]);
    expect([result.tries, result.error?.status]).toEqual([2, 503]);
  });
});

describe("build channel", () => {
  it("accepts production and staging, empty meaning staging", () => {
    expect([resolveBuildChannel(" Production "), resolveBuildChannel(""), resolveBuildChannel("staging")]).toEqual(["production", "staging", "staging"]);
    expect(() => resolveBuildChannel("beta")).toThrow("Unsupported Ventorel build channel: beta");
  });
});
