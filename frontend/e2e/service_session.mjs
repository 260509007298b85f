// Browser test of the desktop sign-in: the page in chromium, the real command table behind the
// test command host, and the fake strategy service on the test build's service origin. The host's
// sign-in link opener approves the device code at the fake instead of starting a browser.
//
// The service origin is a fixed port, so this runs in a network namespace of its own:
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/service_session.mjs --host PATH --artifacts DIR'
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeStrategyService } from "../../tests/fake_strategy_service/service.mjs";
import { checkList, collectPageErrors, launchBrowser, option, runChecks, runMain, startHost } from "./host.mjs";

const SERVICE_ORIGIN = "http://127.0.0.1:18790"; // the test profile's service origin
const OPENER = fileURLToPath(new URL("../../tests/fake_strategy_service/approve_opener.mjs", import.meta.url));
const AUDIT_KEYS = [
  "schemaVersion",
  "writtenAt",
  "allocationCount",
  "enabledAllocationCount",
  "automationEnabledCount",
  "pendingIntentCount",
  "activeSignalCount",
  "brokerHost",
  "brokerPort",
];

const { checks, check } = checkList();

async function main() {
  const hostPath = option("--host");
  const artifacts = option("--artifacts");
  mkdirSync(artifacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), "vrl-e2e-service-"));
  let fake = await startFakeStrategyService({ port: 18790, origin: SERVICE_ORIGIN, intervalSeconds: 1 });
  const env = { ...process.env, VRL_URL_OPENER: OPENER, VRL_FAKE_SERVICE: SERVICE_ORIGIN, VRL_OPENED_LOG: join(root, "opened.log") };
  // The session's key goes to a file under the host's home, never to a keyring of this machine.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.XDG_CONFIG_HOME;
  const { host, address } = startHost(hostPath, root, env);
  const sessionFile = join(root, "data", "local-credentials", "desktop-session.json");
  const auditFile = join(root, "data", "execution-state-audit.json");
  let context;
  try {
    const { origin, token } = await address;
    context = await launchBrowser(root);
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = collectPageErrors(page);
    const session = (kind) => page.locator(`.session-line[data-session="${kind}"]`).waitFor({ timeout: 20000 });
    const liveTokens = () => [...fake.state.tokens.entries()].filter(([, record]) => !record.revoked).map(([t]) => t);

    check("sign in by device flow through the browser link", async () => {
      await page.goto(`${origin}/?token=${token}`);
      await session("none");
      // A record of an older version with a port and client id the core's commands cannot take.
      await page.evaluate(() =>
        localStorage.setItem(
          "vrl.production.localState.v1",
          JSON.stringify({ ibkrConnection: { host: " 127.0.0.1 ", port: 70000, clientId: 2 ** 40, account: "" } }),
        ),
      );
      await page.reload();
      await session("none");
      await page.locator("button.sign-in").click();
      await session("signed-in");
      const opened = readFileSync(join(root, "opened.log"), "utf8").trim().split("\n");
      assert.equal(opened.length, 1);
      assert.match(opened[0], /^https:\/\/127\.0\.0\.1\/desktop-auth\/authorize\?user_code=[0-9A-F]{4}-[0-9A-F]{4}$/);
      assert.equal(liveTokens().length, 1);
      assert.equal(await page.locator(".session-line").textContent(), "member@example.com");
    });

    check("the service was called cross-origin, with preflights and the page's headers", async () => {
      const start = fake.requests.filter((r) => r.path === "/api/desktop/v1/auth/device/start");
      assert.deepEqual(start.map((r) => r.method), ["OPTIONS", "POST"]);
      assert.equal(start[0].headers["access-control-request-headers"], "content-type,x-vrl-desktop-client-version");
      for (const request of fake.requests.filter((r) => r.method !== "OPTIONS")) {
        assert.equal(request.headers.origin, origin);
        assert.equal(request.headers["x-vrl-desktop-client-version"], "0.2.45");
      }
      const bootstrap = fake.requestsTo("/api/desktop/v1/bootstrap");
      assert.equal(bootstrap.length, 1);
      assert.equal(bootstrap[0].headers.authorization, `Bearer ${liveTokens()[0]}`);
      const requestId = await page.evaluate(
        async ({ service, bearer }) => {
          const headers = { "X-VRL-Desktop-Client-Version": "0.2.45", Authorization: `Bearer ${bearer}` };
          const response = await fetch(`${service}/api/desktop/v1/kill-switch`, { headers });
          return response.headers.get("X-VRL-Request-ID");
        },
        { service: SERVICE_ORIGIN, bearer: liveTokens()[0] },
      );
      assert.match(requestId ?? "", /^req_\d+$/);
    });

    check("the core keeps the session in a private file that is not plain text", async () => {
      const file = statSync(sessionFile);
      assert.equal(file.mode & 0o777, 0o600);
      assert.equal(statSync(join(root, "data", "local-credentials")).mode & 0o777, 0o700);
      const bytes = readFileSync(sessionFile);
      assert.equal(bytes[0], 0xff, "the encrypted form's marker byte");
      const [accessToken] = liveTokens();
      assert.ok(!bytes.includes(Buffer.from(accessToken)), "the token is not in the file");
      assert.ok(!bytes.includes(Buffer.from("accessToken")), "the session's JSON is not in the file");
      const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }));
      assert.ok(!storage.includes(accessToken), "the page keeps no copy of the token");
    });

    check("after a save the audit snapshot holds exactly the nine keys, the unusable port loaded as 4002", async () => {
      // The sign-in recorded an audit event, and every change of the local state is saved.
      for (let i = 0; i < 40 && !existsSync(auditFile); i++) await new Promise((r) => setTimeout(r, 50));
      const text = readFileSync(auditFile, "utf8");
      const snapshot = JSON.parse(text);
      assert.deepEqual(Object.keys(snapshot), AUDIT_KEYS);
      assert.equal(text, JSON.stringify(snapshot), "compact JSON");
      assert.deepEqual(
        { ...snapshot, writtenAt: "" },
        { schemaVersion: 1, writtenAt: "", allocationCount: 0, enabledAllocationCount: 0, automationEnabledCount: 0, pendingIntentCount: 0, activeSignalCount: 0, brokerHost: "127.0.0.1", brokerPort: 4002 },
      );
      assert.ok(!Number.isNaN(Date.parse(snapshot.writtenAt)));
    });

    check("a reload restores the session from the core", async () => {
      const [accessToken] = liveTokens();
      await page.reload();
      await session("signed-in");
      const bootstrap = fake.requestsTo("/api/desktop/v1/bootstrap");
      assert.equal(bootstrap.length, 2);
      assert.equal(bootstrap[1].headers.authorization, `Bearer ${accessToken}`);
      assert.equal(fake.requestsTo("/api/desktop/v1/auth/device/start").length, 1, "no second sign-in");
    });

    check("sign-out revokes the token and clears the core's session", async () => {
      const [accessToken] = liveTokens();
      await page.locator("button.sign-out").click();
      await page.locator('button[data-action="confirm-sign-out"]').click();
      await session("none");
      assert.equal(fake.state.tokens.get(accessToken).revoked, true);
      const revoke = fake.requestsTo("/api/desktop/v1/auth/session/revoke");
      assert.equal(revoke.length, 1);
      assert.deepEqual(revoke[0].json, { all: false });
      assert.equal(revoke[0].headers.authorization, `Bearer ${accessToken}`);
      assert.equal(existsSync(sessionFile), false);
      await page.reload();
      await session("none");
      assert.equal(fake.requestsTo("/api/desktop/v1/bootstrap").length, 2, "nothing restored after sign-out");
    });

    check("a session an older page kept in local storage is handed to the core once", async () => {
      const kept = fake.issueToken({ id: "user-1", email: "member@example.com" });
      await page.evaluate((text) => localStorage.setItem("vrl.production.desktopAuth.v1", text), JSON.stringify(kept));
      await page.reload();
      await session("signed-in");
      assert.equal(await page.evaluate(() => localStorage.getItem("vrl.production.desktopAuth.v1")), null);
      assert.equal(readFileSync(sessionFile)[0], 0xff);
      assert.equal(fake.requestsTo("/api/desktop/v1/bootstrap").at(-1).headers.authorization, `Bearer ${kept.accessToken}`);
      await page.locator("button.sign-out").click();
      await page.locator('button[data-action="confirm-sign-out"]').click();
      await session("none");
      assert.equal(fake.state.tokens.get(kept.accessToken).revoked, true);
    });

    check("after a reload the first frame of the workspace shows the restored session in the stored theme", async () => {
      await page.locator('button[title="日间主题"]').click();
      await page.waitForFunction(() => localStorage.getItem("vrl.production.localState.v1")?.includes('"theme":"light"'));
      // What the first frame that holds the workspace is drawn from, taken before it is drawn.
      await page.addInitScript(() => {
        const look = () => {
          if (!document.querySelector('[data-view="workspace"]')) return void requestAnimationFrame(look);
          window.__firstWorkspaceFrame = {
            session: document.querySelector(".session-line")?.getAttribute("data-session"),
            theme: document.documentElement.dataset.theme ?? null,
            lang: document.documentElement.lang,
          };
        };
        requestAnimationFrame(look);
      });
      // Signed in again through a session an older page kept, which the core takes at load.
      const kept = fake.issueToken({ id: "user-1", email: "member@example.com" });
      await page.evaluate((text) => localStorage.setItem("vrl.production.desktopAuth.v1", text), JSON.stringify(kept));
      await page.reload();
      await session("signed-in");
      assert.deepEqual(await page.evaluate(() => window.__firstWorkspaceFrame), { session: "signed-in", theme: "light", lang: "zh-CN" });
      await page.locator('button[title="夜色主题"]').click();
      await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    });

    check("sign-in with the strategy service out of reach names the service and the network in the page's language, and tries again", async () => {
      await page.locator("button.sign-out").click();
      await page.locator('button[data-action="confirm-sign-out"]').click();
      await session("none");
      await fake.close();
      const line = page.locator(".session-line");
      const retry = (label) => page.locator('button[data-action="account"].sign-in', { hasText: label });
      const words = {
        "zh-CN": ["无法连接 Ventorel 策略服务。请检查这台电脑的网络连接，然后重试。", "重试"],
        en: ["The Ventorel strategy service could not be reached. Check this computer's network connection, then try again.", "Try again"],
      };
      await page.locator("button.sign-in").click();
      await retry(words["zh-CN"][1]).waitFor({ timeout: 20000 });
      for (const locale of ["zh-CN", "en"]) {
        if (locale === "en") await page.locator('button[title="English"]').click();
        await retry(words[locale][1]).waitFor({ timeout: 5000 });
        assert.equal((await line.textContent()).trim(), words[locale][0], locale);
        assert.doesNotMatch(await page.locator("body").textContent(), /Failed to fetch|Load failed|NetworkError/);
        await page.screenshot({ path: join(artifacts, `frontend_e2e_service_unreachable.${locale}.png`) });
      }
      // The service back, trying again signs in.
      fake = await startFakeStrategyService({ port: 18790, origin: SERVICE_ORIGIN, intervalSeconds: 1 });
      await retry(words.en[1]).click();
      await session("signed-in");
      assert.equal(await line.textContent(), "member@example.com");
    });

    check("the page ran without errors", async () => {
      // The browser's own report of the requests the absent service refused is not the page's.
      assert.deepEqual(pageErrors.filter((e) => !/ERR_CONNECTION_REFUSED/.test(e)), []);
    });

    check("a screenshot is kept", async () => {
      await page.screenshot({ path: join(artifacts, "frontend_e2e_service.png") });
    });

    await runChecks(checks);
  } finally {
    await context?.close().catch(() => {});
    host.kill("SIGTERM");
    await fake.close();
    rmSync(root, { recursive: true, force: true });
  }
}

runMain(main);
