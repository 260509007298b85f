// A fake of the strategy service for the page's tests: a real HTTP server on loopback that speaks
// the desktop API, the public catalog and the device sign-in as the service does, answers CORS as
// a cross-origin service must, signs signals and execution authorizations with the test build's
// keys, records every request and can be scripted per route (status, body, delay, a dropped
// connection). It shares no code with the page.
//
// Control from another process (the sign-in link opener, a browser test) goes through /__fake/.
import { createHash, createPrivateKey, randomBytes, sign } from "node:crypto";
import { createServer } from "node:http";

// The test build trusts keys made from seeds of one repeated byte.
const KEY_SEEDS = {
  "desktop-ed25519-production-2026-07": 0x11,
  "desktop-ed25519-rotation-2027-01": 0x22,
  "desktop-ed25519-staging-2026-07": 0x33,
};
export const PRODUCTION_KEY_ID = "desktop-ed25519-production-2026-07";
const PKCS8_ED25519_PREFIX = Buffer.from("302e020100300506032b657004220420", "hex");

const ALLOWED_HEADERS = ["authorization", "content-type", "x-vrl-desktop-client-version"];
const CLIENT_VERSION = "0.2.45";
const REQUEST_ID_HEADER = "X-VRL-Request-ID";

function privateKeyFor(keyId) {
  const fill = KEY_SEEDS[keyId] ?? KEY_SEEDS[PRODUCTION_KEY_ID];
  return createPrivateKey({ key: Buffer.concat([PKCS8_ED25519_PREFIX, Buffer.alloc(32, fill)]), format: "der", type: "pkcs8" });
}

// Compact JSON with keys in character-code order at every depth: the text the service signs.
export function canonical(value) {
  if (value === null || typeof value !== "object") return JSON.stringify(value);
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  const keys = Object.keys(value)
    .filter((key) => value[key] !== undefined)
    .sort();
  return `{${keys.map((key) => `${JSON.stringify(key)}:${canonical(value[key])}`).join(",")}}`;
}

function signText(text, keyId) {
  return {
    payload_hash: createHash("sha256").update(text, "utf8").digest("hex"),
    signature: { algorithm: "Ed25519", key_id: keyId, value: sign(null, Buffer.from(text, "utf8"), privateKeyFor(keyId)).toString("base64") },
  };
}

export function signSignal(fields, keyId = PRODUCTION_KEY_ID) {
  return { ...fields, ...signText(canonical(fields), keyId) };
}

export function signAuthorization(payloadObject, keyId = PRODUCTION_KEY_ID) {
  const payload = JSON.stringify(payloadObject);
  return { payload, ...signText(payload, keyId) };
}

export function defaultSignalFields(strategyId, now) {
  const at = (ms) => new Date(Math.floor(now / 1000) * 1000 + ms).toISOString();
  return {
    signal_id: `sig-${strategyId}-1`,
    strategy_id: strategyId,
    signal_version: 2,
    source_updated_at: at(-120_000),
    effective_at: at(-60_000),
    expires_at: at(3_600_000),
    market: "US_ETF",
    target_mode: "positions",
    target_positions: [
      { symbol: "SPY", weight: 0.6 },
      { symbol: "QQQ", weight: 0.3 },
    ],
    cash_weight: 0.1,
    allowed_instruments: ["QQQ", "SPY"],
    policy_hash: "policy-1",
  };
}

const DEFAULT_USER = { id: "user-1", email: "member@example.com" };

export const DEFAULT_STRATEGIES = [
  { id: "alpha", name: "Alpha Momentum", market: "US_ETF", accessSource: "platform_membership", executionAvailable: true },
  { id: "beta", name: "Beta Rotation", market: " us ", accessSource: "strategy_access", executionAvailable: true },
  { id: "gamma", name: "Gamma Asia", market: "CN_ETF", accessSource: "public_research", executionAvailable: false, executionUnavailableReason: "market_not_supported" },
];

function routeOf(method, path) {
  return `${method} ${path.replace(/^\/api\/strategies\/[^/]+\//, "/api/strategies/:id/").replace(/^\/api\/desktop\/v1\/strategies\/[^/]+\/research$/, "/api/desktop/v1/strategies/:id/research")}`;
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    request.on("error", reject);
  });
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// options: { port (0 = any), host, origin (the origin the page was built with; decides the
// allowed sign-in host), intervalSeconds, deviceTtlSeconds, sessionTtlSeconds, user, strategies,
// now() }
export async function startFakeStrategyService(options = {}) {
  const host = options.host ?? "127.0.0.1";
  const now = options.now ?? (() => Date.now());
  const state = {
    requests: [],
    scripts: new Map(), // route -> queue of one-shot answers
    devices: new Map(), // deviceCode -> { userCode, status, expiresAt, user }
    tokens: new Map(), // accessToken -> { user, revoked, expiresAt }
    signals: new Map(), // strategyId -> { fields, keyId }
    // strategyId -> every signal published ahead, [{ fields, keyId }] in publication order: the
    // service answers with the one in force at the asked instant (`publish`).
    published: new Map(),
    issues: new Map(), // strategyId -> queue of issues { reason, status }
    user: options.user ?? DEFAULT_USER,
    strategies: options.strategies ?? DEFAULT_STRATEGIES,
    killSwitch: { minClientVersion: "0.2.0", disabled: false, disabledStrategyIds: [], revokedSignalIds: [] },
    nextRequestId: 1,
    // Execution-context answers still to come whose authorization names another account.
    misdirectedAuthorizations: 0,
    // Strategies whose signal goes out with a signature that does not verify (a signing fault at
    // the service): the right key id and length, the wrong bytes.
    spoiledSignatures: new Set(),
  };
  const intervalSeconds = options.intervalSeconds ?? 1;
  const deviceTtlSeconds = options.deviceTtlSeconds ?? 600;
  const sessionTtlSeconds = options.sessionTtlSeconds ?? 86_400;
  let signInHost = host;

  function killSwitch() {
    return { ...state.killSwitch, serverTime: new Date(now()).toISOString() };
  }

  function approve(userCode, user = state.user) {
    for (const device of state.devices.values()) {
      if (device.userCode === userCode && device.status === "pending") {
        device.status = "approved";
        device.user = user;
        return true;
      }
    }
    return false;
  }

  function setDeviceStatus(userCode, status) {
    for (const device of state.devices.values()) if (device.userCode === userCode || userCode === undefined) device.status = status;
  }

  function issueToken(user) {
    const token = `vrl_at_${randomBytes(16).toString("hex")}`;
    const expiresAt = new Date(now() + sessionTtlSeconds * 1000).toISOString();
    state.tokens.set(token, { user, revoked: false, expiresAt });
    return { accessToken: token, expiresAt, user };
  }

  // The newest published signal whose effective time is at or before `at`; undefined when none
  // was published for the strategy, null when none was in force yet.
  function publishedAt(strategyId, at) {
    const list = state.published.get(strategyId);
    if (!list?.length) return undefined;
    let found = null;
    for (const entry of list) if (Date.parse(entry.fields.effective_at) <= at && (!found || Date.parse(entry.fields.effective_at) >= Date.parse(found.fields.effective_at))) found = entry;
    return found;
  }

  function signalFor(strategyId, at = now()) {
    const published = publishedAt(strategyId, at);
    const stored = published ?? state.signals.get(strategyId);
    const signal = signSignal(stored?.fields ?? defaultSignalFields(strategyId, now()), stored?.keyId);
    if (!state.spoiledSignatures.has(strategyId)) return signal;
    const bytes = Buffer.from(signal.signature.value, "base64");
    bytes[0] ^= 0x01;
    return { ...signal, signature: { ...signal.signature, value: bytes.toString("base64") } };
  }

  function bearer(headers) {
    const value = headers.authorization ?? "";
    if (!value.startsWith("Bearer ")) return null;
    const record = state.tokens.get(value.slice(7));
    if (!record || record.revoked || Date.parse(record.expiresAt) <= now()) return null;
    return record;
  }

  // The service's own answers, after any scripted one.
  function answer(method, path, query, headers, json) {
    if (path === "/api/strategies" && method === "GET") {
      if (query.get("surface") !== "desktop") return [400, { error: "surface is required" }];
      return [200, { strategies: state.strategies.map((s) => ({ ...s, summary: `${s.name} summary`, cagr: 0.12, sharpe: 1.1 })) }];
    }
    const research = /^\/api\/strategies\/([^/]+)\/(series|signals)$/.exec(path);
    if (research && method === "GET") {
      const id = decodeURIComponent(research[1]);
      if (research[2] === "series") return [200, { access: "public", series: [{ date: "2026-01-02", equityValue: 1, benchmarkValue: 1, drawdownValue: 0 }] }];
      return [200, { access: "preview", currentHolding: { positions: [{ asset: "SPY", weight: 1 }] }, generatedAt: new Date(now()).toISOString(), strategyId: id }];
    }
    if (path === "/api/desktop/v1/auth/device/start" && method === "POST") {
      if (!json || typeof json.clientName !== "string" || typeof json.clientVersion !== "string") return [400, { error: "clientName and clientVersion are required" }];
      const deviceCode = randomBytes(20).toString("hex");
      const userCode = `${randomBytes(2).toString("hex").toUpperCase()}-${randomBytes(2).toString("hex").toUpperCase()}`;
      const expiresAt = new Date(now() + deviceTtlSeconds * 1000).toISOString();
      state.devices.set(deviceCode, { userCode, status: "pending", expiresAt, user: null, client: json });
      return [
        200,
        {
          deviceCode,
          userCode,
          verificationUriComplete: `https://${signInHost}/desktop-auth/authorize?user_code=${encodeURIComponent(userCode)}`,
          expiresAt,
          intervalSeconds,
        },
      ];
    }
    if (path === "/api/desktop/v1/auth/device/token" && method === "POST") {
      const device = json && typeof json.deviceCode === "string" ? state.devices.get(json.deviceCode) : undefined;
      if (!device) return [400, { error: "invalid_device_code" }];
      if (device.status === "pending" && Date.parse(device.expiresAt) <= now()) device.status = "expired";
      switch (device.status) {
        case "pending":
          return [202, { status: "authorization_pending" }];
        case "approved":
          device.status = "used";
          return [200, issueToken(device.user)];
        case "denied":
          return [400, { error: "access_denied" }];
        case "expired":
          return [400, { error: "expired_token" }];
        default:
          return [400, { error: "invalid_device_code" }];
      }
    }
    if (!path.startsWith("/api/desktop/v1/")) return [404, { error: "not_found" }];
    const session = bearer(headers);
    if (!session) return [401, { error: "unauthorized" }];
    if (path === "/api/desktop/v1/auth/session/revoke" && method === "POST") {
      const token = headers.authorization.slice(7);
      if (json?.all === true) for (const record of state.tokens.values()) if (record.user.id === session.user.id) record.revoked = true;
      state.tokens.get(token).revoked = true;
      return [200, { revoked: true }];
    }
    if (path === "/api/desktop/v1/bootstrap" && method === "GET") return [200, { user: session.user, killSwitch: killSwitch() }];
    if (path === "/api/desktop/v1/kill-switch" && method === "GET") return [200, { killSwitch: killSwitch() }];
    if (path === "/api/desktop/v1/strategies" && method === "GET") return [200, { strategies: state.strategies }];
    const desktopResearch = /^\/api\/desktop\/v1\/strategies\/([^/]+)\/research$/.exec(path);
    if (desktopResearch && method === "GET") {
      return [200, { access: "full", currentHolding: { positions: [{ asset: "SPY", weight: 1 }] }, series: [], generatedAt: new Date(now()).toISOString() }];
    }
    if (path === "/api/desktop/v1/execution-context" && method === "POST") {
      if (!json || !Array.isArray(json.strategies)) return [400, { error: "strategies are required" }];
      const results = json.strategies.map((item) => {
        const strategyId = String(item?.strategyId ?? "");
        const issue = state.issues.get(strategyId)?.shift();
        if (issue) return { strategyId, issue };
        // Nothing to adopt now: the newest signal is told, none is marked active for execution.
        if (item?.mode === "none") return { strategyId, latestSignal: signalFor(strategyId) };
        // As of an instant: the signal that was in force then (expired since, it may be), beside
        // the newest one. One that had already expired at that instant was in force no longer:
        // the service tells the newest and marks none active.
        const asOf = item?.mode === "as_of" ? Date.parse(String(item.asOf ?? "")) : now();
        if (Number.isNaN(asOf)) return { strategyId, issue: { reason: "invalid_as_of", status: 400 } };
        if (publishedAt(strategyId, asOf) === null) return { strategyId, issue: { reason: "no_signal_as_of", status: 404 } };
        const then = signalFor(strategyId, asOf);
        if (Date.parse(then.expires_at) <= asOf) return { strategyId, latestSignal: signalFor(strategyId) };
        return { strategyId, activeSignal: then, latestSignal: signalFor(strategyId) };
      });
      const body = { killSwitch: killSwitch(), results };
      if (typeof json.accountHash === "string") {
        const issued = now();
        const misdirected = state.misdirectedAuthorizations > 0;
        if (misdirected) state.misdirectedAuthorizations -= 1;
        body.executionAuthorization = signAuthorization({
          account_hash: misdirected ? `ibkr_${"f".repeat(24)}` : json.accountHash,
          authorization_version: 1,
          authorized_strategy_signals: results
            .filter((r) => r.activeSignal)
            .map((r) => ({ signal_ids: [r.activeSignal.signal_id], strategy_id: r.strategyId })),
          expires_at: new Date(issued + 15 * 60_000).toISOString(),
          issued_at: new Date(issued).toISOString(),
          min_client_version: "0.2.0",
        });
      }
      return [200, body];
    }
    return [404, { error: "not_found" }];
  }

  function corsHeaders(headers) {
    return headers.origin
      ? { "Access-Control-Allow-Origin": headers.origin, "Access-Control-Expose-Headers": REQUEST_ID_HEADER, Vary: "Origin" }
      : {};
  }

  async function control(method, path, json, response) {
    const send = (status, body) => {
      response.writeHead(status, { "Content-Type": "application/json" });
      response.end(JSON.stringify(body));
    };
    if (path === "/__fake/requests" && method === "GET") return send(200, state.requests);
    if (path === "/__fake/device/approve" && method === "POST") return send(approve(json?.userCode, json?.user ?? state.user) ? 200 : 404, {});
    if (path === "/__fake/device/deny" && method === "POST") return send(200, setDeviceStatus(json?.userCode, "denied") ?? {});
    if (path === "/__fake/device/expire" && method === "POST") return send(200, setDeviceStatus(json?.userCode, "expired") ?? {});
    if (path === "/__fake/script" && method === "POST") {
      fake.script(json.route, ...(json.answers ?? []));
      return send(200, {});
    }
    if (path === "/__fake/tokens" && method === "GET") {
      return send(200, [...state.tokens.entries()].map(([token, record]) => ({ token, revoked: record.revoked, userId: record.user.id })));
    }
    return send(404, { error: "unknown control" });
  }

  const server = createServer(async (request, response) => {
    const url = new URL(request.url ?? "/", "http://fake");
    const path = url.pathname;
    const method = request.method ?? "GET";
    const headers = request.headers;
    const text = await readBody(request).catch(() => "");
    const json = parseJson(text);
    if (path.startsWith("/__fake/")) return control(method, path, json, response);

    const requestId = `req_${state.nextRequestId++}`;
    state.requests.push({ id: requestId, method, path, query: url.search, headers: { ...headers }, body: text, json, at: now() });

    // A browser asks first for a cross-origin request with its own headers.
    if (method === "OPTIONS") {
      const asked = String(headers["access-control-request-headers"] ?? "")
        .split(",")
        .map((h) => h.trim().toLowerCase())
        .filter(Boolean);
      const allowed = asked.every((h) => ALLOWED_HEADERS.includes(h));
      if (!headers.origin || !allowed) {
        response.writeHead(403);
        return response.end();
      }
      response.writeHead(204, {
        ...corsHeaders(headers),
        "Access-Control-Allow-Methods": "GET, POST",
        "Access-Control-Allow-Headers": ALLOWED_HEADERS.join(", "),
        "Access-Control-Max-Age": "600",
      });
      return response.end();
    }

    const scripted = state.scripts.get(routeOf(method, path))?.shift();
    if (scripted?.delayMs) await new Promise((resolve) => setTimeout(resolve, scripted.delayMs));
    if (scripted?.drop) {
      request.socket.destroy();
      return;
    }
    let status;
    let body;
    if (scripted && scripted.status !== undefined) {
      status = scripted.status;
      body = scripted.body;
    } else if (headers["x-vrl-desktop-client-version"] !== CLIENT_VERSION) {
      [status, body] = [400, { error: "desktop client version header is required" }];
    } else {
      [status, body] = answer(method, path, url.searchParams, headers, json);
    }
    const payload = typeof body === "string" ? body : body === undefined ? "" : JSON.stringify(body);
    response.writeHead(status, {
      ...corsHeaders(headers),
      "Content-Type": typeof body === "string" ? "text/plain; charset=utf-8" : "application/json",
      [REQUEST_ID_HEADER]: requestId,
      "Cache-Control": "no-store",
    });
    response.end(payload);
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, host, resolve);
  });
  const address = server.address();
  const origin = `http://${host}:${address.port}`;
  signInHost = new URL(options.origin ?? origin).hostname;

  const fake = {
    origin,
    requests: state.requests,
    state,
    // One-shot answers for a route ("POST /api/desktop/v1/auth/device/token", with ":id" for a
    // strategy id): { status, body (object, or text sent as is), delayMs, drop }.
    script(route, ...answers) {
      const queue = state.scripts.get(route) ?? [];
      queue.push(...answers);
      state.scripts.set(route, queue);
    },
    approve,
    deny: (userCode) => setDeviceStatus(userCode, "denied"),
    expire: (userCode) => setDeviceStatus(userCode, "expired"),
    setSignal(strategyId, fields, keyId = PRODUCTION_KEY_ID) {
      state.signals.set(strategyId, { fields, keyId });
    },
    // Publishes a signal ahead of time: from its `effective_at` on it is the strategy's newest,
    // and an execution-context read "as_of" an instant gets the one in force then. Once a
    // strategy has published signals, its `setSignal` one is no longer served.
    publish(strategyId, fields, keyId = PRODUCTION_KEY_ID) {
      state.published.set(strategyId, [...(state.published.get(strategyId) ?? []), { fields, keyId }]);
    },
    // From now on (or, with `spoiled` false, no longer) the strategy's signal is badly signed.
    spoilSignature(strategyId, spoiled = true) {
      if (spoiled) state.spoiledSignatures.add(strategyId);
      else state.spoiledSignatures.delete(strategyId);
    },
    // Issues given to the next execution-context reads of a strategy, one per read.
    queueIssues(strategyId, ...issues) {
      state.issues.set(strategyId, [...(state.issues.get(strategyId) ?? []), ...issues]);
    },
    issueToken,
    // The next execution-context answers carry a validly signed authorization for another broker
    // account (a mix-up at the service): the core must refuse the run before any order.
    misdirectAuthorizations(count = 1) {
      state.misdirectedAuthorizations += count;
    },
    requestsTo(path) {
      return state.requests.filter((r) => r.path === path && r.method !== "OPTIONS");
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
  return fake;
}
