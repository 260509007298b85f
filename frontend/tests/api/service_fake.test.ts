// The service client against the fake strategy service on loopback.
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex } from "@noble/hashes/utils.js";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { UnverifiedSignalError, createCatalogClient, createDesktopApiClient, type ServiceOptions } from "../../src/api/service";
import { verifyAndMap, type VerifiedSignal } from "../../src/domain/signals";
import { TRUSTED_KEYS } from "../../src/domain/signals/trusted_keys";
import { parseInstant } from "../../src/domain/time";
import { defaultSignalFields, startFakeStrategyService, type FakeStrategyService } from "../../../tests/fake_strategy_service/service.mjs";

let fake: FakeStrategyService;
let options: ServiceOptions<VerifiedSignal>;
const sleeps: number[] = [];

beforeEach(async () => {
  fake = await startFakeStrategyService({ port: 0 });
  sleeps.length = 0;
  options = {
    origin: fake.origin,
    transport: {
      fetch: (url, init) => globalThis.fetch(url, init),
      now: () => Date.now(),
      random: () => 0,
      sleep: async (ms) => void sleeps.push(ms),
    },
    parseTime: parseInstant,
    verifySignal: (raw) => verifyAndMap(raw, TRUSTED_KEYS),
  };
});
afterEach(() => fake.close());

const items = [
  { mode: "latest" as const, signalPreference: "completed" as const, strategyId: "alpha" },
  { mode: "none" as const, signalPreference: "tail" as const, strategyId: "beta" },
];

describe("against the fake service", () => {
  it("reads signals the page verifies and an authorization bound to the account", async () => {
    const { accessToken } = fake.issueToken({ id: "user-1" });
    const context = await createDesktopApiClient(accessToken, options).executionContext(items, { accountHash: "ibkr_0123456789abcdef01234567" });
    const [alpha, beta] = context.results as Array<{ strategyId: string; activeSignal?: VerifiedSignal; latestSignal?: VerifiedSignal }>;
    expect([alpha?.activeSignal?.signatureVerified, alpha?.activeSignal?.signalId]).toEqual([true, "sig-alpha-1"]);
    // Mode "none": the newest signal is told, nothing is marked for execution.
    expect([beta?.activeSignal, beta?.latestSignal?.signalId, beta?.latestSignal?.signatureVerified]).toEqual([undefined, "sig-beta-1", true]);
    const authorization = context.executionAuthorization!;
    expect(authorization.payloadHash).toBe(bytesToHex(sha256(new TextEncoder().encode(authorization.payload))));
    expect(JSON.parse(authorization.payload)).toMatchObject({
      account_hash: "ibkr_0123456789abcdef01234567",
      authorization_version: 1,
      authorized_strategy_signals: [{ signal_ids: ["sig-alpha-1"], strategy_id: "alpha" }],
    });
    expect(fake.requestsTo("/api/desktop/v1/execution-context")[0]!.json).toEqual({ accountHash: "ibkr_0123456789abcdef01234567", strategies: items });
  });

  it("a signal signed with the staging key fails the batch in a production build", async () => {
    const { accessToken } = fake.issueToken({ id: "user-1" });
    fake.setSignal("alpha", defaultSignalFields("alpha", Date.now()), "desktop-ed25519-staging-2026-07");
    const error = await createDesktopApiClient(accessToken, options).executionContext(items).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(UnverifiedSignalError);
    expect((error as UnverifiedSignalError).failures).toEqual([{ strategyId: "alpha", message: "Execution signal was signed by an unknown key." }]);
  });

  it("reads again until the window's end while the service reports a retryable issue", async () => {
    const { accessToken } = fake.issueToken({ id: "user-1" });
    fake.queueIssues("alpha", { reason: "signal_not_published", status: 425 }, { reason: "upstream_unavailable", status: 503 });
    const deadline = new Date(Date.now() + 120_000).toISOString();
    const context = await createDesktopApiClient(accessToken, options).executionContext(items, { deadline });
    expect(fake.requestsTo("/api/desktop/v1/execution-context")).toHaveLength(3);
    expect(sleeps).toEqual([1000, 2000]);
    expect((context.results[0] as { activeSignal?: VerifiedSignal }).activeSignal?.signalId).toBe("sig-alpha-1");
  });

  it("a revoked or unknown token is a 401 that is not retried", async () => {
    const error = await createDesktopApiClient("vrl_at_unknown", options).bootstrap().catch((e: unknown) => e);
    expect(error).toMatchObject({ name: "VentorelApiError", status: 401, responseStatus: 401 });
    expect((error as Error).message).toMatch(/^unauthorized \[request req_1\]$/);
    expect(fake.requestsTo("/api/desktop/v1/bootstrap")).toHaveLength(1);
  });

  it("a dropped connection on the catalog is tried once more; the markets outside the US are left out", async () => {
    fake.script("GET /api/strategies", { drop: true });
    const strategies = await createCatalogClient(options).listPublicStrategies();
    expect(fake.requestsTo("/api/strategies")).toHaveLength(2);
    expect(strategies.map((s) => s.id)).toEqual(["alpha", "beta"]);
  });

  it("the fake is strict where the real service is: the client version, the preflight's headers, a slow answer", async () => {
    const bare = await fetch(`${fake.origin}/api/strategies?surface=desktop`);
    expect(bare.status).toBe(400);
    const preflight = (headers: string) =>
      fetch(`${fake.origin}/api/desktop/v1/bootstrap`, {
        method: "OPTIONS",
        headers: { Origin: "http://127.0.0.1:5", "Access-Control-Request-Method": "GET", "Access-Control-Request-Headers": headers },
      });
    const allowed = await preflight("authorization,x-vrl-desktop-client-version");
    expect([allowed.status, allowed.headers.get("access-control-allow-origin")]).toEqual([204, "http://127.0.0.1:5"]);
    expect((await preflight("x-other")).status).toBe(403);
    fake.script("GET /api/strategies", { delayMs: 100, status: 200, body: { strategies: [] } });
    const started = Date.now();
    expect(await createCatalogClient(options).listPublicStrategies()).toEqual([]);
    expect(Date.now() - started).toBeGreaterThanOrEqual(90);
  });
});
