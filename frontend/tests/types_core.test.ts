// The page's mirrors of the core's records must name the same fields, in the core's order (the
// execution request in the order the page writes it).
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const read = (path: string) => readFileSync(fileURLToPath(new URL(path, import.meta.url)), "utf8");

const HEADERS = [
  "planning/market_clock.hpp",
  "planning/broker_records.hpp",
  "planning/execution_request.hpp",
  "planning/signed_envelope.hpp",
  "lib/execution_audit.hpp",
  "ibkr/reconcile.hpp",
  "ibkr/snapshot.hpp",
  "ibkr/submit.hpp",
  "ibkr/execution.hpp",
  "lib/native_schedule.hpp",
];

// Record name to its JSON keys, read from each record's field table.
function coreRecords(): Map<string, string[]> {
  const records = new Map<string, string[]>();
  for (const header of HEADERS) {
    const text = read(`../../src/${header}`);
    for (const struct of text.matchAll(/struct (\w+) \{([\s\S]*?)\n\};/g)) {
      const keys = [...struct[2]!.matchAll(/records::field\("(\w+)"/g)].map((m) => m[1]!);
      if (keys.length) records.set(struct[1]!, keys);
    }
  }
  return records;
}

function pageRecords(): Map<string, string[]> {
  const text = read("../src/types/core.ts");
  const records = new Map<string, string[]>();
  for (const block of text.matchAll(/export interface (\w+)[^{]*\{([\s\S]*?)\n\}/g)) {
    records.set(block[1]!, [...block[2]!.matchAll(/^ {2}(\w+)\??:/gm)].map((m) => m[1]!));
  }
  return records;
}

describe("core record mirrors", () => {
  const core = coreRecords();
  const page = pageRecords();
  const mirrored = [
    "MarketClock", "BrokerPosition", "BrokerOpenOrder", "Quote", "QuoteIssue", "ExecutionTargetRequest",
    "SignedStrategyExecutionInput", "SignedExecutionAuthorizationInput", "ExecutionAuditSnapshot",
    "OrderReconciliationTarget", "IbkrOrderReconciliationRequest", "BrokerOrderReconciliation", "IbkrSnapshot",
    "IbkrExecutionProgress", "BrokerOrderReceipt", "IbkrExecutionReceipt", "NativeScheduleTick",
  ];
  it.each(mirrored)("%s", (name) => {
    expect(core.get(name), `core record ${name}`).toBeDefined();
    expect(page.get(name)).toEqual(core.get(name));
  });

  it("IbkrExecutionRequest has the core's fields", () => {
    expect([...page.get("IbkrExecutionRequest")!].sort()).toEqual([...core.get("IbkrExecutionRequest")!].sort());
  });
});
