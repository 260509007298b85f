// Which step of a broker connection failed, read from the core's error text. A Longbridge
// connection authorizes (OAuth in the browser, or a refresh of the session held) and then reads
// the account; an Interactive Brokers connection reaches the gateway and then reads the account.
// A failure is named by its step, so an account read that fails after a good authorization is
// never called an OAuth failure.
import type { ConnectionStep } from "../i18n/connection";
import type { BrokerType } from "./broker";

// The core's texts of the authorization and session steps that do not begin with
// "Longbridge OAuth".
const LONGBRIDGE_AUTHORIZATION_TEXTS = new Set([
  "Longbridge authorization endpoint is invalid",
  "Longbridge region must be cn or global",
  "Longbridge granted permissions differ from this build's approved trading scope",
  "Longbridge in-memory session is unavailable",
]);

export function connectionStep(broker: BrokerType, error: string): ConnectionStep {
  const text = error.trim();
  if (broker === "longbridge") return text.startsWith("Longbridge OAuth") || LONGBRIDGE_AUTHORIZATION_TEXTS.has(text) ? "authorization" : "account_read";
  return text.startsWith("IBKR connection failed") ? "gateway" : "account_read";
}
