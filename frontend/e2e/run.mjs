// Browser test of the embedded page: starts the test command host, opens the page in Debian's
// chromium (headless) and checks the policy, the bridge's round trips and the token guard.
//
//   node e2e/run.mjs --host PATH_TO_vrl-command-host --artifacts DIR
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:net";
import { join } from "node:path";
import { checkList, collectPageErrors, launchBrowser, option, runChecks, runMain, startHost } from "./host.mjs";

const SERVICE_ORIGIN = "http://127.0.0.1:18790"; // the test profile's service origin
const OUTSIDE_ORIGIN = "http://127.0.0.2:9";

const { checks, check } = checkList();

// A gateway that completes the API handshake and then refuses the session with an error whose
// text is not valid UTF-8, as a peer may send it.
function startRefusingGateway() {
  const frame = (fields) => {
    const body = Buffer.concat(fields.flatMap((f) => [Buffer.isBuffer(f) ? f : Buffer.from(f), Buffer.from([0])]));
    const length = Buffer.alloc(4);
    length.writeUInt32BE(body.length);
    return Buffer.concat([length, body]);
  };
  const server = createServer((socket) => {
    let seen = Buffer.alloc(0);
    let greeted = false;
    socket.on("error", () => {});
    socket.on("data", (chunk) => {
      seen = Buffer.concat([seen, chunk]);
      // "API\0", then the length-prefixed version range.
      if (!greeted && seen.length >= 8 && seen.length >= 8 + seen.readUInt32BE(4)) {
        greeted = true;
        seen = seen.subarray(8 + seen.readUInt32BE(4));
        socket.write(frame(["176", "20240102 09:30:00 EST"]));
      }
      // The startApi request: refuse the session.
      if (greeted && seen.length >= 4 && seen.length >= 4 + seen.readUInt32BE(0)) {
        const text = Buffer.concat([Buffer.from("client id "), Buffer.from([0xff, 0xfe]), Buffer.from(" in use")]);
        socket.end(frame(["4", "2", "-1", "326", text, ""]));
      }
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function main() {
  const hostPath = option("--host");
  const artifacts = option("--artifacts");
  mkdirSync(artifacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), "vrl-e2e-"));
  const { host, address, log } = startHost(hostPath, root);
  let context;
  try {
    const { origin, token } = await address;
    const pageUrl = `${origin}/?token=${token}`;

    check("requests without the token are refused", async () => {
      for (const [path, init] of [
        ["/", {}],
        ["/index.html", {}],
        ["/assets/anything.js", {}],
        ["/__vrl/events?page=abc", {}],
        ["/__vrl/ipc?page=abc", { method: "POST", body: 'invoke 1 {"name":"confirm_explicit_quit","args":{}}' }],
        [`/?token=${"0".repeat(token.length)}`, {}],
      ]) {
        const response = await fetch(origin + path, init);
        assert.equal(response.status, 403, `${path} without the token`);
      }
    });

    context = await launchBrowser(root);
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = collectPageErrors(page);
    // No strategy service runs here; the public catalog the page reads at start-up is empty.
    await page.route(`${SERVICE_ORIGIN}/api/strategies?*`, (route) =>
      route.fulfill({ status: 200, contentType: "application/json", headers: { "access-control-allow-origin": "*" }, body: '{"strategies":[]}' }),
    );

    let policy = "";
    check("the page loads under its policy and restores no session", async () => {
      const response = await page.goto(pageUrl);
      assert.equal(response.status(), 200);
      policy = response.headers()["content-security-policy"] ?? "";
      assert.match(
        policy,
        new RegExp(
          "^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]+={0,2}'; style-src 'self' 'unsafe-inline'; " +
            "img-src 'self' asset: https://asset\\.localhost; font-src 'self'; " +
            "connect-src 'self' http://127\\.0\\.0\\.1:18790$",
        ),
      );
      await page.locator('.session-line[data-session="none"]').waitFor({ timeout: 10000 });
      assert.equal(await page.title(), "Ventorel Desktop");
      assert.equal(await page.locator(".brand-name").textContent(), "Ventorel");
      const markLoaded = await page
        .locator(".brand-mark")
        .evaluate((img) => img.complete && img.naturalWidth > 0);
      assert.ok(markLoaded, "the brand image loads from the application");
    });

    check("commands round-trip through the bridge", async () => {
      const outcome = await page.evaluate(async () => {
        const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
        const ipc = window.__VRL_IPC__;
        return {
          load: await settle(ipc.invoke("load_desktop_session", {})),
          unknown: await settle(ipc.invoke("x", {})),
          capitals: await settle(ipc.invoke("LOAD_DESKTOP_SESSION", {})),
          missing: await settle(ipc.invoke("save_desktop_session", {})),
          wrongType: await settle(ipc.invoke("update_background_status", { status: 42 })),
          gateway: await settle(ipc.invoke("managed_gateway_status", {})),
        };
      });
      assert.deepEqual(outcome.load, { value: null });
      assert.deepEqual(outcome.unknown, { error: "Command x not found" });
      assert.deepEqual(outcome.capitals, { error: "Command LOAD_DESKTOP_SESSION not found" });
      assert.equal(
        outcome.missing.error,
        "invalid args `session` for command `save_desktop_session`: missing field `session`",
      );
      assert.equal(typeof outcome.wrongType.error, "string");
      assert.ok(outcome.wrongType.error.startsWith("invalid args `status` for command `update_background_status`: "));
      assert.deepEqual(outcome.gateway, { error: "gateway_manager_unavailable" });
    });

    check("a call whose JSON the strict reader refuses is answered with the reader's error", async () => {
      const deep = "[".repeat(300000) + "]".repeat(300000);
      const replacements = [
        (id) => `invoke ${id} {"name":"load_desktop_session","name":"x","args":{}}`,
        (id) => `invoke ${id} {"name":"update_background_status","args":{"status":1e400}}`,
        (id) => `invoke ${id} {"name":"update_background_status","args":${deep}}`,
        (id) => `invoke ${id} ["update_background_status"]`,
      ];
      let next = 0;
      // The page's own calls, their JSON replaced on the way as a hostile or broken page would send it.
      await page.route("**/__vrl/ipc*", (route) => {
        const call = /^invoke (\d+) /.exec(route.request().postData() ?? "");
        if (!call || next >= replacements.length) return route.continue();
        return route.continue({ postData: replacements[next++](call[1]) });
      });
      const outcome = await page.evaluate(async (count) => {
        const answers = [];
        for (let i = 0; i < count; i++) {
          const call = window.__VRL_IPC__.invoke("load_desktop_session", {}).then(
            (value) => ({ value }),
            (error) => ({ error }),
          );
          const timeout = new Promise((resolve) => setTimeout(() => resolve({ never: "settled" }), 5000));
          answers.push(await Promise.race([call, timeout]));
        }
        return answers;
      }, replacements.length);
      await page.unroute("**/__vrl/ipc*");
      const unreadable = "The page's call could not be read: ";
      assert.deepEqual(outcome.slice(0, 2), [
        { error: unreadable + "duplicate field `name`" },
        { error: unreadable + "[json.exception.out_of_range.406] number overflow parsing '1e400'" },
      ]);
      assert.equal(
        outcome[2].error,
        unreadable +
          "[json.exception.parse_error.101] parse error at line 1, column 106: syntax error while parsing value - " +
          "nesting deeper than 64 levels",
      );
      assert.deepEqual(outcome[3], { error: unreadable + "invalid length 1, expected struct call with 2 elements" });
      // The host is still there and answers the next call.
      assert.equal(await page.evaluate(() => window.__VRL_IPC__.invoke("load_desktop_session", {})), null);
    });

    check("a peer's error text that is not UTF-8 reaches the page with the bytes replaced", async () => {
      const gateway = await startRefusingGateway();
      try {
        const outcome = await page.evaluate(async (port) => {
          const call = window.__VRL_IPC__.invoke("ibkr_read_snapshot", {
            host: "127.0.0.1",
            port,
            clientId: 7,
            quoteSymbols: [],
          });
          const timeout = new Promise((resolve) => setTimeout(() => resolve({ never: "settled" }), 20000));
          return Promise.race([call.then((value) => ({ value }), (error) => ({ error })), timeout]);
        }, gateway.address().port);
        assert.equal(typeof outcome.error, "string", JSON.stringify(outcome));
        assert.ok(outcome.error.endsWith("IBKR Gateway error 326: client id \uFFFD\uFFFD in use"), outcome.error);
      } finally {
        gateway.close();
      }
    });

    check("answers arrive in call order for many concurrent calls", async () => {
      const answers = await page.evaluate(async () => {
        const calls = [];
        for (let i = 0; i < 20; i++) {
          calls.push(window.__VRL_IPC__.invoke(i % 2 ? "load_desktop_session" : `missing_${i}`, {}).catch((e) => e));
        }
        return Promise.all(calls);
      });
      answers.forEach((answer, i) => assert.equal(answer, i % 2 ? null : `Command missing_${i} not found`));
    });

    check("a notification reaches the shell", async () => {
      await page.evaluate(() => window.__VRL_IPC__.notify("Ventorel · Order submitted", "QQQ · BUY · 10"));
      const line = "notification: Ventorel · Order submitted | QQQ · BUY · 10";
      for (let i = 0; i < 40 && !log.output.includes(line); i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(log.output.includes(line), log.output);
    });

    check("a notification the page sends through its notification module reaches the shell", async () => {
      const line = "notification: Ventorel · Execution blocked | QQQ_TREND · 未执行：IBKR 未连接";
      const loaded = () =>
        page.evaluate(() =>
          performance.getEntriesByType("resource").filter((e) => /\/assets\/notifications-[^/]+\.js$/.test(e.name)).length,
        );
      assert.equal(await loaded(), 0, "the notification module is loaded only when a notification is sent");
      const sent = await page.evaluate(() =>
        window.__VRL_TEST_NOTIFY__("Ventorel · Execution blocked", "QQQ_TREND · 未执行：IBKR 未连接"),
      );
      assert.equal(sent, true);
      assert.equal(await loaded(), 1);
      for (let i = 0; i < 40 && !log.output.includes(line); i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(log.output.includes(line), log.output);
    });

    check("a notification the user has denied in the web view is not sent and raises no error", async () => {
      const outcome = await page.evaluate(async () => {
        const real = Object.getOwnPropertyDescriptor(window, "Notification");
        Object.defineProperty(window, "Notification", {
          configurable: true,
          value: { permission: "denied", requestPermission: async () => "denied" },
        });
        try {
          return await window.__VRL_TEST_NOTIFY__("Ventorel · Execution failed", "denied-marker");
        } finally {
          if (real) Object.defineProperty(window, "Notification", real);
        }
      });
      assert.equal(outcome, false);
      await new Promise((r) => setTimeout(r, 200));
      assert.ok(!log.output.includes("denied-marker"), log.output);
    });

    check("the page ran without errors", async () => {
      assert.deepEqual(pageErrors, []);
    });

    check("a connection outside connect-src is blocked; the service origin is allowed", async () => {
      const outcome = await page.evaluate(
        async ({ outside, service }) => {
          const violations = [];
          document.addEventListener("securitypolicyviolation", (e) =>
            violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI }),
          );
          const attempt = (url) => fetch(url).then(() => "fetched", () => "rejected");
          const outsideResult = await attempt(`${outside}/v1/accounts`);
          const serviceResult = await attempt(`${service}/api/health`);
          await new Promise((resolve) => setTimeout(resolve, 200));
          return { outsideResult, serviceResult, violations };
        },
        { outside: OUTSIDE_ORIGIN, service: SERVICE_ORIGIN },
      );
      assert.equal(outcome.outsideResult, "rejected");
      assert.deepEqual(
        outcome.violations.map((v) => v.directive),
        ["connect-src"],
        "exactly one violation: the outside origin",
      );
      assert.ok(outcome.violations[0].blocked.startsWith(OUTSIDE_ORIGIN), outcome.violations[0].blocked);
    });

    check("a screenshot is kept", async () => {
      await page.screenshot({ path: join(artifacts, "frontend_e2e.png") });
    });

    await runChecks(checks);
  } finally {
    await context?.close().catch(() => {});
    host.kill("SIGTERM");
    rmSync(root, { recursive: true, force: true });
  }
}

runMain(main);
