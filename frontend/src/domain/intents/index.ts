export * from "./types";
export * from "./intents";
