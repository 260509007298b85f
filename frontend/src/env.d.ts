// Constants the build defines from the build settings and app-config/app.json.
declare const __VRL_BUILD_CHANNEL__: string;
declare const __VRL_SERVICE_ORIGIN__: string;
declare const __VRL_TRUSTED_SIGNAL_KEYS__: Record<string, string>;
declare const __VRL_CLIENT_VERSION__: string;
