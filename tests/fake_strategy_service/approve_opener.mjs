#!/usr/bin/env node
// Stands in for the browser when tests open the sign-in link: instead of showing the service's
// authorization page, it approves the link's user code at the fake service (VRL_FAKE_SERVICE,
// default the test build's origin). Every link it was given is appended to VRL_OPENED_LOG.
import { appendFileSync } from "node:fs";

const link = process.argv[2] ?? "";
if (process.env.VRL_OPENED_LOG) appendFileSync(process.env.VRL_OPENED_LOG, `${link}\n`);
const userCode = new URL(link).searchParams.get("user_code");
const service = process.env.VRL_FAKE_SERVICE ?? "http://127.0.0.1:18790";
const response = await fetch(`${service}/__fake/device/approve`, {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: JSON.stringify({ userCode }),
});
process.exit(response.ok ? 0 : 1);
