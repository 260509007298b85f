#!/usr/bin/env node
// Stands in for the browser when tests open a link: a Longbridge authorization address is taken
// through the fake broker's authorization page as a user does it (the page, its approve button,
// the redirect to the desktop's loopback callback, the page the desktop answers there); any other
// link goes to the strategy service's opener. The user approves, or does what the file named by
// VRL_LONGBRIDGE_DECISION_FILE says ("approve" or "deny"). Every link it was given is appended to
// VRL_OPENED_LOG; the desktop's answer page to VRL_CALLBACK_LOG.
import { spawnSync } from "node:child_process";
import { appendFileSync, existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const SERVICE_OPENER = fileURLToPath(new URL("../fake_strategy_service/approve_opener.mjs", import.meta.url));

const link = process.argv[2] ?? "";
const address = new URL(link);
if (address.pathname !== "/oauth2/authorize") {
  const { status } = spawnSync(process.execPath, [SERVICE_OPENER, link], { stdio: "inherit", env: process.env });
  process.exit(status ?? 1);
}
if (process.env.VRL_OPENED_LOG) appendFileSync(process.env.VRL_OPENED_LOG, `${link}\n`);

const page = await fetch(address);
if (!page.ok) throw new Error(`the authorization page answered ${page.status}`);
const form = /<form method="post" action="([^"]*)"/.exec(await page.text());
if (!form) throw new Error("the authorization page has no form");
const action = new URL(form[1].replaceAll("&quot;", '"').replaceAll("&lt;", "<").replaceAll("&gt;", ">").replaceAll("&amp;", "&"), address);
const decisionFile = process.env.VRL_LONGBRIDGE_DECISION_FILE;
const decision = decisionFile && existsSync(decisionFile) ? readFileSync(decisionFile, "utf8").trim() : "approve";
const approved = await fetch(action, {
  method: "POST",
  headers: { "Content-Type": "application/x-www-form-urlencoded" },
  body: `decision=${decision}`,
  redirect: "manual",
});
const location = approved.headers.get("location");
if (approved.status !== 302 || !location) throw new Error(`the approval answered ${approved.status}`);
const callback = new URL(location);
// A browser asks the new origin for its icon first; the desktop's listener must let it pass.
await fetch(new URL("/favicon.ico", callback)).catch(() => {});
const answer = await fetch(callback);
const text = await answer.text();
if (process.env.VRL_CALLBACK_LOG) appendFileSync(process.env.VRL_CALLBACK_LOG, `${answer.status} ${text}\n`);
process.exit(answer.ok ? 0 : 1);
