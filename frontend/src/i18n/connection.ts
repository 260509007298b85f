// A broker connection that failed, named by its step, on the broker's card and in the workspace.
// The core's own text follows it unchanged (an English sentence).
import type { Locale } from "./locale";

// The steps of a broker connection, each named in both languages (`domain/connection_step`
// reads which one failed from the core's text).
export type ConnectionStep = "authorization" | "gateway" | "account_read";

// A failed connection: its step and the core's own text of it.
export interface ConnectionFailure {
  step: ConnectionStep;
  message: string;
}

export interface ConnectionTexts {
  failed(broker: string, step: string): string;
  steps: Record<ConnectionStep, string>;
  // The workspace with no strategy of the active broker while the other has some.
  noStrategyOnBroker(broker: string): string;
}

const en: ConnectionTexts = {
  failed: (broker, step) => `${broker} connection failed at the ${step}`,
  steps: { authorization: "OAuth authorization", gateway: "Gateway/TWS connection", account_read: "account read" },
  noStrategyOnBroker: (broker) => `No strategy deployed on ${broker}`,
};

const zh: ConnectionTexts = {
  failed: (broker, step) => `${broker} 连接失败：${step}未完成`,
  steps: { authorization: "OAuth 授权", gateway: "Gateway/TWS 连接", account_read: "账户读取" },
  noStrategyOnBroker: (broker) => `${broker} 尚未部署策略`,
};

export const connectionText: Readonly<Record<Locale, ConnectionTexts>> = { en, "zh-CN": zh };

// The title names the broker and the step; the detail is the core's text, as it came.
export function connectionFailureText(broker: string, failure: ConnectionFailure, locale: Locale): { title: string; detail: string } {
  const t = connectionText[locale];
  return { title: t.failed(broker, t.steps[failure.step]), detail: failure.message };
}
