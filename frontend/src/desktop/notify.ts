// Desktop notifications of the page: permission is asked at the first notification, not at
// start-up; every failure (module not loadable, permission refused, shell gone) is swallowed and
// reported as false. Nothing is retried or logged.
import type { NotificationOperations, NotificationShell } from "./notifications";

export type ShowNotification = (title: string, body: string) => Promise<boolean>;

// Granted already, or the request answers "granted" → send.
export async function sendWithPermission(module: NotificationOperations, title: string, body: string): Promise<boolean> {
  try {
    const granted = (await module.isPermissionGranted()) || (await module.requestPermission()) === "granted";
    if (!granted) return false;
    module.sendNotification({ title, body });
    return true;
  } catch {
    return false;
  }
}

export function desktopNotifier(
  shell: NotificationShell,
  load: () => Promise<NotificationOperations> = () => import("./notifications").then((m) => m.notificationModule(shell)),
): ShowNotification {
  let module: Promise<NotificationOperations> | null = null;
  return async (title, body) => {
    if (!shell.inShell()) return false;
    try {
      module ??= load();
      return await sendWithPermission(await module, title, body);
    } catch {
      // A module that failed to load is loaded again at the next notification.
      module = null;
      return false;
    }
  };
}
