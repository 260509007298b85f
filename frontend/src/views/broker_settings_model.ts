// Editing the IB connection fields. A number field commits on blur or Enter, and only a whole
// positive number within range: an emptied port or client id keeps the last valid value rather
// than storing 0, which no gateway accepts.
import type { IbkrConnection } from "../state/local_state";

export type ConnectionField = keyof IbkrConnection;

const LIMITS: Readonly<Record<"port" | "clientId", number>> = { port: 65_535, clientId: 0x7fff_ffff };

export function committedNumber(field: "port" | "clientId", text: string, last: number): number {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return last;
  const value = Number(trimmed);
  return value >= 1 && value <= LIMITS[field] ? value : last;
}

// The value a field stores: text fields trimmed (the host is kept as typed until it is blank).
export function committedValue(connection: IbkrConnection, field: ConnectionField, text: string): string | number {
  switch (field) {
    case "port":
    case "clientId":
      return committedNumber(field, text, connection[field]);
    case "account":
      return text.trim();
    case "host":
      return text.trim() === "" ? connection.host : text.trim();
  }
}
