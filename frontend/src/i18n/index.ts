// Every text table of the page, by locale.
export { DEFAULT_LOCALE, LANGUAGES, isLocale, type Locale } from "./locale";
export { appText } from "./app_text";
export { workspaceText } from "./workspace";
export { brokerSettingsText, gatewayErrorText, gatewayPhaseText } from "./broker_settings";
export { simulationText } from "./simulation";
export { catalogText } from "./catalog";
export { accessSourceText, intentStatusText, marketText, sideText } from "./words";
export { gateRefusalMessage, localizeGate, signalRefreshFailedText, storedOutcomeMessage } from "./gates";
export { shellText, workflowText } from "./shell";
