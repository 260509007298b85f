export type BrokerType = "ibkr" | "longbridge";
