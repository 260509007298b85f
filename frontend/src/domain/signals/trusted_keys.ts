// The table this build trusts, built once from the build settings.
import { BUILD_CHANNEL, TRUSTED_SIGNAL_KEYS } from "../../config";
import { loadTrustedKeyTable } from "./keys";

export const TRUSTED_KEYS = loadTrustedKeyTable(JSON.stringify(TRUSTED_SIGNAL_KEYS), BUILD_CHANNEL);
