// The desktop notification module, loaded on first use. Our shell shows every notification the
// page asks for, so the permission is granted whenever the shell's bridge is present.
import { isDesktop, notify } from "../api/bridge";

export async function isPermissionGranted(): Promise<boolean> {
  return isDesktop();
}

export async function requestPermission(): Promise<"granted" | "denied"> {
  return isDesktop() ? "granted" : "denied";
}

export function sendNotification(options: { title: string; body: string }): void {
  notify(options.title, options.body);
}
