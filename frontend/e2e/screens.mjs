// Screenshot run: builds the scene page, opens every view and dialog in both locales and both
// themes in Debian's chromium, and fails on a console error, on text that overflows its box and
// on a visible text in the other language. Pictures go under the build tree.
//
//   node e2e/screens.mjs --artifacts DIR                      build the scene page, picture every scene
//   node e2e/screens.mjs --artifacts DIR --build-only         build the scene page and stop
//   node e2e/screens.mjs --artifacts DIR --built --part K/N   picture every Nth scene from the Kth on
//                                                              with the page already built
//
// The parts let ctest picture the scenes side by side: each part is its own test, so no single
// test holds the suite's wall time. Every part runs the detector's own check first.
import assert from "node:assert/strict";
import { createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";

const CHROMIUM = "/usr/bin/chromium";
const here = fileURLToPath(new URL(".", import.meta.url));
const frontend = resolve(here, "..");

function option(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[at + 1];
}

function flag(name) {
  return process.argv.includes(name);
}

// "K/N" with 1 <= K <= N: the scenes whose index leaves K - 1 when divided by N.
function part() {
  if (!process.argv.includes("--part")) return { index: 0, count: 1 };
  const match = /^(\d+)\/(\d+)$/.exec(option("--part"));
  const [index, count] = match ? [Number(match[1]) - 1, Number(match[2])] : [-1, 0];
  if (!(count >= 1 && index >= 0 && index < count)) throw new Error(`--part wants K/N with 1 <= K <= N`);
  return { index, count };
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml" };

function serve(dir) {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(dir, path);
    if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory()) file = join(dir, "index.html");
    response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(response);
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

// Runs in the page: every element whose text does not fit its box, and every visible text that
// reads as a missing translation: an undefined value, a bare table key, Chinese on the English
// page, or on the Chinese page a run of English words or one word of the English tables that no
// Chinese table uses. Names of the data (strategies), symbols, ids and old audit records read as
// they came in either language.
function inspect({ locale, english = [], names = [] }) {
  const problems = [];
  const describe = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : ""} "${(el.textContent ?? "").trim().slice(0, 60)}"`;
  for (const el of document.querySelectorAll("body *")) {
    if (el instanceof SVGElement || el.closest("svg")) continue;
    const style = getComputedStyle(el);
    if (style.display === "none" || style.visibility === "hidden") continue;
    if (el.tagName === "INPUT" || el.tagName === "SELECT" || el.tagName === "OPTION" || el.tagName === "TEXTAREA") continue;
    const hasText = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "");
    if (!hasText) continue;
    const scrolls = ["auto", "scroll"];
    const ellipsis = style.textOverflow === "ellipsis" && style.overflowX === "hidden";
    if (!ellipsis && !scrolls.includes(style.overflowX) && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) problems.push(`overflow: ${describe(el)} (${el.scrollWidth} > ${el.clientWidth})`);
    if (!scrolls.includes(style.overflowY) && el.scrollHeight > el.clientHeight + 2 && el.clientHeight > 0 && style.height !== "auto" && el.tagName === "BUTTON") problems.push(`overflow: ${describe(el)} (height ${el.scrollHeight} > ${el.clientHeight})`);
    // A box whose text sticks out of its parent's right edge.
    const parent = el.parentElement;
    if (parent && !ellipsis) {
      const box = el.getBoundingClientRect();
      const outer = parent.getBoundingClientRect();
      const clip = getComputedStyle(parent);
      if (box.width > 0 && box.right > outer.right + 1 && !scrolls.includes(clip.overflowX) && clip.overflowX !== "hidden") problems.push(`overflow: ${describe(el)} sticks out of its parent by ${Math.round(box.right - outer.right)}px`);
    }
  }
  const forbidden = new Set(english);
  const withoutNames = (text) => names.reduce((left, name) => left.split(name).join(" "), text);
  const shown = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) if (node.parentElement?.checkVisibility()) shown.push([node.textContent.trim(), node.parentElement]);
  for (const el of document.querySelectorAll("[placeholder], [title]")) if (el.checkVisibility()) for (const attr of ["placeholder", "title"]) if (el.getAttribute(attr)) shown.push([el.getAttribute(attr).trim(), el]);
  for (const select of document.querySelectorAll("select")) if (select.checkVisibility() && select.selectedOptions[0]) shown.push([select.selectedOptions[0].textContent.trim(), select]);
  const allowedHan = new Set(["简中", "简体中文"]);
  for (const [text, el] of shown) {
    if (text === "" || el.closest(".render-failure")) continue;
    if (/undefined|NaN|\[object /.test(text)) problems.push(`missing text: "${text}"`);
    if (/^[a-z]+(?:[A-Z][a-z0-9]*)+$/.test(text)) problems.push(`missing translation key: "${text}"`);
    const bare = withoutNames(text);
    if (locale === "en" && /\p{Script=Han}/u.test(bare) && !allowedHan.has(text)) problems.push(`untranslated: "${text}"`);
    // Ids, and a text the page marks as English: a message as the service, a broker or the
    // client's network layer wrote it.
    if (locale !== "zh-CN" || el.closest(".card-id, .pick-id, .event-message, .sym, code, body [lang='en']")) continue;
    // E-mail addresses, links, paths and ids are data; so is a word in capitals (a symbol, a code).
    const words = bare.replace(/\S*[@/_\d]\S*/g, " ");
    const run = words.match(/\b[A-Za-z]{2,}(?:[ -]+[A-Za-z]{2,}){2,}\b/);
    if (run && !/^(Interactive Brokers|Gateway \/ TWS)$/.test(run[0])) problems.push(`untranslated: "${text}"`);
    else {
      const word = (words.match(/[A-Za-z]+(?:'[a-z]+)?/g) ?? []).find((w) => w !== w.toUpperCase() && forbidden.has(w.toLowerCase()));
      if (word) problems.push(`untranslated: "${word}" in "${text}"`);
    }
  }
  return problems;
}

// Runs in the page: a dialog is a modal over the whole window: centred, a backdrop under every
// corner of the window, and the focus inside it.
function inspectDialog() {
  const dialog = document.querySelector(".dialog");
  if (!dialog) return [];
  const problems = [];
  const box = dialog.getBoundingClientRect();
  const w = window.innerWidth;
  const h = window.innerHeight;
  if (Math.abs(box.left + box.width / 2 - w / 2) > 2) problems.push(`dialog: not centred across (${Math.round(box.left)}..${Math.round(box.right)} of ${w})`);
  if (box.height < h - 60 && Math.abs(box.top + box.height / 2 - h / 2) > 2) problems.push(`dialog: not centred down (${Math.round(box.top)}..${Math.round(box.bottom)} of ${h})`);
  for (const [x, y] of [[3, 3], [w - 3, 3], [3, h - 3], [w - 3, h - 3]]) {
    const hit = document.elementFromPoint(x, y);
    if (!hit || !hit.classList.contains("dialog-backdrop")) problems.push(`dialog: the page is reachable at ${x},${y}`);
  }
  if (!dialog.contains(document.activeElement)) problems.push("dialog: the focus is outside the dialog");
  return problems;
}

// Runs in the page: a text marked data-whole (the sign-in code, a strategy's name in the
// simulation, the account's alias in the rail) shows every character: nothing around it clips
// it, and no ellipsis shortens it.
function inspectWhole() {
  const problems = [];
  for (const el of document.querySelectorAll("[data-whole]")) {
    const box = el.getBoundingClientRect();
    if (box.width === 0) problems.push(`whole text hidden: "${el.textContent}"`);
    if (el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) problems.push(`whole text cut: "${el.textContent}"`);
    for (let up = el; up && up !== document.body; up = up.parentElement) {
      const style = getComputedStyle(up);
      if (style.textOverflow === "ellipsis") problems.push(`whole text under an ellipsis: "${el.textContent}"`);
      if (up !== el && style.overflowX !== "visible") {
        const outer = up.getBoundingClientRect();
        if (box.left < outer.left - 1 || box.right > outer.right + 1) problems.push(`whole text clipped by ${up.className}: "${el.textContent}"`);
      }
    }
  }
  return problems;
}

// Runs in the page: with the workspace's funds hidden, no dollar figure is written anywhere on
// screen, amounts and prices alike.
function inspectHiddenFunds() {
  if (!document.querySelector('.workspace[data-funds="hidden"]')) return [];
  const problems = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const found = node.textContent.match(/-?\$\d[\d,]*(?:\.\d+)?/);
    if (found) problems.push(`funds hidden, yet "${found[0]}" shows in "${node.textContent.trim().slice(0, 80)}"`);
  }
  return problems;
}

// The scenes whose selected strategy's health line is checked: its colour and its cause in each language.
const HEALTH = {
  "workspace-health-good": ["good", /nothing known now stops the next run/, /目前没有会阻止下次运行的问题/],
  "workspace-health-warn": ["warn", /will not run: Dividend Core has no target yet/, /不会运行：Dividend Core 尚无目标/],
  "workspace-disconnected": ["bad", /will not run: IBKR is disconnected.*Reconnect IBKR/, /不会运行：IBKR 未连接.*请重新连接 IBKR/],
};

// The scenes' clock: the fixed workspace's "now", Wednesday 16 December 2026, 09:30 in New York.
const FIXED_NOW = Date.parse("2026-12-16T14:30:00Z");

// Words that must show at one place of a scene, [selector, English, Chinese], and words that must
// not show anywhere in its view.
const SHOWS = {
  "workspace-signal-unverified": [
    ['[data-notice="signal-unverified"]', /Signal failed verification.*US Momentum Rotation.*must publish a validly signed signal; until it does, every run that needs it is skipped/, /信号验签失败.*US Momentum Rotation.*需由策略服务发布签名有效的信号；在此之前，需要该信号的每次运行都会跳过/],
    ['.strategy-card .health-line[data-health="bad"]', /US Momentum Rotation will not run: its signal failed verification.*must publish a validly signed signal/, /US Momentum Rotation 不会运行：其信号未通过验签/],
  ],
  "workspace-estimate-left-out": [
    ['[data-part="next-run"] [data-left-out]', /^Not in the estimate: QQQ: no quote yet$/, /^预计订单未包含：QQQ：尚无行情$/],
    [".order-group [data-left-out]", /^Not in the estimate: QQQ: no quote yet$/, /^预计订单未包含：QQQ：尚无行情$/],
  ],
  "workspace-longbridge": [
    ['[data-part="account-rail"] .rail-alias', /^Longbridge ·••7788$/, /^Longbridge ·••7788$/],
    [".history", /Longbridge confirmed 24\/30 shares filled.*Longbridge ID/s, /Longbridge 已确认 24\/30 股成交.*Longbridge ID/s],
  ],
  "view-catalog-words": [
    [".catalog-detail", /Medium.*Beginner.*Live.*vip.*Dec 11, 16:05 ET/s, /中.*入门.*运行中.*vip.*12月11日 16:05 ET/s],
  ],
};
Object.assign(SHOWS, {
  "workspace-values-absent": [
    ['[data-part="account-rail"] .rail-card', /Accrued cash--Buying power--.*Excess liquidity--Initial margin--Maintenance margin--Cushion--Day trades left--/s, /应计现金--购买力--.*剩余流动性--初始保证金--维持保证金--缓冲比例--剩余日内交易次数--/s],
  ],
  "sign-in-unreachable": [
    [".session-line", /^The Ventorel strategy service could not be reached\. Check this computer's network connection, then try again\.$/, /^无法连接 Ventorel 策略服务。请检查这台电脑的网络连接，然后重试。$/],
    ['[data-action="account"]', /^Try again$/, /^重试$/],
  ],
  "view-audit": [[".event time", /^\d\d:\d\d:\d\d ET$/, /^\d\d:\d\d:\d\d ET$/]],
});
// The scenes pictured at the window's minimum size.
const VIEWPORTS = { "workspace-minimum-size": { width: 980, height: 680 } };
const NEVER = {
  "workspace-values-absent": [/Buying power\$|Cushion\d|购买力\$|缓冲比例\d/],
  "sign-in-unreachable": [/Load failed|Failed to fetch/],
  "view-catalog-words": [/\b(medium|easy|live)\b/, /\d{4}-\d\d-\d\dT\d\d:/],
  "workspace-signal-unverified": [/did not complete|Use Refresh signals|未完整返回|请使用刷新信号/, /\b1 strategies\b/],
  "workspace-longbridge": [/IBKR|Interactive Brokers|盈透/, /Unknown/],
};

// The scenes whose next-run panel is checked: estimated orders, or none with the reason.
const NEXT_RUN = { "workspace-health-good": "orders", "workspace-disconnected": "none" };

// The texts of the page at the moments the next run's truth is told, in each language.
const text = (page, selector) => page.locator(selector).first().textContent({ timeout: 1000 }).catch(() => "");
const attr = (page, selector, name) => page.locator(selector).first().getAttribute(name, { timeout: 1000 }).catch(() => null);
// The text of a part that some scenes have and others do not, or null: read once the scene has
// rendered and its effects have run, so a part that is not there now does not come later.
const partText = async (page, selector) => {
  const part = page.locator(selector).first();
  return (await part.count()) > 0 ? part.textContent() : null;
};
const MOMENT_WORDS = {
  lapsed: {
    en: /US Momentum Rotation runs at 11:00 ET only if the strategy service publishes a signal in force by then: the latest one expired at 10:58 ET/,
    "zh-CN": /US Momentum Rotation 仅当策略服务在 11:00 ET 前发布有效信号时才会运行：最新信号已于 10:58 ET 过期/,
  },
  weekend: { en: /runs at Dec 21, 11:00 ET only if the strategy service publishes a signal in force by then/, "zh-CN": /仅当策略服务在 12月21日 11:00 ET 前发布有效信号时才会运行/ },
  stopped: {
    en: /Stopped part-way: IBKR filled 2 of 6 order\(s\);.*The account now holds SCHD 500 \(target 470\).*The next run, Dec 17, 11:00 ET, plans again/,
    "zh-CN": /中途停止：IBKR 6 笔订单中已成交 2 笔；.*账户现持有 SCHD 500 股（目标 470）.*下次运行（12月17日 11:00 ET）/,
  },
  stoppedLine: { en: /^Last run stopped part-way.*stopped part-way: 2 of 6 orders filled \(sold 20 SCHD\)/, "zh-CN": /^上次运行中途停止.*的运行中途停止：6 笔订单中已成交 2 笔（卖出 20 股 SCHD）/ },
  stoppedHistory: { en: /stopped part-way · 2\/6 filled.*The next run, Dec 17, 11:00 ET/, "zh-CN": /中途停止 · 已成交 2\/6.*下次运行（12月17日 11:00 ET）/ },
  kept: { en: /Not executed: verified targets are missing \(US Momentum Rotation\)/, "zh-CN": /未执行：缺少已验签目标（US Momentum Rotation）/ },
  otherAccount: { en: /Execution authorization belongs to another broker account.*Check which broker account is connected/, "zh-CN": /执行授权属于另一个券商账户.*请检查当前连接的是哪个券商账户/ },
  running: { en: /3 of 6 orders sent · 2 filled/, "zh-CN": /已提交 3\/6 笔订单 · 已成交 2 笔/ },
  nextDay: { en: "Dec 17, 11:00 ET", "zh-CN": "12月17日 11:00 ET" },
  paused: {
    en: "IBKR automation is paused while Longbridge is the active broker: Dividend Core, US Momentum Rotation will not run",
    "zh-CN": "Longbridge 为当前券商时，IBKR 自动执行已暂停：Dividend Core、US Momentum Rotation 不会运行",
  },
  readFailed: { en: "Longbridge connection failed at the account read", "zh-CN": "Longbridge 连接失败：账户读取未完成" },
};
const MOMENTS = {
  // 10:59, the only signal expired at 10:58, the run is at 11:00: amber (the run fetches the
  // latest itself), named, and no order estimated.
  "workspace-signal-lapsed": async (page, locale, fail) => {
    const line = await text(page, ".strategy-card .health-line");
    if ((await attr(page, ".strategy-card .health-line", "data-health")) !== "warn" || !MOMENT_WORDS.lapsed[locale].test(line)) fail(`the line at 10:59 is not amber with the lapsed signal: "${line}"`);
    const panel = await text(page, '[data-part="next-run"]');
    const orders = await page.locator('[data-part="next-run"] .next-run-orders li').count();
    if (orders > 0 || !MOMENT_WORDS.lapsed[locale].test(panel)) fail(`the panel at 10:59 estimates ${orders} order(s) or does not say why not: "${panel}"`);
    const decision = await text(page, ".workflow-decision");
    if (!MOMENT_WORDS.lapsed[locale].test(decision)) fail(`the decision box at 10:59 says the run uses the lapsed signal: "${decision}"`);
    const group = await text(page, '[data-group="regular|11:00"] .group-summary');
    if (!MOMENT_WORDS.lapsed[locale].test(group) || /estimated net order|笔预计净订单/.test(group)) fail(`the order preview at 10:59 estimates orders for 11:00: "${group}"`);
  },
  // Saturday: Friday's signal lapsed; the line stays amber until Monday's run fetches its own.
  "workspace-signal-lapsed-weekend": async (page, locale, fail) => {
    const line = await text(page, ".strategy-card .health-line");
    if ((await attr(page, ".strategy-card .health-line", "data-health")) !== "warn" || !MOMENT_WORDS.weekend[locale].test(line)) fail(`the weekend's line is not amber with Monday's run: "${line}"`);
  },
  // A run stopped part-way: so said in the decision box, the line and the card, never "Submitted".
  "workspace-stopped": async (page, locale, fail) => {
    const decision = await text(page, ".workflow-decision");
    if ((await attr(page, ".workflow-decision", "data-decision")) !== "stopped" || !MOMENT_WORDS.stopped[locale].test(decision)) fail(`the decision box does not say the run stopped part-way: "${decision}"`);
    const line = await text(page, ".strategy-card .health-line");
    if (!MOMENT_WORDS.stoppedLine[locale].test(line)) fail(`the line does not say the run stopped part-way: "${line}"`);
    if ((await attr(page, ".strategy-card", "data-status")) !== "stoppedPartWay") fail("the card does not say the run stopped part-way");
    if (/Submitted|已提交券商/.test(decision)) fail("the stopped run is called submitted");
  },
  "workspace-stopped-history": async (page, locale, fail) => {
    const batch = await text(page, ".history .batch");
    if (!MOMENT_WORDS.stoppedHistory[locale].test(batch)) fail(`the history does not say the batch stopped part-way: "${batch}"`);
  },
  // 11:25: the refusal at 11:00 is kept past its grace, never rewritten as a missed window.
  "workspace-refused-kept": async (page, locale, fail) => {
    const decision = await text(page, ".workflow-decision");
    if (!MOMENT_WORDS.kept[locale].test(decision) || /missed|已错过/.test(decision)) fail(`the kept refusal reads otherwise: "${decision}"`);
  },
  // The authorization names another account: red, with the account to check, the core's words translated.
  "workspace-other-account": async (page, locale, fail) => {
    const line = await text(page, ".strategy-card .health-line");
    if ((await attr(page, ".strategy-card .health-line", "data-health")) !== "bad" || !MOMENT_WORDS.otherAccount[locale].test(line)) fail(`the other account's refusal is not red with its advice: "${line}"`);
  },
  // The run's orders are going out: running, with its orders so far, never an unresolved batch.
  "workspace-running": async (page, locale, fail) => {
    if ((await attr(page, ".strategy-card", "data-status")) !== "runningNow") fail("the card during the run does not say it is running");
    for (const [where, selector] of [["card", ".strategy-card .card-status"], ["line", ".strategy-card .health-line"], ["panel", '[data-part="next-run"]']]) {
      const words = await text(page, selector);
      if (!MOMENT_WORDS.running[locale].test(words)) fail(`the ${where} during the run does not give its orders so far: "${words}"`);
    }
    if (/unresolved|待核对/.test(await page.locator("body").textContent())) fail("the run in progress is called an unresolved batch");
    const label = await text(page, ".workflow-label");
    const decision = await text(page, ".workflow-decision");
    if (label !== (locale === "en" ? "Running now" : "正在运行") || !MOMENT_WORDS.running[locale].test(decision)) fail(`the decision box during the run reads "${label}": "${decision}"`);
  },
  // The broker down: the decision box promises no signal to a run that cannot go.
  "workspace-disconnected": async (page, locale, fail) => {
    const decision = await text(page, ".workflow-decision");
    if (/will use|将使用/.test(decision) || !/IBKR/.test(decision)) fail(`the decision box with the broker down reads: "${decision}"`);
  },
  // At 980 by 680 the next run and the strategy's health line are seen before the account rail.
  "workspace-minimum-size": async (page, locale, fail) => {
    const top = async (selector) => (await page.locator(selector).first().boundingBox())?.y ?? Infinity;
    const [next, health, rail] = [await top('[data-part="next-run"]'), await top(".strategy-card .health-line"), await top('[data-part="account-rail"]')];
    if (!(next < rail && health < rail)) fail(`the next run (${next}) and the health line (${health}) are not above the account rail (${rail})`);
    if (!(next < 680)) fail(`the next run starts at ${next}, below the window`);
  },
  // Just after the run: the next run is tomorrow's, at once.
  "workspace-ran": async (page, locale, fail) => {
    const line = await text(page, ".strategy-card .health-when");
    const panel = await text(page, '[data-part="next-run"] .next-run-when');
    if (!line.includes(MOMENT_WORDS.nextDay[locale]) || !panel.includes(MOMENT_WORDS.nextDay[locale])) fail(`after the run the next run is not tomorrow's: "${line}" / "${panel}"`);
    if ((await attr(page, ".strategy-card", "data-status")) === "runningNow") fail("the card still says running after the run");
  },
  // One next attempt everywhere; the refusal said once, with what clears it.
  "workspace-refused-settled": async (page, locale, fail) => {
    const places = [".strategy-card .health-when", '[data-part="next-run"] .next-run-when', ".workflow [data-next-attempt]"];
    const shown = await Promise.all(places.map((selector) => text(page, selector)));
    if (!shown.every((words) => words.includes(MOMENT_WORDS.nextDay[locale]))) fail(`the next attempt differs between the line, the panel and the decision box: ${JSON.stringify(shown)}`);
    const body = await page.locator("body").textContent();
    if (/retried until|自动重试至/.test(body)) fail("a settled refusal is said to be retried");
    if (/not executed: Not executed|本次未执行：未执行/i.test(body)) fail("the refusal doubles its verb");
    if (/cause is in the run's outcome|原因见下方/.test(body)) fail("the advice names no action");
  },
  // Longbridge active: the IBKR strategies are named as waiting, and the failed step is named.
  "workspace-other-broker": async (page, locale, fail) => {
    for (const [where, selector] of [["workspace", '[data-notice="paused-broker"]'], ["card's line", ".strategy-card [data-paused-broker]"]]) {
      const words = await text(page, selector);
      if (!words.includes(MOMENT_WORDS.paused[locale])) fail(`the ${where} does not name the paused IBKR strategies: "${words}"`);
    }
    const failure = await text(page, '[data-part="account-rail"] [data-notice="connection-failed"]');
    if (!failure.includes(MOMENT_WORDS.readFailed[locale]) || /OAuth/.test(failure)) fail(`the workspace does not name the failed account read: "${failure}"`);
  },
  "view-brokers-longbridge-read-failed": async (page, locale, fail) => {
    const failure = await text(page, '[data-broker="longbridge"] [data-notice="connection-failed"]');
    if (!failure.includes(MOMENT_WORDS.readFailed[locale]) || /OAuth/.test(failure)) fail(`the Longbridge card does not name the failed account read: "${failure}"`);
  },
};

async function main() {
  const artifacts = option("--artifacts");
  const appDir = join(artifacts, "screens-app");
  const shots = join(artifacts, "screens");
  const { index: partIndex, count: partCount } = part();
  if (!flag("--built")) {
    rmSync(shots, { recursive: true, force: true });
    await build({
      configFile: join(frontend, "vite.config.ts"),
      mode: "test",
      root: join(frontend, "e2e/screens"),
      logLevel: "warn",
      build: { outDir: appDir, emptyOutDir: true },
    });
    if (flag("--build-only")) return;
  } else if (!existsSync(join(appDir, "index.html"))) {
    throw new Error(`no scene page built in ${appDir}`);
  }
  mkdirSync(shots, { recursive: true });
  const server = await serve(appDir);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = mkdtempSync(join(tmpdir(), "vrl-screens-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 820 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const failures = [];
  let pictures = 0;
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    // The detector itself must see a known fault: a clipped button, a bare key and Chinese text on
    // the English page; otherwise every clean run below would prove nothing.
    await page.goto(`${origin}/?words`);
    const words = JSON.parse(await page.locator("#root").textContent());
    assert.ok(words.english.includes("refresh") && !words.english.includes("ibkr") && words.names.includes("Tech Leaders 科技龙头"), "the English words and the names are read from the tables and the data");
    await page.goto(`${origin}/?probe&locale=en`);
    await page.locator("#probe").waitFor({ timeout: 10000 });
    const probe = await page.evaluate(inspect, { locale: "en", ...words });
    assert.ok(probe.some((p) => p.startsWith("overflow:")), `the detector sees the overflow: ${probe.join("; ")}`);
    assert.ok(probe.some((p) => p.startsWith("missing translation key:")), "the detector sees the bare key");
    assert.deepEqual(probe.filter((p) => p.startsWith("untranslated:")), ['untranslated: "未翻译"', 'untranslated: "已提交 · Refresh"', 'untranslated: "US Momentum Rotation 不会运行 · QQQ · IBKR"'], "the detector sees Chinese on the English page, and not in a name");
    const probeZh = await page.evaluate(inspect, { locale: "zh-CN", ...words });
    assert.deepEqual(
      probeZh.filter((p) => p.startsWith("untranslated:")),
      ['untranslated: "A very long label"', 'untranslated: "This text is not translated"', 'untranslated: "Refresh" in "已提交 · Refresh"', 'untranslated: "Search" in "Search strategies"'],
      "the detector sees English on the Chinese page, a single word of the tables too, and not in a name, a symbol or a broker's name",
    );
    await page.goto(`${origin}/?list`);
    const listed = JSON.parse(await page.locator("#root").textContent());
    assert.ok(listed.length >= partCount, `the scene page lists at least one scene per part (${listed.length})`);
    const scenes = listed.filter((_, at) => at % partCount === partIndex);
    for (const scene of scenes) {
      for (const locale of ["en", "zh-CN"]) {
        for (const theme of ["dark", "light"]) {
          const name = `${scene}.${locale}.${theme}`;
          errors.length = 0;
          // The page's clock is the fixture's, and moves only when the run moves it. It runs
          // between the install and the pause, so it starts a little early: a pause can only go
          // forward, and on a busy machine the two calls lie milliseconds apart.
          if (VIEWPORTS[scene]) await page.setViewportSize(VIEWPORTS[scene]);
          await page.clock.install({ time: FIXED_NOW - 5000 });
          await page.clock.pauseAt(FIXED_NOW);
          await page.goto(`${origin}/?scene=${scene}&locale=${locale}&theme=${theme}`);
          await page.locator("#root > *").first().waitFor({ timeout: 10000 });
          // The page's effects wait for a frame, and frames follow the paused clock.
          await page.clock.runFor(100);
          await page.evaluate(() => document.fonts.ready);
          if (scene === "workspace-history" || scene === "workspace-longbridge") await page.locator(".batch-head").first().click();
          if (scene === "workspace-risk") await page.locator(".collapse-head").first().click();
          const problems = [...(await page.evaluate(inspect, { locale, ...words })), ...(await page.evaluate(inspectDialog)), ...(await page.evaluate(inspectWhole)), ...(await page.evaluate(inspectHiddenFunds))];
          // The pictures are taken on Linux: the top bar must name it, not another system.
          const eyebrow = await partText(page, ".eyebrow[data-platform]");
          if (eyebrow !== null && (/mac/i.test(eyebrow) || !/Linux/.test(eyebrow)) && !/broker|券商/i.test(eyebrow)) failures.push(`${name}: the top bar names the wrong system: "${eyebrow}"`);
          // A keyboard user sees where the focus is: a ring of at least 2 px on the control Tab reaches.
          if (scene === "workspace-orders") {
            await page.keyboard.press("Tab");
            const ring = await page.evaluate(() => {
              const el = document.activeElement;
              const style = el ? getComputedStyle(el) : null;
              return style ? { tag: el.tagName, width: parseFloat(style.outlineWidth), style: style.outlineStyle } : null;
            });
            if (!ring || ring.tag === "BODY" || ring.width < 2 || ring.style === "none") failures.push(`${name}: no visible focus ring (${JSON.stringify(ring)})`);
            await page.screenshot({ path: join(shots, `${name}.focus.png`) });
          }
          // Asked for less motion, the page moves nothing.
          if (scene === "workspace-history") {
            await page.emulateMedia({ reducedMotion: "reduce" });
            const seconds = await page.evaluate(() => [...document.querySelectorAll("*")].map((el) => parseFloat(getComputedStyle(el).transitionDuration) || 0).reduce((a, b) => Math.max(a, b), 0));
            if (seconds > 0.001) failures.push(`${name}: a transition of ${seconds}s runs under prefers-reduced-motion`);
            await page.emulateMedia({ reducedMotion: null });
          }
          // The deploy dialog keeps its height when its time error appears.
          if (scene === "dialog-deploy") {
            const before = await page.locator(".dialog").boundingBox();
            await page.locator('.dialog input[name="time"]').fill("23:30");
            await page.locator('[data-note="time"]').filter({ hasText: /\S/ }).waitFor({ timeout: 2000 }).catch(() => failures.push(`${name}: the time error did not appear`));
            const refusal = await page.locator('[data-note="time"]').textContent();
            if (!(locale === "en" ? /Regular session, 09:30 to 15:59 ET/ : /美股盘中时段内的时间（美东 09:30 至 15:59）/).test(refusal)) failures.push(`${name}: the time error does not give the session's hours: "${refusal}"`);
            const after = await page.locator(".dialog").boundingBox();
            if (Math.abs(after.height - before.height) > 0.5) failures.push(`${name}: the dialog jumps ${before.height} -> ${after.height} when its error appears`);
            await page.screenshot({ path: join(shots, `${name}.time-error.png`) });
          }
          const body = await page.locator("body").textContent();
          // Nothing on a Linux desktop claims to run on a Mac.
          if (/\bMac\b/.test(body)) failures.push(`${name}: names a Mac on Linux: "${body.match(/.{0,40}\bMac\b.{0,40}/)?.[0]}"`);
          if (scene === "workspace-disconnected" && /The account is at its target|portfolio at target|账户已达到目标仓位/i.test(body)) failures.push(`${name}: says the account is at its target while disconnected`);
          // The next run's panel: its time, and its estimated orders or why there are none.
          const nextRun = NEXT_RUN[scene];
          if (nextRun) {
            const panel = page.locator('[data-part="next-run"]');
            const kind = (await panel.getAttribute("data-next-run", { timeout: 1000 }).catch(() => null)) ?? "missing";
            const words = (await panel.textContent({ timeout: 1000 }).catch(() => "")) ?? "";
            const orders = await panel.locator(".next-run-orders li").count();
            if (kind !== nextRun || (nextRun === "orders") !== orders > 0) failures.push(`${name}: the next-run panel shows ${kind} with ${orders} order(s), not ${nextRun}`);
            if (!/\d{2}:\d{2} ET/.test(words)) failures.push(`${name}: the next-run panel gives no time: "${words}"`);
            if (nextRun === "orders" && !(locale === "en" ? /Buy \d+ QQQ/ : /买入 \d+ QQQ/).test(words)) failures.push(`${name}: the next-run panel lists no estimated order: "${words}"`);
            if (nextRun === "none" && !/(No account snapshot|无账户快照)/.test(words)) failures.push(`${name}: the next-run panel does not say why it has no orders: "${words}"`);
          }
          // The health line: its colour and its cause, naming the strategy, never its id.
          const health = HEALTH[scene];
          if (health) {
            const [tone, en, zh] = health;
            const line = page.locator(".strategy-card .health-line");
            const shown = (await line.getAttribute("data-health", { timeout: 1000 }).catch(() => null)) ?? "none";
            const words = (await line.textContent({ timeout: 1000 }).catch(() => "")) ?? "";
            if (shown !== tone) failures.push(`${name}: the health line is ${shown}, not ${tone}`);
            if (!(locale === "en" ? en : zh).test(words)) failures.push(`${name}: the health line does not give its cause: "${words}"`);
            if (!words.includes("US Momentum Rotation") || /us-momentum/.test(words)) failures.push(`${name}: the health line does not name the strategy: "${words}"`);
            if (!/(Next run|Next attempt|下次运行|下次尝试) .*\d{2}:\d{2} ET/.test(words)) failures.push(`${name}: the health line does not say when the next attempt is: "${words}"`);
            const running = await page.locator('.strategy-card[data-status="strategyRunning"]').count();
            if ((tone === "good") !== (running === 1)) failures.push(`${name}: "Running automatically" shows ${running} time(s) with a ${tone} health line`);
          }
          for (const [selector, en, zh] of SHOWS[scene] ?? []) {
            const words = await page.locator(selector).first().textContent({ timeout: 1000 }).catch(() => null);
            if (words === null || !(locale === "en" ? en : zh).test(words.trim())) failures.push(`${name}: ${selector} does not read ${locale === "en" ? en : zh}: "${words}"`);
          }
          // Below the top bar, whose broker switch names both brokers.
          const view = (await partText(page, ".view")) ?? "(no view)";
          for (const never of NEVER[scene] ?? []) if (never.test(view)) failures.push(`${name}: the view shows "${view.match(never)[0]}"`);
          // The next-run panel's countdown moves on its own, every second.
          if (scene === "workspace-health-good") {
            // Seconds left in "in 34m 59s" / "还有 34分59秒".
            const left = (text) => {
              const match = /(\d+)(?:m|分) ?(?:(\d+)(?:s|秒))?$/.exec(text ?? "");
              return match ? Number(match[1]) * 60 + Number(match[2] ?? 0) : NaN;
            };
            const when = page.locator('[data-part="next-run"] .next-run-when');
            const first = await when.textContent();
            // Past the page's first tick, then two seconds on.
            for (let step = 0; step < 20 && (await when.textContent()) === first; step++) await page.clock.runFor(100);
            const before = await when.textContent();
            await page.clock.runFor(2000);
            const after = await when.textContent();
            if (left(first) !== 35 * 60 || left(before) !== 35 * 60 - 1 || left(after) !== left(before) - 2) failures.push(`${name}: the countdown reads "${first}", "${before}", then "${after}" two seconds later`);
          }
          if (MOMENTS[scene]) await MOMENTS[scene](page, locale, (problem) => failures.push(`${name}: ${problem}`));
          if (scene === "workspace-session-expired" && !/Session expired|登录已过期/.test(body)) failures.push(`${name}: the card does not name the expired session`);
          if (scene === "workspace-session-expired" && /No signal access|无信号权限/.test(body)) failures.push(`${name}: an expired session is shown as a missing entitlement`);
          if (scene === "workspace-refused" && !(await page.locator(".workflow-decision").textContent()).includes(locale === "en" ? "other strategies have no adopted target (Dividend Core)" : "其他策略尚无已采用目标（Dividend Core）")) failures.push(`${name}: the refusal does not read in the page's language with the strategy's name`);
          if (scene === "workspace-refused" && (/Execution window missed|已错过执行窗口/.test(body) || (await page.locator('[data-decision="refused"]').count()) !== 1)) failures.push(`${name}: a gate refusal reads as a missed window or is ticked as done`);
          if (scene.startsWith("signing-in")) {
            const codes = await page.locator("[data-whole]").allTextContents();
            if (!codes.some((code) => code.trim() === "E2QK-7MVD")) failures.push(`${name}: the sign-in code is not shown whole (${codes.join(", ")})`);
          }
          // The view scrolls inside the frame: grow the window so the picture holds all of it.
          const extra = await page.evaluate(() => {
            const view = document.querySelector(".view");
            return view ? Math.max(0, view.scrollHeight - view.clientHeight) : 0;
          });
          const size = VIEWPORTS[scene] ?? { width: 1280, height: 820 };
          if (extra > 0) await page.setViewportSize({ width: size.width, height: size.height + extra });
          await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
          pictures++;
          if (extra > 0 || VIEWPORTS[scene]) await page.setViewportSize({ width: 1280, height: 820 });
          // The render-failure scene is the one page that reports a failure on purpose.
          for (const error of errors) failures.push(`${name}: console error: ${error}`);
          for (const problem of problems) failures.push(`${name}: ${problem}`);
        }
      }
    }
  } finally {
    await context.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
  console.log(`${pictures} pictures in ${shots}`);
  if (failures.length > 0) {
    for (const failure of failures) console.error(`FAIL ${failure}`);
    console.log(`0 passed, ${failures.length} failed`);
    process.exit(1);
  }
  console.log(`${pictures} passed, 0 failed`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
