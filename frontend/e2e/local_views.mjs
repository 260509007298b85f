// Browser test of the broker settings, support, simulation and catalog views: the page in
// chromium, the real command table behind the test command host (where no managed gateway was
// ever installed), and the fake strategy service on the test build's service origin.
//
// The service origin is a fixed port, so this runs in a network namespace of its own:
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/local_views.mjs --host PATH --artifacts DIR'
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeStrategyService } from "../../tests/fake_strategy_service/service.mjs";
import { checkList, launchBrowser, option, runChecks, startHost } from "./host.mjs";

const SERVICE_ORIGIN = "http://127.0.0.1:18790"; // the test profile's service origin
const LOCAL_STATE_KEY = "vrl.production.localState.v1";

const { checks, check } = checkList();

async function waitFor(condition, what, timeoutMs = 10000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

function readJson(path) {
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch {
    return null;
  }
}

async function main() {
  const hostPath = option("--host");
  const artifacts = option("--artifacts");
  mkdirSync(artifacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), "vrl-e2e-views-"));
  const fake = await startFakeStrategyService({ port: 18790, origin: SERVICE_ORIGIN });
  const env = { ...process.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const { host, address } = startHost(hostPath, root, env);
  const auditFile = join(root, "data", "execution-state-audit.json");
  let context;
  try {
    const { origin, token } = await address;
    const pageUrl = `${origin}/?token=${token}`;
    context = await launchBrowser(root);
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error") pageErrors.push(message.text());
    });
    const open = async (view) => {
      await page.locator(`[data-nav="${view}"]`).click();
      await page.locator(`.local-view[data-view="${view}"]`).waitFor({ timeout: 10000 });
    };
    const stored = () => page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? "null"), LOCAL_STATE_KEY);

    check("a machine without the managed gateway shows that, and the connection fields", async () => {
      await page.goto(pageUrl);
      await open("brokers");
      await page.locator('[data-gateway="unavailable"]').waitFor({ timeout: 10000 });
      const notice = await page.locator('[data-gateway="unavailable"]').textContent();
      assert.match(notice, /本机托管 IB Gateway/);
      assert.equal(await page.locator('input[name="port"]').inputValue(), "4002");
      assert.equal(await page.locator('input[name="clientId"]').inputValue(), "92");
    });

    check("saving the connection reaches the core's audit snapshot", async () => {
      await page.locator('input[name="port"]').fill("7497");
      await page.locator('input[name="port"]').press("Enter");
      await page.locator('input[name="host"]').fill(" 10.1.2.3 ");
      await page.locator('input[name="host"]').blur();
      const audit = await waitFor(() => {
        const snapshot = readJson(auditFile);
        return snapshot?.brokerPort === 7497 && snapshot?.brokerHost === "10.1.2.3" ? snapshot : null;
      }, "the audit snapshot with the new connection");
      assert.equal(audit.schemaVersion, 1);
      assert.deepEqual((await stored()).ibkrConnection, { host: "10.1.2.3", port: 7497, clientId: 92, account: "" });
    });

    check("an emptied client id or a zero port keeps the last valid value", async () => {
      await page.locator('input[name="clientId"]').fill("");
      await page.locator('input[name="clientId"]').blur();
      await page.locator('input[name="port"]').fill("0");
      await page.locator('input[name="port"]').press("Enter");
      assert.equal(await page.locator('input[name="clientId"]').inputValue(), "92");
      assert.equal(await page.locator('input[name="port"]').inputValue(), "7497");
      assert.deepEqual((await stored()).ibkrConnection, { host: "10.1.2.3", port: 7497, clientId: 92, account: "" });
      assert.equal(readJson(auditFile).brokerPort, 7497);
    });

    check("the settings survive a reload", async () => {
      await page.reload();
      await open("brokers");
      assert.equal(await page.locator('input[name="port"]').inputValue(), "7497");
      assert.equal(await page.locator('input[name="host"]').inputValue(), "10.1.2.3");
    });

    check("the diagnostics export downloads every event under the export's UTC date", async () => {
      await open("audit");
      const [download] = await Promise.all([page.waitForEvent("download"), page.locator('[data-name="exportReport"]').click()]);
      const today = new Date().toISOString().slice(0, 10);
      assert.equal(download.suggestedFilename(), `ventorel-diagnostics-${today}.json`);
      const path = join(root, "export.json");
      await download.saveAs(path);
      const text = readFileSync(path, "utf8");
      const report = JSON.parse(text);
      assert.deepEqual(Object.keys(report), ["exportedAt", "events", "intents"]);
      assert.equal(text, JSON.stringify(report, null, 2));
      assert.deepEqual(report.events, (await stored()).auditEvents);
      assert.deepEqual(report.intents, []);
    });

    check("the simulation combines the published curves of the catalog", async () => {
      // Both catalog strategies publish the same curve: +10 %, then -10 %.
      const series = { access: "public", series: [
        { date: "2026-01-02", equityValue: 100, benchmarkValue: 1, drawdownValue: 0 },
        { date: "2026-01-05", equityValue: 110, benchmarkValue: 1, drawdownValue: 0 },
        { date: "2026-01-06", equityValue: 99, benchmarkValue: 1, drawdownValue: -0.1 },
      ] };
      fake.script("GET /api/strategies/:id/series", { status: 200, body: series }, { status: 200, body: series });
      await open("simulation");
      await page.locator('[data-result="ready"]').waitFor({ timeout: 10000 });
      assert.equal(await page.locator('[data-metric="totalReturn"] .metric-value').textContent(), "-1.00%");
      assert.equal(await page.locator('[data-metric="maxDrawdown"] .metric-value').textContent(), "-10.00%");
      assert.equal(await page.locator('[data-metric="positiveDayRatio"] .metric-value').textContent(), "50.00%");
      assert.equal(await page.locator("[data-total]").textContent(), "100%");
      assert.ok(await page.locator('[data-name="applyPortfolio"]').isDisabled(), "not signed in: nothing can be applied");
    });

    check("the catalog lists the US strategies", async () => {
      await open("catalog");
      await page.locator(".catalog-row").first().waitFor({ timeout: 10000 });
      assert.deepEqual(await page.locator(".catalog-row .catalog-name").allTextContents(), ["Alpha Momentum", "Beta Rotation"]);
    });

    check("no page errors", async () => {
      assert.deepEqual(pageErrors, []);
    });

    await runChecks(checks);
  } finally {
    if (context) await context.close().catch(() => {});
    host.kill("SIGTERM");
    await fake.close();
    if (existsSync(root)) rmSync(root, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
