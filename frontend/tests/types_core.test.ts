// The page's mirrors of the core's records must name the same fields, in the core's order (the
// execution request in the order the page writes it), and every record that crosses the command
// map, whichever way, must be one of the mirrors checked here.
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
  "longbridge/rest/snapshot.hpp",
  "longbridge/quote/quotes.hpp",
  "longbridge/submit.hpp",
  "longbridge/rest/reconcile.hpp",
  "managed_gateway/records.hpp",
];

// Record name to its JSON keys, read from each record's field table. A record composed from a
// shared core (`struct X : planning::SomeCore<...>`) has the core's keys first, then its own. The
// managed gateway's records live in their own namespace and carry short names there.
function coreRecords(): Map<string, string[]> {
  const records = new Map<string, string[]>();
  for (const header of HEADERS) {
    const text = read(`../../src/${header}`);
    const prefix = header.startsWith("managed_gateway/") ? "ManagedGateway" : "";
    for (const struct of text.matchAll(/struct (\w+)([^;{]*)\{([\s\S]*?)\n\};/g)) {
      const own = [...struct[3]!.matchAll(/records::(?:field|defaulted|kept_key)\("(\w+)"/g)].map((m) => m[1]!);
      const base = struct[2]!.match(/^\s*:\s*(?:public\s+)?(?:\w+::)*(\w+)/)?.[1];
      const inherited = base === undefined ? [] : records.get(base);
      if (inherited === undefined) throw new Error(`${struct[1]} is composed from ${base}, which no header read before it declares`);
      const keys = [...inherited, ...own];
      if (keys.length) records.set(prefix + struct[1]!, keys);
    }
  }
  return records;
}

interface PageRecord {
  fields: string[];
  // The names of the other interfaces its fields' types mention.
  refers: string[];
}

// An interface that extends a shared core (`interface X extends SomeCore<...> {...}`) has the
// core's keys first, then its own; a key it declares again narrows the core's and keeps its place.
function pageRecords(): Map<string, PageRecord> {
  const text = read("../src/types/core.ts");
  const records = new Map<string, PageRecord>();
  const names = (type: string) => [...type.matchAll(/\b([A-Z]\w+)\b/g)].map((t) => t[1]!);
  for (const block of text.matchAll(/export interface (\w+)(?:<[^>]*>)?([^{]*)\{(?:\}|([\s\S]*?)\n\})/g)) {
    const lines = [...(block[3] ?? "").matchAll(/^ {2}(\w+)\??: (.*);$/gm)];
    const base = block[2]!.match(/^\s*extends\s+(\w+)(?:<(.*)>)?\s*$/);
    const inherited = base === null ? undefined : records.get(base[1]!);
    if (base !== null && inherited === undefined) throw new Error(`${block[1]} extends ${base[1]}, which is not declared before it`);
    const own = lines.map((m) => m[1]!);
    const fields = [...(inherited?.fields ?? []), ...own.filter((key) => !inherited?.fields.includes(key))];
    const refers = [...(base === null ? [] : [base[1]!, ...names(base[2] ?? "")]), ...lines.flatMap((m) => names(m[2]!))];
    records.set(block[1]!, { fields, refers });
  }
  for (const alias of text.matchAll(/export type (\w+) = ([^;]+);/g)) {
    records.set(alias[1]!, { fields: [], refers: [...alias[2]!.matchAll(/\b([A-Z]\w+)\b/g)].map((t) => t[1]!) });
  }
  return records;
}

// Every record of types/core.ts that the command map's arguments and results name, with the
// records their fields hold, transitively.
function recordsOfTheCommandMap(page: Map<string, PageRecord>): string[] {
  const commands = read("../src/api/commands.ts");
  const map = commands.slice(commands.indexOf("export interface Commands"), commands.indexOf("export type CommandName"));
  const seen = new Set<string>();
  const visit = (name: string) => {
    const record = page.get(name);
    if (!record || seen.has(name)) return;
    seen.add(name);
    record.refers.forEach(visit);
  };
  for (const m of map.matchAll(/\b([A-Z]\w+)\b/g)) visit(m[1]!);
  return [...seen].filter((name) => page.get(name)!.fields.length > 0).sort();
}

// The mirrors whose fields follow the page's own order rather than the core's.
const OWN_ORDER = new Set(["IbkrExecutionRequest"]);

describe("core record mirrors", () => {
  const core = coreRecords();
  const page = pageRecords();
  const crossing = recordsOfTheCommandMap(page);

  it("covers the records of both brokers, the managed gateway and the events", () => {
    for (const name of ["IbkrSnapshot", "LongbridgeSnapshot", "LongbridgeExecutionProgress", "LongbridgeExecutionReceipt", "LongbridgeOrderReconciliation", "ManagedGatewayView", "ManagedGatewayStatus"]) {
      expect(crossing).toContain(name);
    }
  });

  it.each(crossing)("%s names the core's fields in the core's order", (name) => {
    const fields = core.get(name);
    expect(fields, `core record ${name}`).toBeDefined();
    if (OWN_ORDER.has(name)) expect([...page.get(name)!.fields].sort()).toEqual([...fields!].sort());
    else expect(page.get(name)!.fields).toEqual(fields);
  });

  // Records the core sends outside the command results: the native schedule tick event.
  it.each(["NativeScheduleTick", "QuoteIssue"])("%s names the core's fields", (name) => {
    expect(page.get(name)!.fields).toEqual(core.get(name));
  });

  it("the Longbridge snapshot's quote issues are the core's Longbridge quote issue record", () => {
    expect(core.get("LongbridgeQuoteIssue")).toEqual(page.get("QuoteIssue")!.fields);
  });
});
