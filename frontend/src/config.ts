// Settings fixed when the page is built; the native core is built from the same files.
export const BUILD_CHANNEL: string = __VRL_BUILD_CHANNEL__;
export const SERVICE_ORIGIN: string = __VRL_SERVICE_ORIGIN__;
export const TRUSTED_SIGNAL_KEYS: Readonly<Record<string, string>> = Object.freeze({ ...__VRL_TRUSTED_SIGNAL_KEYS__ });
export const CLIENT_VERSION: string = __VRL_CLIENT_VERSION__;
// Prefix of every local storage key of the page.
export const STORAGE_PREFIX = `vrl.${BUILD_CHANNEL}.`;
