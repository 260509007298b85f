// Shows one desktop notification; reports whether it was sent. Nothing is retried or logged.
export async function showDesktopNotification(title: string, body: string): Promise<boolean> {
  try {
    const module = await import("./notifications");
    const granted = (await module.isPermissionGranted()) || (await module.requestPermission()) === "granted";
    if (!granted) return false;
    module.sendNotification({ title, body });
    return true;
  } catch {
    return false;
  }
}
