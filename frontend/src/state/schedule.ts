// Schedule times of an allocation: New York "HH:MM", valid per trading session.
export type ExecutionSession = "pre_market" | "regular" | "after_hours" | "overnight";

export const SESSIONS: readonly ExecutionSession[] = ["pre_market", "regular", "after_hours", "overnight"];

const DEFAULT_TIMES: Readonly<Record<ExecutionSession, string>> = {
  pre_market: "08:00",
  regular: "11:00",
  after_hours: "16:30",
  overnight: "20:30",
};

export function isSession(value: unknown): value is ExecutionSession {
  return SESSIONS.includes(value as ExecutionSession);
}

export function defaultTimeFor(session: ExecutionSession): string {
  return DEFAULT_TIMES[session];
}

// Minutes after midnight of "HH:MM", or null for any other text.
export function scheduleMinutes(value: unknown): number | null {
  if (typeof value !== "string") return null;
  const m = /^(\d{2}):(\d{2})$/.exec(value);
  if (!m) return null;
  const hours = Number(m[1]);
  const minutes = Number(m[2]);
  return hours > 23 || minutes > 59 ? null : hours * 60 + minutes;
}

export function validTimeFor(session: ExecutionSession, value: unknown): boolean {
  const m = scheduleMinutes(value);
  if (m === null) return false;
  switch (session) {
    case "pre_market":
      return m >= 240 && m < 570;
    case "regular":
      return m >= 570 && m < 960;
    case "after_hours":
      return m >= 960 && m < 1200;
    case "overnight":
      // The overnight session runs past midnight and pauses before the pre-market opens.
      return m >= 1200 || m < 230;
  }
}
