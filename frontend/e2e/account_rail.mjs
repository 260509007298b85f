// Browser test of the account rail against the real core and the fake IB Gateway program: the
// account values the gateway sends show as it sent them, and a value it does not send reads "--",
// never 0, in both languages; the cushion hides with the amounts.
//
// The service origin and the gateway's port are fixed, so this runs in a network namespace:
//   unshare -rn sh -c 'ip link set lo up && exec node e2e/account_rail.mjs --host PATH --gateway PATH --artifacts DIR'
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { newYorkInstant, startRig, tradingDaysAfter, waitFor } from "./automatic_rig.mjs";
import { checkList, collectPageErrors, option, runChecks, runMain } from "./host.mjs";

const { checks, check } = checkList();

const LABELS = {
  en: { show: "Show amounts", hide: "Hide amounts", buyingPower: "Buying power", excess: "Excess liquidity", initial: "Initial margin", maintenance: "Maintenance margin", cushion: "Cushion", pdt: "Day trades left", net: "Net liquidation", accrued: "Accrued cash" },
  "zh-CN": { show: "显示金额", hide: "隐藏金额", buyingPower: "购买力", excess: "剩余流动性", initial: "初始保证金", maintenance: "维持保证金", cushion: "缓冲比例", pdt: "剩余日内交易次数", net: "账户净值", accrued: "应计现金" },
};

// The rail's facts, label to value, as the page shows them.
function railFacts() {
  const facts = {};
  for (const fact of document.querySelectorAll('[data-part="account-rail"] .fact')) facts[fact.querySelector("dt")?.textContent ?? ""] = fact.querySelector("dd")?.textContent ?? "";
  return facts;
}

async function main() {
  const hostPath = option("--host");
  const gatewayPath = option("--gateway");
  const artifacts = option("--artifacts");
  mkdirSync(artifacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), "vrl-e2e-rail-"));
  const [day] = tradingDaysAfter(Date.now() + 3 * 86_400_000, 1);
  const rig = await startRig({ hostPath, gatewayPath, root, startAt: newYorkInstant(day, "10:00") });
  try {
    const page = rig.page;
    const errors = collectPageErrors(page);
    const setLocale = (locale) => page.evaluate((l) => window.__VRL_TEST_AUTOMATION__.store.update((s) => ({ ...s, locale: l })), locale);
    const facts = () => page.evaluate(railFacts);
    await page.locator('[data-part="account-rail"] .rail-net').waitFor({ timeout: 20000 });

    check("the rail shows the account values the gateway sent, the cushion hidden with the amounts", async () => {
      const t = LABELS.en;
      assert.equal((await facts())[t.cushion], "••••");
      await page.locator(`[data-part="account-rail"] button[aria-label="${t.show}"]`).click();
      const shown = await facts();
      // 40,000 dollars of cash and 140 QQQ at 400.10: the gateway's Reg T figures on the stock.
      assert.equal(shown[t.buyingPower], "$160,000");
      assert.equal(shown[t.initial], "$28,007");
      assert.equal(shown[t.maintenance], "$14,004");
      assert.equal(shown[t.excess], "$82,011");
      assert.equal(shown[t.cushion], "85.4%");
      assert.equal(shown[t.pdt], "-1");
      await page.screenshot({ path: join(artifacts, "frontend_e2e_account_rail.values.png") });
    });

    check("a gateway that sends only its ledger rows: every value it did not give reads --, never 0, in both languages", async () => {
      assert.equal(await rig.gateway.command("ledger-only on"), "ok");
      await page.evaluate(() => window.__VRL_TEST_AUTOMATION__.automation.refreshAccount());
      await waitFor(page, (label) => [...document.querySelectorAll('[data-part="account-rail"] .fact')].some((f) => f.querySelector("dt")?.textContent === label && f.querySelector("dd")?.textContent === "--"), 20000, LABELS.en.buyingPower);
      for (const locale of ["en", "zh-CN"]) {
        await setLocale(locale);
        const t = LABELS[locale];
        await page.locator(`[data-part="account-rail"] button[aria-label="${t.hide}"]`).waitFor({ timeout: 5000 });
        const shown = await facts();
        for (const label of [t.buyingPower, t.excess, t.initial, t.maintenance, t.cushion, t.pdt]) assert.equal(shown[label], "--", `${locale} ${label}`);
        assert.equal(shown[t.net], "$96,014", `${locale}: the values the plan sizes against are still read`);
        // The ledger rows carry the accrued cash: a 0 the gateway gave is shown as given.
        assert.equal(shown[t.accrued], "$0", `${locale}: a 0 the gateway gave`);
        await page.screenshot({ path: join(artifacts, `frontend_e2e_account_rail.absent.${locale}.png`) });
      }
      // Hidden again, the cushion hides with the amounts.
      await page.locator(`[data-part="account-rail"] button[aria-label="${LABELS["zh-CN"].hide}"]`).click();
      assert.equal((await facts())[LABELS["zh-CN"].cushion], "••••");
    });

    check("the page ran without errors", async () => {
      assert.deepEqual(errors, []);
    });

    await runChecks(checks);
  } finally {
    await rig.close();
    rmSync(root, { recursive: true, force: true });
  }
}

runMain(main);
