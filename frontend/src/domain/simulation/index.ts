export * from "./simulate";
export * from "./window";
export * from "./weights";
export * from "./readiness";
