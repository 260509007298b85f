// The operating system the page runs on, read from the web view's user agent: the page names it
// where it tells the user where execution happens, and must not name another.
export type Platform = "mac" | "windows" | "linux" | "unknown";

export function platformOf(userAgent: string): Platform {
  if (/Macintosh|Mac OS X/.test(userAgent)) return "mac";
  if (/Windows/.test(userAgent)) return "windows";
  if (/Linux|X11|CrOS/.test(userAgent)) return "linux";
  return "unknown";
}

export function currentPlatform(): Platform {
  return typeof navigator === "undefined" ? "unknown" : platformOf(navigator.userAgent);
}
