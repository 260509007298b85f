// The desktop session against the fake strategy service on loopback, with the core's session
// commands played by a small in-memory store.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { serviceClients } from "../../src/api/service";
import { verifyAndMap, type VerifiedSignal } from "../../src/domain/signals";
import { TRUSTED_KEYS } from "../../src/domain/signals/trusted_keys";
import { parseInstant } from "../../src/domain/time";
import { LEGACY_SESSION_KEY } from "../../src/state/local_state";
import { DesktopSessionController, LOGIN_EXPIRED, statusLine, type SessionDeps } from "../../src/state/session";
import { startFakeStrategyService, type FakeStrategyService } from "../../../tests/fake_strategy_service/service.mjs";
import { memoryStorage } from "./storage";

let fake: FakeStrategyService;

beforeEach(async () => {
  fake = await startFakeStrategyService({ port: 0, intervalSeconds: 2 });
});
afterEach(async () => {
  await fake.close();
});

function userCodeOf(link: string): string {
  return new URL(link).searchParams.get("user_code") ?? "";
}

interface Harness {
  controller: DesktopSessionController<VerifiedSignal>;
  stored: { text: string | null };
  calls: string[];
  audits: Array<[string, string]>;
  sleeps: number[];
  signedOut: string[];
  storage: ReturnType<typeof memoryStorage>;
}

function harness(
  options: {
    stored?: string | null;
    legacy?: string;
    openUrl?: (link: string) => Promise<unknown>;
    onSleep?: (count: number) => void;
    locale?: "en" | "zh-CN";
    now?: () => number;
    load?: () => Promise<string | null>;
    // The web view's network: a service it cannot reach fails every request with a TypeError.
    reachable?: () => boolean;
  } = {},
): Harness {
  const stored = { text: options.stored ?? null };
  const calls: string[] = [];
  const audits: Array<[string, string]> = [];
  const sleeps: number[] = [];
  const signedOut: string[] = [];
  const storage = memoryStorage(options.legacy === undefined ? {} : { [LEGACY_SESSION_KEY]: options.legacy });
  const transport = {
    fetch: (url: string, init: RequestInit) => (options.reachable?.() === false ? Promise.reject(new TypeError("Load failed")) : globalThis.fetch(url, init)),
    now: options.now ?? (() => Date.now()),
    random: () => 0,
    sleep: async (ms: number) => {
      sleeps.push(ms);
      options.onSleep?.(sleeps.length);
    },
  };
  const serviceOptions = { origin: fake.origin, transport, parseTime: parseInstant, verifySignal: (raw: unknown) => verifyAndMap(raw, TRUSTED_KEYS) };
  const deps: SessionDeps<VerifiedSignal> = {
    native: {
      load: async () => {
        calls.push("load");
        return options.load ? options.load() : stored.text;
      },
      save: async (text) => {
        calls.push("save");
        const session = JSON.parse(text);
        // The core's own check of a session it is asked to keep.
        if (typeof session.accessToken !== "string" || session.accessToken === "" || typeof session.user?.id !== "string" || session.user.id === "") {
          throw "Invalid desktop session";
        }
        stored.text = text;
      },
      clear: async () => {
        calls.push("clear");
        stored.text = null;
      },
      openUrl:
        options.openUrl ??
        (async (link) => {
          calls.push("open");
          fake.approve(userCodeOf(link));
        }),
    },
    storage,
    clients: (token) => serviceClients(token, serviceOptions),
    parseTime: parseInstant,
    now: transport.now,
    sleep: transport.sleep,
    locale: () => options.locale ?? "en",
    audit: (message, level) => audits.push([level, message]),
    signedOut: (how) => void signedOut.push(how),
  };
  return { controller: new DesktopSessionController(deps), stored, calls, audits, sleeps, signedOut, storage };
}

function tokenRequests() {
  return fake.requestsTo("/api/desktop/v1/auth/device/token");
}

describe("device sign-in", () => {
  it("waits while the service says pending, then keeps the session in the core and loads the member's data", async () => {
    let link = "";
    const h = harness({
      openUrl: async (url) => void (link = url),
      onSleep: (count) => count === 2 && fake.approve(userCodeOf(link)),
    });
    const statuses: string[] = [];
    h.controller.subscribe((view) => view.status && statuses.push(view.status));
    await h.controller.signIn();

    expect(link).toMatch(/^https:\/\/127\.0\.0\.1\/desktop-auth\/authorize\?user_code=[0-9A-F]{4}-[0-9A-F]{4}$/);
    expect(fake.requestsTo("/api/desktop/v1/auth/device/start")[0]!.json).toEqual({ clientName: "Ventorel Desktop", clientVersion: "0.2.45" });
    expect(h.sleeps).toEqual([2000, 2000]);
    expect(tokenRequests()).toHaveLength(2);
    const session = JSON.parse(h.stored.text!);
    expect(fake.state.tokens.get(session.accessToken)).toMatchObject({ revoked: false });
    expect(session.user).toEqual({ id: "user-1", email: "member@example.com" });
    const view = h.controller.state;
    expect(view).toMatchObject({ signedIn: true, signingIn: false, token: session.accessToken, reopenUrl: null });
    expect(view.bootstrap?.userId).toBe("user-1");
    expect(view.strategies.map((s) => s.id)).toEqual(["alpha", "beta"]);
    expect(Math.abs(view.clockOffsetMs)).toBeLessThan(5_000);
    expect(statuses).toContain("Opening browser sign-in...");
    expect(statuses).toContain(`Waiting for browser approval. Code ${userCodeOf(link)}`);
    expect(statuses).toContain("Signed in as member@example.com");
    expect(h.audits).toEqual([["info", "Signed in to Ventorel Desktop API"]]);
    // Every request carried the client version; the bootstrap the new token.
    for (const request of fake.requests) expect(request.headers["x-vrl-desktop-client-version"]).toBe("0.2.45");
    expect(fake.requestsTo("/api/desktop/v1/bootstrap")[0]!.headers.authorization).toBe(`Bearer ${session.accessToken}`);
  });

  it("keeps waiting through a 429 and a dropped connection; a 400 ends it with the service's text", async () => {
    fake.script("POST /api/desktop/v1/auth/device/token", { status: 429, body: { error: "slow_down" } }, { drop: true }, { status: 400, body: { error: "invalid_grant" } });
    const h = harness({ openUrl: async () => {} });
    const statuses: string[] = [];
    // The code stays on screen while the status line tells of the interruptions.
    const codesWhileInterrupted = new Set<string | null>();
    h.controller.subscribe((view) => {
      if (view.status) statuses.push(view.status);
      if (view.status === "Connection interrupted; still waiting for approval…") codesWhileInterrupted.add(view.deviceCode);
    });
    await h.controller.signIn();
    expect(tokenRequests()).toHaveLength(3);
    expect(statuses.filter((s) => s === "Connection interrupted; still waiting for approval…")).toHaveLength(2);
    expect([...codesWhileInterrupted]).toHaveLength(1);
    expect([...codesWhileInterrupted][0]).toMatch(/^[0-9A-F]{4}-[0-9A-F]{4}$/);
    expect(h.controller.state.deviceCode).toBeNull();
    expect(h.controller.state.status).toMatch(/^invalid_grant \[request req_\d+\]$/);
    expect(h.audits).toHaveLength(1);
    expect(h.audits[0]![0]).toBe("warn");
    expect(h.audits[0]![1]).toMatch(/^Desktop login failed \(wait_for_approval\): invalid_grant \[request req_\d+\]$/);
    expect(h.stored.text).toBeNull();
    expect(h.controller.state.signedIn).toBe(false);
  });

  it("a denied or expired code at the service ends the sign-in", async () => {
    for (const [end, error] of [
      [(code: string) => fake.deny(code), "access_denied"],
      [(code: string) => fake.expire(code), "expired_token"],
    ] as const) {
      const h = harness({ openUrl: async (link) => end(userCodeOf(link)) });
      await h.controller.signIn();
      expect(h.controller.state.status).toMatch(new RegExp(`^${error} \\[request req_\\d+\\]$`));
      expect(h.stored.text).toBeNull();
    }
  });

  it("stops when the code's time is up or its expiry does not parse", async () => {
    for (const expiresAt of [new Date(Date.now() - 1).toISOString(), "soon"]) {
      fake.script("POST /api/desktop/v1/auth/device/start", {
        status: 200,
        body: { deviceCode: "d", userCode: "U-1", verificationUriComplete: "https://127.0.0.1/desktop-auth/authorize?user_code=U-1", expiresAt, intervalSeconds: 5 },
      });
      const h = harness({ openUrl: async () => {} });
      await h.controller.signIn();
      expect(h.controller.state.status).toBe(LOGIN_EXPIRED);
      expect(h.audits).toEqual([["warn", `Desktop login failed (wait_for_approval): ${LOGIN_EXPIRED}`]]);
    }
    expect(tokenRequests()).toHaveLength(0);
  });

  it("goes on when the browser cannot be opened, offering the link again", async () => {
    let link = "";
    const h = harness({
      openUrl: async (url) => {
        link = url;
        throw "Unable to open desktop login URL: No such file or directory";
      },
      onSleep: () => fake.approve(userCodeOf(link)),
    });
    const reopen: Array<string | null> = [];
    h.controller.subscribe((view) => reopen.push(view.reopenUrl));
    await h.controller.signIn();
    expect(h.audits[0]).toEqual(["warn", "Login browser open failed: Unable to open desktop login URL: No such file or directory"]);
    expect(reopen).toContain(link);
    expect(h.controller.state).toMatchObject({ signedIn: true, reopenUrl: null });
  });

  it("writes its line again in the language shown now: a line written in Chinese reads in English after the switch", async () => {
    let link = "";
    const h = harness({ locale: "zh-CN", openUrl: async (url) => void (link = url), onSleep: (count) => count === 1 && fake.approve(userCodeOf(link)) });
    const lines: Array<[string | null, string | null]> = [];
    h.controller.subscribe((view) => lines.push([view.status, statusLine(view, "en")]));
    await h.controller.signIn();
    const code = userCodeOf(link);
    expect(lines).toContainEqual([`等待浏览器确认，验证码 ${code}`, `Waiting for browser approval. Code ${code}`]);
    expect(lines).toContainEqual(["已登录 member@example.com", "Signed in as member@example.com"]);
    // An error's own text has no other language: it reads as it came.
    expect(statusLine({ status: "invalid_grant", statusText: null }, "zh-CN")).toBe("invalid_grant");
    expect(statusLine({ status: null, statusText: null }, "en")).toBeNull();
  });

  it("fails at the start step when the service refuses the device start, and runs one sign-in at a time", async () => {
    fake.script("POST /api/desktop/v1/auth/device/start", { status: 503, body: { error: "maintenance" } });
    const h = harness({ locale: "zh-CN" });
    await Promise.all([h.controller.signIn(), h.controller.signIn()]);
    expect(fake.requestsTo("/api/desktop/v1/auth/device/start")).toHaveLength(1);
    // Recorded in the page's language, as every audit event is.
    expect(h.audits[0]![1]).toMatch(/^桌面端登录失败（request_authorization）：maintenance \[request req_\d+\]$/);
    await h.controller.signIn();
    expect(h.audits.at(-1)).toEqual(["info", "已登录 Ventorel 桌面 API"]);
    expect(h.controller.state.status).toBe("已登录 member@example.com");
  });
});

describe("a strategy service that cannot be reached", () => {
  it.each([
    ["en", "The Ventorel strategy service could not be reached. Check this computer's network connection, then try again.", "Desktop login failed (request_authorization): "],
    ["zh-CN", "无法连接 Ventorel 策略服务。请检查这台电脑的网络连接，然后重试。", "桌面端登录失败（request_authorization）："],
  ] as const)("names the service and the network in the page's language, never the web view's own words (%s)", async (locale, line, audit) => {
    let reachable = false;
    const h = harness({ locale, reachable: () => reachable });
    await h.controller.signIn();
    expect(h.controller.state).toMatchObject({ status: line, unreachable: true, signingIn: false, signedIn: false });
    expect(h.audits).toEqual([["warn", audit + line]]);
    // The line follows a switch of language, as a kept text does.
    expect(statusLine(h.controller.state, locale === "en" ? "zh-CN" : "en")).not.toBe(line);
    // Tried again with the network back, it signs in and no longer offers a retry.
    reachable = true;
    await h.controller.signIn();
    expect(h.controller.state).toMatchObject({ signedIn: true, unreachable: false });
  });

  it("a signed-in session whose service goes away says so on the reload, and the reload that reaches it clears it", async () => {
    let reachable = true;
    const h = harness({ reachable: () => reachable, onSleep: () => {} });
    await h.controller.signIn();
    expect(h.controller.state.signedIn).toBe(true);
    reachable = false;
    await h.controller.reload();
    expect(h.controller.state).toMatchObject({ unreachable: true, status: "The Ventorel strategy service could not be reached. Check this computer's network connection, then try again." });
    reachable = true;
    await h.controller.reload();
    expect(h.controller.state.unreachable).toBe(false);
  });

  it("a service that answers with an error is not called unreachable", async () => {
    fake.script("POST /api/desktop/v1/auth/device/start", { status: 400, body: { error: "invalid_client" } });
    const h = harness();
    await h.controller.signIn();
    expect(h.controller.state).toMatchObject({ unreachable: false });
    expect(h.controller.state.status).toMatch(/^invalid_client/);
  });
});

describe("restoring the session at start-up", () => {
  const future = () => new Date(Date.now() + 3_600_000).toISOString();
  const past = () => new Date(Date.now() - 1_000).toISOString();

  it("uses a stored session that is complete and not expired", async () => {
    const session = fake.issueToken({ id: "user-1", email: "m@e.x" });
    const h = harness({ stored: JSON.stringify(session) });
    await h.controller.restore();
    expect(h.controller.state).toMatchObject({ signedIn: true, token: session.accessToken, email: "m@e.x" });
    expect(h.controller.state.bootstrap?.userId).toBe("user-1");
    expect(h.calls).toEqual(["load"]);
  });

  it("says whether a session is kept as soon as the core answers, before the service is asked", async () => {
    const session = fake.issueToken({ id: "user-1", email: "m@e.x" });
    const rows: Array<{ name: string; options: Parameters<typeof harness>[0]; signedIn: boolean }> = [
      { name: "a stored session", options: { stored: JSON.stringify(session) }, signedIn: true },
      { name: "nothing stored", options: {}, signedIn: false },
      { name: "a void stored session", options: { stored: "{not json" }, signedIn: false },
      { name: "a session the page kept", options: { legacy: JSON.stringify(session) }, signedIn: true },
      { name: "a core that fails", options: { load: () => Promise.reject("Desktop session store unavailable") }, signedIn: false },
    ];
    for (const row of rows) {
      const h = harness(row.options);
      expect(h.controller.state.restoring, row.name).toBe(true);
      let known = false;
      void h.controller.whenRestored().then(() => (known = true));
      const restore = h.controller.restore();
      await h.controller.whenRestored();
      expect(known, row.name).toBe(true);
      expect(h.controller.state, row.name).toMatchObject({ restoring: false, signedIn: row.signedIn, bootstrap: null });
      await restore;
      expect(h.controller.state.restoring, row.name).toBe(false);
    }
  });

  it("clears a stored session that is void, and the old local-storage key with it", async () => {
    const rows = [
      { accessToken: "t", expiresAt: future(), user: { id: "" } },
      { accessToken: "t", expiresAt: past(), user: { id: "u" } },
      { accessToken: "", expiresAt: future(), user: { id: "u" } },
      { accessToken: "t", expiresAt: "later", user: { id: "u" } },
    ];
    for (const session of [...rows.map((r) => JSON.stringify(r)), "{not json"]) {
      const h = harness({ stored: session, legacy: "{}" });
      await h.controller.restore();
      expect(h.calls, session).toEqual(["load", "clear"]);
      expect(h.stored.text).toBeNull();
      expect(h.storage.items.has(LEGACY_SESSION_KEY)).toBe(false);
      expect(h.controller.state.signedIn).toBe(false);
    }
    expect(fake.requests).toHaveLength(0);
  });

  it("hands a session the page once kept itself to the core and removes it", async () => {
    const session = fake.issueToken({ id: "user-1" });
    for (const expiresAt of [session.expiresAt, "unknown"]) {
      const legacy = JSON.stringify({ ...session, expiresAt });
      const h = harness({ legacy });
      await h.controller.restore();
      expect(h.calls).toEqual(["load", "save"]);
      expect(h.stored.text).toBe(legacy);
      expect(h.storage.items.has(LEGACY_SESSION_KEY)).toBe(false);
      expect(h.controller.state.token).toBe(session.accessToken);
    }
  });

  it("removes an old local session that is expired, token-less, unreadable or refused by the core", async () => {
    for (const legacy of [
      JSON.stringify({ accessToken: "t", expiresAt: past(), user: { id: "u" } }),
      JSON.stringify({ expiresAt: future(), user: { id: "u" } }),
      "{",
      JSON.stringify({ accessToken: "t", expiresAt: future(), user: { id: 7 } }),
    ]) {
      const h = harness({ legacy });
      await h.controller.restore();
      expect(h.stored.text).toBeNull();
      expect(h.storage.items.has(LEGACY_SESSION_KEY)).toBe(false);
      expect(h.controller.state.signedIn).toBe(false);
    }
  });
});

describe("ending the session", () => {
  async function signedIn(options: Parameters<typeof harness>[0] = {}) {
    const session = fake.issueToken({ id: "user-1", email: "m@e.x" });
    const h = harness({ stored: JSON.stringify(session), legacy: "{}", ...options });
    await h.controller.restore();
    h.calls.length = 0;
    return { h, session };
  }

  it("a 401 of the desktop API ends the session without revoking it", async () => {
    const { h, session } = await signedIn();
    fake.state.tokens.get(session.accessToken).revoked = true;
    await h.controller.reload();
    expect(h.calls).toEqual(["clear"]);
    expect(h.signedOut).toEqual(["expired"]);
    expect(h.controller.state).toMatchObject({ signedIn: false, token: null, status: "Desktop session expired. Sign in again.", expired: true });
    expect(h.storage.items.has(LEGACY_SESSION_KEY)).toBe(false);
    expect(fake.requestsTo("/api/desktop/v1/auth/session/revoke")).toHaveLength(0);
  });

  it("sign-out revokes the token at the service and clears the core's session", async () => {
    const { h, session } = await signedIn({ locale: "zh-CN" });
    expect(h.controller.state.expired).toBe(false);
    await h.controller.signOut();
    expect(h.controller.state.expired).toBe(false);
    expect(fake.state.tokens.get(session.accessToken).revoked).toBe(true);
    expect(fake.requestsTo("/api/desktop/v1/auth/session/revoke")[0]!.json).toEqual({ all: false });
    expect(h.calls).toEqual(["clear"]);
    expect(h.signedOut).toEqual(["sign_out"]);
    expect(h.audits).toEqual([["warn", "已退出 Ventorel 桌面 API"]]);
    expect(h.controller.state).toMatchObject({ signedIn: false, token: null, bootstrap: null, strategies: [] });
    expect(h.controller.clients.authenticated).toBe(false);
  });

  it("a failed revocation is recorded and the sign-out goes on", async () => {
    const { h } = await signedIn();
    fake.script("POST /api/desktop/v1/auth/session/revoke", { status: 500, body: { error: "revocation_unavailable" } });
    await h.controller.signOut();
    expect(h.audits[0]![0]).toBe("warn");
    expect(h.audits[0]![1]).toMatch(/^Server session revocation failed; local credentials will still be cleared: revocation_unavailable \[request req_\d+\]$/);
    expect(h.audits[1]).toEqual(["warn", "Signed out of Ventorel Desktop API"]);
    expect(h.stored.text).toBeNull();
  });
});
