import { describe, expect, it } from "vitest";
import type { ExecutionIntent } from "../../src/domain/intents";
import { clearCompletedRecords } from "../../src/state/operations";
import { defaultLocalState, type AuditEvent, type Clock } from "../../src/state/local_state";
import { diagnosticsExport, eventTime, groupEvents, matchingEvents, SHOWN_EVENTS } from "../../src/views/diagnostics_model";

const clock: Clock = { now: () => Date.UTC(2026, 11, 14, 23, 30), random: () => 0.25 };

function event(i: number, level: AuditEvent["level"] = "info", message = `event ${i}`): AuditEvent {
  return { id: `audit_${i}`, at: new Date(Date.UTC(2026, 11, 14, 0, 0, i * 60)).toISOString(), level, message };
}

describe("the diagnostics export", () => {
  it("is named after the export's UTC date and holds every event and intent, indented by two spaces", () => {
    const events: AuditEvent[] = [
      { id: "audit_2", at: "2026-12-14T23:10:00.000Z", level: "warn", message: "已停用策略 Alpha" },
      { id: "audit_1", at: "2026-12-14T22:00:00.000Z", level: "info", message: "Signed in" },
    ];
    const intents = [{ id: "intent_1", status: "filled", signalId: "sig-1" }];
    // 23:30 UTC on 14 December is already 15 December east of UTC, and still the 14th in New York.
    const file = diagnosticsExport(clock.now(), events, intents);
    expect(file.name).toBe("ventorel-diagnostics-2026-12-14.json");
    expect(file.text).toBe(
      [
        "{",
        '  "exportedAt": "2026-12-14T23:30:00.000Z",',
        '  "events": [',
        "    {",
        '      "id": "audit_2",',
        '      "at": "2026-12-14T23:10:00.000Z",',
        '      "level": "warn",',
        '      "message": "已停用策略 Alpha"',
        "    },",
        "    {",
        '      "id": "audit_1",',
        '      "at": "2026-12-14T22:00:00.000Z",',
        '      "level": "info",',
        '      "message": "Signed in"',
        "    }",
        "  ],",
        '  "intents": [',
        "    {",
        '      "id": "intent_1",',
        '      "status": "filled",',
        '      "signalId": "sig-1"',
        "    }",
        "  ]",
        "}",
      ].join("\n"),
    );
    expect(diagnosticsExport(Date.UTC(2026, 11, 31, 23, 59, 59, 999), [], []).name).toBe("ventorel-diagnostics-2026-12-31.json");
    expect(diagnosticsExport(Date.UTC(2027, 0, 1), [], []).name).toBe("ventorel-diagnostics-2027-01-01.json");
  });

  it("exports all 150 events while the view shows the newest 100", () => {
    const events = Array.from({ length: 150 }, (_, i) => event(i)).reverse();
    const shown = matchingEvents(events, { level: "all", query: "" }).slice(0, SHOWN_EVENTS);
    expect(shown).toHaveLength(100);
    expect(shown[0]!.id).toBe("audit_149");
    expect(shown[99]!.id).toBe("audit_50");
    expect(JSON.parse(diagnosticsExport(clock.now(), events, []).text).events).toHaveLength(150);
  });
});

describe("the event list", () => {
  it("filters by level and by a case-insensitive search of the message, newest first", () => {
    const events = [event(1, "info", "Signed in"), event(3, "error", "IBKR SNAPSHOT failed"), event(2, "warn", "snapshot slow")];
    const rows: Array<[level: "all" | "error" | "warn" | "info", query: string, ids: string[]]> = [
      ["all", "", ["audit_3", "audit_2", "audit_1"]],
      ["all", "Snapshot", ["audit_3", "audit_2"]],
      ["error", "snapshot", ["audit_3"]],
      ["info", "snapshot", []],
      ["warn", "  ", ["audit_2"]],
    ];
    for (const [level, query, ids] of rows) expect(matchingEvents(events, { level, query }).map((e) => e.id), `${level} "${query}"`).toEqual(ids);
  });

  it("groups by the New York calendar day with the locale's day label, and marks each time as New York time", () => {
    const events = [
      { id: "c", at: "2026-12-15T03:00:00.000Z", level: "info" as const, message: "c" },
      { id: "b", at: "2026-12-14T23:30:00.000Z", level: "info" as const, message: "b" },
      { id: "a", at: "2026-12-14T12:00:00.000Z", level: "info" as const, message: "a" },
    ];
    const utc = groupEvents(events, "en", "UTC");
    expect(utc.map((g) => [g.label, g.events.map((e) => e.id)])).toEqual([
      ["Tuesday, December 15, 2026", ["c"]],
      ["Monday, December 14, 2026", ["b", "a"]],
    ]);
    const newYork = groupEvents(events, "zh-CN", "America/New_York");
    expect(newYork.map((g) => [g.label, g.events.map((e) => e.id)])).toEqual([["2026年12月14日星期一", ["c", "b", "a"]]]);
    // Without a zone given, the days are New York's.
    expect(groupEvents(events, "en").map((g) => g.events.map((e) => e.id))).toEqual([["c", "b", "a"]]);
    expect(eventTime("2026-12-14T23:30:05.000Z", "en")).toBe("18:30:05 ET");
    expect(eventTime("2026-12-15T04:05:00.000Z", "zh-CN")).toBe("23:05:00 ET");
  });
});

describe("clearing completed records", () => {
  it("keeps an unresolved intent of a known account and drops finished ones", () => {
    const intent = (id: string, status: string, localAccountHash = "ibkr_aaaaaaaaaaaaaaaaaaaaaaaa") => ({ id, status, localAccountHash }) as unknown as ExecutionIntent;
    const state = {
      ...defaultLocalState(clock),
      locale: "en" as const,
      intents: [intent("open", "submitted"), intent("done", "filled"), intent("anonymous", "submitted", ""), intent("failed", "failed")],
    };
    const cleared = clearCompletedRecords(state, clock);
    expect(cleared.intents.map((i) => i.id)).toEqual(["open"]);
    expect(cleared.auditEvents[0]).toMatchObject({ level: "warn", message: "Cleared completed local execution records" });
  });
});
